// The service handler's reports, driven without a service control manager.
#include "winsys/service.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "eventually.h"

namespace kh::winsys {
namespace {

using namespace std::chrono_literals;

struct Report {
  unsigned state, accepts, hint, win32, svc;
  bool operator==(const Report&) const = default;
};

struct Recorder {
  std::mutex mu;
  std::vector<Report> reports;
  std::vector<std::string> logs;
  ServiceStatusSink sink() {
    return {[this](unsigned s, unsigned a, unsigned h, unsigned w, unsigned c) {
      std::lock_guard lock(mu);
      reports.push_back({s, a, h, w, c});
    }};
  }
  LogFunc log() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu);
      logs.push_back(l);
    };
  }
  size_t count() {
    std::lock_guard lock(mu);
    return reports.size();
  }
};

TEST(ServiceHandler, StopOnceThenCleanExit) {
  Recorder rec;
  std::shared_ptr<Event> seen;
  ServiceHandler h(
      [&](std::shared_ptr<Event> stop) {
        seen = stop;
        stop->wait(30s);
        return Status();
      },
      rec.log(), rec.sink());
  std::thread t([&] {
    ASSERT_TRUE(khtest::eventually([&] { return rec.count() >= 2; }, 10s));
    h.pushControl(SERVICE_CONTROL_INTERROGATE);
    h.pushControl(SERVICE_CONTROL_STOP);
    h.pushControl(SERVICE_CONTROL_SHUTDOWN);
  });
  EXPECT_EQ(h.Execute(), 0u);
  t.join();
  std::vector<Report> want = {
      {SERVICE_START_PENDING, 0, 0, 0, 0}, {SERVICE_RUNNING, 5, 0, 0, 0},
      {SERVICE_RUNNING, 5, 0, 0, 0},       {SERVICE_STOP_PENDING, 5, 15000, 0, 0},
      {SERVICE_STOP_PENDING, 5, 0, 0, 0},
  };
  EXPECT_EQ(rec.reports, want);
  EXPECT_TRUE(rec.logs.empty());
}

TEST(ServiceHandler, RunErrorIsLoggedAndGivesCodeOne) {
  Recorder rec;
  ServiceHandler h([](std::shared_ptr<Event>) { return Status(Error("监听失败")); }, rec.log(),
                   rec.sink());
  EXPECT_EQ(h.Execute(), 1u);
  EXPECT_EQ(rec.logs, std::vector<std::string>{"服务出错退出：监听失败"});
  EXPECT_EQ(rec.reports.back().state, static_cast<unsigned>(SERVICE_STOP_PENDING));
}

TEST(ServiceHost, ConsoleProcessIsNotAService) { EXPECT_FALSE(IsService()); }

}  // namespace
}  // namespace kh::winsys
