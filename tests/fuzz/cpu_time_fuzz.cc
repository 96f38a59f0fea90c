// The CPU time text of "virsh dominfo": never fails, never crashes, reads the
// same whatever white space surrounds it.
#include <cstdint>
#include <string>
#include <string_view>

#include "kvm-daemon/kvm/cpu_usage.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const uint64_t ns = kvmd::parseCPUTime(s);
  KVMD_FUZZ_CHECK(kvmd::parseCPUTime(" \t" + std::string(s) + "\r\n") == ns,
                  "surrounding white space", s);

  // Without an "h" or "m", only a text ending in "s" can give anything.
  if (s.find_first_of("hm") == std::string_view::npos && !kvmd::fuzz::trimmed(s).ends_with('s')) {
    KVMD_FUZZ_CHECK(ns == 0, "no unit, yet a time", s);
  }
  return 0;
}
