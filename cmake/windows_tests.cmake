# The Windows test programs, included by the top-level CMakeLists.txt on WIN32 after the folders.

if(NOT WEXA_TESTS)
  return()
endif()
enable_testing()

# GoogleTest from Debian's sources, built with the cross compiler.
set(_gtest_src /usr/src/googletest)
if(NOT EXISTS ${_gtest_src}/CMakeLists.txt)
  message(STATUS "Windows tests not built: ${_gtest_src} missing (scripts/deps/windows.list)")
  return()
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${_gtest_src} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# The shared test helpers that build for Windows (the child-process helper is POSIX only).
add_library(wexa_test_support STATIC ${PROJECT_SOURCE_DIR}/tests/support/loopback.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/files.cpp ${PROJECT_SOURCE_DIR}/tests/support/small_disk_win32.cpp)
target_link_libraries(wexa_test_support PUBLIC wexa_common GTest::gtest)

# wexa_windows_suite(<area> FILES tests... LIBS libs...): one test program of the area's test
# files that need no Linux-only peer or call, run under Wine by CTest (the emulator of the
# toolchain file) as one test. EXCLUDE names the tests of what Linux does in Windows' place.
function(wexa_windows_suite area)
  cmake_parse_arguments(ARG "" "" "FILES;LIBS;EXCLUDE" ${ARGN})
  list(TRANSFORM ARG_FILES PREPEND ${PROJECT_SOURCE_DIR}/tests/)
  add_executable(${area}_tests ${ARG_FILES})
  target_link_libraries(${area}_tests PRIVATE ${ARG_LIBS} wexa_test_support GTest::gtest GTest::gtest_main)
  set(_filter)
  if(ARG_EXCLUDE)
    list(JOIN ARG_EXCLUDE ":" _ex)
    set(_filter --gtest_filter=-${_ex})
  endif()
  add_test(NAME ${area}_tests COMMAND ${area}_tests ${_filter})
  set_tests_properties(${area}_tests PROPERTIES LABELS windows TIMEOUT 300)
  list(APPEND WEXA_WINDOWS_TESTS ${area}_tests)
  set(WEXA_WINDOWS_TESTS ${WEXA_WINDOWS_TESTS} PARENT_SCOPE)
endfunction()

set(WEXA_WINDOWS_TESTS)
wexa_windows_suite(windows FILES windows/backends_test.cpp
                   LIBS wexa_nat wexa_content wexa_common wexa_platform)
# The tick test compares with Linux's monotonic clock, which GetTickCount is not.
# Datagram sockets have ICMP resets switched off on Windows, so no port-unreachable report.
# Still open under Wine (see the Windows waiter's notes in docs/decisions.md): data and an
# orderly close come as two reports, and a reset close carries no error.
wexa_windows_suite(platform FILES platform/sync_ticks_test.cpp platform/folder_watch_test.cpp
                   platform/waiter_test.cpp LIBS wexa_platform
                   EXCLUDE Ticks.MillisecondsOfTheMonotonicClockIn32Bits Waiter.DatagramReadAndPortUnreachable
                   Waiter.AcceptReadAndCloseWithRemainingData Waiter.ResetReportsCloseWithError)
wexa_windows_suite(common FILES common/link_hash_test.cpp common/utf8_text_test.cpp common/publish_roots_test.cpp
                   LIBS wexa_common)
wexa_windows_suite(protocol FILES protocol/decode_test.cpp protocol/exchange_test.cpp
                   protocol/index_wire_test.cpp protocol/layouts_test.cpp LIBS wexa_protocol)
wexa_windows_suite(nat FILES nat/firewall_test.cpp nat/stun_message_test.cpp nat/upnp_message_test.cpp
                   LIBS wexa_nat EXCLUDE Firewall.ThisPlatformStopsAtCreatingTheManager)
wexa_windows_suite(peers FILES peers/framing_test.cpp peers/handshake_test.cpp
                   peers/tracker_request_test.cpp peers/tracker_response_test.cpp LIBS wexa_peers)
wexa_windows_suite(content FILES content/piece_buffer_test.cpp content/piece_file_test.cpp
                   content/piece_resume_test.cpp content/piece_store_test.cpp
                   content/torrent_meta_test.cpp content/torrent_writer_test.cpp LIBS wexa_content
                   # File modes and replacing a file that is held open are POSIX behaviour, as are
                   # the links and overlong paths of folder_scan_posix_test.cpp.
                   EXCLUDE DataFile.CreatedAsTheUmaskAllows DataFile.SpanKeepsACompleteFileOpenUntilReleased)
# The standard clients and the descriptor limit of http_gateway_clients_posix_test.cpp are POSIX.
wexa_windows_suite(gateway FILES gateway/http_gateway_test.cpp gateway/http_request_test.cpp
                   gateway/ip_rules_test.cpp LIBS wexa_gateway)
wexa_windows_suite(index FILES index/index_client_test.cpp index/index_session_engine_test.cpp
                   LIBS wexa_index wexa_server)
wexa_windows_suite(server FILES server/control_engine_test.cpp server/engine_fetch_test.cpp
                   server/engine_hostile_test.cpp server/engine_lifetime_test.cpp
                   server/engine_resume_test.cpp
                   server/engine_seed_test.cpp server/engine_udp_test.cpp server/engine_tracker_test.cpp
                   server/statistics_test.cpp
                   LIBS wexa_server)

# What scripts/windows-test.sh builds: the four programs and these test programs.
add_custom_target(wexa_windows_stage DEPENDS WexaServer WexaIndex wexactl KillRD ${WEXA_WINDOWS_TESTS})
