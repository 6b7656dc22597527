#!/usr/bin/env bash
# Installs the Debian packages the project needs (when missing), then
# configures and builds the given preset (default: host): everything, or only
# the targets named after it.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-host}"
shift || true

packages=(cmake ninja-build g++ make libgtest-dev libgmock-dev libcli11-dev python3 python3-serial python3-pexpect python3-yaml python3-venv tshark
          python3-dpkt python3-matplotlib python3-cairosvg)
# More for a caller that needs them: tools/test.sh asks for the browser of the view's test.
read -r -a extra <<< "${KW_EXTRA_PACKAGES:-}"
packages+=("${extra[@]}")
# Only for the presets that need them: the Cortex-M3 cross toolchain; clang with
# its sanitizer runtimes and the static checkers ("gates": packages only, no build).
case "$preset" in
  target) packages+=(gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi
                     libstdc++-arm-none-eabi-newlib) ;;
  fuzz | gates) packages+=(clang libclang-rt-14-dev clang-tidy clang-format cppcheck flake8) ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -q >/dev/null || true
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q "${missing[@]}" >/dev/null
fi

[ "$preset" = gates ] && exit 0
# A build folder that another generator made (the presets once used make):
# CMake refuses to switch generators there, so its record is made anew.
cache="build/$preset/CMakeCache.txt"
if [ -f "$cache" ] && ! grep -qx "CMAKE_GENERATOR:INTERNAL=Ninja" "$cache"; then
  echo "setup: build/$preset was made for another generator, configuring it anew" >&2
  rm -rf "$cache" "build/$preset/CMakeFiles"
fi
# The presets treat warnings as errors; KW_WERROR=OFF in the environment keeps
# them warnings (a compiler newer than Debian's may warn about more).
cmake --preset "$preset" ${KW_WERROR:+"-DKW_WERROR=$KW_WERROR"} >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build --preset "$preset" -j"$(nproc)" "${targets[@]}"
