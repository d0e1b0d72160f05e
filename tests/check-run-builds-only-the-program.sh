#!/usr/bin/env bash
# The first scripts/run of a new user waits for the program only: it builds
# the tessaron target, which brings the terminal library and the web engine
# module it loads, and neither the test suites nor the benchmarks.
#   check-run-builds-only-the-program.sh <source root> <configured build folder>
set -euo pipefail
source_root=$1
build=$2
fail() { echo "FAIL: $*"; exit 1; }

# scripts/run itself, in a copy of the scripts with stand-ins for the
# installer, cmake and the program: what it asks cmake to build.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root/scripts" "$work/bin" "$work/root/build/release/src"
cp "$source_root/scripts/run" "$source_root/scripts/build" "$work/root/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$work/root/scripts/install-deps"
printf '#!/bin/sh\necho "$*" >>"%s"\n' "$work/cmake.log" >"$work/bin/cmake"
printf '#!/bin/sh\necho started >>"%s"\n' "$work/cmake.log" >"$work/root/build/release/src/tessaron"
chmod +x "$work/root/scripts/"* "$work/bin/cmake" "$work/root/build/release/src/tessaron"
PATH="$work/bin:$PATH" "$work/root/scripts/run" || fail "scripts/run failed"
build_line=$(grep -- '^--build ' "$work/cmake.log" || true)
[[ "$build_line" =~ --target\ tessaron( |$) ]] || fail "scripts/run builds '$build_line', not the tessaron target alone"
[[ $(grep -c -- '--target' <<<"$build_line") == 1 ]] || fail "scripts/run builds more targets: '$build_line'"
grep -q '^started$' "$work/cmake.log" || fail "scripts/run did not start the program"
echo "ok: scripts/run builds the tessaron target and starts it"

# What the tessaron target needs: the program's and the two libraries'
# sources, nothing of the tests or the benchmarks.
inputs=$(ninja -C "$build" -t inputs tessaron)
grep -q 'src/termlib/' <<<"$inputs" || fail "the tessaron target does not build the terminal library"
grep -q 'src/webengine/' <<<"$inputs" || fail "the tessaron target does not build the web engine module"
strays=$(grep -E '(^|/)(tests|bench)/' <<<"$inputs" | head -5 || true)
[[ -z "$strays" ]] || fail "the tessaron target builds tests or benchmarks: $strays"
echo "ok: the tessaron target needs the terminal library and the web engine module, no tests or benchmarks"
