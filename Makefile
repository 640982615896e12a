# The two commands a new user needs: `make run` and `make test`. JOBS=N limits the build's
# parallelism; `make install` puts the penlark binary into $(PREFIX)/bin.
JOBS ?= $(shell nproc)
PREFIX ?= $(HOME)/.local

.PHONY: run install test gatecheck bench format deps deps-run build-penlark build-release build-debug build-tsan test-tsan lint lint-names lint-layers lint-rooms fuzz

# Everything: building, running, testing, benchmarking, linting and fuzzing.
deps:
	@scripts/install-deps

# Only what building and running penlark need.
deps-run:
	@scripts/install-deps run

build/release/build.ninja:
	cmake --preset release
build/debug/build.ninja:
	cmake --preset debug
build/tsan/build.ninja:
	cmake --preset tsan
build/fuzz/build.ninja:
	cmake --preset fuzz

build-release: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)

build-debug: deps build/debug/build.ninja
	cmake --build build/debug -j $(JOBS)

build-tsan: deps build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS)

# The penlark program alone (no tests, fuzzers or benchmarks), optimised.
build-penlark: deps-run build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target penlark

run: build-penlark
	./build/release/penlark $(ARGS)

install: build-penlark
	install -D -m 755 build/release/penlark $(DESTDIR)$(PREFIX)/bin/penlark

test: build-debug
	ctest --test-dir build/debug --output-on-failure -j $(JOBS) -LE gatecheck

# The shell classifier's behavioural check (tests/gatecheck): each line it allows runs in a
# sandbox under strace. Longer than the unit tests, so CI runs it as a step of its own.
gatecheck: build-debug
	ctest --test-dir build/debug --output-on-failure -L gatecheck

test-tsan: build-tsan
	TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp" ctest --test-dir build/tsan --output-on-failure -j $(JOBS) -LE gatecheck

bench: build-release
	@bench/run build/release

# Fuzzes every parser of outside input for FUZZ_SECONDS in total, shared among the targets
# (clang 16 in its own tree). `make fuzz FUZZ_TARGETS="json diff"` runs only those.
FUZZ_SECONDS ?= 1200
FUZZ_TARGETS ?=
fuzz: deps build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS) --target penlark_fuzz
	fuzz/run build/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# Lint fixtures under tests/lint keep their exact form: their tests name lines and spellings.
format:
	@git ls-files '*.cpp' '*.h' ':!tests/lint' | xargs clang-format -i

# Static checks over src/, tests/, bench/ and fuzz/ with the compile database of build/lint, the
# debug preset configured with the benchmarks on (only the configure step runs; nothing is built). clang 16 rejects the database's -std=c++23 and
# needs the concepts feature macro that libstdc++ 12's std::expected tests for.
# A table of a few hundred entries in a test passes clang's default fold-expression depth (256).
# g++-only warning options in the database (the HTTP library's) are unknown to clang, not errors.
CLANG_TIDY_ARGS = -p build/lint -clang-tidy-binary clang-tidy-16 -extra-arg=-std=c++2b -extra-arg=-fbracket-depth=1024 \
	-extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L -extra-arg=-Wno-unknown-warning-option -quiet -j $(JOBS)

lint: lint-names lint-layers lint-rooms

# The naming rule in .clang-tidy; any finding fails (WarningsAsErrors).
lint-names: build/lint/build.ninja
	@run-clang-tidy-16 $(CLANG_TIDY_ARGS) '$(CURDIR)/(src|tests|bench|fuzz)/' > build/lint/lint-names.log 2>&1; \
	status=$$?; grep -E '(warning|error):' build/lint/lint-names.log | sort -u; \
	if [ $$status -ne 0 ]; then echo "lint-names: failed (full output in build/lint/lint-names.log)"; exit 1; fi

# The debug preset builds no benchmarks; this tree is only configured, so that the lint's compile
# database holds bench/ too.
build/lint/build.ninja:
	cmake --preset debug -DPENLARK_BENCH=ON -B build/lint

# Every include of a module names a module in its own DEPS, and the modules form no cycle.
lint-layers:
	@python3 scripts/check-layers .

# The sandbox in rooms: no file of src/sandbox/ over 700 lines nor function over 120, one Caps, and
# git's on-disk layout in src/gitrepo/ alone, which the sandbox and the leftover watch include.
lint-rooms:
	@python3 scripts/check-rooms .
