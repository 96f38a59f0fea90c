// The built statistics tool installed where the daemon looks for it,
// /usr/bin/kvm-stats, while an InstalledStatsTool lives: that path is shared
// with every other test on the machine, so whatever was there before is put
// back when it goes. Needs root.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace kvmd::test {

class InstalledStatsTool {
 public:
  static constexpr char kPath[] = "/usr/bin/kvm-stats";

  // `built`: the tool to install. error() is empty when it is in place.
  explicit InstalledStatsTool(const std::string& built) {
    namespace fs = std::filesystem;
    // The new file is complete before it takes the name, and an existing tool
    // is replaced in one rename: a program run meanwhile finds one or the other.
    std::error_code ec;
    fs::copy_file(built, kIncoming, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      error_ = "copying " + built + ": " + ec.message();
      return;
    }
    fs::permissions(kIncoming, fs::perms(0755), ec);
    if (ec) {
      error_ = ec.message();
      return;
    }
    if (fs::exists(fs::symlink_status(kPath))) {
      fs::remove(kAside, ec);
      fs::create_hard_link(kPath, kAside, ec);
      if (ec) {
        error_ = std::string("keeping ") + kPath + " aside: " + ec.message();
        return;
      }
      keptAside_ = true;
    }
    fs::rename(kIncoming, kPath, ec);
    if (ec) {
      error_ = std::string("installing ") + kPath + ": " + ec.message();
      return;
    }
    installed_ = true;
  }

  ~InstalledStatsTool() {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::remove(kIncoming, ec);
    if (keptAside_) {
      fs::rename(kAside, kPath, ec);
      EXPECT_FALSE(ec) << "restoring " << kPath << " from " << kAside << ": " << ec.message();
      // Left behind when the install failed: both names were then one file,
      // and a rename between them does nothing.
      fs::remove(kAside, ec);
    } else if (installed_) {
      fs::remove(kPath, ec);
      EXPECT_FALSE(ec) << "removing " << kPath << ": " << ec.message();
    }
  }
  InstalledStatsTool(const InstalledStatsTool&) = delete;
  InstalledStatsTool& operator=(const InstalledStatsTool&) = delete;

  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  // Beside the tool, so that every move is a rename within one directory.
  static constexpr char kAside[] = "/usr/bin/.kvm-stats.kept-by-kvmd-test";
  static constexpr char kIncoming[] = "/usr/bin/.kvm-stats.kvmd-test-incoming";

  std::string error_;
  bool keptAside_ = false;
  bool installed_ = false;
};

}  // namespace kvmd::test
