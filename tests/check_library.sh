#!/bin/sh
# The shared library exports exactly the nine entry points, as global
# functions, and needs nothing at run time but libc and libm.
#   check_library.sh <library.so>
set -eu
lib=$1
expected='AplusS
forward_va
gbox1
gbox2
gbox3
gbox4
gbox5_va
getAij
test_function'
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$exported" != "$expected" ]; then
  echo "exported symbols differ from the nine entry points:"; echo "$exported"; exit 1
fi
kinds=$(nm -D --defined-only "$lib" | awk '{print $2}' | sort -u)
[ "$kinds" = "T" ] || { echo "exports that are not global functions: $kinds"; exit 1; }
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
[ "$needed" = "libc.so.6 libm.so.6 " ] || { echo "unexpected run-time needs: $needed"; exit 1; }
readelf -d "$lib" | grep -q '(SONAME).*libgravity_forward\.so\.' || { echo "no SONAME"; exit 1; }
readelf -h "$lib" | grep -q 'DYN (Shared object file)' || { echo "not a shared object"; exit 1; }
if readelf -d "$lib" | grep -q TEXTREL; then echo "text relocations: not position-independent"; exit 1; fi
echo "nine exports, needs: $needed"
