// Files for tests: the source tree, whole-file reads and writes, and
// throw-away directories (also to stand in for PATH).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/support/env.h"

namespace kvmd::test {

// A path in the source tree, from its root.
inline std::string sourcePath(const std::string& rel) {
  return std::string(KVMD_SOURCE_DIR) + "/" + rel;
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A fresh directory under the temporary folder (TMPDIR), removed with its
// content when this goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kvmd-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes a file (folders on the way are made) with the given mode; its path.
  std::filesystem::path write(std::string_view name, std::string_view text,
                              mode_t mode = 0644) const {
    std::filesystem::path p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    writeFile(p, std::string(text));
    chmod(p.c_str(), mode);
    return p;
  }

  // Writes an executable shell script: "#!/bin/sh", a line feed, the body.
  std::filesystem::path writeScript(std::string_view name, std::string_view body) const {
    return write(name, "#!/bin/sh\n" + std::string(body), 0755);
  }

 private:
  std::filesystem::path path_;
};

// Every outside program the host probes' snippets call.
inline constexpr std::string_view kProbeTools[] = {"sh",   "grep", "awk", "bc",   "sleep",
                                                   "free", "df",   "ip",  "cat",  "head",
                                                   "cut",  "sed",  "tr",  "tail", "nproc"};

// A directory to stand in for PATH (with ScopedPath): links to the real
// programs found on the PATH the tests started with, and fake ones.
class ToolDir : public TempDir {
 public:
  ToolDir() : TempDir("host-path") {}

  // Links the real program, found on the PATH the tests started with.
  void linkReal(std::string_view name) const {
    std::optional<std::filesystem::path> real = findOnOriginalPath(name);
    if (!real) {
      ADD_FAILURE() << "no " << name << " on PATH";
      return;
    }
    std::filesystem::create_symlink(*real, path() / name);
  }

  // Links every probe tool except the ones named.
  void linkProbeToolsExcept(std::initializer_list<std::string_view> missing) const {
    for (std::string_view tool : kProbeTools) {
      bool skip = false;
      for (std::string_view m : missing) skip = skip || m == tool;
      if (!skip) linkReal(tool);
    }
  }

 private:
  static std::optional<std::filesystem::path> findOnOriginalPath(std::string_view name) {
    std::string_view rest = originalPath();
    while (true) {
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) {
        std::filesystem::path candidate = std::filesystem::path(dir) / name;
        if (access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate))
          return candidate;
      }
      if (colon == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(colon + 1);
    }
  }
};

}  // namespace kvmd::test
