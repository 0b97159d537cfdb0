# Shared compile settings and helpers for every target of the project.

add_library(wexa_options INTERFACE)
target_compile_options(wexa_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wno-unused-parameter)
target_include_directories(wexa_options INTERFACE ${PROJECT_SOURCE_DIR})
find_package(Threads REQUIRED)
target_link_libraries(wexa_options INTERFACE Threads::Threads)

if(WEXA_SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(WEXA_SANITIZE STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT WEXA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "WEXA_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(_san)
  target_compile_options(wexa_options INTERFACE ${_san})
  target_link_options(wexa_options INTERFACE ${_san})
endif()
if(WEXA_FUZZ)
  # Every library gets coverage instrumentation; only fuzz targets link the libFuzzer main.
  target_compile_options(wexa_options INTERFACE -fsanitize=fuzzer-no-link)
endif()

# The back-end files of this target: x-posix.cpp on Linux, x-win32.cpp on Windows, each beside
# the shared x.h (see platform/ in docs/architecture.md).
if(WIN32)
  set(WEXA_OTHER_BACKEND "-posix\\.cpp$")
else()
  set(WEXA_OTHER_BACKEND "-win32\\.cpp$")
endif()

# wexa_module(<name> [DEPS libs...]): the static library wexa_<name> from every .cpp of the
# calling folder except main files (*_main.cpp) and the other platform's back-ends. Globbing
# keeps folders that several people work on free of list conflicts; CONFIGURE_DEPENDS picks up
# new files at the next build.
function(wexa_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER _srcs EXCLUDE REGEX "_main\\.cpp$")
  list(FILTER _srcs EXCLUDE REGEX "${WEXA_OTHER_BACKEND}")
  if(_srcs)
    add_library(wexa_${name} STATIC ${_srcs})
    target_link_libraries(wexa_${name} PUBLIC wexa_options ${ARG_DEPS})
  else()
    add_library(wexa_${name} INTERFACE)
    target_link_libraries(wexa_${name} INTERFACE wexa_options ${ARG_DEPS})
  endif()
endfunction()

# wexa_test_suite(<area> LIBS libs...): one GoogleTest program per area from every *_test.cpp of
# the calling folder, linked with the test helpers (tests/support/), each test registered with
# CTest under the label <area>.
find_package(GTest)
function(wexa_test_suite area)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${area}_tests ${_srcs})
  target_link_libraries(${area}_tests PRIVATE ${ARG_LIBS} wexa_test_support GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${area}_tests PROPERTIES LABELS ${area} DISCOVERY_TIMEOUT 60)
endfunction()
include(GoogleTest)

# wexa_retry_tests(<area> <test>...): tests of the area's GoogleTest program that scripts/test.sh
# runs again when they fail (label `retry`). Only for a test whose subject is timing that a
# loaded machine can disturb however long the deadlines; the caller says beside it why. The
# labels are set by a file CTest reads after the tests have been discovered.
function(wexa_retry_tests area)
  set(_file ${CMAKE_CURRENT_BINARY_DIR}/${area}_retry_tests.cmake)
  set(_text "")
  foreach(_test ${ARGN})
    string(APPEND _text "set_tests_properties([==[${_test}]==] PROPERTIES LABELS \"${area};retry\")\n")
  endforeach()
  file(WRITE ${_file} "${_text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_file})
endfunction()
