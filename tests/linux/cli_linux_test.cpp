// The Linux program from its command line: version, usage and dispatch.
#include <gtest/gtest.h>

#include "linux_run.h"
#include "wire/version.h"

namespace {

using khtest::helperExe;
using khtest::runProgram;
using khtest::show;

// Runs the built helper as a child process and compares its exit status, stdout and stderr
// exactly. The version words must answer on stdout with status 0. Everything in the usage table
// must leave stdout empty and put the usage on stderr, so the two tests together pin which stream
// each kind of answer uses.
TEST(LinuxCli, VersionPrintsTheVersionLine) {
  for (const char* word : {"version", "-v", "--version"}) {
    const auto r = runProgram({helperExe(), word});
    ASSERT_TRUE(r.ok) << show(r);
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.out, kh::versionLine() + "\n") << word;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace

namespace {

// The Linux program lists only its own commands; one of the Windows
// program's is answered as an unknown word is, with a line that says why.
TEST(LinuxCli, UsageListsTheLinuxCommands) {
  // Compared whole, so a changed space or line break in the program's usage fails every case below
  // until it is repeated here. Adjacent literals join without a break; only \n ends a printed
  // line.
  const std::string usage =
      kh::versionLine() +
      "\n"
      "\n"
      "  kestrune-helper run [--socket 地址] [--singbox 路径] [--state 目录] "
      "[--settings 文件]\n"
      "  kestrune-helper version\n"
      "  kestrune-helper ctl 方法 ['JSON 参数'] [--socket 地址]\n"
      "\n"
      "  管理员（App 的安装包用 sudo 或 pkexec 调）：\n"
      "  kestrune-helper install [--root 目录]                     装 / 更新 "
      "systemd 服务 kestrune-helper.service 并启动（允许用 sudo / pkexec 调它的用户）\n"
      "  kestrune-helper uninstall [--root 目录]                   "
      "停服务、删服务、删 /var/lib/kestrune 和 /run/kestrune，还有安装时建的用户和组\n"
      "  kestrune-helper allow --uid 用户 | --group 组 [--remove]   "
      "再加（或去掉）能用的用户和组\n"
      "\n"
      "  普通用户（App 调）：\n"
      "  kestrune-helper autostart on --exe /…/kestrune [--arg --autostart] | "
      "off | status\n"
      "  kestrune-helper netwatch [--once]                                   "
      "默认网络（不算我们的 TUN）一变就打一行 JSON；标准输入关了就退\n"
      "  kestrune-helper whoami                                              "
      "这个进程的用户、组、会话\n"
      "  kestrune-helper doctor [--json]                                     "
      "连不上时从头查一遍：服务、套接字、权限、sing-box、网络\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    // Comes before the usage on stderr: "protect" expects its one line and then the full text,
    // while "nosuch" expects the text alone, both with status 2.
    std::string note;
  } cases[] = {
      {{}, 2, ""},
      {{"help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"nosuch"}, 2, ""},
      {{"sysproxy", "status"}, 2, "kestrune-helper: sysproxy 只在 Windows 上有\n"},
      {{"protect"}, 2, "kestrune-helper: protect 只在 Windows 上有\n"},
      {{"repair"}, 2, "kestrune-helper: repair 只在 Windows 上有\n"},
  };
  for (const auto& c : cases) {
    // The program's path is argv[0], so the case with empty args runs it with no command at all.
    std::vector<std::string> argv{helperExe()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = runProgram(argv);
    ASSERT_TRUE(r.ok) << show(r);
    EXPECT_EQ(r.status, c.status) << show(r);
    EXPECT_EQ(r.out, "");
    // The label checks for empty args first, because the first case has no args[0] to read.
    EXPECT_EQ(r.err, c.note + usage) << (c.args.empty() ? "" : c.args[0]);
  }
}

}  // namespace
