# Build-wide flags and the helpers every subsystem's CMakeLists uses.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

# mold links the large sanitizer programs several times faster than the
# default linker; the build works without it.
find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM AND NOT TARN_NO_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(-Wall -Wextra)
if(TARN_WERROR)
  add_compile_options(-Werror)
endif()

if(TARN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(TARN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TARN_SANITIZE STREQUAL "none")
  message(FATAL_ERROR "TARN_SANITIZE must be none, address or thread")
endif()

# tarn_library(NAME [BATCHED] SOURCES ... DEPENDS ...)
# One static library per subsystem. Headers are included by their path from the
# repository root ("ovtcpip/sys/mbuf.h"), so the root is the include directory.
# BATCHED (with TARN_UNITY on) compiles the sources TARN_UNITY_BATCH at a time
# in one file each: the large headers (the interface model, the sanitizers'
# instrumentation of their inline code) are compiled once per batch rather
# than once per source. The sources of a batched library share one scope per
# batch, so their file-local names (anonymous namespaces, statics, macros)
# must differ from file to file: an overload of the same name with other
# parameters would compile and quietly take calls meant for its twin.
function(tarn_library name)
  cmake_parse_arguments(ARG "BATCHED" "" "SOURCES;DEPENDS;PRIVATE_DEFINITIONS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(ARG_BATCHED AND TARN_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TARN_UNITY_BATCH})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
  if(ARG_PRIVATE_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_PRIVATE_DEFINITIONS})
  endif()
endfunction()

# The test programs' precompiled header (TARN_TEST_PCH): GoogleTest and the
# standard headers that nearly every test source includes, parsed once per
# build instead of once per source. Under clang's sanitizers this takes a
# third or more off a test source's compile. One header serves every program:
# clang accepts it where the programs' flags differ only in include folders
# and in macros the header does not use (TARN_SOURCE_DIR, ...), but not where
# language options differ, so every program compiles with -pthread (which
# some get from their libraries' pkg-config flags and others do not) and the
# header is built as position-independent executable code like the programs.
# Headers of the project itself stay out: they would pay only for the few
# large screen tests and cost the many small programs.
set(TARN_TEST_PCH_HEADERS
    <gtest/gtest.h> <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio>
    <cstdlib> <cstring> <deque> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
    <set> <sstream> <string> <string_view> <thread> <utility> <vector>)

# ccache caches compiles that use the header only with this sloppiness (its
# manual, "Precompiled headers"): it cannot see the macros and time macros
# the header holds. Set for the programs using the header alone, not build-wide.
set(TARN_TEST_PCH_CCACHE_SLOPPINESS pch_defines,time_macros)

function(tarn_test_use_pch name)
  if(NOT TARGET tarn_test_pch)
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/tarn_test_pch.cpp CONTENT "")
    add_library(tarn_test_pch OBJECT ${PROJECT_BINARY_DIR}/tarn_test_pch.cpp)
    target_link_libraries(tarn_test_pch PRIVATE GTest::gtest Threads::Threads)
    set_target_properties(tarn_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(tarn_test_pch PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE} -pthread)
    target_precompile_headers(tarn_test_pch PRIVATE ${TARN_TEST_PCH_HEADERS})
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      # Without its build time in the header, a rebuilt header is the same
      # file, and the compiler cache hits on the sources using it.
      target_compile_options(tarn_test_pch PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
    endif()
    if(CCACHE_PROGRAM)
      set_target_properties(tarn_test_pch PROPERTIES CXX_COMPILER_LAUNCHER
        "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=${TARN_TEST_PCH_CCACHE_SLOPPINESS};${CCACHE_PROGRAM}")
    endif()
  endif()
  target_compile_options(${name} PRIVATE -pthread)
  target_precompile_headers(${name} REUSE_FROM tarn_test_pch)
  if(CCACHE_PROGRAM)
    set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=${TARN_TEST_PCH_CCACHE_SLOPPINESS};${CCACHE_PROGRAM}")
  endif()
endfunction()

# tarn_test(NAME SOURCES ... DEPENDS ... [LABELS concurrency] [SHARDS n] [TIMEOUT s] [COST s] [PER_CASE] [NO_PCH])
# One GoogleTest program, run by CTest as one test: a process per program
# rather than per test case, since starting a large sanitizer program costs
# more than most of its cases. A long program is split into SHARDS tests
# (NAME/0 ... NAME/n-1), each running every n-th case, so that it does not
# hold up a parallel run; TIMEOUT (default 900 s) is per shard. Programs
# labelled "concurrency" are the ones the ThreadSanitizer build runs; that
# build skips every other program. PER_CASE runs each case in a process of
# its own, for programs whose cases leave threads behind them. One case alone:
#   build/asan/tests/<folder>/NAME --gtest_filter='Suite.Case'
# COST: about the seconds a test (a shard) takes on two cores. A parallel run
# starts the costliest first; without it a fresh clone, which has no timings
# of its own yet, starts tests in the order they are declared, and a long one
# declared late finishes alone at the end of the run.
# NO_PCH compiles the program without the shared precompiled header, for
# sources that must include a header of the stack before the host's headers
# (ovtcpip/sys/stat.h names what the host's <sys/stat.h> makes macros of).
function(tarn_test name)
  cmake_parse_arguments(ARG "PER_CASE;NO_PCH" "SHARDS;TIMEOUT;COST" "SOURCES;DEPENDS;LABELS" ${ARGN})
  if(TARN_SANITIZE STREQUAL "thread" AND NOT "concurrency" IN_LIST ARG_LABELS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY TARN_TEST_PROGRAMS ${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(TARN_TEST_PCH AND NOT ARG_NO_PCH)
    tarn_test_use_pch(${name})
  endif()
  if(ARG_PER_CASE)
    list(LENGTH ARG_LABELS nlabels)
    if(nlabels GREATER 1)
      message(FATAL_ERROR "tarn_test(${name}): PER_CASE takes one label at most")
    endif()
    set(props TIMEOUT 300)
    if(ARG_LABELS)
      list(APPEND props LABELS ${ARG_LABELS})
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
    return()
  endif()
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  set(tests "")
  if(ARG_SHARDS EQUAL 1)
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    list(APPEND tests ${name})
  else()
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}/${i} COMMAND ${name} --gtest_color=no)
      set_tests_properties(${name}/${i} PROPERTIES
                           ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${i}")
      list(APPEND tests ${name}/${i})
    endforeach()
  endif()
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_COST)
    set_tests_properties(${tests} PROPERTIES COST ${ARG_COST})
  endif()
  if(ARG_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
