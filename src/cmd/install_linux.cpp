// install, allow and uninstall on Linux: the service's life as the App's
// package sees it.
#include "cmd/install_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/files.h"
#include "base/files_linux.h"
#include "base/options.h"
#include "cmd/client.h"
#include "cmd/install.h"
#include "cmd/paths.h"
#include "cmd/run.h"
#include "linsys/fd.h"
#include "linsys/peercred.h"
#include "linsys/process.h"
#include "linsys/self.h"
#include "linsys/socket.h"
#include "linsys/users.h"
#include "service/settings.h"

namespace kh {
namespace {

using namespace std::chrono_literals;
using linsys::Fd;

constexpr std::string_view kNeedAdmin = "要用管理员身份跑";
constexpr const char* kSystemctl = "/usr/bin/systemctl";
constexpr const char* kGroupadd = "/usr/sbin/groupadd";
constexpr const char* kGroupdel = "/usr/sbin/groupdel";
constexpr const char* kUseradd = "/usr/sbin/useradd";
constexpr const char* kUserdel = "/usr/sbin/userdel";
constexpr const char* kUsermod = "/usr/sbin/usermod";
constexpr std::string_view kUnitDir = "/etc/systemd/system";
constexpr std::string_view kDataDir = "/var/lib/kestrune";
constexpr std::string_view kRunDir = "/run/kestrune";
// Beside helper.json: which accounts install made, so that uninstall
// removes those and no account someone else made.
constexpr std::string_view kMadeAccounts = "made-accounts";

Error errnoError(int e, const std::string& lead) { return Error::posix(e, lead + errnoText(e)); }

std::string modeText(mode_t m) { return fmt::format("{:04o}", m & 07777); }

// The pieces of text between the separators, empty ones included. (No
// string streams: they would pull the C++ locale machinery into the
// program.)
std::vector<std::string_view> piecesOf(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t end = text.find(sep, start);
    out.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The names of an absolute path, "." left out.
std::vector<std::string> levelsOf(const std::string& path) {
  std::vector<std::string> names;
  for (std::string_view name : piecesOf(path, '/'))
    if (!name.empty() && name != ".") names.emplace_back(name);
  return names;
}

// File systems whose owners and modes the other side decides.
bool remoteFileSystem(int64_t type) {
  // The f_type numbers of statfs(2) for NFS, SMB, CIFS, SMB2, FUSE, 9p,
  // Ceph, AFS (two), Coda, NCP and GFS2.
  constexpr int64_t kRemote[] = {0x6969,     0x517B,     0xFF534D42, 0xFE534D42,
                                 0x65735546, 0x01021997, 0x00C36400, 0x5346414F,
                                 0x6B414653, 0x73757245, 0x564C,     0x01161970};
  return std::find(std::begin(kRemote), std::end(kRemote), type) != std::end(kRemote);
}

void checkLocal(const std::string& path, std::vector<std::string>& problems) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) {
    problems.push_back(path + "：" + errnoText(errno));
    return;
  }
  if (remoteFileSystem(static_cast<int64_t>(fs.f_type)))
    problems.push_back(path + " 在网络或 FUSE 文件系统上（那里的属主和权限不归这台电脑管）");
}

// A directory others may not change: root's and, with stickyEnough, writable
// by others only where the sticky bit keeps them off root's entries.
void checkDir(const std::string& path, const struct stat& st, bool stickyEnough,
              std::vector<std::string>& problems) {
  if (st.st_uid != 0)
    problems.push_back(fmt::format("{} 的所有者是 uid {}，不是 root", path, st.st_uid));
  if ((st.st_mode & 022) == 0) return;
  if (!stickyEnough)
    problems.push_back(fmt::format("{} 组或别人能写（权限 {}）", path, modeText(st.st_mode)));
  else if ((st.st_mode & S_ISVTX) == 0)
    problems.push_back(
        fmt::format("{} 组或别人能写，又没有粘滞位（权限 {}）", path, modeText(st.st_mode)));
}

// "/" and every directory above path's last name; false when the walk
// could not go on (a link, not a directory, a failed look).
bool checkAbove(const std::string& path, std::vector<std::string>& problems) {
  if (path.empty() || path[0] != '/') {
    problems.push_back(path + " 不是绝对路径");
    return false;
  }
  const std::vector<std::string> names = levelsOf(path);
  if (names.empty() || std::find(names.begin(), names.end(), "..") != names.end()) {
    problems.push_back(path + " 不是不含 .. 的绝对路径");
    return false;
  }
  struct stat st {};
  if (::lstat("/", &st) != 0) {
    problems.push_back("/：" + errnoText(errno));
    return false;
  }
  checkDir("/", st, true, problems);
  std::string at;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    at += "/" + names[i];
    if (::lstat(at.c_str(), &st) != 0) {
      problems.push_back(at + "：" + errnoText(errno));
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      problems.push_back(at + " 是链接");
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      problems.push_back(at + " 不是目录");
      return false;
    }
    checkDir(at, st, i + 2 < names.size(), problems);
  }
  return true;
}

