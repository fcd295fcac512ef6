# nuo_add_test(NAME SOURCES a.cpp... LIBS lib... LABELS unit|integration|... [WINE])
# Builds a GoogleTest executable, registers it with CTest and adds it to nuo_tests_<label>. On
# Linux each test case is its own CTest entry; under Wine the whole executable is one entry (each
# Wine start costs a second).
include(GoogleTest)

# The headers nearly every test reads, compiled once per build and reused by every test target:
# reading them was more than half of each test's compile time. The fuzz build (clang) makes no
# tests and keeps its own headers.
option(NUO_TEST_PCH "Precompile the headers the tests share" ON)
if(NUO_TEST_PCH AND NOT NUO_FUZZ)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/nuo_test_pch.cpp CONTENT "// The tests' shared headers are precompiled with this file.\n")
  add_library(nuo_test_pch STATIC ${CMAKE_BINARY_DIR}/nuo_test_pch.cpp)
  target_link_libraries(nuo_test_pch PRIVATE GTest::gmock GTest::gtest nuo_json nuo_build_flags Threads::Threads)
  target_precompile_headers(nuo_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
    <algorithm> <atomic> <chrono> <condition_variable> <expected> <filesystem> <fstream> <functional>
    <future> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <vector>)
endif()

# nuo_test_pch(TARGET): a test target (an executable or a static library of test code) reads the
# shared headers from the precompiled set.
function(nuo_test_pch target)
  if(TARGET nuo_test_pch)
    target_precompile_headers(${target} REUSE_FROM nuo_test_pch)
    # Read from a precompiled header, libstdc++'s inline string copies no longer count as system
    # code, and GCC 12's known false alarms on them (out-of-bounds memcpy in operator+) fire.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-restrict)
    endif()
  endif()
endfunction()
function(nuo_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main nuo_build_flags Threads::Threads)
  nuo_test_pch(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS};wine" TIMEOUT ${T_TIMEOUT})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_LIST ${name}_TESTS PROPERTIES TIMEOUT ${T_TIMEOUT})
    # The labels are set once the tests are discovered: a list given through PROPERTIES above
    # reaches them as its first label only, and the others as names of properties.
    set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_script}"
         "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
  endif()
  # nuo_tests_<label> builds just the tests of that label and what they start: the sanitizer runs
  # test some labels only and need not build the rest.
  foreach(label IN LISTS T_LABELS)
    if(NOT TARGET nuo_tests_${label})
      add_custom_target(nuo_tests_${label})
    endif()
    add_dependencies(nuo_tests_${label} ${name})
  endforeach()
endfunction()

# nuo_add_fuzzer(NAME SOURCE LIBS lib...)
# A libFuzzer target; only the fuzz build (clang, NUO_FUZZ) makes it. scripts/test.d/50-fuzz runs it.
function(nuo_add_fuzzer name source)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  if(NOT NUO_FUZZ)
    return()
  endif()
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${F_LIBS} nuo_build_flags)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
