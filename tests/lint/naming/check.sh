#!/bin/sh
# Lints the naming fixtures with the project's .clang-tidy: clean.cpp must pass, and linting
# violations.cpp (with violations.h) must fail and report every name marked `breach:` there,
# with its kind. Exits 77 (skipped) when clang-tidy-16 is not installed.
# Usage: check.sh <source root> [clang-tidy binary]
set -u
root=$1
tidy=${2:-clang-tidy-16}
dir="$root/tests/lint/naming"
command -v "$tidy" >/dev/null 2>&1 || { echo "$tidy not installed; skipping"; exit 77; }

lint() {
  "$tidy" --quiet --config-file="$root/.clang-tidy" "$@" -- \
    -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L 2>&1
}

fail=0
out=$(lint "$dir/clean.cpp")
if [ $? -ne 0 ]; then
  echo "clean.cpp: the rule's good forms were rejected:"; echo "$out"; fail=1
fi

out=$(lint "$dir/violations.cpp")
status=$?
if [ $status -eq 0 ]; then
  echo "violations.cpp: lint passed, but every breach in it must fail it"; fail=1
fi
# Each "breach: <kind> '<name>'" in the fixtures must appear as "invalid case style for <kind> '<name>'".
expected=$(grep -ho "breach: .*" "$dir/violations.h" "$dir/violations.cpp" |
  grep -o "[a-z][a-z ]* '[A-Za-z_]*'" | sed -e 's/^and //' -e 's/^breach: //')
[ -n "$expected" ] || { echo "no breaches found in the fixtures"; exit 1; }
count=0
echo "$expected" | {
  missing=0
  while IFS= read -r want; do
    if ! printf '%s\n' "$out" | grep -qF "invalid case style for $want"; then
      echo "not reported: $want"; missing=1
    fi
  done
  exit $missing
} || fail=1
count=$(echo "$expected" | wc -l)
if [ $fail -ne 0 ]; then
  echo "--- clang-tidy output on violations.cpp:"; echo "$out"
  exit 1
fi
echo "clean.cpp passes; violations.cpp fails with all $count planted breaches reported"
