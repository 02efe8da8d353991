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

# tarn_test(NAME SOURCES ... DEPENDS ... [LABELS concurrency] [SHARDS n] [TIMEOUT s] [PER_CASE])
# One GoogleTest program, run by CTest as one test: a process per program
# rather than per test case, since starting a large sanitizer program costs
# more than most of its cases. A long program is split into SHARDS tests
# (NAME/0 ... NAME/n-1), each running every n-th case, so that it does not
# hold up a parallel run; TIMEOUT (default 900 s) is per shard. Programs
# labelled "concurrency" are the ones the ThreadSanitizer build runs; that
# build skips every other program. PER_CASE runs each case in a process of
# its own, for programs whose cases leave threads behind them. One case alone:
#   build/asan/tests/<folder>/NAME --gtest_filter='Suite.Case'
function(tarn_test name)
  cmake_parse_arguments(ARG "PER_CASE" "SHARDS;TIMEOUT" "SOURCES;DEPENDS;LABELS" ${ARGN})
  if(TARN_SANITIZE STREQUAL "thread" AND NOT "concurrency" IN_LIST ARG_LABELS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY TARN_TEST_PROGRAMS ${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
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
  if(ARG_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
