// doctor on Linux: the checklist of doctor.h over systemd, the service's
// socket, the group that opens it and the routing table. Everything it
// reads comes through LinuxDoctorSystem, which the command fills with the
// real system and tests with fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cmd/cli.h"
#include "cmd/doctor.h"
#include "cmd/install_linux.h"
#include "cmd/netwatch.h"
#include "service/settings.h"

namespace kh {

inline constexpr std::chrono::milliseconds kSystemctlLimit{2000};

// A program run to its end (or killed at its limit).
struct DoctorRun {
  std::string error;  // it could not be run, or was killed; nothing else is known
  int status = 0;     // the exit status
  std::string output;
};

// What lstat says of a path; nullopt from the probe when nothing is there.
struct FileFacts {
  uint32_t mode = 0;  // st_mode, the type bits included
  uint32_t uid = 0, gid = 0;
};

// Who runs doctor, as the kernel holds it (effective ids, the process's own
// groups) and as the user database names it.
struct Identity {
  uint32_t uid = 0, gid = 0;
  std::vector<uint32_t> groups;  // getgroups()
  std::string name;              // empty when the database does not know the uid
  uint32_t primaryGid = 0;       // the database's primary group for the uid
};

// The socket group as the group database has it.
struct GroupFacts {
  uint32_t gid = 0;
  std::vector<std::string> members;
};

struct LinuxDoctorSystem {
  std::string socket;    // the service's socket
  std::string settings;  // helper.json
  std::string dataDir;
  std::string program;  // this program's final path
  std::string programDir;
  std::string singBox;

  // Whether systemd runs this machine (/run/systemd/system is there).
  std::function<bool()> systemdBooted;
  // systemctl with these arguments, within kSystemctlLimit.
  std::function<DoctorRun(const std::vector<std::string>& args)> systemctl;
  std::function<Result<std::optional<FileFacts>>(const std::string& path)> lstat;
  // Its owner checked against owner before a byte is sent, the socket's
  // server against root by the client's dialer.
  DoctorCall call;
  std::function<std::string(uint32_t pid)> processImage;  // "" when unknown
  // sing-box version, run as someone other than root, within its limit.
  std::function<DoctorRun()> singBoxVersion;
  std::function<Result<Identity>()> identity;
  std::function<Result<std::optional<GroupFacts>>(const std::string& name)> group;
  std::function<LoadedSettings(const std::string& path)> loadSettings;
  // The install's rules for the two places, in words; none when they hold.
  std::function<std::vector<std::string>(const std::string& dir)> dataDirProblems;
  std::function<std::vector<std::string>(const std::string& exePath)> programLocationProblems;
  // The default network as netwatch sees it (the main table, not
  // sing-box's TUN).
  std::function<Result<NetState>()> network;
};

// The unit as `systemctl show -p LoadState,ActiveState,SubState,MainPID`
// prints it.
struct UnitState {
  std::string load, active, sub;
  uint32_t mainPid = 0;
};
UnitState parseUnitState(std::string_view show);

// Every check in the order of doctor.h, without system_proxy (Linux has no
// system proxy of the helper's).
DoctorReport runLinuxDoctor(const LinuxDoctorSystem& sys);

// doctor [--json] [--socket PATH] [--settings FILE] [--singbox PATH]
Status linuxDoctor(std::string_view word, const Args& args, Streams& io);

}  // namespace kh
