#include "kvm-daemon/kvm/virsh.h"

#include <utility>

namespace kvmd {

Result<std::string> Virsh::run(std::vector<std::string> args) {
  return runner_.run(Command{std::string(kVirshProgram), std::move(args), timeLimit_});
}

Result<std::string> Virsh::list() { return run({"list", "--all", "--name"}); }

Result<std::string> Virsh::domState(const std::string& name) { return run({"domstate", name}); }

Result<std::string> Virsh::domUUID(const std::string& name) { return run({"domuuid", name}); }

Result<std::string> Virsh::dumpXML(const std::string& name) { return run({"dumpxml", name}); }

Result<std::string> Virsh::domInfo(const std::string& name) { return run({"dominfo", name}); }

Result<std::string> Virsh::domMemStat(const std::string& name) { return run({"dommemstat", name}); }

Result<std::string> Virsh::domBlkList(const std::string& name) {
  return run({"domblklist", name, "--details"});
}

Result<std::string> Virsh::domBlkStat(const std::string& name, const std::string& target) {
  return run({"domblkstat", name, target});
}

Result<std::string> Virsh::domIfList(const std::string& name) { return run({"domiflist", name}); }

Result<std::string> Virsh::domIfStat(const std::string& name, const std::string& iface) {
  return run({"domifstat", name, iface});
}

}  // namespace kvmd
