// The environment of the test process, changed for a scope and put back after.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace kvmd::test {

// Sets an environment variable (nullptr: unsets it) for as long as this lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// PATH as the test process found it, before any ScopedPath changed it.
inline const std::string& originalPath() {
  static const std::string original = [] {
    const char* p = std::getenv("PATH");
    return std::string(p ? p : "");
  }();
  return original;
}

// PATH as it is now, or the usual directories when it is unset.
inline std::string currentPath() {
  const char* p = std::getenv("PATH");
  return p ? p : "/usr/bin:/bin";
}

// Points PATH at one directory while alive.
class ScopedPath {
 public:
  explicit ScopedPath(const std::filesystem::path& dir) : env_(rememberedPath(), dir.string()) {}

 private:
  // Remembers the original first, so links are never looked up on the test PATH.
  static const char* rememberedPath() {
    originalPath();
    return "PATH";
  }

  ScopedEnv env_;
};

}  // namespace kvmd::test
