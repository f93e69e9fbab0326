#!/bin/sh
# The second shared library exports exactly the names of its version script,
# all starting with gf_, as global functions, and needs nothing at run time
# but libc and libm.
#   check_ext_library.sh <libgravity_forward_ext.so> <exports.map>
set -eu
lib=$1 map=$2
expected=$(sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\);.*/\1/p' "$map" | sort)
[ -n "$expected" ] || { echo "no exported names in $map"; exit 1; }
bad=$(printf '%s\n' "$expected" | grep -v '^gf_' || true)
[ -z "$bad" ] || { echo "exported names without the gf_ prefix: $bad"; exit 1; }
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$exported" != "$expected" ]; then
  echo "exported symbols differ from the version script:"; echo "$exported"; exit 1
fi
kinds=$(nm -D --defined-only "$lib" | awk '{print $2}' | sort -u)
[ "$kinds" = "T" ] || { echo "exports that are not global functions: $kinds"; exit 1; }
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
for n in $needed; do
  case $n in libc.so.6|libm.so.6) ;; *) echo "unexpected run-time need: $n"; exit 1 ;; esac
done
readelf -d "$lib" | grep -q '(SONAME).*libgravity_forward_ext\.so\.1' || { echo "no SONAME"; exit 1; }
if readelf -d "$lib" | grep -q TEXTREL; then echo "text relocations: not position-independent"; exit 1; fi
echo "$(printf '%s\n' "$exported" | wc -l) gf_ exports, needs: $needed"
