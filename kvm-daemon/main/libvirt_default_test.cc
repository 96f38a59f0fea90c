#include "kvm-daemon/main/libvirt_default.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kvmd {
namespace {

// Warned only when a user other than root names no connection: either
// variable names one, and an empty one names none.
TEST(UnnamedLibvirtWarningTest, OnlyForAUserOtherThanRootNamingNone) {
  struct Case {
    const char* name;
    bool root;
    std::map<std::string, std::string> env;
    bool warned;
  };
  const Case kCases[] = {
      {"root", true, {}, false},
      {"user", false, {}, true},
      {"user, empty URIs",
       false,
       {{"LIBVIRT_DEFAULT_URI", ""}, {"VIRSH_DEFAULT_CONNECT_URI", ""}},
       true},
      {"user, libvirt's URI", false, {{"LIBVIRT_DEFAULT_URI", "qemu:///system"}}, false},
      {"user, virsh's URI", false, {{"VIRSH_DEFAULT_CONNECT_URI", "qemu:///system"}}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto env = [&](const char* key) -> const char* {
      auto it = c.env.find(key);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    auto got = unnamedLibvirtWarning(c.root, "kvm-daemon", env);
    EXPECT_EQ(got.has_value(), c.warned);
  }
  auto text = unnamedLibvirtWarning(false, "kvm-daemon", [](const char*) { return nullptr; });
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "⚠️  No libvirt connection named: as user kvm-daemon (not root), virsh and kvm-stats "
            "reach that user's own libvirt session (qemu:///session), not the host's; set "
            "LIBVIRT_DEFAULT_URI=qemu:///system (in /etc/default/kvm-daemon) to reach the host's "
            "libvirt");
}

// No child ever has a libvirt started on its behalf. virsh's own variable,
// when set and not empty, names the libvirt the tool must reach too;
// otherwise both go by LIBVIRT_DEFAULT_URI already.
TEST(SameLibvirtForChildrenTest, NoAutostartAndVirshsURIWhenItHasOne) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  };
  const std::string kNoAutostart = "LIBVIRT_AUTOSTART=0";
  const Case kCases[] = {
      {{{"VIRSH_DEFAULT_CONNECT_URI", "qemu+ssh://h/system"},
        {"LIBVIRT_DEFAULT_URI", "qemu:///system"}},
       {kNoAutostart, "LIBVIRT_DEFAULT_URI=qemu+ssh://h/system"}},
      {{{"VIRSH_DEFAULT_CONNECT_URI", "qemu:///system"}},
       {kNoAutostart, "LIBVIRT_DEFAULT_URI=qemu:///system"}},
      {{{"VIRSH_DEFAULT_CONNECT_URI", ""}, {"LIBVIRT_DEFAULT_URI", "qemu:///system"}},
       {kNoAutostart}},
      {{{"LIBVIRT_DEFAULT_URI", "qemu:///system"}}, {kNoAutostart}},
      {{{"LIBVIRT_AUTOSTART", "1"}}, {kNoAutostart}},
  };
  for (const Case& c : kCases) {
    auto env = [&](const char* key) -> const char* {
      auto it = c.env.find(key);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(sameLibvirtForChildren(env), c.want);
  }
}

}  // namespace
}  // namespace kvmd
