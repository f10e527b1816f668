// autostart on Linux: the Exec quoting, where the entry lives, and the
// command over a folder of the test's own, planted entries included.
#include "cmd/autostart_linux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "base/files.h"
#include "planted.h"
#include "temp_dir.h"

namespace kh {
namespace {

using Env = std::map<std::string, std::string>;

std::function<std::optional<std::string>(const char*)> envOf(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AutostartLinux, ExecQuotesWhatTheDesktopEntryRulesReserve) {
  struct Case {
    std::string exe;
    std::vector<std::string> args;
    std::string exec;  // as written in the file
  } cases[] = {
      {"/opt/kestrune/Kestrune", {}, "/opt/kestrune/Kestrune"},
      {"/opt/kestrune/Kestrune",
       {"--autostart", "-x=1"},
       "/opt/kestrune/Kestrune --autostart -x=1"},
      {"/opt/My App/app", {"a b"}, R"("/opt/My App/app" "a b")"},
      {"/opt/中文/app", {"中文"}, "/opt/中文/app 中文"},
      // Quote, backtick, dollar and backslash escaped inside the quotes;
      // then the file's own escape doubles every backslash.
      {"/a", {R"(say"hi)"}, R"(/a "say\\"hi")"},
      {"/a", {"`id`"}, R"(/a "\\`id\\`")"},
      {"/a", {"$HOME"}, R"(/a "\\$HOME")"},
      {"/a", {R"(C:\x)"}, R"(/a "C:\\\\x")"},
      // Reserved but not escaped: only quoted.
      {"/a", {"it's"}, R"(/a "it's")"},
      {"/a",
       {"a;b", "x|y", "a&b", "<in>", "~", "*", "?", "#1", "(x)"},
       R"--(/a "a;b" "x|y" "a&b" "<in>" "~" "*" "?" "#1" "(x)")--"},
      // A field code escape, in quotes or not.
      {"/a", {"100%", "%u"}, "/a 100%% %%u"},
      {"/a", {"50% off"}, R"(/a "50%% off")"},
      {"/a b/%x", {}, R"("/a b/%%x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopExec(c.exe, c.args), c.exec) << c.exec;
}

TEST(AutostartLinux, FolderFromTheBaseDirectoryVariables) {
  struct Case {
    const char* what;
    Env env;
    std::string home;
    std::string dir;  // empty: an error
  } cases[] = {
      {"XDG_CONFIG_HOME first", {{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}}, "/db", "/c/autostart"},
      {"then HOME", {{"HOME", "/h"}}, "/db", "/h/.config/autostart"},
      {"an empty XDG_CONFIG_HOME is unset",
       {{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}},
       "/db",
       "/h/.config/autostart"},
      {"a relative XDG_CONFIG_HOME is ignored",
       {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/h"}},
       "/db",
       "/h/.config/autostart"},
      {"then the user database", {}, "/db", "/db/.config/autostart"},
      {"a relative HOME is ignored", {{"HOME", "h"}}, "/db", "/db/.config/autostart"},
      {"nothing at all", {{"HOME", ""}}, "", ""},
  };
  for (const auto& c : cases) {
    Result<std::string> d = autostartDir(envOf(c.env), c.home);
    if (c.dir.empty()) {
      EXPECT_FALSE(d) << c.what;
    } else {
      ASSERT_TRUE(d) << c.what << ": " << d.error().message();
      EXPECT_EQ(*d, c.dir) << c.what;
    }
  }
}

// The command over <temp>/config/autostart, which does not exist yet.
class AutostartEntries : public ::testing::Test {
 protected:
  std::string dir() const { return tmp_ / "config/autostart"; }
  std::string entry(const std::string& name = "Kestrune") const {
    return dir() + "/" + name + ".desktop";
  }

  struct Outcome {
    bool ok;
    std::string out, err, message;
  };
  Outcome run(std::vector<std::string> args) {
    Outcome o;
    Streams io{[&](std::string_view s) { o.out += s; }, [&](std::string_view s) { o.err += s; }};
    const std::string d = dir();
    Status st =
        autostartCommand(args, io, linuxAutostart([d]() -> Result<std::string> { return d; }));
    o.ok = static_cast<bool>(st);
    if (!st) o.message = st.error().message();
    return o;
  }

  static std::string answer(std::string_view command, bool present, bool disabled) {
    json::Writer w;
    w.beginObject()
        .key("command")
        .string(command)
        .key("disabled_by_system")
        .boolean(disabled)
        .key("enabled")
        .boolean(present && !disabled)
        .key("ok")
        .boolean(true)
        .key("present")
        .boolean(present)
        .endObject();
    return w.finish().value_or("<error>") + "\n";
  }

  void put(const std::string& path, std::string_view text) {
    ASSERT_TRUE(makeDirs(parentDir(path)));
    ASSERT_TRUE(writeFile(path, text));
  }

  khtest::TempDir tmp_{"autostart"};
};

TEST_F(AutostartEntries, OnWritesTheEntryStatusReadsItOffRemovesIt) {
  Outcome on = run({"on", "--exe", "/opt/Kestrune App/kestrune", "--arg", "--autostart"});
  ASSERT_TRUE(on.ok) << on.message;
  const std::string exec = R"("/opt/Kestrune App/kestrune" --autostart)";
  EXPECT_EQ(on.out, answer(exec, true, false));
  auto text = readFile(entry());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "[Desktop Entry]\nType=Application\nName=Kestrune\nExec=" + exec + "\n");
  // Made for the user alone, as the base-directory rules ask.
  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  Outcome status = run({"status"});
  ASSERT_TRUE(status.ok) << status.message;
  EXPECT_EQ(status.out, answer(exec, true, false));
  // Another name is another entry.
  EXPECT_EQ(run({"status", "--name", "Other"}).out, answer("", false, false));

  Outcome off = run({"off"});
  ASSERT_TRUE(off.ok) << off.message;
  EXPECT_EQ(off.out, answer("", false, false));
  EXPECT_FALSE(pathExists(entry()));
  // Nothing there: still no error.
  EXPECT_TRUE(run({"off"}).ok);
}

TEST_F(AutostartEntries, CommandAsGivenAndExeBeforeIt) {
  struct Case {
    const char* what;
    std::vector<std::string> opts;
    std::string exec;
  } cases[] = {
      {"command as given, untrimmed", {"--command", " /a -x "}, "/a -x"},
      {"exe wins over command", {"--command", "/other", "--exe", "/a"}, "/a"},
      {"args in order", {"--exe", "/a", "--arg", "-1", "--arg=2", "--arg", "中文"}, "/a -1 2 中文"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"on"};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    Outcome o = run(args);
    ASSERT_TRUE(o.ok) << c.what << ": " << o.message;
    // The value is read without the blanks around it, as the desktop reads it.
    EXPECT_EQ(o.out, answer(c.exec, true, false)) << c.what;
  }
}

TEST_F(AutostartEntries, RefusesWhatWouldNotRunAndWritesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "autostart 后面要写 on / off / status"},
      {{"On", "--command", "/a"}, "autostart 后面要写 on / off / status"},
      {{"on", "--command", "   "}, "要写 --exe（或 --command）"},
      {{"on"}, "要写 --exe（或 --command）"},
      {{"on", "--exe", "kestrune"}, R"(--exe 要写绝对路径："kestrune")"},
      {{"on", "--exe", "./kestrune"}, R"(--exe 要写绝对路径："./kestrune")"},
      {{"on", "--exe", "~/kestrune"}, R"(--exe 要写绝对路径："~/kestrune")"},
      {{"status", "--exe", "kestrune"}, R"(--exe 要写绝对路径："kestrune")"},
      {{"on", "--exe", "/a\nb"}, R"(--exe 不对："/a\nb")"},
      {{"on", "--exe", "/opt/a=b"}, R"(--exe 不对："/opt/a=b")"},
      {{"on", "--exe", "/opt/\xff"}, R"(--exe 不对："/opt/\xff")"},
      {{"on", "--exe", "/a", "--arg", ""}, "--arg 不能是空的"},
      {{"on", "--exe", "/a", "--arg", "ok", "--arg", "a\tb"},
       R"(--arg 不能有换行和控制字符："a\tb")"},
      {{"on", "--exe", "/a", "--arg", "x\x7f"}, R"(--arg 不能有换行和控制字符："x\x7f")"},
      {{"on", "--exe", "/a", "--arg", "\xc3"}, R"(--arg 不是 UTF-8："\xc3")"},
      {{"on", "--command", "/a\n[Other]"}, R"(--command 不能有换行和控制字符："/a\n[Other]")"},
      {{"on", "--command", "/a\r"}, R"(--command 不能有换行和控制字符："/a\r")"},
      {{"on", "--command", "/a \xe4\xb8"}, R"(--command 不是 UTF-8："/a \xe4\xb8")"},
      {{"on", "--name", "", "--exe", "/a"}, "--name 不能是空的"},
      {{"on", "--name", "../x", "--exe", "/a"},
       R"(--name 要是一个文件名（不带 / 和控制字符，不以 . 开头）："../x")"},
      {{"on", "--name", ".hidden", "--exe", "/a"},
       R"(--name 要是一个文件名（不带 / 和控制字符，不以 . 开头）：".hidden")"},
      {{"on", "--name", "a\nb", "--exe", "/a"},
       R"(--name 要是一个文件名（不带 / 和控制字符，不以 . 开头）："a\nb")"},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.args);
    const std::string shown = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_FALSE(o.ok) << shown;
    EXPECT_EQ(o.message, c.message) << shown;
    EXPECT_EQ(o.out, "") << shown;
  }
  EXPECT_FALSE(pathExists(dir()));
}

TEST_F(AutostartEntries, SwitchedOffByTheDesktopAndOnAgain) {
  struct Case {
    const char* what;
    std::string text;
    std::string command;
    bool disabled;
  } cases[] = {
      {"Hidden=true", "[Desktop Entry]\nExec=/a\nHidden=true\n", "/a", true},
      {"GNOME's switch", "[Desktop Entry]\nExec=/a\nX-GNOME-Autostart-enabled=false\n", "/a", true},
      {"blanks around =", "[Desktop Entry]\nExec = /a -x\nHidden =  true\n", "/a -x", true},
      {"Hidden=false", "[Desktop Entry]\nExec=/a\nHidden=false\n", "/a", false},
      {"GNOME's switch on", "[Desktop Entry]\nExec=/a\nX-GNOME-Autostart-enabled=true\n", "/a",
       false},
      {"keys of another group do not count",
       "# made by hand\n[Desktop Entry]\nExec=/a\n[Desktop Action x]\nExec=/b\nHidden=true\n", "/a",
       false},
      {"the first of a key counts", "[Desktop Entry]\nExec=/a\nExec=/b\n", "/a", false},
      {"no Exec", "[Desktop Entry]\nType=Application\n", "", false},
  };
  for (const auto& c : cases) {
    put(entry(), c.text);
    Outcome o = run({"status"});
    ASSERT_TRUE(o.ok) << c.what << ": " << o.message;
    EXPECT_EQ(o.out, answer(c.command, true, c.disabled)) << c.what;
  }
  // On writes the entry afresh: what switched it off is gone.
  put(entry(), "[Desktop Entry]\nExec=/a\nHidden=true\n");
  Outcome on = run({"on", "--exe", "/a"});
  ASSERT_TRUE(on.ok) << on.message;
  EXPECT_EQ(on.out, answer("/a", true, false));
}

TEST_F(AutostartEntries, APlantedEntryIsReplacedOrRemovedNeverFollowed) {
  const std::string victim = tmp_ / "victim";
  put(victim, "precious");
  for (const khtest::Planted k : khtest::kAllPlanted) {
    SCOPED_TRACE(khtest::plantedName(k));
    ASSERT_TRUE(makeDirs(dir()));
    ASSERT_TRUE(removeAll(entry()));
    ASSERT_EQ(khtest::plant(k, entry(), victim), 0);

    // Read as a file it is not: refused, without waiting on a FIFO.
    Outcome status = run({"status"});
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.out, "");

    Outcome on = run({"on", "--exe", "/a"});
    if (k == khtest::Planted::directory) {
      EXPECT_FALSE(on.ok);
    } else {
      ASSERT_TRUE(on.ok) << on.message;
      EXPECT_EQ(on.out, answer("/a", true, false));
      auto info = statPath(entry());
      ASSERT_TRUE(info);
      EXPECT_FALSE(info->link);
    }
    EXPECT_EQ(readFile(victim).value_or(""), "precious");

    ASSERT_TRUE(removeAll(entry()));
    ASSERT_EQ(khtest::plant(k, entry(), victim), 0);
    Outcome off = run({"off"});
    if (k != khtest::Planted::directory) {
      ASSERT_TRUE(off.ok) << off.message;
      EXPECT_FALSE(pathExists(entry()));
    }
    EXPECT_EQ(readFile(victim).value_or(""), "precious");
  }
}

}  // namespace
}  // namespace kh
