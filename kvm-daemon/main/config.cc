#include "kvm-daemon/main/config.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "common/go_format.h"
#include "common/log.h"
#include "common/numbers.h"

extern char** environ;

namespace kvmd {

namespace {

// Where the environment block the process started with lies, as the kernel
// shows it: fields 50 and 51 of /proc/self/stat. {0, 0} when unreadable.
std::pair<uintptr_t, uintptr_t> initialEnvironmentBlock() {
  std::ifstream in("/proc/self/stat");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The command name (field 2) may hold spaces and ')': fields from the
  // third on follow its last ')'.
  const size_t nameEnd = text.rfind(')');
  if (nameEnd == std::string::npos) return {0, 0};
  std::istringstream fields(text.substr(nameEnd + 1));
  std::string field;
  uintptr_t start = 0;
  for (int n = 3; fields >> field; ++n) {
    if (n != 50 && n != 51) continue;
    uintptr_t value = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc() || end != field.data() + field.size()) return {0, 0};
    if (n == 51) return {start, value};
    start = value;
  }
  return {0, 0};
}

}  // namespace

void eraseFromEnvironment(const std::vector<std::string>& names) {
  const auto [blockStart, blockEnd] = initialEnvironmentBlock();
  std::vector<char*> initialText;
  for (const std::string& name : names) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const auto at = reinterpret_cast<uintptr_t>(*e);
      if (std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=' &&
          at >= blockStart && at < blockEnd) {
        initialText.push_back(*e);
      }
    }
    ::unsetenv(name.c_str());
  }
  // Only the initial block's text: a value set later lives in the C
  // library's own keeping, which compares it on the next setenv.
  for (char* text : initialText) ::explicit_bzero(text, std::strlen(text));
}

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

std::string processUserName() {
  const uid_t uid = ::geteuid();
  if (const passwd* pw = ::getpwuid(uid); pw != nullptr && pw->pw_name != nullptr) {
    return pw->pw_name;
  }
  return "uid " + std::to_string(uid);
}

}  // namespace kvmd
