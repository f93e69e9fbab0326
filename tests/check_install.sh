#!/bin/sh
# Installs the built library into a scratch prefix, then builds and runs a
# consumer through the CMake package and another through pkg-config.
#   check_install.sh <build dir> <source dir> <scratch dir>
set -eu
build=$1 source=$2 scratch=$3
rm -rf "$scratch"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
# The second library is installed beside the first, with its header and its
# CMake target.
test -f "$scratch/prefix/include/gravity_forward_ext.h" || { echo "gravity_forward_ext.h not installed"; exit 1; }
ls "$scratch"/prefix/lib*/libgravity_forward_ext.so.1 >/dev/null 2>&1 \
  || { echo "libgravity_forward_ext.so.1 not installed"; exit 1; }
grep -q 'gravity_forward::gravity_forward_ext' "$scratch"/prefix/lib*/cmake/gravity_forward/gravity_forward_targets.cmake \
  || { echo "no CMake target gravity_forward::gravity_forward_ext"; exit 1; }
cmake -S "$source/tests/install_consumer" -B "$scratch/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
LD_LIBRARY_PATH="$scratch/prefix/lib" "$scratch/consumer/consumer"
libdir=$(ls -d "$scratch"/prefix/lib*/pkgconfig | head -n 1)
flags=$(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs gravity_forward)
# shellcheck disable=SC2086
c++ -o "$scratch/pc_consumer" "$source/tests/install_consumer/consumer.cpp" $flags
LD_LIBRARY_PATH="$(dirname "$libdir")" "$scratch/pc_consumer"
echo "installed package and pkg-config file both link"
