#!/usr/bin/env bash
# What `make run` installs and builds, from make's and install-deps' own dry runs (nothing is
# installed or built): only what building and running penlark need, and only the penlark target;
# `make test` (and CI through it) still installs everything; `make install` honours PREFIX.
set -euo pipefail

src=$(realpath "${1:?usage: make_run_e2e.sh path/to/source}")
cd "$src"
fail() {
  echo "FAIL: $*"
  exit 1
}

run=$(make -n run JOBS=3)
grep -qx 'scripts/install-deps run' <<<"$run" || fail "make run does not install the run packages only: $run"
grep -qx 'cmake --build build/release -j 3 --target penlark' <<<"$run" || fail "make run does not build penlark alone: $run"
grep -qE '^cmake --build build/release -j 3$' <<<"$run" && fail "make run builds every target: $run"
grep -qx 'scripts/install-deps' <<<"$(make -n test JOBS=3)" || fail "make test does not install everything"
# Not piped into grep -q: under `make test` this make is a sub-make, which prints a "Leaving
# directory" line after the install line, and could die of SIGPIPE once grep has stopped reading.
grep -qx 'install -D -m 755 build/release/penlark /opt/pl/bin/penlark' <<<"$(make -n install PREFIX=/opt/pl JOBS=3)" ||
  fail "make install does not honour PREFIX"

deps_run=$(scripts/install-deps run --dry-run)
deps_all=$(scripts/install-deps --dry-run)
for p in g++ cmake libcmark-gfm-dev libsource-highlight-dev bubblewrap; do
  grep -qx "$p" <<<"$deps_run" || fail "the run packages lack $p"
done
for p in chromium clang-16 golang-go xvfb tmux libbenchmark-dev valgrind nodejs; do
  grep -qx "$p" <<<"$deps_run" && fail "make run would install $p (a test tool)"
done
# The HTTP library is vendored (third_party/cpp-httplib); its package would only shadow the header.
grep -qx libcpp-httplib-dev <<<"$deps_all" && fail "install-deps installs libcpp-httplib-dev, which nothing uses"
grep -qF 'npm ci' <<<"$deps_run" && fail "make run would install the npm test peers"
while read -r p; do
  grep -qx "$p" <<<"$deps_all" || fail "install-deps without a mode lacks $p"
done <<<"$deps_run"
for p in chromium clang-16 golang-go xvfb tmux libbenchmark-dev valgrind; do
  grep -qx "$p" <<<"$deps_all" || fail "install-deps without a mode lacks $p"
done
grep -qF 'npm ci in tests/e2e' <<<"$deps_all" || fail "install-deps without a mode skips the npm test peers"
grep -qx 'make test' .ci/run || fail "CI no longer runs make test"

echo "make run e2e: ok"
