// doctor of the Linux program against a real service on a socket of the
// test's: as a member of the socket group after a new login, as the same
// member whose session predates the membership, and as root; and against a
// socket that never answers, within its time limit. The group kestrune and
// the user kestrune-core exist only in mount namespaces of the test's own,
// over a copy of /etc, so that the machine's accounts stay as they are.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "accounts.h"
#include "base/files.h"
#include "base/json.h"
#include "linsys/fd.h"
#include "linsys/socket.h"
#include "linux_run.h"
#include "linux_service.h"
#include "planted.h"
#include "private_etc.h"
#include "temp_dir.h"

namespace {

using khtest::helperExe;
using khtest::runProgram;
using khtest::show;
using khtest::ThrowAwayAccount;

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Verdict {
  bool ok = false;
  std::string text, fix;
};

// doctor --json's checks by id, in their order; empty when it is no such
// answer.
std::vector<std::pair<std::string, Verdict>> checksOf(const std::string& out, bool& allOk) {
  std::vector<std::pair<std::string, Verdict>> got;
  auto doc = kh::json::parse(out);
  if (!doc || !doc->isObject()) return got;
  const kh::json::Value* checks = doc->find("checks");
  const kh::json::Value* ok = doc->find("ok");
  if (!checks || !checks->isArray() || !ok) return got;
  allOk = ok->boolValue();
  for (const kh::json::Value& c : checks->items()) {
    const kh::json::Value *id = c.find("id"), *cok = c.find("ok"), *text = c.find("text"),
                          *fix = c.find("fix");
    if (!id || !cok || !text || !fix) return {};
    got.push_back({id->stringValue(), {cok->boolValue(), text->stringValue(), fix->stringValue()}});
  }
  return got;
}

class LinuxDoctorExe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!khtest::isRoot()) GTEST_SKIP() << "the service is root's";
    // Others reach the socket through the test's folder.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_TRUE(user_.ok());
    ASSERT_TRUE(core_.ok());
    ASSERT_TRUE(group_.ok());
    // The user is listed in the socket group, as install leaves it.
    ASSERT_TRUE(
        khtest::makePrivateEtc(etc_, core_, std::to_string(group_.gid()) + ":" + user_.name()));
    ASSERT_TRUE(kh::writeFile(settings_, "{\"allow_uids\":[" + std::to_string(user_.uid()) + "]}"));
  }

  // doctor --json on the test's socket, with the words before it.
  khtest::Run doctor(const std::vector<std::string>& before, const std::string& socket) {
    return runProgram(joined(before, {helperExe(), "doctor", "--json", "--socket", socket,
                                      "--settings", settings_, "--singbox", singBox_}));
  }

  khtest::TempDir dir_{"doctor"};
  const std::string etc_ = dir_ / "etc";
  const std::string settings_ = dir_ / "helper.json";
  const std::string singBox_ = khtest::toolsDir() + "/fake-singbox";
  ThrowAwayAccount user_ = ThrowAwayAccount::user("doc");
  ThrowAwayAccount core_ = ThrowAwayAccount::user("doccore");
  ThrowAwayAccount group_ = ThrowAwayAccount::group("docgrp");
};

