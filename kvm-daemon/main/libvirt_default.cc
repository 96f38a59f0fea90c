#include "kvm-daemon/main/libvirt_default.h"

#include <unistd.h>

#include "common/log.h"

namespace kvmd {

std::optional<std::string> unnamedLibvirtWarning(bool root, std::string_view user,
                                                 const EnvLookup& env) {
  if (root) return std::nullopt;
  for (const char* name : {"LIBVIRT_DEFAULT_URI", "VIRSH_DEFAULT_CONNECT_URI"}) {
    const char* value = env(name);
    if (value != nullptr && *value != '\0') return std::nullopt;
  }
  return marked(kMarkWarn, "No libvirt connection named: as user ") + std::string(user) +
         " (not root), virsh and kvm-stats reach that user's own libvirt session "
         "(qemu:///session), not the host's; set LIBVIRT_DEFAULT_URI=qemu:///system (in "
         "/etc/default/kvm-daemon) to reach the host's libvirt";
}

void warnWhenNoLibvirtIsNamed() {
  // Start-up runs before any other thread, so the user's entry is safe to read.
  if (auto warning = unnamedLibvirtWarning(::geteuid() == 0, processUserName(), processEnv)) {
    logLine(*warning);
  }
}

std::vector<std::string> sameLibvirtForChildren(const EnvLookup& env) {
  std::vector<std::string> rules{"LIBVIRT_AUTOSTART=0"};
  // virsh reads an empty value as none, and goes by LIBVIRT_DEFAULT_URI.
  const char* virshURI = env("VIRSH_DEFAULT_CONNECT_URI");
  if (virshURI != nullptr && *virshURI != '\0') {
    rules.push_back("LIBVIRT_DEFAULT_URI=" + std::string(virshURI));
  }
  return rules;
}

}  // namespace kvmd
