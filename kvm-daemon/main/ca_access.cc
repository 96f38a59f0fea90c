#include "kvm-daemon/main/ca_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/log.h"

namespace kvmd {

namespace {

std::string reasonFor(int error) {
  switch (error) {
    case EACCES:
    case EPERM: return "permission denied";
    case ENOENT:
    case ENOTDIR:
      return "it does not exist, or is hidden from the daemon (the unit hides /home, /root and "
             "/run/user)";
    default: return std::strerror(error);
  }
}

// Why this process cannot read the path as a file (or, with `folder`, look
// certificates up in it by name); nothing when it can.
std::optional<std::string> unreadable(const std::string& path, bool folder) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return reasonFor(errno);
  if (folder && !S_ISDIR(st.st_mode)) return std::string("it is not a folder");
  if (!folder && S_ISDIR(st.st_mode)) return std::string("it is a folder, not a file");
  // Certificates in a hashed folder are opened by name: a lookup needs the
  // folder searchable, not listable (a folder of mode 0711 serves).
  if (folder) {
    if (::access(path.c_str(), X_OK) != 0) return reasonFor(errno);
    return std::nullopt;
  }
  // Opened as TLS opens it; non-blocking, so that a FIFO cannot hold start-up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return reasonFor(errno);
  ::close(fd);
  return std::nullopt;
}

std::string warning(std::string_view variable, const std::string& path, const std::string& user,
                    const std::string& why) {
  return marked(kMarkWarn, "") + std::string(variable) + " names " + path + ", which user " + user +
         " cannot read: " + why + "; TLS to the panel will not trust what it holds";
}

}  // namespace

std::vector<std::string> unreadableTrustPathWarnings(const std::string& user,
                                                     const EnvLookup& env) {
  std::vector<std::string> warnings;
  if (const char* file = env("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    if (auto why = unreadable(file, false))
      warnings.push_back(warning("SSL_CERT_FILE", file, user, *why));
  }
  if (const char* dirs = env("SSL_CERT_DIR"); dirs != nullptr) {
    std::string_view rest = dirs;
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      const std::string dir(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (dir.empty()) continue;
      if (auto why = unreadable(dir, true))
        warnings.push_back(warning("SSL_CERT_DIR", dir, user, *why));
    }
  }
  return warnings;
}

void warnAboutUnreadableTrustPaths() {
  for (const std::string& line : unreadableTrustPathWarnings(processUserName(), processEnv)) {
    logLine(line);
  }
}

}  // namespace kvmd
