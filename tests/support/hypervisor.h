// Tests against a real libvirt daemon with QEMU guests (tests/hypervisor/
// setup.sh) run only where KVMD_HYPERVISOR_URI names its connection:
//   unset                  the test is skipped, saying how to enable it, unless
//                          KVMD_REQUIRE_HYPERVISOR=1 (CI), which makes it fail;
//   set but not answering  the test fails: a hypervisor that was promised and is
//                          not there is a fault, never a silent pass.
// Use HypervisorTest as the fixture, or call checkHypervisor() in SetUp.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "kvm-daemon/runner/process_runner.h"

namespace kvmd::test {

inline constexpr char kNoHypervisor[] =
    "no real hypervisor: run tests/hypervisor/setup.sh and set KVMD_HYPERVISOR_URI";

struct HypervisorCheck {
  std::string uri;      // set when the hypervisor answers
  std::string skip;     // set when the test is to be skipped
  std::string failure;  // set when the test is to fail
};

inline HypervisorCheck checkHypervisor() {
  HypervisorCheck c;
  const char* uri = std::getenv("KVMD_HYPERVISOR_URI");
  if (uri == nullptr || *uri == '\0') {
    const char* required = std::getenv("KVMD_REQUIRE_HYPERVISOR");
    if (required != nullptr && std::string(required) == "1") {
      c.failure = std::string(kNoHypervisor) + " (KVMD_REQUIRE_HYPERVISOR=1)";
    } else {
      c.skip = kNoHypervisor;
    }
    return c;
  }
  ProcessRunner runner;
  auto out = runner.run(Command{"virsh", {"-c", uri, "uri"}, std::chrono::seconds(30)});
  if (!out) {
    c.failure = std::string("KVMD_HYPERVISOR_URI=") + uri + " does not answer: virsh -c " + uri +
                " uri: " + out.error().message();
    return c;
  }
  c.uri = uri;
  return c;
}

// Skips or fails in SetUp; uri() is the connection otherwise.
class HypervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HypervisorCheck c = checkHypervisor();
    if (!c.skip.empty()) GTEST_SKIP() << c.skip;
    ASSERT_TRUE(c.failure.empty()) << c.failure;
    uri_ = c.uri;
  }
  [[nodiscard]] const std::string& uri() const { return uri_; }

 private:
  std::string uri_;
};

}  // namespace kvmd::test
