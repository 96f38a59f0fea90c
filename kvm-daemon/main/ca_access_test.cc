#include "kvm-daemon/main/ca_access.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"

namespace kvmd {
namespace {

constexpr char kMissing[] =
    "cannot read: it does not exist, or is hidden from the daemon (the unit hides /home, /root "
    "and /run/user); TLS to the panel will not trust what it holds";

std::vector<std::string> warningsFor(std::map<std::string, std::string> vars) {
  return unreadableTrustPathWarnings("alice", [&vars](const char* key) -> const char* {
    auto it = vars.find(key);
    return it == vars.end() ? nullptr : it->second.c_str();
  });
}

TEST(CaAccessTest, NamesEachPathThatCannotBeReadAndWhy) {
  test::TempDir dir("kvmd-ca");
  const std::string bundle = (dir.path() / "ca.pem").string();
  std::ofstream(bundle) << "-----BEGIN CERTIFICATE-----\n";
  const std::string certs = (dir.path() / "certs").string();
  ASSERT_EQ(::mkdir(certs.c_str(), 0755), 0);
  const std::string gone = (dir.path() / "gone").string();
  const std::string under = bundle + "/x";  // a path through a file

  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"neither set", {}, {}},
      {"both empty", {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}}, {}},
      {"both readable", {{"SSL_CERT_FILE", bundle}, {"SSL_CERT_DIR", certs}}, {}},
      {"missing bundle",
       {{"SSL_CERT_FILE", gone}},
       {"⚠️  SSL_CERT_FILE names " + gone + ", which user alice " + kMissing}},
      {"a folder as the bundle",
       {{"SSL_CERT_FILE", certs}},
       {"⚠️  SSL_CERT_FILE names " + certs +
        ", which user alice cannot read: it is a folder, not a file; TLS to the panel will not "
        "trust what it holds"}},
      {"each folder of the list on its own line, empty parts skipped",
       {{"SSL_CERT_DIR", ":" + certs + "::" + gone + ":" + bundle + ":" + under + ":"}},
       {"⚠️  SSL_CERT_DIR names " + gone + ", which user alice " + kMissing,
        "⚠️  SSL_CERT_DIR names " + bundle +
            ", which user alice cannot read: it is not a folder; TLS to the panel will not trust "
            "what it holds",
        "⚠️  SSL_CERT_DIR names " + under + ", which user alice " + kMissing}},
      {"the bundle first, then the folders",
       {{"SSL_CERT_DIR", gone}, {"SSL_CERT_FILE", gone}},
       {"⚠️  SSL_CERT_FILE names " + gone + ", which user alice " + kMissing,
        "⚠️  SSL_CERT_DIR names " + gone + ", which user alice " + kMissing}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(warningsFor(c.vars), c.want);
  }
}

// What an unprivileged user is told: when the test runs as root (who reads
// whatever the mode says), the warnings are made on a thread of their own that
// drops to nobody first. Raw system calls change that thread's credentials
// alone (the C library's wrappers would change every thread's).
std::vector<std::string> warningsAsNobody(std::map<std::string, std::string> vars) {
  if (::geteuid() != 0) return warningsFor(std::move(vars));
  std::vector<std::string> got{"could not become nobody"};
  std::thread([&] {
    constexpr long kNobody = 65534;
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
        ::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
        ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0) {
      return;
    }
    got = warningsFor(vars);
  }).join();
  return got;
}

// A bundle or folder the daemon's user may not open is named; a folder it may
// search but not list is not: certificates are looked up in it by name.
TEST(CaAccessTest, PermissionDeniedIsSaidSoWhereALookupWouldFail) {
  test::TempDir dir("kvmd-ca");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string bundle = (dir.path() / "ca.pem").string();
  std::ofstream(bundle) << "x\n";
  ASSERT_EQ(::chmod(bundle.c_str(), 0), 0);
  const std::string shut = (dir.path() / "shut").string();
  ASSERT_EQ(::mkdir(shut.c_str(), 0), 0);
  const std::string searchable = (dir.path() / "searchable").string();
  ASSERT_EQ(::mkdir(searchable.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(searchable.c_str(), 0711), 0);
  EXPECT_EQ(
      warningsAsNobody({{"SSL_CERT_FILE", bundle}, {"SSL_CERT_DIR", shut + ":" + searchable}}),
      (std::vector<std::string>{
          "⚠️  SSL_CERT_FILE names " + bundle +
              ", which user alice cannot read: permission denied; TLS to the panel will not "
              "trust what it holds",
          "⚠️  SSL_CERT_DIR names " + shut +
              ", which user alice cannot read: permission denied; TLS to the panel will not "
              "trust what it holds"}));
}

}  // namespace
}  // namespace kvmd
