# Build-wide flags and the helpers every subsystem's CMakeLists uses.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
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

# tarn_library(NAME SOURCES ... DEPENDS ...)
# One static library per subsystem. Headers are included by their path from the
# repository root ("ovtcpip/sys/mbuf.h"), so the root is the include directory.
function(tarn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;PRIVATE_DEFINITIONS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
  if(ARG_PRIVATE_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_PRIVATE_DEFINITIONS})
  endif()
endfunction()

# tarn_test(NAME SOURCES ... DEPENDS ... [LABELS concurrency])
# One GoogleTest program. Programs labelled "concurrency" are the ones the
# ThreadSanitizer build runs; that build skips every other program.
function(tarn_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;LABELS" ${ARGN})
  if(TARN_SANITIZE STREQUAL "thread" AND NOT "concurrency" IN_LIST ARG_LABELS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY TARN_TEST_PROGRAMS ${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set(props TIMEOUT 300)
  if(ARG_LABELS)
    # Discovered tests take their properties as a flat key-value list, in
    # which a second label would read as a key.
    list(LENGTH ARG_LABELS nlabels)
    if(nlabels GREATER 1)
      message(FATAL_ERROR "tarn_test(${name}): one label at most")
    endif()
    list(APPEND props LABELS ${ARG_LABELS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
