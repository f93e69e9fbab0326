#!/bin/sh
# ./gravity-forward builds the library alone: tests, benchmarks and examples
# are not configured, so nothing only they need (GoogleTest, MPFR, Google
# Benchmark) is looked for, and the command runs on the library it built.
#   check_wrapper.sh <source dir> <scratch build dir> <python>
set -eu
source=$1 scratch=$2 python=$3
rm -rf "$scratch"
out=$(env -u GRAVITY_FORWARD_LIBRARY GRAVITY_FORWARD_BUILD_DIR="$scratch" GRAVITY_FORWARD_PYTHON="$python" \
      "$source/gravity-forward" info)
case "$out" in
  "library: $scratch/libgravity_forward.so"*) ;;
  *) echo "the wrapper ran on another library: $out"; exit 1 ;;
esac
grep -q '^BUILD_TESTING:BOOL=OFF$' "$scratch/CMakeCache.txt" || { echo "tests are configured"; exit 1; }
for part in tests bench examples; do
  if [ -e "$scratch/$part" ]; then echo "$part configured in the wrapper's build"; exit 1; fi
done
if grep -Eq 'GTest|GTEST|MPFR|benchmark_DIR' "$scratch/CMakeCache.txt"; then
  echo "the wrapper's build looked for a test-only package:"
  grep -E 'GTest|GTEST|MPFR|benchmark_DIR' "$scratch/CMakeCache.txt"
  exit 1
fi
echo "the wrapper built the library alone and ran on it"
