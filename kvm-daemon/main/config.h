// The daemon's configuration, read once from the environment at start-up by
// the MAIN THREAD, and the host name that start-up and every heartbeat report
// and the user name that start-up's warnings give.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kvmd {

struct Config {
  std::string panelURL;                          // PANEL_URL, byte for byte
  std::string reportingKey;                      // REPORTING_KEY; never logged
  std::chrono::nanoseconds heartbeatInterval{};  // always positive
};

// The variables that hold the panel's key and its URL (whose user-info may
// hold a password): no program the daemon runs is given them.
[[nodiscard]] inline std::vector<std::string> panelVariables() {
  return {"REPORTING_KEY", "PANEL_URL"};
}

// Takes the variables out of the process's environment once their values have
// been read: unset, and their text in the block the process started with
// (which /proc/<pid>/environ shows, and which unsetting leaves as it was)
// overwritten with zero bytes. Called by the MAIN THREAD before any other
// thread starts; a variable set later in the process is only unset.
void eraseFromEnvironment(const std::vector<std::string>& names);

inline constexpr int64_t kDefaultHeartbeatIntervalSeconds = 5;
// The longest interval whose nanosecond count fits in int64.
inline constexpr int64_t kMaxHeartbeatIntervalSeconds = 9223372036;

// Looks a variable up: its value, or nullptr when unset. Tests hand in their own.
using EnvLookup = std::function<const char*(const char*)>;
const char* processEnv(const char* key);

// The variable's value; defaultValue when it is unset or empty.
[[nodiscard]] std::string getEnv(const char* key, std::string_view defaultValue,
                                 const EnvLookup& env = processEnv);

// The variable read as a signed decimal integer ("+7", "007", "-3");
// defaultValue when it is unset, empty or anything else (" 7", "2.5", "5s").
[[nodiscard]] int64_t getEnvInt(const char* key, int64_t defaultValue,
                                const EnvLookup& env = processEnv);

// The interval for a number of seconds, or nothing when the ticker cannot use
// it (zero, negative, or too many nanoseconds for int64).
[[nodiscard]] std::optional<std::chrono::nanoseconds> usableInterval(int64_t seconds);

// Reads PANEL_URL, REPORTING_KEY and HEARTBEAT_INTERVAL_SECONDS, then tests
// the key and the URL, in that order. A missing one is the error
// "REPORTING_KEY environment variable is required" (or PANEL_URL): the caller
// logs it and exits. An unusable interval is logged here and replaced by 5 s.
[[nodiscard]] Result<Config> loadConfig(const EnvLookup& env = processEnv);

// The URL as the log may show it: a password in the user information is
// replaced by "xxxxx" (https://user:xxxxx@panel/), whatever it holds ("#",
// "?", "/", "@" unencoded included); a URL without one is unchanged.
// Redacting the result again changes nothing.
[[nodiscard]] std::string redactURL(std::string_view url);

// The operating system's host name; "unknown" when it cannot be had.
[[nodiscard]] std::string getHostname();

// The name of the user the process runs as (its effective user), or "uid N"
// when it has none. Start-up only: the C library's entry is shared.
[[nodiscard]] std::string processUserName();

}  // namespace kvmd
