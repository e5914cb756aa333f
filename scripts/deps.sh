#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, when missing.
# Usage: scripts/deps.sh [--all]   (--all adds QEMU, OVMF and the browser)
set -euo pipefail

core=(cmake g++ make binutils libgtest-dev libbenchmark-dev nlohmann-json3-dev dmidecode valgrind python3)
extra=(qemu-system-x86 ovmf seabios gnu-efi mtools chromium clang-14 libclang-rt-14-dev gcovr llvm-14 time)

want=("${core[@]}")
[[ "${1:-}" == "--all" ]] && want+=("${extra[@]}")

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "deps: installing ${missing[*]}" >&2
sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
$sudo apt-get update -q >&2
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
