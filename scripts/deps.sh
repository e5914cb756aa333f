#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, when missing.
# Usage: scripts/deps.sh [--all]
#   (none)  what building and running dmiscan needs (make run, make install, make build)
#   --all   also everything the test suite, CI, the benchmarks, fuzzing and coverage use:
#           GoogleTest, valgrind and dmidecode, QEMU, OVMF and SeaBIOS for the boot tests,
#           gnu-efi and mtools for the EFI image, Chromium for the audit page's browser
#           test, ... (make test installs these)
set -euo pipefail

core=(cmake g++ make binutils nlohmann-json3-dev libarchive-dev libsqlite3-dev zlib1g-dev liblzma-dev)
tests=(libgtest-dev python3 dmidecode valgrind qemu-system-x86 ovmf seabios gnu-efi mtools chromium
       python3-jsonschema zstd xz-utils man-db sqlite3)
tools=(clang-14 libclang-rt-14-dev gcovr llvm-14 time)

case "${1:-}" in
  "") want=("${core[@]}") ;;
  --all) want=("${core[@]}" "${tests[@]}" "${tools[@]}") ;;
  -h|--help) sed -n '2,8s/^# \{0,1\}//p' "$0"; exit 0 ;;
  *) echo "deps.sh: unknown option '$1' (usage: scripts/deps.sh [--all])" >&2; exit 2 ;;
esac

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
