# Included by the top CMakeLists.txt when KVMD_BUILD_TESTS is on: the test
# binaries, their helpers and how CTest finds and labels their tests. Paths are
# the project's top folder's, as in the file that includes this one.
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

# Compile options of the test programs and their helpers on top of the
# build's: the sanitizer builds compile them without optimisation (-O0),
# which halves their build; the code under test keeps the build's level.
set(KVMD_TEST_COMPILE_OPTIONS "" CACHE STRING "Extra compile options of the tests")

# Helper programs of the tests: the loopback panel and the demo.
add_subdirectory(tests)

# The tests' copy of the statistics tool, never installed: libvirt gets a
# second beyond the interval in place of twenty, so that a test of a silent
# libvirt waits two seconds for the tool's own time limit.
add_executable(kvm-stats-short-limit kvm-stats/main.cc)
target_link_libraries(kvm-stats-short-limit PRIVATE kvm_stats_core)
target_compile_definitions(kvm-stats-short-limit PRIVATE KVM_STATS_LIBVIRT_ALLOWANCE_SECONDS=1)

# kvmd_discover_tests(TARGET KIND): the binary's tests for CTest, labelled
# with their kind: "unit" (beside the code, in-process, seconds in all) or
# "e2e" (under tests/). tests/labels.cmake adds the labels of a few by name.
function(kvmd_discover_tests target kind)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${kind})
endfunction()

# The daemon's unit tests: every x_test.cc beside the code of the shared
# folders and the daemon's, found by name, so that a new test needs no list.
# Every build runs all of them, the ThreadSanitizer build included: none can
# be left out of it by being filed in the wrong place.
file(GLOB_RECURSE kvmd_unit_test_sources CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/common/*_test.cc
  ${CMAKE_SOURCE_DIR}/json/*_test.cc
  ${CMAKE_SOURCE_DIR}/schema/*_test.cc
  ${CMAKE_SOURCE_DIR}/kvm-daemon/*_test.cc)
add_executable(kvmd_unit_tests ${kvmd_unit_test_sources})

# The daemon's end-to-end tests: the built programs against the loopback
# panel, libvirt's test driver, fake programs, a real hypervisor.
file(GLOB kvmd_e2e_test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cc)
list(FILTER kvmd_e2e_test_sources EXCLUDE REGEX "/kvm_stats_[a-z_]*_test[.]cc$")
add_executable(kvmd_e2e_tests ${kvmd_e2e_test_sources})

foreach(t kvmd_unit_tests kvmd_e2e_tests)
  target_link_libraries(${t} PRIVATE
    kvmd_core kvmd_test_panel GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests may include anything: they see the whole tree.
  target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR})
  # KVMD_PROJECT_VERSION: the version the built programs must print and send,
  # taken from the build so that a new version needs no test edit.
  target_compile_definitions(${t} PRIVATE
    KVMD_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KVMD_PROJECT_VERSION="${PROJECT_VERSION}")
endforeach()
target_compile_definitions(kvmd_e2e_tests PRIVATE
  KVMD_DAEMON_BINARY="$<TARGET_FILE:kvm-daemon>"
  KVMD_SNAPSHOT_BINARY="$<TARGET_FILE:kvm-daemon-snapshot>"
  KVMD_STATS_BINARY="$<TARGET_FILE:kvm-stats>"
  KVMD_DUMPABLE_PROBE="$<TARGET_FILE:kvmd-dumpable-probe>")
add_dependencies(kvmd_e2e_tests kvm-daemon kvm-daemon-snapshot kvm-stats kvmd-dumpable-probe)
# The runner's test of the terminating signals ends a helper program of its
# own, since each ending also ends the process it happens in.
target_compile_definitions(kvmd_unit_tests PRIVATE
  KVMD_ENDING_CHILDREN_BINARY="$<TARGET_FILE:kvmd-ending-children>")
add_dependencies(kvmd_unit_tests kvmd-ending-children)
kvmd_discover_tests(kvmd_unit_tests unit)
kvmd_discover_tests(kvmd_e2e_tests e2e)
add_test(NAME packaging
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/packaging_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
# cpack builds the tree's "preinstall" first: one test at a time does.
set_tests_properties(packaging PROPERTIES SKIP_RETURN_CODE 77 LABELS "e2e;slow" RESOURCE_LOCK cpack)
# The RPM packages, rebuilt from their source package, checked by rpmlint and
# installed into a scratch root.
add_test(NAME rpm-packaging
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/rpm_packaging_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(rpm-packaging PROPERTIES SKIP_RETURN_CODE 77 LABELS "e2e;slow" TIMEOUT 3600)
# The baseline check of what the shipped programs need, on small programs
# that need something new.
add_test(NAME check-abi
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/check_abi_test.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(check-abi PROPERTIES LABELS "e2e")
# Debian 12 and 13 roots from Debian's package registry run the built .debs
# with their own virsh, libvirt and libcurl; the daemon runs with Debian 11's
# libcurl. Network beyond this host: a label of its own, left out of
# scripts/test.sh and run by CI as a stage; skipped when the registry is
# unreachable.
add_test(NAME release-roots
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/release_roots_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(release-roots PROPERTIES SKIP_RETURN_CODE 77 LABELS "releases" TIMEOUT 3600
  RESOURCE_LOCK cpack)

# The statistics tool's tests, apart from the daemon's: its unit tests beside
# its code, and its end-to-end tests under tests/ (tests/kvm_stats_*_test.cc),
# which run the built tool against libvirt's test driver and, when
# KVMD_HYPERVISOR_URI names one, a real hypervisor. Both link the tool's code,
# which the daemon's test binaries do not.
file(GLOB kvm_stats_unit_test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/kvm-stats/*_test.cc)
add_executable(kvm_stats_tests ${kvm_stats_unit_test_sources})
kvmd_discover_tests(kvm_stats_tests unit)
file(GLOB kvm_stats_e2e_test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/kvm_stats_*_test.cc)
add_executable(kvm_stats_e2e_tests ${kvm_stats_e2e_test_sources})
kvmd_discover_tests(kvm_stats_e2e_tests e2e)
foreach(t kvm_stats_tests kvm_stats_e2e_tests)
  target_link_libraries(${t} PRIVATE kvm_stats_core kvmd_core GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${t} PRIVATE KVMD_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endforeach()
target_compile_definitions(kvm_stats_e2e_tests PRIVATE
  KVMD_PROJECT_VERSION="${PROJECT_VERSION}"
  KVM_STATS_BINARY="$<TARGET_FILE:kvm-stats>"
  KVM_STATS_SHORT_LIMIT_BINARY="$<TARGET_FILE:kvm-stats-short-limit>")
add_dependencies(kvm_stats_e2e_tests kvm-stats kvm-stats-short-limit)
foreach(t kvmd_test_panel demo-panel kvmd_unit_tests kvmd_e2e_tests kvm_stats_tests kvm_stats_e2e_tests)
  target_compile_options(${t} PRIVATE ${KVMD_TEST_COMPILE_OPTIONS})
endforeach()
# Read by CTest after the tests above were discovered.
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_SOURCE_DIR}/tests/labels.cmake)