// The service as systemd would run it, but started by the test: systemd
// is not this machine's PID 1, which doctor says, and every check past it
// is made against the running service.
TEST_F(LinuxDoctorExe, AgainstARunningService) {
  khtest::ServiceProcess svc(
      joined(khtest::withPrivateEtc(etc_),
             {helperExe(), "run", "--socket", dir_ / "helper.sock", "--state", dir_ / "state",
              "--singbox", singBox_, "--settings", settings_}),
      dir_ / "helper.sock", dir_ / "helper.log");
  ASSERT_TRUE(svc.up()) << svc.log();
  const std::string uid = std::to_string(user_.uid()), gid = std::to_string(user_.gid());
  // The peer the kernel names is the service itself (the namespace's words
  // exec it).
  const std::string answers =
      "服务（pid " + std::to_string(svc.pid()) + "）在套接字 " + svc.socket() + " 上应答";

  struct Row {
    const char* what;
    std::vector<std::string> as;        // after the namespace's words, before the program
    std::map<std::string, bool> want;   // the verdicts looked at
    std::string pipeText;               // the whole text
    std::string accessText, accessFix;  // the access check's
  } rows[] = {
      {"member after a new login",
       {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + gid, "--init-groups"},
       {{"service", false},
        {"pipe", true},
        {"version", true},
        {"access", true},
        {"singbox", true},
        {"core", true}},
       answers,
       "服务让这个用户用（uid " + uid + "）",
       ""},
      {"member whose session predates the membership",
       {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + gid, "--clear-groups"},
       {{"service", false},
        {"pipe", true},
        {"version", false},
        {"access", false},
        {"singbox", true},
        {"core", false}},
       "套接字 " + svc.socket() + " 在，这个用户打不开（见 access）",
       "用户 " + user_.name() + " 在组 kestrune 里，可这次登录还没有这个组（加进组之后没重新登录）",
       "注销后重新登录一次（或者重启电脑），新加的组才算数"},
      {"root",
       {},
       {{"service", false},
        {"pipe", true},
        {"version", true},
        {"access", true},
        {"singbox", true},
        {"core", true}},
       answers,
       "服务让这个用户用（uid 0）",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto r = doctor(joined(khtest::withPrivateEtc(etc_), row.as), svc.socket());
    ASSERT_TRUE(r.ok) << show(r);
    // systemd is not running here: at least that fails.
    EXPECT_EQ(r.status, 1) << show(r);
    bool allOk = true;
    const auto checks = checksOf(r.out, allOk);
    EXPECT_FALSE(allOk);
    std::vector<std::string> ids;
    std::map<std::string, Verdict> byId;
    for (const auto& [id, v] : checks) {
      ids.push_back(id);
      byId[id] = v;
    }
    ASSERT_EQ(ids, (std::vector<std::string>{"service", "pipe", "version", "access", "singbox",
                                             "core", "data_dir", "program_dir", "network"}))
        << show(r);
    for (const auto& [id, ok] : row.want) EXPECT_EQ(byId[id].ok, ok) << id << ": " << byId[id].text;
    EXPECT_EQ(
        byId["service"].text,
        "systemd 没在跑（这台机器不是用 systemd 启动的），问不了服务 kestrune-helper.service");
    EXPECT_EQ(byId["pipe"].text, row.pipeText);
    EXPECT_EQ(byId["access"].text, row.accessText);
    EXPECT_EQ(byId["access"].fix, row.accessFix);
    if (byId["version"].ok) {
      EXPECT_EQ(byId["version"].text, "服务和这个程序都是 1.0.0（协议 1）");
    }
    if (byId["singbox"].ok) {
      EXPECT_EQ(byId["singbox"].text, "sing-box 1.13.2（" + singBox_ + "）");
    }
    if (byId["core"].ok) {
      EXPECT_EQ(byId["core"].text, "sing-box 没在跑（App 还没让它跑）");
    }
    EXPECT_EQ(r.err, "kestrune-helper: 有 " +
                         std::to_string(std::count_if(checks.begin(), checks.end(),
                                                      [](const auto& c) {
                                                        return !c.second.ok &&
                                                               !c.second.text.starts_with("跳过：");
                                                      })) +
                         " 项检查没过\n")
        << show(r);
  }
  EXPECT_EQ(svc.stop(SIGTERM), 0) << svc.log();
}

// Binds a socket at path and closes it with its name left: what a killed
// service leaves.
bool staleSocket(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return false;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  kh::linsys::Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return s && ::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
         ::listen(s.get(), 1) == 0;
}

// What is not the service at the socket's path: found out without a word
// sent where the socket is not root's, and a socket that takes the
// connection but never answers within the hello's time limit.
TEST_F(LinuxDoctorExe, SocketsThatAreNotTheService) {
  const std::string path = dir_ / "other.sock";
  std::unique_ptr<kh::linsys::UnixListener> listener;
  auto listen = [&] {
    auto l = kh::linsys::ListenUnix(path);
    if (l) listener = std::move(*l);
    return static_cast<bool>(l);
  };
  struct Row {
    const char* what;
    std::function<bool()> setUp;
    std::string pipeText;
    bool waits;  // for the hello's whole time limit
  } rows[] = {
      // Never accepted: the kernel completes the connection, nothing reads it.
      {"a socket that never answers", listen,
       "连上了套接字 " + path + "，可 3 秒内没回 hello（服务卡住了）", true},
      {"another user's socket",
       [&] { return listen() && ::chown(path.c_str(), khtest::kNobody, khtest::kNobody) == 0; },
       "套接字 " + path + " 不是 root 的（uid 65534），不跟它说话", false},
      {"a socket nobody listens on", [&] { return staleSocket(path); },
       "跳过：套接字 " + path + " 上没有程序在听", false},
      {"a file in its place", [&] { return static_cast<bool>(kh::writeFile(path, "x")); },
       path + " 不是套接字（是文件）", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    listener.reset();
    (void)::unlink(path.c_str());
    ASSERT_TRUE(row.setUp());
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = doctor({}, path);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r.ok) << show(r);
    EXPECT_EQ(r.status, 1) << show(r);
    bool allOk = true;
    std::map<std::string, Verdict> byId;
    for (const auto& [id, v] : checksOf(r.out, allOk)) byId[id] = v;
    EXPECT_FALSE(byId["pipe"].ok);
    EXPECT_EQ(byId["pipe"].text, row.pipeText) << show(r);
    EXPECT_TRUE(byId["core"].text.starts_with("跳过：")) << byId["core"].text;
    if (row.waits) {
      EXPECT_GE(took, std::chrono::milliseconds(2900));
    }
    EXPECT_LT(took, std::chrono::milliseconds(row.waits ? 5500 : 2500));
  }
}

}  // namespace
