#!/bin/sh
# scripts/start-order --check on scratch lists: 200 functions the program defines, plus made-up
# names. A fifth gone (50 of 250) must fail and say how many; a twentieth (10 of 210) must pass.
# usage: start_order_check.sh path/to/scripts/start-order path/to/penlark
set -eu
script=$1
penlark=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

nm --defined-only --format=posix "$penlark" | awk '$2 == "T" || $2 == "t" { print $1 }' | head -n 200 >"$work/own"
[ "$(wc -l <"$work/own")" -eq 200 ] || fail "nm listed fewer than 200 functions of $penlark"

# list <name> <made-up count>: the program's 200 names with that many made-up ones among them.
list() {
  awk -v n="$2" '{ print } NR <= n { print "_ZN7penlark4gone" NR "Ev" }' "$work/own" >"$work/$1"
}

list stale 50
if "$script" --check "$penlark" "$work/stale" >"$work/out" 2>&1; then
  fail "a list with 50 of 250 names gone passed: $(cat "$work/out")"
fi
grep -q '50 of 250 listed names' "$work/out" || fail "the count is not reported: $(cat "$work/out")"
grep -q '_ZN7penlark4gone1Ev' "$work/out" || fail "the missing names are not shown: $(cat "$work/out")"

list nearly 10
"$script" --check "$penlark" "$work/nearly" >"$work/out" 2>&1 ||
  fail "a list with 10 of 210 names gone failed: $(cat "$work/out")"

echo "start order check: ok"
