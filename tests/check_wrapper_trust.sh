#!/bin/sh
# ./gravity-forward trusts only a build the caller alone can change, builds
# once when two first runs start together, says where to build when the
# checkout cannot be written, and does not rebuild on every run for a source
# dated in the future. cmake and Python are stand-ins that note their calls
# (a build takes a second), so no library is compiled here.
#   check_wrapper_trust.sh <source dir> <scratch dir>
set -eu
source=$1 scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch/tree" "$scratch/bin"
cp -R "$source/gravity-forward" "$source/CMakeLists.txt" "$source/cmake" "$source/src" "$source/include" \
      "$scratch/tree/"
tree=$scratch/tree
cat >"$scratch/bin/cmake" <<STUB
#!/bin/sh
echo "\$*" >>"$scratch/cmake_calls"
case "\$1" in
  -S) mkdir -p "\$4" && printf 'CMAKE_HOME_DIRECTORY:INTERNAL=%s\n' "\$2" >"\$4/CMakeCache.txt" && : >"\$4/build.ninja" ;;
  --build) sleep 1; : >"\$2/libgravity_forward.so"; : >"\$2/libgravity_forward_ext.so" ;;
esac
STUB
cat >"$scratch/bin/python" <<'STUB'
#!/bin/sh
[ "$1" = -c ] && exit 0
echo "ran on $GRAVITY_FORWARD_LIBRARY"
STUB
chmod +x "$scratch/bin/cmake" "$scratch/bin/python"
fail() { echo "$1:"; cat "$scratch/err" 2>/dev/null; exit 1; }
run() {  # the wrapper on build folder $1: stdout in $scratch/out, stderr in $scratch/err, its status
  env -u GRAVITY_FORWARD_LIBRARY -u GRAVITY_FORWARD_EXT_LIBRARY PATH="$scratch/bin:$PATH" \
      GRAVITY_FORWARD_BUILD_DIR="$1" GRAVITY_FORWARD_PYTHON="$scratch/bin/python" \
      "$tree/gravity-forward" info >"$scratch/out" 2>"$scratch/err"
}
builds() { grep -c -- '--build' "$scratch/cmake_calls" 2>/dev/null || true; }

# Two first runs at once: both run the command, on one build.
: >"$scratch/cmake_calls"
b=$scratch/build
( run "$b" && cp "$scratch/out" "$scratch/out1" ) & first=$!
( sleep 0.2; env -u GRAVITY_FORWARD_LIBRARY -u GRAVITY_FORWARD_EXT_LIBRARY PATH="$scratch/bin:$PATH" \
    GRAVITY_FORWARD_BUILD_DIR="$b" GRAVITY_FORWARD_PYTHON="$scratch/bin/python" \
    "$tree/gravity-forward" info >"$scratch/out2" 2>"$scratch/err2" ) & second=$!
wait "$first" || fail "the first of two runs at once failed"
wait "$second" || { cat "$scratch/err2"; fail "the second of two runs at once failed"; }
grep -q "ran on $b/libgravity_forward.so" "$scratch/out1" && grep -q "ran on $b/libgravity_forward.so" "$scratch/out2" \
  || fail "a run did not reach the command"
[ "$(builds)" = 1 ] || { cat "$scratch/cmake_calls"; fail "two runs at once built $(builds) times"; }
grep -q 'waiting for another run building' "$scratch/err2" || { cat "$scratch/err2"; fail "the wait was not said"; }

# A source dated in the future: built once, with a note, then not again.
touch -d '+2 days' "$tree/src/prism/prism.cpp"
: >"$scratch/cmake_calls"
run "$b" || fail "the run after a source dated in the future failed"
[ "$(builds)" = 1 ] && grep -q 'dated in the future' "$scratch/err" || fail "a future source was not built once with a note"
: >"$scratch/cmake_calls"
run "$b" && [ "$(builds)" = 0 ] || fail "a source dated in the future rebuilt on the next run"
touch "$tree/src/prism/prism.cpp"  # its time changes (to now, before its old one): built again
: >"$scratch/cmake_calls"
run "$b" && [ "$(builds)" = 1 ] || fail "a change to the future-dated source was not built"
: >"$scratch/cmake_calls"
touch -d '+2 days' "$tree/src/prism/prism.cpp"
run "$b"; touch "$tree/include/gravity_forward_ext.h"
: >"$scratch/cmake_calls"
run "$b" && [ "$(builds)" = 1 ] || fail "beside a future-dated source, a change to another was not built"

# Writable by others, or another user's: refused before anything runs, naming GRAVITY_FORWARD_BUILD_DIR.
refused() {  # $1: what; $2: the message's words
  : >"$scratch/cmake_calls"
  if run "$b"; then fail "$1: the wrapper ran"; fi
  grep -q "$2" "$scratch/err" && grep -q GRAVITY_FORWARD_BUILD_DIR "$scratch/err" && [ "$(wc -l <"$scratch/err")" = 1 ] \
    || fail "$1: not refused in one line naming GRAVITY_FORWARD_BUILD_DIR"
  [ ! -s "$scratch/out" ] && [ "$(builds)" = 0 ] || fail "$1: something ran"
}
chmod o+w "$b";                       refused "a build folder writable by others" "writable by others"
chmod o-w "$b"
chmod g+w "$b/libgravity_forward.so"; refused "a library writable by its group" "writable by others"
chmod g-w "$b/libgravity_forward.so"
run "$b" || fail "the build once made private again was refused"
if [ "$(id -u)" = 0 ]; then
  for path in "$b" "$b/.gravity-forward-built" "$b/libgravity_forward_ext.so"; do
    chown 65534 "$path";              refused "$path owned by another user" "belongs to another user"
    chown 0 "$path"
  done
  ln -s "$b/libgravity_forward.so" "$scratch/planted.so" && chown -h 65534 "$scratch/planted.so"
  mv "$b/libgravity_forward.so" "$scratch/real.so" && ln -s "$scratch/real.so" "$b/libgravity_forward.so"
  chown -h 65534 "$b/libgravity_forward.so"; refused "a library link of another user" "belongs to another user"
  rm "$b/libgravity_forward.so" && mv "$scratch/real.so" "$b/libgravity_forward.so"
else
  echo "not root: the checks of other users' files are left out"
fi

# A folder that cannot be written: said, with where to build instead.
if run /proc/self/gravity-forward-build; then fail "a build in /proc ran"; fi
grep -q 'cannot write the build folder .*GRAVITY_FORWARD_BUILD_DIR' "$scratch/err" || fail "an unwritable build folder"
echo "the wrapper built once for two runs, trusted only the caller's own build, and built a future-dated source once"
