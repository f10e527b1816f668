/*
 * Checks how the whoami command finds its session id and prints its one line of JSON. Fake fills
 * the hooks of WhoamiSystem from plain fields, so the session and output tests don't depend on the
 * account or on a loginctl of the machine. The env and loginctl hooks hold a pointer to their
 * Fake, which has to outlive every use of what system() returns. The last test leaves Fake aside
 * and compares CurrentIdentity with the ids the kernel reports for this process.
 */
#include "cmd/whoami_linux.h"

#include <gtest/gtest.h>

#include <map>

namespace kh {
namespace {

struct Fake {
  std::map<std::string, std::string> env;
  std::optional<Result<std::string>> loginctl;  // nullopt: not installed
  // Calls of the loginctl hook, which show whether the session lookup went past the environment.
  int asked = 0;

  WhoamiSystem system() {
    WhoamiSystem sys;
    sys.identity = [] {
      linsys::Identity id;
      id.uid = 1000;
      id.euid = 1000;
      id.gid = 1000;
      id.user = "alice";
      id.groups = {{1000, "alice"}, {27, "sudo"}, {5000, ""}};
      return id;
    };
    sys.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    sys.loginctl = [this]() -> Result<std::string> {
      ++asked;
      // 2 is ENOENT on Linux, matching the message text.
      if (!loginctl)
        return Error::posix(2, "posix_spawn /usr/bin/loginctl：No such file or directory");
      return *loginctl;
    };
    return sys;
  }
};

TEST(WhoamiLinux, SessionFromTheEnvironmentElseLoginctl) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::optional<Result<std::string>> loginctl;
    std::string session;
    bool asksLoginctl;
  } cases[] = {
      {"XDG_SESSION_ID", {{"XDG_SESSION_ID", "c2"}}, Result<std::string>("7\n"), "c2", false},
      {"an empty one is unset", {{"XDG_SESSION_ID", ""}}, Result<std::string>("7\n"), "7", true},
      {"loginctl's line", {}, Result<std::string>("  12\n"), "12", true},
      {"no loginctl", {}, std::nullopt, "", true},
      {"loginctl fails", {}, Result<std::string>(Error("退出码 1")), "", true},
      {"loginctl's junk", {}, Result<std::string>("Failed to get session: No data\n"), "", true},
      {"a variable that is no session id", {{"XDG_SESSION_ID", "1\n2"}}, std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    Fake f;
    f.env = c.env;
    f.loginctl = c.loginctl;
    EXPECT_EQ(sessionOf(f.system()), c.session) << c.what;
    // The count tells apart rows with the same empty session: "1\n2" gives "" with no call, while
    // a missing loginctl gives "" after one.
    EXPECT_EQ(f.asked != 0, c.asksLoginctl) << c.what;
  }
}

TEST(WhoamiLinux, OneLineOfSortedKeys) {
  Fake f;
  f.env["XDG_SESSION_ID"] = "3";
  std::string out, err;
  Streams io{[&](std::string_view s) { out += s; }, [&](std::string_view s) { err += s; }};
  ASSERT_TRUE(whoamiCommand({}, io, f.system()));
  EXPECT_EQ(out, R"({"elevated":false,"gid":1000,"groups":[{"gid":1000,"name":"alice"},)"
                 R"({"gid":27,"name":"sudo"},{"gid":5000,"name":""}],"session":"3","uid":1000,)"
                 R"("user":"alice"})"
                 "\n");
  EXPECT_EQ(err, "");

  // It takes nothing.
  out.clear();
  EXPECT_FALSE(whoamiCommand({"extra"}, io, f.system()));
  EXPECT_EQ(out, "");
}

TEST(WhoamiLinux, ThisProcessAsTheKernelHoldsIt) {
  const linsys::Identity id = linsys::CurrentIdentity();
  EXPECT_EQ(id.uid, ::getuid());
  EXPECT_EQ(id.euid, ::geteuid());
  ASSERT_FALSE(id.groups.empty());
  EXPECT_EQ(id.groups[0].gid, ::getgid());
  // Entry 0 is the primary group and stands outside the order, so the first pair compared is 1 and
  // 2. Strictly less also rules out duplicates after entry 0.
  for (size_t i = 2; i < id.groups.size(); ++i) EXPECT_LT(id.groups[i - 1].gid, id.groups[i].gid);
  if (::getuid() == 0) {
    EXPECT_EQ(id.user, "root");
    EXPECT_EQ(id.groups[0].name, "root");
  }
}

}  // namespace
}  // namespace kh
