#include "kvm-daemon/main/config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/log.h"
#include "common/log_capture.h"

namespace kvmd {
namespace {

using namespace std::chrono_literals;

EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [shared](const char* key) -> const char* {
    auto it = shared->find(key);
    return it == shared->end() ? nullptr : it->second.c_str();
  };
}

TEST(ConfigTest, IntervalFromEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::chrono::nanoseconds want;
    bool warned;
  };
  const Case kCases[] = {
      {nullptr, 5s, false},
      {"", 5s, false},
      {"abc", 5s, false},
      {"2.5", 5s, false},
      {"5s", 5s, false},
      {" 7", 5s, false},
      {"7 ", 5s, false},
      {"+7", 7s, false},
      {"007", 7s, false},
      {"90", 90s, false},
      {"1", 1s, false},
      {"9223372036", 9223372036s, false},
      {"0", 5s, true},
      {"-3", 5s, true},
      {"9223372037", 5s, true},
      {"99999999999999999999", 5s, false},  // beyond int64: not an integer at all
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    std::map<std::string, std::string> vars{{"PANEL_URL", "http://127.0.0.1:1"},
                                            {"REPORTING_KEY", "k"}};
    if (c.value) vars["HEARTBEAT_INTERVAL_SECONDS"] = c.value;
    ScopedLogCapture log;
    auto config = loadConfig(fakeEnv(vars));
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->heartbeatInterval, c.want);
    if (c.warned) {
      EXPECT_EQ(log.lines(),
                std::vector<std::string>{"⚠️  Heartbeat interval of " + std::string(c.value) +
                                         " seconds is not usable - using 5s"});
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

TEST(ConfigTest, RequiredVariables) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    const char* error;  // nullptr: accepted
  };
  const Case kCases[] = {
      {"both missing", {}, "REPORTING_KEY environment variable is required"},
      {"both empty",
       {{"PANEL_URL", ""}, {"REPORTING_KEY", ""}},
       "REPORTING_KEY environment variable is required"},
      {"url missing", {{"REPORTING_KEY", "k"}}, "PANEL_URL environment variable is required"},
      {"key missing",
       {{"PANEL_URL", "http://p"}},
       "REPORTING_KEY environment variable is required"},
      {"key of spaces", {{"PANEL_URL", "http://p"}, {"REPORTING_KEY", "   "}}, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture log;
    auto config = loadConfig(fakeEnv(c.vars));
    if (c.error) {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().message(), c.error);
    } else {
      ASSERT_TRUE(config.has_value());
      EXPECT_EQ(config->reportingKey, c.vars.at("REPORTING_KEY"));
      EXPECT_EQ(config->panelURL, c.vars.at("PANEL_URL"));
    }
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(ConfigTest, PanelURLKeptByteForByte) {
  auto config = loadConfig(fakeEnv({{"PANEL_URL", " http://p/ "}, {"REPORTING_KEY", "k"}}));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->panelURL, " http://p/ ");
}

TEST(ConfigTest, RedactURL) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case kCases[] = {
      {"https://panel.example.com/", "https://panel.example.com/"},
      {"https://user:secret@panel/", "https://user:xxxxx@panel/"},
      {"https://user:secret@panel", "https://user:xxxxx@panel"},
      {"https://user:@panel/", "https://user:xxxxx@panel/"},
      {"https://user@panel/", "https://user@panel/"},
      {"https://user:p@ss:w@rd@panel:8443/x", "https://user:xxxxx@panel:8443/x"},
      {"http://panel/path?next=a:b@c", "http://panel/path?next=a:b@c"},
      {"http://panel/#a:b@c", "http://panel/#a:b@c"},
      {"user:secret@panel/x", "user:xxxxx@panel/x"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://u:secret@[::1]:8080/", "http://u:xxxxx@[::1]:8080/"},
      {"https://:secret@panel/", "https://:xxxxx@panel/"},
      // Unencoded "#", "?" and "/" in the password.
      {"https://user:pa#ss@host/", "https://user:xxxxx@host/"},
      {"https://user:pa/ss@host", "https://user:xxxxx@host"},
      {"https://user:pa?ss@host", "https://user:xxxxx@host"},
      {"https://user:p/a?s#s@w@rd@host:1/x?y#z", "https://user:xxxxx@host:1/x?y#z"},
      {"https://user:p@ss/w@rd@host/", "https://user:xxxxx@host/"},
      // An "@" after a port reads the same as one after such a password:
      // hidden with it.
      {"http://panel:8080/a@b", "http://panel:xxxxx@b"},
      {"https://user:secret@panel/x@y", "https://user:xxxxx@y"},
      {"http://panel/a:b@c", "http://panel/a:b@c"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    const std::string shown = redactURL(c.in);
    EXPECT_EQ(shown, c.want);
    EXPECT_EQ(redactURL(shown), shown);
  }
}

TEST(ConfigTest, HostnameIsTheSystemOne) {
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name), 0);
  EXPECT_EQ(getHostname(), name);
}

}  // namespace
}  // namespace kvmd
