#!/bin/sh
# Fails unless every undefined symbol of the given object is a host service
# or one of memcpy, memset, memmove.
# Usage: check_symbols.sh [--allow-sanitizer] [--allow-coverage] OBJECT
# (the options also admit the runtime symbols an instrumented build adds).
set -eu
sanitizer=0 coverage=0
while [ $# -gt 1 ]; do
  case $1 in
    --allow-sanitizer) sanitizer=1 ;;
    --allow-coverage) coverage=1 ;;
    *) echo "check_symbols: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
obj=${1:?usage: check_symbols.sh [--allow-sanitizer] [--allow-coverage] OBJECT}
[ -r "$obj" ] || { echo "check_symbols: cannot read $obj" >&2; exit 2; }

allowed="
printk simple_strtoul
__acpi_map_table __maddr_to_virt __virt_to_maddr
_xmalloc xfree
strlen memcmp strstr strrchr strlcpy
pci_conf_read16 inl outl
acpi_force acpi_disabled acpi_noirq acpi_ht
efi_enabled efi
trampoline_start trampoline_phys video_flags
memcpy memset memmove
"
syms=$(nm -u "$obj" | awk '{print $NF}')
[ -n "$syms" ] || { echo "check_symbols: $obj has no undefined symbols at all; is it the module?" >&2; exit 2; }
bad=0
for s in $syms; do
  case " $(echo $allowed) " in *" $s "*) continue ;; esac
  # Defined by the linker itself for position-independent code, not a service.
  [ "$s" = _GLOBAL_OFFSET_TABLE_ ] && continue
  [ $sanitizer = 1 ] && case $s in __asan_*|__ubsan_*|__sanitizer_*) continue ;; esac
  [ $coverage = 1 ] && case $s in __gcov_*) continue ;; esac
  echo "check_symbols: undefined symbol not allowed: $s" >&2
  bad=1
done
[ $bad = 0 ] && echo "check_symbols: $(echo $syms | wc -w) undefined symbols, all host services"
exit $bad
