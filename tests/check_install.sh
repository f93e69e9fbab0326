#!/bin/sh
# Installs the built libraries into a scratch prefix, then builds consumers of
# both libraries through the CMake package and through the pkg-config files,
# and runs them with LD_LIBRARY_PATH unset: the installed libraries must be
# found through the RUNPATH that the packages' link lines give.
#   check_install.sh <build dir> <source dir> <scratch dir>
set -eu
build=$1 source=$2 scratch=$3
unset LD_LIBRARY_PATH
rm -rf "$scratch"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
# The second library is installed beside the first, with its header, its
# CMake target and its pkg-config file.
test -f "$scratch/prefix/include/gravity_forward_ext.h" || { echo "gravity_forward_ext.h not installed"; exit 1; }
ls "$scratch"/prefix/lib*/libgravity_forward_ext.so.1 >/dev/null 2>&1 \
  || { echo "libgravity_forward_ext.so.1 not installed"; exit 1; }
grep -q 'gravity_forward::gravity_forward_ext' "$scratch"/prefix/lib*/cmake/gravity_forward/gravity_forward_targets.cmake \
  || { echo "no CMake target gravity_forward::gravity_forward_ext"; exit 1; }

run() {  # run a consumer; say which and how when it does not start
  if ! "$1"; then
    echo "$2 failed to run without LD_LIBRARY_PATH:"
    readelf -d "$1" | grep -E 'RUNPATH|RPATH|NEEDED' || true
    exit 1
  fi
}
# CMake's own build-tree RPATH is switched off, as it is for an installed
# consumer: only the package's RUNPATH can find the libraries.
cmake -S "$source/tests/install_consumer" -B "$scratch/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" -DCMAKE_SKIP_BUILD_RPATH=ON >/dev/null
cmake --build "$scratch/consumer" >/dev/null
run "$scratch/consumer/consumer" "the CMake package's consumer of gravity_forward"
run "$scratch/consumer/consumer_ext" "the CMake package's consumer of gravity_forward_ext"

pcdir=$(ls -d "$scratch"/prefix/lib*/pkgconfig | head -n 1)
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs gravity_forward)
# shellcheck disable=SC2086
c++ -o "$scratch/pc_consumer" "$source/tests/install_consumer/consumer.cpp" $flags
run "$scratch/pc_consumer" "the pkg-config consumer of gravity_forward"
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs gravity_forward_ext)
# shellcheck disable=SC2086
cc -o "$scratch/pc_consumer_ext" "$source/tests/install_consumer/consumer_ext.c" $flags
run "$scratch/pc_consumer_ext" "the pkg-config consumer of gravity_forward_ext"
# A search path given relative to the folder the program is linked in, and the
# program run from another folder: the RUNPATH must not depend on either.
rel=${pcdir#"$scratch"/}
flags=$(cd "$scratch" && PKG_CONFIG_PATH="$rel" pkg-config --cflags --libs gravity_forward_ext)
# shellcheck disable=SC2086
(cd "$scratch" && cc -o pc_consumer_rel "$source/tests/install_consumer/consumer_ext.c" $flags)
(cd / && run "$scratch/pc_consumer_rel" "the pkg-config consumer linked through a relative PKG_CONFIG_PATH")
echo "installed packages and pkg-config files link, and their programs run without LD_LIBRARY_PATH"
