#!/usr/bin/env bash
# Quality gates on top of the test suite. With no argument runs them all; with
# names, only those:
#   asan      the whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer
#             (the firmware also with -Wconversion, on a 64-bit host)
#   target    the Cortex-M3 build (-Wconversion), footprint budget, no heap
#   tidy      clang-tidy (.clang-tidy) on app/, hal/, platform/, protocol/ and hostutil/, any finding fails
#   format    clang-format on every C++ file of the tree
#   lint      flake8 (.flake8) on the Python of python/, tests/, bench/, examples/ and tools/
#   cppcheck  cppcheck on the firmware and the target platform
#   fuzz      the libFuzzer targets (tests/fuzz), each over its corpus and a fixed
#             number of new inputs from a fixed seed
set -euo pipefail
cd "$(dirname "$0")/.."

all=(asan target tidy format lint cppcheck fuzz)
gates=("$@")
[ ${#gates[@]} -eq 0 ] && gates=("${all[@]}")

bash tools/setup.sh gates
# Every gate's build treats warnings as errors, whatever the caller's environment.
export KW_WERROR=ON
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
  run-clang-tidy -p build/host -j "$jobs" -quiet "$PWD/(app|hal|platform|protocol|hostutil)/" 2>&1 |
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
  local files
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
  if ! clang-format --dry-run -Werror "${files[@]}"; then
    echo "clang-format: the files above need formatting (clang-format -i)"
    return 1
  fi
  echo "clang-format: ${#files[@]} files formatted"
}

gate_lint() {
  local scripts
  # The tools' Python scripts have no .py to find them by.
  mapfile -t scripts < <(grep -l -s '^#!.*python' tools/* || true)
  flake8 python tests bench examples "${scripts[@]}" || return 1
  echo "flake8: no findings"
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
