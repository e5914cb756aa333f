#!/bin/sh
# Fails unless the object's symbol table shows the module as C code would:
# the six operations of include/dmi.h are its only global definitions, no
# symbol is a C++ mangled name, and the built-in table and the identity
# store carry their own names (dmi_system_id, dmi_ident).
# Usage: check_names.sh OBJECT
set -eu
obj=${1:?usage: check_names.sh OBJECT}
[ -r "$obj" ] || { echo "check_names: cannot read $obj" >&2; exit 2; }
syms=$(nm "$obj") || { echo "check_names: nm $obj failed" >&2; exit 2; }
bad=0
exported=$(printf '%s\n' "$syms" | awk 'NF == 3 && $2 ~ /^[A-Z]$/ && $2 != "U" && $2 != "W" {print $3}' | sort | tr '\n' ' ')
want="dmi_check_system dmi_efi_get_table dmi_end_boot dmi_get_date dmi_get_table dmi_scan_machine "
if [ "$exported" != "$want" ]; then
  echo "check_names: global definitions are '$exported', want '$want'" >&2
  bad=1
fi
mangled=$(printf '%s\n' "$syms" | awk '$NF ~ /^_Z/ {print $NF}' | tr '\n' ' ')
if [ -n "$mangled" ]; then
  echo "check_names: C++ mangled symbols: $mangled" >&2
  bad=1
fi
for name in dmi_system_id dmi_ident; do
  printf '%s\n' "$syms" | awk -v n="$name" 'NF == 3 && $3 == n && ($2 == "d" || $2 == "D" || $2 == "b") {f = 1} END {exit !f}' || {
    echo "check_names: no data symbol $name" >&2
    bad=1
  }
done
[ $bad = 0 ] && echo "check_names: $obj: C names only, $(echo $exported | wc -w) operations exported"
exit $bad
