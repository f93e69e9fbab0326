# Instrumented builds for the reliability checks.
#
#   GRAVITY_FORWARD_SANITIZE=address   AddressSanitizer + UndefinedBehaviorSanitizer
#   GRAVITY_FORWARD_SANITIZE=thread    ThreadSanitizer
#   GRAVITY_FORWARD_FUZZ=ON            libFuzzer harnesses (clang only), combined
#                                      with GRAVITY_FORWARD_SANITIZE=address
#
# The flags are added to every target of the project, the library's own
# objects included, so that the exported library, the internal archive and
# every test see the same instrumentation. The numeric flags stay as they are:
# instrumentation never changes the order or the rounding of an operation.
# Floating-point division by zero is not instrumented: the corner term relies
# on it to produce IEEE infinities.

set(GRAVITY_FORWARD_SANITIZE "" CACHE STRING
    "Instrumented build: empty (none), address (ASan + UBSan) or thread (TSan)")
set_property(CACHE GRAVITY_FORWARD_SANITIZE PROPERTY STRINGS "" address thread)
option(GRAVITY_FORWARD_FUZZ "Build the libFuzzer harnesses (clang)" OFF)

set(_gf_sanitize_flags "")
if(GRAVITY_FORWARD_SANITIZE STREQUAL "address")
  set(_gf_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
elseif(GRAVITY_FORWARD_SANITIZE STREQUAL "thread")
  set(_gf_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT GRAVITY_FORWARD_SANITIZE STREQUAL "")
  message(FATAL_ERROR "GRAVITY_FORWARD_SANITIZE must be empty, address or thread, "
                      "not '${GRAVITY_FORWARD_SANITIZE}'")
endif()

if(GRAVITY_FORWARD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "GRAVITY_FORWARD_FUZZ needs clang (configure with "
                        "-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)")
  endif()
  if(GRAVITY_FORWARD_SANITIZE STREQUAL "thread")
    message(FATAL_ERROR "GRAVITY_FORWARD_FUZZ runs under address, not thread")
  endif()
  # Coverage instrumentation everywhere; only the harnesses link the fuzzer
  # driver itself (-fsanitize=fuzzer, see tests/fuzz).
  list(APPEND _gf_sanitize_flags -fsanitize=fuzzer-no-link)
endif()

if(_gf_sanitize_flags)
  add_compile_options(${_gf_sanitize_flags})
  add_link_options(${_gf_sanitize_flags})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # The shared library is linked with --no-undefined, so it needs the
    # sanitizer run time as a shared object, and so then does every program
    # that loads it: one run time per process.
    add_link_options(-shared-libsan)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir
                    OUTPUT_VARIABLE _gf_clang_resource_dir
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(_gf_sanitizer_runtime_dir ${_gf_clang_resource_dir}/lib/linux)
    list(APPEND CMAKE_BUILD_RPATH ${_gf_sanitizer_runtime_dir})
  endif()
  # Checks that cannot run inside an instrumented process (valgrind, a
  # host interpreter loading the library) look at this.
  set(GRAVITY_FORWARD_INSTRUMENTED ON)
else()
  set(GRAVITY_FORWARD_INSTRUMENTED OFF)
endif()
