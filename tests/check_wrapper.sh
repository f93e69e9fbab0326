#!/bin/sh
# ./gravity-forward builds the library alone: tests, benchmarks and examples
# are not configured, so nothing only they need (GoogleTest, MPFR, Google
# Benchmark) is looked for, and the command runs on the library it built.
# It runs cmake only when the build is missing or older than what it is
# built from, and says what it is building. The wrapper runs from a copy of
# the sources, so that the check can change them, in a folder whose name holds
# a '$' (which the shell must never read).
#   check_wrapper.sh <source dir> <scratch dir> <python>
set -eu
source=$1 scratch=$2 python=$3
rm -rf "$scratch"
tree=$scratch/'tree$HOME' build=$scratch/build
mkdir -p "$tree" "$scratch/bin"
cp -R "$source/gravity-forward" "$source/CMakeLists.txt" "$source/cmake" "$source/src" \
      "$source/include" "$source/python" "$tree/"
# A cmake that notes every call before running the real one.
real_cmake=$(command -v cmake)
printf '#!/bin/sh\necho "$*" >>"%s"\nexec "%s" "$@"\n' "$scratch/cmake_calls" "$real_cmake" >"$scratch/bin/cmake"
chmod +x "$scratch/bin/cmake"

wrapper() {  # the wrapper's 'info' on the scratch build: its stdout, its stderr in $scratch/err
  : >"$scratch/cmake_calls"
  env -u GRAVITY_FORWARD_LIBRARY -u GRAVITY_FORWARD_EXT_LIBRARY PATH="$scratch/bin:$PATH" \
      GRAVITY_FORWARD_BUILD_DIR="$build" GRAVITY_FORWARD_PYTHON="$python" \
      "$tree/gravity-forward" info 2>"$scratch/err"
}
expect_build() {  # $1: what changed; the wrapper must rebuild and say so
  wrapper >/dev/null
  if ! [ -s "$scratch/cmake_calls" ] || ! grep -q 'gravity-forward: .*build' "$scratch/err"; then
    echo "after $1 the wrapper did not rebuild, or did not say so:"; cat "$scratch/err"; exit 1
  fi
}
expect_no_cmake() {  # $1: the situation; the wrapper must not run cmake and print nothing on stderr
  wrapper >/dev/null
  if [ -s "$scratch/cmake_calls" ] || [ -s "$scratch/err" ]; then
    echo "$1: the wrapper ran cmake or printed:"; cat "$scratch/cmake_calls" "$scratch/err"; exit 1
  fi
}

out=$(wrapper)
case "$out" in
  "library: $build/libgravity_forward.so"*) ;;
  *) echo "the wrapper ran on another library: $out"; exit 1 ;;
esac
grep -q 'building the library in .*once' "$scratch/err" || { echo "the first build was not announced:"; cat "$scratch/err"; exit 1; }
grep -q '^BUILD_TESTING:BOOL=OFF$' "$build/CMakeCache.txt" || { echo "tests are configured"; exit 1; }
for part in tests bench examples; do
  if [ -e "$build/$part" ]; then echo "$part configured in the wrapper's build"; exit 1; fi
done
if grep -Eq 'GTest|GTEST|MPFR|benchmark_DIR' "$build/CMakeCache.txt"; then
  echo "the wrapper's build looked for a test-only package:"
  grep -E 'GTest|GTEST|MPFR|benchmark_DIR' "$build/CMakeCache.txt"
  exit 1
fi

expect_no_cmake "a second run on an unchanged tree"
sleep 1  # file times of a coarse file system
touch "$tree/src/prism/prism.cpp";    expect_build "a changed source"
expect_no_cmake "the run after that rebuild"
touch "$tree/CMakeLists.txt";         expect_build "a changed CMakeLists.txt"
wrapper >/dev/null  # rebuilds once more if cmake rewrote its cache during that build
expect_no_cmake "the run after the reconfiguration"
rm "$tree/include/gravity_forward_ext.h" && cp "$source/include/gravity_forward_ext.h" "$tree/include/"
expect_build "a header removed and put back"
rm "$build"/libgravity_forward_ext.so*; expect_build "a library removed from the build"
echo "$source" >"$build/.gravity-forward-built"; expect_build "a build made from another tree"
expect_no_cmake "the run after that"
# A moved clone keeps its build folder, which cmake would refuse for the new place.
mv "$tree" "$scratch/moved" && tree=$scratch/moved
expect_build "a moved source tree"
grep -q 'configured for another source folder' "$scratch/err" || { echo "the move was not named:"; cat "$scratch/err"; exit 1; }
expect_no_cmake "the last run"
echo "the wrapper built the library alone, ran on it, and ran cmake only when something had changed"
