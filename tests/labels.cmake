# Read by CTest once the test binaries' tests are known: the labels that go
# by a test's name, beside "unit" or "e2e" that each binary gives its own.
#   hypervisor  the suites that need a real one (named Hypervisor*); they take
#               libvirt's daemon one at a time, since one of them restarts it
#   slow        those that take many seconds by design: the soak and the
#               host of a thousand domains (the demo and the package checks,
#               which are not in a test binary, are labelled where they are
#               added: tests/CMakeLists.txt and tests/tests.cmake)
foreach(test IN LISTS kvmd_e2e_tests_TESTS kvm_stats_e2e_tests_TESTS)
  if(test MATCHES "^Hypervisor")
    set_tests_properties(${test} PROPERTIES LABELS "e2e;hypervisor" RESOURCE_LOCK hypervisor)
  elseif(test MATCHES "^SoakTest[.]|^KVMBatchEquivalenceTest[.]LargeHost")
    set_tests_properties(${test} PROPERTIES LABELS "e2e;slow")
  endif()
endforeach()
