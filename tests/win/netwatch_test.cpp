// netwatch as the App runs it, and the IP Helper layer under it. Wine lists
// this machine's adapters but never calls a change notification back, so
// the watch's reactions to changes are tested with a stand-in trigger in
// the unit tests; here the endings and the line itself are real.
#include "cmd/netwatch.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/json.h"
#include "piped_child.h"
#include "run_exe.h"
#include "winsys/adapters.h"
#include "winsys_fixture.h"

namespace {

using namespace std::chrono_literals;
using khtest::PipedChild;

// One state line: a JSON object with online first, then whichever of id,
// name and gateway are not empty, in that order, and a line feed.
void expectStateLine(const std::string& line) {
  ASSERT_FALSE(line.empty());
  ASSERT_EQ(line.back(), '\n');
  auto v = kh::json::parse(line);
  ASSERT_TRUE(v) << line;
  ASSERT_TRUE(v->isObject()) << line;
  const auto& m = v->members();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m[0].first, "online");
  EXPECT_TRUE(m[0].second.isBool());
  const char* order[] = {"id", "name", "gateway"};
  size_t next = 0;
  for (size_t i = 1; i < m.size(); ++i) {
    while (next < 3 && m[i].first != order[next]) ++next;
    ASSERT_LT(next, 3u) << "unexpected or misplaced key in " << line;
    EXPECT_FALSE(m[i].second.stringValue().empty()) << line;
  }
  if (m[0].second.boolValue()) {
    const auto* id = v->find("id");
    ASSERT_TRUE(id) << line;
    EXPECT_TRUE(std::regex_match(id->stringValue(), std::regex("[0-9a-f]{16}"))) << line;
  } else {
    EXPECT_EQ(m.size(), 1u) << line;
  }
}

std::string stateLine(const kh::NetState& s) {
  kh::json::Writer w;
  kh::writeNetState(w, s);
  return w.finish().value_or("<error>") + "\n";
}

TEST(NetwatchWin, AdapterListAndCurrentNet) {
  auto list = kh::winsys::ListAdapters();
  ASSERT_TRUE(list) << list.error().message();
  auto s = kh::currentNet(kh::systemNetEnv());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, kh::chooseNet(*list));
}

TEST(NetwatchWin, RealWatchEmitsAtOnceAndStops) {
  // Registers the real notifications (Wine hands out null handles) and
  // cancels them on the way out.
  auto stop = kh::Event::make();
  std::vector<kh::NetState> seen;
  std::thread t([&] {
    kh::WatchNet(
        *stop, [&](const kh::NetState& s) { seen.push_back(s); }, kh::systemNetEnv());
  });
  Sleep(200);
  const auto t0 = std::chrono::steady_clock::now();
  stop->fire();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_GE(seen.size(), 1u);
  auto now = kh::currentNet(kh::systemNetEnv());
  ASSERT_TRUE(now);
  EXPECT_EQ(seen.back(), *now);
}

TEST(NetwatchExe, OncePrintsOneLine) {
  ExeRun r = runExe(helperExe(), {L"netwatch", L"--once"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  expectStateLine(r.out);
  auto now = kh::currentNet(kh::systemNetEnv());
  ASSERT_TRUE(now);
  EXPECT_EQ(r.out, stateLine(*now));
}

TEST(NetwatchExe, UnknownOptionFails) {
  ExeRun r = runExe(helperExe(), {L"netwatch", L"--bogus"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("只打现在的一行"), std::string::npos) << r.err;
}

TEST(NetwatchExe, InputClosedAtStartGivesTheFirstLineAndEnds) {
  ExeRun r = runExe(helperExe(), {L"netwatch"}, 10000);  // standard input: the null device
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  expectStateLine(r.out);
}

TEST(NetwatchExe, WatchesUntilInputCloses) {
  PipedChild c;
  ASSERT_TRUE(c.start(kh::winsys::fromWide(helperExe()), {"netwatch"}));
  auto first = c.readLine(5s);
  ASSERT_TRUE(first) << "no first line";
  expectStateLine(*first);

  // What arrives on standard input is read and dropped.
  std::string junk(100000, 'x');
  junk += "\n{\"online\":false}\n";
  ASSERT_TRUE(c.writeIn(junk));
  EXPECT_FALSE(c.waitExit(500ms)) << "ended on input data";

  c.closeIn();
  auto code = c.waitExit(5s);
  ASSERT_TRUE(code) << "still running after its input closed";
  EXPECT_EQ(*code, 0u);
}

TEST(NetwatchExe, ClosedOutputEndsWithSuccess) {
  PipedChild c;
  // Nobody reads from the start; the input stays open, so only the failed
  // write of the first line can end it.
  ASSERT_TRUE(c.start(kh::winsys::fromWide(helperExe()), {"netwatch"}, /*readOutput=*/false));
  auto code = c.waitExit(10s);
  ASSERT_TRUE(code) << "still running with nobody reading its output";
  EXPECT_EQ(*code, 0u);
}

// With no output at all, or one that is full, the first line cannot be
// written: it ends at once, with its input still open.
TEST(NetwatchExe, OutputMissingOrFullEndsWithSuccess) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  struct Case {
    const char* what;
    kh::winsys::Handle out;
  };
  std::vector<Case> cases;
  cases.push_back({"no output at all", kh::winsys::Handle()});
  if (khtest::underWine())  // the Unix device whose every write fails
    cases.push_back({"full", kh::winsys::Handle(CreateFileW(L"Z:\\dev\\full", GENERIC_WRITE, 0, &sa,
                                                            OPEN_EXISTING, 0, nullptr))});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    kh::winsys::Handle inR, inW;
    ASSERT_TRUE(CreatePipe(inR.receive(), inW.receive(), &sa, 0));
    SetHandleInformation(inW.get(), HANDLE_FLAG_INHERIT, 0);
    kh::winsys::Handle p =
        startProcess(helperExe(), {L"netwatch"}, c.out ? c.out.get() : INVALID_HANDLE_VALUE,
                     nullptr, nullptr, nullptr, inR.get());
    ASSERT_TRUE(p.valid());
    inR.reset();
    const bool ended = WaitForSingleObject(p.get(), 10000) == WAIT_OBJECT_0;
    if (!ended) TerminateProcess(p.get(), 1);
    ASSERT_TRUE(ended) << "still running";
    DWORD code = 99;
    GetExitCodeProcess(p.get(), &code);
    EXPECT_EQ(code, 0u);
  }
}

}  // namespace