// A file root runs or reads: a plain file of root's that no one else may
// write. missing, when given, is the text for a file that is not there.
void checkFile(const std::string& path, const std::string& missing,
               std::vector<std::string>& problems) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    problems.push_back(errno == ENOENT && !missing.empty() ? missing
                                                           : path + "：" + errnoText(errno));
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    problems.push_back(path + " 是链接");
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    problems.push_back(path + " 不是普通文件");
    return;
  }
  if (st.st_uid != 0)
    problems.push_back(fmt::format("{} 的所有者是 uid {}，不是 root", path, st.st_uid));
  if (st.st_mode & 022)
    problems.push_back(fmt::format("{} 组或别人能写（权限 {}）", path, modeText(st.st_mode)));
}

// The first level of path, from the top, that is a link.
std::optional<std::string> firstLinkOn(const std::string& path) {
  std::string at;
  for (const std::string& name : levelsOf(path)) {
    at += "/" + name;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return at;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> programLocationProblems(const std::string& exePath) {
  std::vector<std::string> problems;
  if (!checkAbove(exePath, problems)) return problems;
  checkFile(exePath, "", problems);
  const std::string singBox = parentDir(exePath) + "/sing-box";
  checkFile(singBox, "找不到 sing-box：" + singBox, problems);
  checkLocal(exePath, problems);
  return problems;
}

std::vector<std::string> dataDirProblems(const std::string& dir) {
  std::vector<std::string> problems;
  if (!checkAbove(dir, problems)) return problems;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    problems.push_back(errno == ENOENT ? dir + " 不存在" : dir + "：" + errnoText(errno));
    return problems;
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    problems.push_back(dir + (S_ISLNK(st.st_mode) ? " 是链接" : " 不是目录"));
    return problems;
  }
  if (st.st_uid != 0)
    problems.push_back(fmt::format("{} 的所有者是 uid {}，不是 root", dir, st.st_uid));
  if (const mode_t m = st.st_mode & 07777; m != 0711 && m != 0700)
    problems.push_back(fmt::format("{} 的权限是 {}，应该是 0711", dir, modeText(m)));
  const std::string settings = dir + "/helper.json";
  if (::lstat(settings.c_str(), &st) == 0) {
    checkFile(settings, "", problems);
    if (S_ISREG(st.st_mode) && (st.st_mode & 077))
      problems.push_back(
          fmt::format("{} 的权限是 {}，应该是 0600", settings, modeText(st.st_mode)));
  }
  checkLocal(dir, problems);
  return problems;
}

namespace {

// ExecStart's quoting: a word of plain characters as it is, anything else
// in double quotes with its backslashes and quotes escaped; '%' and '$'
// doubled in either case, so that no specifier or variable is expanded.
std::string execWord(const std::string& word) {
  bool plain = !word.empty();
  std::string out;
  for (char c : word) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
    if (!ok) plain = false;
    if (c == '%' || c == '$') out += c;
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return plain ? out : "\"" + out + "\"";
}

}  // namespace

std::string serviceUnit(const std::string& exePath) {
  return "[Unit]\n"
         "Description=Kestrune 后台服务\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" +
         execWord(exePath) +
         " run\n"
         "Restart=on-failure\n"
         "RestartSec=2s\n"
         // The service stops its child in order; systemd ends whatever is
         // left in the group after it, which is also why the service needs
         // no ptrace to find a left-over sing-box.
         "KillMode=mixed\n"
         "TimeoutStopSec=20s\n"
         "UMask=0077\n"
         // Root for the socket and the child's credentials; the child keeps
         // the two network capabilities, the service the means to hand
         // them over, end its child and hand it its work directory.
         "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_BIND_SERVICE CAP_SETUID CAP_SETGID "
         "CAP_SETPCAP CAP_KILL CAP_CHOWN CAP_DAC_OVERRIDE\n"
         "NoNewPrivileges=yes\n"
         // The data directory; the child passes through it to its work
         // directory.
         "StateDirectory=kestrune\n"
         "StateDirectoryMode=0711\n"
         // The socket's directory.
         "RuntimeDirectory=kestrune\n"
         "RuntimeDirectoryMode=0755\n"
         "ProtectSystem=strict\n"
         "ProtectHome=yes\n"
         "PrivateTmp=yes\n"
         "PrivateMounts=yes\n"
         "PrivateIPC=yes\n"
         // sing-box's TUN and nothing else of the hardware.
         "DevicePolicy=closed\n"
         "DeviceAllow=/dev/net/tun rw\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         "ProtectProc=invisible\n"
         "ProcSubset=pid\n"
         "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "MemoryDenyWriteExecute=yes\n"
         "RemoveIPC=yes\n"
         "KeyringMode=private\n"
         "SystemCallArchitectures=native\n"
         "SystemCallFilter=@system-service\n"
         "SystemCallFilter=~@clock @cpu-emulation @debug @module @mount @obsolete @raw-io "
         "@reboot @resources @swap\n"
         // A refused call fails rather than killing: sing-box's runtime asks
         // for a higher file limit at start and goes on without it.
         "SystemCallErrorNumber=EPERM\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

namespace {

bool realIsRoot() { return ::geteuid() == 0; }

Result<std::string> realFinalPath() { return linsys::ExePath(); }

// What execve was given, made absolute against the working directory.
Result<std::string> realStartedAs() {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): getauxval answers a pointer as a number.
  const auto* fn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (fn == nullptr || *fn == '\0') return realFinalPath();
  std::string path = fn;
  if (path[0] != '/') {
    std::string cwd(4096, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return errnoError(errno, "getcwd：");
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    path = (cwd == "/" ? "" : cwd) + "/" + path;
  }
  return path;
}

Result<ToolRun> realTool(const std::vector<std::string>& argv) {
  linsys::Command cmd;
  cmd.path = argv.at(0);
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  cmd.dir = "/";
  Result<linsys::Completed> done = linsys::RunCollect(cmd, 120s, 65536);
  if (!done) return done.error();
  ToolRun r;
  r.code = done->exit.signalled() ? 128 + done->exit.signal : done->exit.code;
  if (done->killed) r.code = 128 + 9;
  r.output = std::move(done->output);
  return r;
}

bool realSystemdRuns() { return pathExists("/run/systemd/system"); }

Result<int> realSocketServer(const std::string& socket) {
  auto conn = linsys::DialUnix(socket, 3s);
  if (!conn) return conn.error();
  auto peer = linsys::PeerIdsOf((*conn)->fd());
  if (!peer) return peer.error();
  if (peer->uid != 0)
    return Error(fmt::format("套接字 {} 的另一端不是 root（uid {}）", socket, peer->uid));
  return peer->pid;
}

std::optional<std::string> realEnv(const char* name) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts.
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The seams with the real system where a test left one empty.
struct System {
  std::function<bool()> isRoot;
  std::function<Result<std::string>()> startedAs, finalPath;
  ToolFn tool;
  std::function<bool()> systemdRuns;
  std::function<Result<int>(const std::string&)> socketServer;
  std::function<std::optional<std::string>(const char*)> env;
  std::string fsRoot;
  bool touchSystem = true;  // the accounts and systemd
  std::chrono::milliseconds answerLimit{};

  std::string dataDir() const { return fsRoot + std::string(kDataDir); }
  std::string unitPath() const {
    return fsRoot + std::string(kUnitDir) + "/" + std::string(kUnitName);
  }
  std::string settingsPath() const { return dataDir() + "/helper.json"; }
  std::string madePath() const { return dataDir() + "/" + std::string(kMadeAccounts); }
};

System systemOf(const LinuxAdminSeams& s) {
  System sys;
  sys.isRoot = s.isRoot ? s.isRoot : realIsRoot;
  sys.startedAs = s.startedAs ? s.startedAs : realStartedAs;
  sys.finalPath = s.finalPath ? s.finalPath : realFinalPath;
  sys.tool = s.tool ? s.tool : realTool;
  sys.systemdRuns = s.systemdRuns ? s.systemdRuns : realSystemdRuns;
  sys.socketServer = s.socketServer ? s.socketServer : realSocketServer;
  sys.env = s.env ? s.env : realEnv;
  sys.fsRoot = s.fsRoot;
  sys.answerLimit = s.answerLimit;
  return sys;
}

// --root DIR: an absolute directory, every file below it, and neither the
// accounts nor systemd touched.
Status applyRoot(System& sys, const std::string& root) {
  if (root.empty()) return {};
  if (root[0] != '/') return Error("--root 要写绝对路径：" + root);
  Result<PathInfo> info = statPath(root);
  if (!info || !info->directory || info->link) return Error("--root 不是目录：" + root);
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  sys.fsRoot = r == "/" ? "" : r;
  sys.touchSystem = false;
  return {};
}

std::string commandText(const std::vector<std::string>& argv) {
  std::string text = argv.at(0).substr(argv[0].rfind('/') + 1);
  for (size_t i = 1; i < argv.size(); ++i) text += " " + argv[i];
  return text;
}

Result<ToolRun> runTool(const System& sys, const std::vector<std::string>& argv) {
  Result<ToolRun> r = sys.tool(argv);
  if (!r) return r.error().wrap(commandText(argv) + "：");
  if (r->code != 0) {
    std::string out = r->output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return Error(
        fmt::format("{}：退出码 {}{}", commandText(argv), r->code, out.empty() ? "" : "：" + out));
  }
  return r;
}

Status runToolStatus(const System& sys, const std::vector<std::string>& argv) {
  Result<ToolRun> r = runTool(sys, argv);
  if (!r) return r.error();
  return {};
}

// ---- The user and group databases ----

using UserInfo = linsys::UserEntry;
using GroupInfo = linsys::GroupEntry;

// An entry the databases cannot give counts as none, as it would for the
// system's own tools.
std::optional<UserInfo> userByUid(uint32_t uid) {
  return linsys::LookupUserById(uid).value_or(std::nullopt);
}
std::optional<UserInfo> userByName(const std::string& name) {
  return linsys::LookupUser(name).value_or(std::nullopt);
}
std::optional<GroupInfo> groupByName(const std::string& name) {
  return linsys::LookupGroupEntry(name).value_or(std::nullopt);
}
std::optional<GroupInfo> groupByGid(uint32_t gid) {
  return linsys::LookupGroupById(gid).value_or(std::nullopt);
}

std::optional<uint32_t> decimalId(std::string_view text) {
  uint32_t v = 0;
  if (text.empty() || text.size() > 10) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

bool inGroup(const UserInfo& u, const std::optional<GroupInfo>& g) {
  if (!g) return false;
  return u.gid == g->gid ||
         std::find(g->members.begin(), g->members.end(), u.name) != g->members.end();
}

// ---- What install made, beside helper.json ----

struct Made {
  bool socketGroup = false;  // the group kestrune
  bool coreUser = false;     // the user kestrune-core
  bool coreGroup = false;    // its own group, when useradd made it with the user

  std::string encode() const {
    std::string text;
    if (socketGroup) text += "group " + std::string(kSocketGroupName) + "\n";
    if (coreUser) text += "user " + std::string(kCoreUserName) + "\n";
    if (coreGroup) text += "group " + std::string(kCoreUserName) + "\n";
    return text;
  }
};

// Only the lines that name our own accounts count.
Made readMade(const std::string& path) {
  Made m;
  const std::string text = readRegularFile(path, 4096).value_or("");
  for (std::string_view line : piecesOf(text, '\n')) {
    if (line == "group " + std::string(kSocketGroupName)) m.socketGroup = true;
    if (line == "user " + std::string(kCoreUserName)) m.coreUser = true;
    if (line == "group " + std::string(kCoreUserName)) m.coreGroup = true;
  }
  return m;
}

// The group kestrune and the user kestrune-core, each made when missing and
// written down as soon as it is.
Status makeAccounts(const System& sys, Made& made, Streams& io) {
  auto remember = [&] { return writeFileSynced(sys.madePath(), made.encode()); };
  const std::string group(kSocketGroupName), user(kCoreUserName);
  if (!groupByName(group)) {
    if (Status st = runToolStatus(sys, {kGroupadd, "--system", group}); !st) return st;
    made.socketGroup = true;
    if (Status st = remember(); !st) return st;
    io.out("建了组 " + group + "\n");
  }
  if (!userByName(user)) {
    // Its own group: the one of its name when that is left over, else a new
    // one made with it.
    const bool ownGroup = groupByName(user).has_value();
    std::vector<std::string> argv = {kUseradd,       "--system", "--no-create-home", "--home-dir",
                                     "/nonexistent", "--shell",  "/usr/sbin/nologin"};
    if (ownGroup) {
      argv.insert(argv.end(), {"--gid", user});
    } else {
      argv.emplace_back("--user-group");
    }
    argv.push_back(user);
    if (Status st = runToolStatus(sys, argv); !st) return st;
    made.coreUser = true;
    made.coreGroup = !ownGroup;
    if (Status st = remember(); !st) return st;
    io.out("建了用户 " + user + "（sing-box 用它跑）\n");
  }
  return {};
}

// ---- The data directory, taken over entry by entry ----

Status lockEntry(int fd, mode_t mode, const std::string& path) {
  if (::fchown(fd, 0, 0) != 0) return errnoError(errno, "chown " + path + "：");
  if (::fchmod(fd, mode) != 0) return errnoError(errno, "chmod " + path + "：");
  return {};
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

Result<std::vector<std::string>> namesIn(int dirfd, const std::string& path) {
  const int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return errnoError(errno, "open " + path + "：");
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(dup));
  if (!d) {
    const int e = errno;
    ::close(dup);
    return errnoError(e, "open " + path + "：");
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this call's own.
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return errnoError(errno, "readdir " + path + "：");
      return names;
    }
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
}

// Every entry below the directory dirfd: a directory root's 0700 (locked
// before it is entered, so that no one else can change it meanwhile), a
// file of one name root's 0600; links, files with a second name (which
// could be another file's) and anything else are removed as themselves.
Status takeOverEntries(int dirfd, const std::string& path) {
  Result<std::vector<std::string>> names = namesIn(dirfd, path);
  if (!names) return names.error();
  for (const std::string& n : *names) {
    std::string below = path;
    below += '/';
    below += n;
    struct stat seen {};
    if (::fstatat(dirfd, n.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return errnoError(errno, "stat " + below + "：");
    }
    const bool dir = S_ISDIR(seen.st_mode);
    if (!dir && !(S_ISREG(seen.st_mode) && seen.st_nlink == 1)) {
      if (::unlinkat(dirfd, n.c_str(), 0) != 0 && errno != ENOENT)
        return errnoError(errno, "remove " + below + "：");
      continue;
    }
    Fd fd(::openat(
        dirfd, n.c_str(),
        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (dir ? O_DIRECTORY : 0)));
    if (!fd) return errnoError(errno, "open " + below + "：");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errnoError(errno, "stat " + below + "：");
    if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino ||
        (!dir && (!S_ISREG(st.st_mode) || st.st_nlink != 1)))
      return Error(below + " 在接管时变了");
    if (Status s = lockEntry(fd.get(), dir ? 0700 : 0600, below); !s) return s;
    if (dir)
      if (Status s = takeOverEntries(fd.get(), below); !s) return s;
  }
  return {};
}

// The data directory root's 0711, made when missing; whatever lies in its
// place that is no directory (a link among them) is removed first.
Status takeOverDataDir(const std::string& dir) {
  const std::string parent = parentDir(dir);
  const std::string name = dir.substr(parent.size() + 1);
  if (Status st = makeDirs(parent); !st) return st;
  Result<int> p = openDirNoFollow(parent, O_PATH, "open " + parent + "：");
  if (!p) return p.error();
  Fd up(*p);
  struct stat st {};
  if (::fstatat(up.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
    if (::unlinkat(up.get(), name.c_str(), 0) != 0)
      return errnoError(errno, "remove " + dir + "：");
  }
  if (::mkdirat(up.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
    return errnoError(errno, "mkdir " + dir + "：");
  Fd fd(::openat(up.get(), name.c_str(),
                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return errnoError(errno, "open " + dir + "：");
  if (Status s = lockEntry(fd.get(), 0711, dir); !s) return s;
  return takeOverEntries(fd.get(), dir);
}

// A file for others to read (0644), written whole under a new name and
// renamed over path.
Status writePublicFile(const std::string& path, std::string_view data) {
  const std::string tmp = fmt::format("{}.tmp-{}", path, ::getpid());
  (void)::unlink(tmp.c_str());
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return errnoError(errno, "create " + tmp + "：");
  auto failed = [&](int e, const std::string& lead) {
    fd.reset();
    ::unlink(tmp.c_str());
    return errnoError(e, lead);
  };
  if (::fchmod(fd.get(), 0644) != 0) return failed(errno, "chmod " + tmp + "：");
  for (std::string_view rest = data; !rest.empty();) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed(n < 0 ? errno : EIO, "write " + tmp + "：");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return failed(errno, "fsync " + tmp + "：");
  if (::close(fd.release()) != 0) return failed(errno, "close " + tmp + "：");
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return errnoError(e, "rename " + tmp + "：");
  }
  return {};
}

// ---- helper.json ----

std::string idList(const std::vector<int64_t>& ids) {
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (int64_t id : ids) texts.push_back(std::to_string(id));
  return allowListText(texts);
}

std::string allowedText(const Settings& s) {
  std::string text = "用户 " + idList(s.allowUIDs);
  if (!s.allowGroups.empty()) text += "，组 " + allowListText(s.allowGroups);
  return text;
}

Result<Settings> loadSettingsFor(const System& sys, Streams& io) {
  Result<InstallBase> base = loadInstallBase(sys.settingsPath());
  if (!base) return base.error();
  if (base->corrupt) keepCorrupt(sys.settingsPath(), *base->corrupt, io.err);
  return std::move(base->settings);
}

// The user that sudo or pkexec ran this for, when it is not root.
std::optional<UserInfo> invokingUser(const System& sys, Streams& io) {
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    const std::optional<std::string> v = sys.env(name);
    if (!v) continue;
    const std::optional<uint32_t> uid = decimalId(*v);
    std::optional<UserInfo> user = uid ? userByUid(*uid) : std::nullopt;
    if (!user) {
      io.err(fmt::format("记不下发起安装的用户： {}={} 不是用户数据库里的用户\n", name, *v));
      return std::nullopt;
    }
    if (user->uid == 0) return std::nullopt;
    return user;
  }
  return std::nullopt;
}

// Into the socket's group, unless it is there already (root opens the
// socket whatever its group).
Status joinSocketGroup(const System& sys, const UserInfo& user, Streams& io) {
  if (!sys.touchSystem || user.uid == 0) return {};
  const std::string group(kSocketGroupName);
  if (inGroup(user, groupByName(group))) return {};
  if (Status st = runToolStatus(sys, {kUsermod, "--append", "--groups", group, user.name}); !st)
    return st;
  io.out(fmt::format("把 {} 加进了 {} 组：要重新登录才连得上服务\n", user.name, group));
  return {};
}

void addUid(Settings& s, int64_t uid) {
  if (std::find(s.allowUIDs.begin(), s.allowUIDs.end(), uid) == s.allowUIDs.end())
    s.allowUIDs.push_back(uid);
}

// ---- systemd ----

// Only the service's own answer counts: the root process on the socket must
// be the unit's main process.
Status serviceAnswers(const System& sys) {
  const std::string socket = sys.fsRoot + std::string(kDefaultSocketPath);
  const auto deadline = std::chrono::steady_clock::now() + sys.answerLimit;
  for (;;) {
    Result<ToolRun> main = runTool(
        sys, {kSystemctl, "show", "--property", "MainPID", "--value", std::string(kUnitName)});
    if (!main) return main.error();
    const std::string text = main->output.substr(0, main->output.find('\n'));
    const std::optional<uint32_t> mainPid = decimalId(text);
    if (mainPid && *mainPid != 0) {
      if (Result<int> server = sys.socketServer(socket); server) {
        if (static_cast<uint32_t>(*server) != *mainPid)
          return Error(
              fmt::format("套接字被别的进程占着（pid {}，服务是 pid {}）", *server, *mainPid));
        return {};
      }
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return Error(fmt::format(
          "服务起来了但 {} 秒内套接字连不上，看 journalctl -u {}",
          std::chrono::duration_cast<std::chrono::seconds>(sys.answerLimit).count(), kUnitName));
    std::this_thread::sleep_for(100ms);
  }
}

Status parseRoot(OptionSet& opts, const Args& args, System& sys) {
  if (Status st = opts.parseAll(args); !st) return st;
  if (!sys.isRoot()) return Error(std::string(kNeedAdmin));
  return applyRoot(sys, opts.getString("root"));
}

}  // namespace

Status linuxInstallWith(const Args& args, Streams& io, const LinuxAdminSeams& seams) {
  System sys = systemOf(seams);
  OptionSet opts("install", io.err);
  opts.addString("root", "", "把文件都写到这个目录下面（打包用），不动这台机器的用户和 systemd");
  if (Status st = parseRoot(opts, args, sys); !st) return st;

  Result<std::string> exe = sys.finalPath();
  if (!exe) return exe.error();
  if (sys.touchSystem) {
    // Root will run this program and sing-box beside it: nobody but root
    // may be able to change them or where they lie, before anything is
    // changed here.
    Result<std::string> started = sys.startedAs();
    if (!started) return started.error();
    const std::string singBox = parentDir(*exe) + "/sing-box";
    if (!pathExists(singBox)) return Error("找不到 sing-box：" + singBox);
    std::vector<std::string> problems;
    if (*started != *exe) {
      // Started by another name: the link on the way is what others could
      // point elsewhere.
      if (std::optional<std::string> link = firstLinkOn(*started))
        problems.push_back(*link + " 是链接");
      else
        problems.push_back(*started + " 不是程序的真实路径 " + *exe);
    } else {
      problems = programLocationProblems(*exe);
    }
    if (!problems.empty()) {
      std::string text = "装的位置不安全：";
      for (size_t i = 0; i < problems.size(); ++i) text += (i ? "；" : "") + problems[i];
      return Error(text);
    }
  }

  if (Status st = takeOverDataDir(sys.dataDir()); !st) return st.error().wrap("设运行目录权限：");
  if (sys.touchSystem) {
    Made made = readMade(sys.madePath());
    if (Status st = makeAccounts(sys, made, io); !st) return st;
  }

  Result<Settings> settings = loadSettingsFor(sys, io);
  if (!settings) return settings.error();
  const std::optional<UserInfo> user = invokingUser(sys, io);
  if (user) {
    addUid(*settings, user->uid);
    io.out(fmt::format("允许 {}（uid {}）\n", user->name, user->uid));
  }
  settings->installedAt = nowStamp();
  settings->version = std::string(kVersion);
  if (Status st = settings->save(sys.settingsPath()); !st) return st;
  if (user)
    if (Status st = joinSocketGroup(sys, *user, io); !st) return st;

  const std::string unitDir = sys.fsRoot + std::string(kUnitDir);
  if (Status st = makeDirs(unitDir); !st) return st;
  if (Status st = writePublicFile(sys.unitPath(), serviceUnit(*exe)); !st) return st;
  if (!sys.touchSystem) {
    io.out(fmt::format("装好了：{} 和 {} 写好了，没动这台机器的用户和 systemd\n", sys.unitPath(),
                       sys.settingsPath()));
    return {};
  }
  const std::string unit(kUnitName);
  if (!sys.systemdRuns()) {
    if (Status st = runToolStatus(sys, {kSystemctl, "enable", unit}); !st) return st;
    io.out(fmt::format(
        "装好了：{} 设成了开机启动；这台机器现在没在跑 systemd，服务下次开机时启动\n", unit));
    return {};
  }
  for (const char* verb : {"daemon-reload", "enable", "restart"}) {
    std::vector<std::string> argv = {kSystemctl, verb};
    if (std::string_view(verb) != "daemon-reload") argv.push_back(unit);
    if (Status st = runToolStatus(sys, argv); !st) return st;
  }
  if (Status st = serviceAnswers(sys); !st) return st;
  io.out(fmt::format("装好了：服务 {} 在跑，{}，允许{}，sing-box {}\n", unit,
                     sys.fsRoot + std::string(kDefaultSocketPath), allowedText(*settings),
                     singBoxVersion(parentDir(*exe) + "/sing-box")));
  return {};
}

Status linuxAllowWith(const Args& args, Streams& io, const LinuxAdminSeams& seams) {
  System sys = systemOf(seams);
  OptionSet opts("allow", io.err);
  opts.addList("uid", {}, "允许的用户：名字或 uid（可以写多次）")
      .addList("group", {}, "允许的组：名字或 gid（可以写多次），组里的人也要在 kestrune 组里")
      .addBool("remove", false, "把写的用户和组从允许的人里去掉")
      .addString("root", "", "改这个目录下面的 helper.json（打包用），不动这台机器的用户");
  if (Status st = parseRoot(opts, args, sys); !st) return st;
  const auto& uidArgs = opts.getList("uid");
  const auto& groupArgs = opts.getList("group");
  if (uidArgs.empty() && groupArgs.empty()) return Error("要写 --uid 或 --group");

  // Every name checked before anything is changed.
  std::vector<UserInfo> users;
  for (const std::string& u : uidArgs) {
    const std::optional<uint32_t> id = decimalId(u);
    std::optional<UserInfo> found = id ? userByUid(*id) : userByName(u);
    if (!found) return Error("没有这个用户：" + u);
    const uint32_t uid = found->uid;
    if (std::none_of(users.begin(), users.end(), [&](const UserInfo& x) { return x.uid == uid; }))
      users.push_back(std::move(*found));
  }
  std::vector<std::string> groups;
  for (const std::string& g : groupArgs) {
    const std::optional<uint32_t> id = decimalId(g);
    std::optional<GroupInfo> found = id ? groupByGid(*id) : groupByName(g);
    if (!found) return Error("没有这个组：" + g);
    // As it was written: a number stays the gid, a name the name.
    groups.push_back(id ? std::to_string(*id) : found->name);
  }

  Result<Settings> settings = loadSettingsFor(sys, io);
  if (!settings) return settings.error();
  auto& uids = settings->allowUIDs;
  auto& names = settings->allowGroups;
  if (opts.getBool("remove")) {
    for (const UserInfo& u : users)
      uids.erase(std::remove(uids.begin(), uids.end(), int64_t{u.uid}), uids.end());
    for (const std::string& g : groups)
      names.erase(std::remove(names.begin(), names.end(), g), names.end());
  } else {
    for (const UserInfo& u : users) addUid(*settings, u.uid);
    for (const std::string& g : groups)
      if (std::find(names.begin(), names.end(), g) == names.end()) names.push_back(g);
  }
  if (Status st = settings->save(sys.settingsPath()); !st) return st;
  if (!opts.getBool("remove"))
    for (const UserInfo& u : users)
      if (Status st = joinSocketGroup(sys, u, io); !st) return st;
  io.out("现在允许" + allowedText(*settings) + "\n");
  return {};
}

Status linuxUninstallWith(const Args& args, Streams& io, const LinuxAdminSeams& seams) {
  System sys = systemOf(seams);
  OptionSet opts("uninstall", io.err);
  opts.addString("root", "", "只删这个目录下面的文件（打包用），不动这台机器的用户和 systemd");
  if (Status st = parseRoot(opts, args, sys); !st) return st;
  std::vector<std::string> removed;
  const std::string unit(kUnitName);
  const bool unitThere = pathExists(sys.unitPath());

  if (sys.touchSystem && unitThere) {
    // Stopped and disabled before its file goes; systemd ends the child
    // with the service's group.
    std::vector<std::string> argv = {kSystemctl, "disable", unit};
    if (sys.systemdRuns()) argv.insert(argv.begin() + 2, "--now");
    if (Status st = runToolStatus(sys, argv); !st)
      io.err("删服务： " + st.error().message() + "\n");
  }
  if (unitThere) {
    if (Status st = removeFile(sys.unitPath()); !st)
      io.err("删服务： " + st.error().message() + "\n");
    else
      removed.push_back("服务 " + unit);
    if (sys.touchSystem && sys.systemdRuns())
      if (Status st = runToolStatus(sys, {kSystemctl, "daemon-reload"}); !st)
        io.err("删服务： " + st.error().message() + "\n");
  }

  const Made made = readMade(sys.madePath());
  for (const std::string& dir : {sys.dataDir(), sys.fsRoot + std::string(kRunDir)}) {
    if (!pathExists(dir)) continue;
    if (Status st = removeAll(dir); !st)
      io.err("删运行目录： " + st.error().message() + "\n");
    else
      removed.push_back(dir);
  }

  if (sys.touchSystem) {
    const std::string user(kCoreUserName), group(kSocketGroupName);
    if (made.coreUser && userByName(user)) {
      if (Status st = runToolStatus(sys, {kUserdel, user}); !st)
        io.err("删用户： " + st.error().message() + "\n");
      else
        removed.push_back("用户 " + user);
    }
    // userdel takes the user's own group with it when nothing else is in it.
    if (made.coreGroup && groupByName(user)) {
      if (Status st = runToolStatus(sys, {kGroupdel, user}); !st)
        io.err("删组： " + st.error().message() + "\n");
      else
        removed.push_back("组 " + user);
    }
    if (made.socketGroup && groupByName(group)) {
      if (Status st = runToolStatus(sys, {kGroupdel, group}); !st)
        io.err("删组： " + st.error().message() + "\n");
      else
        removed.push_back("组 " + group);
    }
  }

  for (const auto& what : removed) io.out("删了 " + what + "\n");
  return {};
}

Status linInstall(std::string_view, const Args& args, Streams& io) {
  return linuxInstallWith(args, io, {});
}
Status linAllow(std::string_view, const Args& args, Streams& io) {
  return linuxAllowWith(args, io, {});
}
Status linUninstall(std::string_view, const Args& args, Streams& io) {
  return linuxUninstallWith(args, io, {});
}

}  // namespace kh
