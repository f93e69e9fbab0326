# Reliability checks: many threads at once, loading and unloading, memcheck,
# the host's view through ctypes, and the fuzz harnesses (replayed over their
# seed corpora in every build, fuzzed for real in a GRAVITY_FORWARD_FUZZ build).

gravity_forward_add_gtest(test_concurrency test_concurrency.cpp)
gravity_forward_add_gtest(test_index_limits test_index_limits.cpp)

# The exported library loaded with dlopen and unloaded, cycle after cycle.
add_executable(test_reload test_reload.c)
target_link_libraries(test_reload PRIVATE ${CMAKE_DL_LIBS} m)
target_include_directories(test_reload PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_options(test_reload PRIVATE ${GRAVITY_FORWARD_NUMERIC_FLAGS} -Wall -Wextra)
add_dependencies(test_reload gravity_forward)
add_test(NAME reload COMMAND test_reload $<TARGET_FILE:gravity_forward> 200)

add_test(NAME host_reload
         COMMAND ${GRAVITY_FORWARD_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/host_reload.py
                 $<TARGET_FILE:gravity_forward>)

if(NOT GRAVITY_FORWARD_INSTRUMENTED)
  # valgrind cannot run a sanitizer's process.
  find_program(GRAVITY_FORWARD_VALGRIND valgrind)
  if(GRAVITY_FORWARD_VALGRIND)
    add_test(NAME reload_memcheck
             COMMAND ${GRAVITY_FORWARD_VALGRIND} --tool=memcheck --error-exitcode=99
                     --leak-check=full --show-leak-kinds=definite,indirect,possible
                     --errors-for-leak-kinds=definite,indirect,possible
                     --track-origins=yes
                     $<TARGET_FILE:test_reload> $<TARGET_FILE:gravity_forward> 20)
  else()
    add_test(NAME reload_memcheck COMMAND ${CMAKE_COMMAND} -E echo "valgrind not found")
    set_tests_properties(reload_memcheck PROPERTIES DISABLED ON)
  endif()
endif()

# In an instrumented build some checks of the released library do not apply:
# its NEEDED entries then name the sanitizer run time, and a program built
# without instrumentation (the install consumer) cannot load it. A host
# interpreter can, under AddressSanitizer, once the run time is preloaded.
if(GRAVITY_FORWARD_INSTRUMENTED)
  foreach(check library_exports_and_needs ext_library_exports_and_needs install_and_consume)
    if(TEST ${check})
      set_tests_properties(${check} PROPERTIES DISABLED ON)
    endif()
  endforeach()
  set(_gf_host_tests host_reload)
  if(TEST python_host)
    list(APPEND _gf_host_tests python_host)
  endif()
  if(GRAVITY_FORWARD_SANITIZE STREQUAL "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE _gf_asan OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
                    OUTPUT_VARIABLE _gf_ubsan OUTPUT_STRIP_TRAILING_WHITESPACE)
    # The interpreter's own allocations are not the library's leaks.
    set_tests_properties(${_gf_host_tests} PROPERTIES ENVIRONMENT
        "LD_PRELOAD=${_gf_asan}:${_gf_ubsan};ASAN_OPTIONS=detect_leaks=0")
  else()
    set_tests_properties(${_gf_host_tests} PROPERTIES DISABLED ON)
  endif()
endif()

# fuzz_sensitivity_wide is the sensitivity harness on wide meshes only;
# fuzz_accurate is the second library's accurate kernel table.
set(GRAVITY_FORWARD_FUZZ_HARNESSES prism sensitivity sensitivity_wide accurate)
foreach(harness IN LISTS GRAVITY_FORWARD_FUZZ_HARNESSES)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${harness})
  string(REGEX REPLACE "_wide$" "" source ${harness})
  if(GRAVITY_FORWARD_FUZZ)
    add_executable(fuzz_${harness} fuzz/fuzz_${source}.cpp)
    # The harnesses link the library's objects, not the shared library, so
    # they take the sanitizer run time statically, as the fuzzer driver needs.
    target_link_options(fuzz_${harness} PRIVATE -fsanitize=fuzzer -static-libsan)
    # With the seeds only: a regression run that the fuzzer driver itself does.
    add_test(NAME fuzz_${harness}_seeds COMMAND fuzz_${harness} -runs=0 ${corpus})
  else()
    add_executable(fuzz_${harness} fuzz/fuzz_${source}.cpp fuzz/replay_main.cpp)
    add_test(NAME fuzz_${harness}_seeds COMMAND fuzz_${harness} ${corpus})
  endif()
  if(harness STREQUAL "accurate")
    target_link_libraries(fuzz_${harness} PRIVATE gravity_forward_ext_internal)
  else()
    target_link_libraries(fuzz_${harness} PRIVATE gravity_forward_internal)
  endif()
  target_compile_options(fuzz_${harness} PRIVATE ${GRAVITY_FORWARD_NUMERIC_FLAGS})
  if(NOT source STREQUAL harness)
    target_compile_definitions(fuzz_${harness} PRIVATE GRAVITY_FORWARD_FUZZ_WIDE)
  endif()
endforeach()
