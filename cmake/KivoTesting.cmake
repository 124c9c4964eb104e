# GoogleTest from the distribution's sources, built for each target.
enable_testing()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/_googletest" EXCLUDE_FROM_ALL SYSTEM)
include(GoogleTest)

# Test programs keep line tables only (-g1): enough for a backtrace, and full debug information of
# GoogleTest's and nlohmann::json's templates is about a sixth of each test source's compile time.
# GCC 12 loses the system-header status of std::string's inlined copies when they come from a
# precompiled header and then warns about them (false bounds warnings on string concatenation).
function(kivo_test_flags name)
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Debug>:-g1> -Wno-array-bounds
                         -Wno-stringop-overflow -Wno-stringop-overread)
endfunction()

# One precompiled header for every test program: GoogleTest, GoogleMock, nlohmann::json and the
# standard headers the tests use take about a third of each test source's compile time otherwise.
# Built once here and reused by each test program (kivo_test_program below).
file(WRITE "${CMAKE_BINARY_DIR}/_test_pch/test_pch.cpp" "")
add_library(kivo_test_pch OBJECT "${CMAKE_BINARY_DIR}/_test_pch/test_pch.cpp")
target_link_libraries(kivo_test_pch PRIVATE GTest::gmock GTest::gtest kivo_options kivo_nlohmann)
target_compile_definitions(kivo_test_pch PRIVATE KIVO_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
kivo_test_flags(kivo_test_pch)
target_precompile_headers(kivo_test_pch PRIVATE
  <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>
  <algorithm> <atomic> <chrono> <cstdint> <cstdlib> <expected> <filesystem> <fstream> <functional>
  <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <vector>)

# The compile and link settings that every test program shares.
function(kivo_test_program name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main kivo_options
                                        kivo_nlohmann)
  target_compile_definitions(${name} PRIVATE KIVO_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_precompile_headers(${name} REUSE_FROM kivo_test_pch)
  kivo_test_flags(${name})
endfunction()

# Tests that use the engines' fixed loopback ports hold the lock kivo_engine_ports, so they never
# run at once, and on the Linux build each runs in a network namespace of its own where the
# machine allows it (own-network.sh), so a product running on the same machine holds none of
# their ports. The Windows build's keep only the lock: Wine's shared server makes their sockets,
# outside any namespace of the test.
if(WIN32)
  set(KIVO_OWN_NETWORK)
else()
  set(KIVO_OWN_NETWORK "${CMAKE_CURRENT_LIST_DIR}/own-network.sh")
  add_test(NAME own_network_tests
           COMMAND "${CMAKE_CURRENT_LIST_DIR}/tests/own_network_test.sh" "${KIVO_OWN_NETWORK}")
  set_tests_properties(own_network_tests PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
endif()

# kivo_add_test(name SOURCES ... LIBS ... [RESOURCE_LOCK lock]): one test program. On Linux each
# case is its own ctest entry; under Wine one entry per program (starting Wine per case would
# dominate the run). Tests that share a RESOURCE_LOCK never run at once.
function(kivo_add_test name)
  cmake_parse_arguments(T "" "RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  set(_lock)
  if(T_RESOURCE_LOCK)
    set(_lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  kivo_test_program(${name} SOURCES ${T_SOURCES} LIBS ${T_LIBS})
  if(WIN32)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 900 ${_lock})
  else()
    if(T_RESOURCE_LOCK STREQUAL "kivo_engine_ports")
      # GoogleTest's discovery and every case it registers run through the target's emulator.
      set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${KIVO_OWN_NETWORK}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300 ${_lock})
  endif()
endfunction()

# kivo_add_sandbox_test(name SCENARIO file SOURCES ... LIBS ... [RESOURCE_LOCK lock]): a test
# program that talks to the sandbox back end (testing/sandbox-backend/). One ctest entry per
# program on both builds: the harness makes a test CA, starts the sandbox on free loopback ports
# with the scenario and runs the program with KIVO_SANDBOX_DIR naming the folder of ports.json,
# ca.pem and requests.jsonl. The Windows build runs a host build of the sandbox beside the program
# under Wine. With the engines' lock the harness, and so the sandbox, runs in the program's own
# network namespace.
set(KIVO_HOST_SANDBOX "${CMAKE_BINARY_DIR}/_host/sandbox-backend/kivo-sandbox-backend")
function(kivo_add_sandbox_test name)
  cmake_parse_arguments(T "" "SCENARIO;RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  kivo_test_program(${name} SOURCES ${T_SOURCES} LIBS ${T_LIBS})
  if(WIN32)
    set(_sandbox "${KIVO_HOST_SANDBOX}")
    set(_run ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
  else()
    set(_sandbox $<TARGET_FILE:kivo-sandbox-backend>)
    set(_run $<TARGET_FILE:${name}>)
  endif()
  set(_launch)
  if(T_RESOURCE_LOCK STREQUAL "kivo_engine_ports")
    set(_launch ${KIVO_OWN_NETWORK})
  endif()
  add_dependencies(${name} kivo-sandbox-backend)
  add_test(NAME ${name}
           COMMAND ${_launch} "${CMAKE_SOURCE_DIR}/testing/sandbox-backend/with-sandbox.sh"
                   --sandbox ${_sandbox} --scenario ${T_SCENARIO} -- ${_run})
  set_tests_properties(${name} PROPERTIES TIMEOUT 900)
  if(T_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
endfunction()
