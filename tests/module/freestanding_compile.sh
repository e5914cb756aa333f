#!/bin/sh
# Compiles the module on its own with the bare freestanding line, from the
# source directory given as $1, into a temporary object.
set -eu
src=${1:?usage: freestanding_compile.sh SOURCE_DIR}
out=$(mktemp --suffix=.o)
trap 'rm -f "$out"' EXIT
cd "$src"
g++ -std=c++20 -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector -nostdinc -I include -c arch/x86/dmi_scan.cpp -o "$out"
test -s "$out" || { echo "freestanding_compile: $out is empty" >&2; exit 1; }
echo "freestanding_compile: arch/x86/dmi_scan.cpp compiles on its own"
