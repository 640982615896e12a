# The two commands a new user needs: `make run` and `make test`.
JOBS ?= $(shell nproc)

.PHONY: run test bench format deps build-release build-debug build-tsan test-tsan lint lint-layers fuzz

deps:
	@scripts/install-deps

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

run: build-release
	./build/release/penlark $(ARGS)

test: build-debug
	ctest --test-dir build/debug --output-on-failure -j $(JOBS)

test-tsan: build-tsan
	TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp" ctest --test-dir build/tsan --output-on-failure -j $(JOBS)

bench: build-release
	@bench/run build/release

# Fuzzes every parser of outside input for FUZZ_SECONDS in total, shared among the targets
# (clang 16 in its own tree). `make fuzz FUZZ_TARGETS="json diff"` runs only those.
FUZZ_SECONDS ?= 1200
FUZZ_TARGETS ?=
fuzz: deps build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS) --target penlark_fuzz
	fuzz/run build/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

lint: lint-layers

# Every include of a module names a module in its own DEPS, and the modules form no cycle.
lint-layers:
	@python3 scripts/check-layers .
