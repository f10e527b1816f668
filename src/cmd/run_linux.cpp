// The run command's Linux host.
#include "cmd/run.h"

namespace kh {
namespace {

Error notYet() { return Error("Linux 上的服务还没做好"); }

class LinuxRunHost final : public RunHost {
 public:
  Status prepare(std::string_view) override { return {}; }
  bool preparedMustHold() override { return false; }
  Status checkSingBox(const std::string&) override { return notYet(); }
  Status makeStateDir(const std::string&) override { return notYet(); }
  std::shared_ptr<CoreSystem> coreSystem() override { return nullptr; }
  Result<std::unique_ptr<Listener>> listen(const std::string&) override { return notYet(); }
  PeerOutcome callerOf(Stream&) override { return {}; }
  PeerOutcome peerOf(Stream&) override { return {}; }
  int64_t pid() override { return 0; }
  Status host(const Status&, const ServeFn&) override { return notYet(); }
};

}  // namespace

std::unique_ptr<RunHost> platformRunHost() { return std::make_unique<LinuxRunHost>(); }

std::string singBoxVersion(const std::string&) { return ""; }

}  // namespace kh
