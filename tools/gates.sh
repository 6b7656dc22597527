#!/usr/bin/env bash
# Quality gates on top of the test suite. With no argument runs them all; with
# names, only those:
#   asan      the whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer
#             (the firmware also with -Wconversion, on a 64-bit host)
#   target    the Cortex-M3 build (-Wconversion), footprint budget, no heap
#   tidy      clang-tidy (.clang-tidy) on app/, hal/ and platform/, any finding fails
#   format    clang-format on every line changed in app/ hal/ platform/ tests/ tools/
#             since the gate was introduced (older untouched lines are left as they are)
#   cppcheck  cppcheck on the firmware and the target platform
#   fuzz      the libFuzzer targets (tests/fuzz), each over its corpus and a fixed
#             number of new inputs from a fixed seed
set -euo pipefail
cd "$(dirname "$0")/.."

# Lines changed after this commit must be clang-formatted.
format_base=0ed4b5d
all=(asan target tidy format cppcheck fuzz)
gates=("$@")
[ ${#gates[@]} -eq 0 ] && gates=("${all[@]}")

bash tools/setup.sh gates
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
failed=()

gate_asan() { bash tools/test.sh host-asan; }

gate_target() { bash tools/setup.sh target; }

gate_tidy() {
  bash tools/setup.sh host >/dev/null || return 1
  local out
  out=$(mktemp)
  local rc=0
  # run-clang-tidy colours its output whatever the terminal; strip the escapes.
  run-clang-tidy -p build/host -j "$jobs" -quiet "$PWD/(app|hal|platform)/" 2>&1 |
    sed 's/\x1b\[[0-9;]*m//g' >"$out" || rc=$?
  if [ $rc -ne 0 ] || grep -q -E ": (warning|error):" "$out"; then
    grep -E -A3 ": (warning|error):" "$out" || cat "$out"
    rm -f "$out"
    return 1
  fi
  rm -f "$out"
  echo "clang-tidy: no findings"
}

gate_format() {
  if ! git cat-file -e "$format_base^{commit}" 2>/dev/null; then
    echo "clang-format: commit $format_base is not in this clone's history" >&2
    return 1
  fi
  local out
  out=$(git-clang-format --diff "$format_base" -- app hal platform tests tools 2>&1)
  if grep -q '^diff ' <<<"$out"; then
    echo "$out"
    echo "clang-format: the lines above need formatting (git clang-format $format_base)"
    return 1
  fi
  echo "clang-format: changed lines are formatted"
}

gate_cppcheck() {
  cppcheck -q -j "$jobs" --enable=warning,style,performance,portability --std=c++17 \
    --language=c++ --inline-suppr --error-exitcode=1 -U__FILE_NAME__ \
    -Iapp -Ihal/micro/cortexm3 -Iplatform/include -Iplatform/target \
    app hal platform/target || return 1
  echo "cppcheck: no findings"
}

gate_fuzz() {
  bash tools/setup.sh fuzz || return 1
  ctest --preset fuzz -j"$jobs"
}

# Each gate runs in an if, where errexit is off: gates return their failures.
for gate in "${gates[@]}"; do
  echo "=== gate: $gate"
  start=$SECONDS
  if "gate_$gate"; then
    echo "=== gate $gate passed ($((SECONDS - start)) s)"
  else
    echo "=== gate $gate FAILED ($((SECONDS - start)) s)"
    failed+=("$gate")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "gates failed: ${failed[*]}"
  exit 1
fi
echo "all gates passed: ${gates[*]}"
