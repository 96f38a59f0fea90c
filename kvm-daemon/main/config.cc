#include "kvm-daemon/main/config.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "common/go_format.h"
#include "common/log.h"
#include "common/numbers.h"

namespace kvmd {

const char* processEnv(const char* key) { return std::getenv(key); }

std::string getEnv(const char* key, std::string_view defaultValue, const EnvLookup& env) {
  const char* value = env(key);
  if (value == nullptr || *value == '\0') return std::string(defaultValue);
  return value;
}

int64_t getEnvInt(const char* key, int64_t defaultValue, const EnvLookup& env) {
  std::string value = getEnv(key, "", env);
  if (value.empty()) return defaultValue;
  auto parsed = parseSigned(value);
  return parsed ? *parsed : defaultValue;
}

std::optional<std::chrono::nanoseconds> usableInterval(int64_t seconds) {
  if (seconds < 1 || seconds > kMaxHeartbeatIntervalSeconds) return std::nullopt;
  return std::chrono::seconds(seconds);
}

Result<Config> loadConfig(const EnvLookup& env) {
  Config config;
  config.panelURL = getEnv("PANEL_URL", "", env);
  config.reportingKey = getEnv("REPORTING_KEY", "", env);
  int64_t seconds = getEnvInt("HEARTBEAT_INTERVAL_SECONDS", kDefaultHeartbeatIntervalSeconds, env);

  if (config.reportingKey.empty()) {
    return std::unexpected(Error("REPORTING_KEY environment variable is required"));
  }
  if (config.panelURL.empty()) {
    return std::unexpected(Error("PANEL_URL environment variable is required"));
  }

  auto interval = usableInterval(seconds);
  if (!interval) {
    // A ticker needs a positive period that fits in int64 nanoseconds.
    interval = std::chrono::seconds(kDefaultHeartbeatIntervalSeconds);
    logLine(marked(kMarkWarn, "Heartbeat interval of ") + std::to_string(seconds) +
            " seconds is not usable - using " + formatDuration(*interval));
  }
  config.heartbeatInterval = *interval;
  return config;
}

std::string redactURL(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  // User information only when a colon comes before anything that would end
  // it ("user:password@..."). Its end cannot be told from the first "/", "?"
  // or "#": an unencoded one may sit in the password itself, and an "@" in
  // the password leaves several. The password runs to the last "@" of the
  // whole URL: with an "@" further on, in a path or a query, more is hidden
  // than the password, never less.
  const size_t colon = url.find_first_of(":/?#@", start);
  if (colon == std::string_view::npos || url[colon] != ':') return std::string(url);
  const size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < colon) return std::string(url);
  std::string out(url.substr(0, colon + 1));
  out += "xxxxx";
  out += url.substr(at);
  return out;
}

std::string getHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name) != 0) return "unknown";
  name[HOST_NAME_MAX] = '\0';
  return name;
}

}  // namespace kvmd
