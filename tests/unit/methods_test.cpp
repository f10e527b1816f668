#include "service/methods.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "temp_dir.h"

namespace kh {
namespace {

// A platform that runs nothing: enough for the handlers that only read or
// stop the Core.
class IdleSystem : public CoreSystem {
 public:
  Result<std::unique_ptr<CoreChild>> launch(const ChildCommand&) override {
    return Error("no processes here");
  }
  CheckOutcome runCheck(const ChildCommand&, std::chrono::milliseconds) override { return {}; }
  std::vector<std::string> platformEnv(const std::string&) override { return {}; }
  Status giveWorkDir(const std::string&, const ChildCredentials&) override { return {}; }
  std::string_view politeStop() const override { return "CTRL_BREAK"; }
  bool processAlive(int) override { return false; }
  std::unique_ptr<HeldProcess> openSingBox(int) override { return nullptr; }
  bool dialable(const std::string&, std::chrono::milliseconds) override { return false; }
  void cleanNetwork(const CoreLog&) override {}
};

// A platform whose one child runs, silent, until it is interrupted or
// killed.
class HeldSystem : public IdleSystem {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    void end() {
      std::lock_guard l(mu);
      ended = true;
      cv.notify_all();
    }
    void waitEnd() {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return ended; });
    }
  };
  class Child : public CoreChild {
   public:
    explicit Child(std::shared_ptr<State> s) : s_(std::move(s)) {}
    int pid() const override { return 77; }
    Result<size_t> read(char*, size_t) override {
      s_->waitEnd();
      return size_t{0};
    }
    void closeOutput() override { s_->end(); }
    Result<ChildExit> wait() override {
      s_->waitEnd();
      return ChildExit{0, ""};
    }
    Status interrupt() override {
      s_->end();
      return {};
    }
    Status kill(uint32_t) override {
      s_->end();
      return {};
    }

   private:
    std::shared_ptr<State> s_;
  };

 public:
  Result<std::unique_ptr<CoreChild>> launch(const ChildCommand&) override {
    state_ = std::make_shared<State>();
    return std::unique_ptr<CoreChild>(std::make_unique<Child>(state_));
  }

 private:
  std::shared_ptr<State> state_;
};

class Methods_ : public ::testing::Test {
 protected:
  Methods_()
      : ring_(std::make_shared<LogRing>(4000)),
        core_(
            "/nonexistent/sing-box", tmp_ / "helper", ring_, unsupportedProxy(),
            [](std::string_view) {}, std::make_shared<IdleSystem>()) {
    deps_.core = &core_;
    deps_.log = ring_;
    deps_.singbox = {"C:\\kh\\sing-box.exe", "1.13.2", std::string(64, 'a')};
    deps_.pid = 4242;
  }
  std::string ok(const Reply& r) {
    EXPECT_FALSE(r.error) << (r.error ? r.error->text() : "");
    return r.result.value_or("");
  }

  khtest::TempDir tmp_{"methods"};
  std::shared_ptr<LogRing> ring_;
  Core core_;
  MethodDeps deps_;
};

TEST_F(Methods_, HelloReportsTheServiceAndTheCaller) {
  // The system and processor are the build's.
  EXPECT_EQ(ok(helloMethod(deps_, Peer{0, 77, "S-1-5-21-1-2-3-500"})),
            R"({"protocol":1,"helper_version":"1.0.0","os":")" + std::string(kBuildOS) +
                R"(","arch":")" + std::string(kBuildArch) +
                R"(","pid":4242,)"
                R"("singbox":{"path":"C:\\kh\\sing-box.exe","version":"1.13.2","sha256":")" +
                std::string(64, 'a') +
                R"("},"features":["tun"],"peer":{"uid":0,"pid":77,"sid":"S-1-5-21-1-2-3-500"}})");
}

TEST_F(Methods_, StopWhenNothingRuns) {
  for (const char* params : {"", "null", R"({"grace_ms":0})", R"({"grace_ms":99999})"})
    EXPECT_EQ(ok(stopMethod(deps_, params)), R"({"was_running":false})") << params;
  Reply bad = stopMethod(deps_, R"({"grace_ms":"x"})");
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->code, "bad_request");
  EXPECT_EQ(bad.error->message.rfind("params 不对：", 0), 0u);
}

TEST_F(Methods_, LogsLimitsAndShape) {
  EXPECT_EQ(ok(logsMethod(deps_, "")),
            R"({"dropped":false,"lines":[],"next":0,"run_id":"","state":"idle"})");
  for (int i = 0; i < 2500; ++i) ring_->Add("r", "core", "x");
  struct Case {
    std::string params;
    size_t lines;
  } cases[] = {
      {R"({"max":0})", 500},
      {R"({"max":5000})", 2000},
      {R"({"max":-3})", 500},
      {R"({"after":2490,"max":5})", 5},
      {R"({"after":2500,"wait_ms":-1})", 0},
  };
  for (const auto& c : cases) {
    auto v = json::parse(ok(logsMethod(deps_, c.params)));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->find("lines")->items().size(), c.lines) << c.params;
  }
  Reply bad = logsMethod(deps_, "[1]");
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->code, "bad_request");
}

TEST_F(Methods_, StartRefusesBadParamsAndPolicyBreaches) {
  struct Case {
    std::string params;
    std::string code;
    std::string message;
  } cases[] = {
      {"[1]", "bad_request", ""},
      {R"({"config":{}} )", "", ""},
      {R"({"config":[]})", "config_rejected", "config 必须是 JSON 对象"},
      {R"({"config":{"log":{"level":"info","Level":"x"}}})", "config_rejected",
       "log.Level 跟 log.level 重复了（sing-box "
       "读键名不分大小写，重复的键会合并成跟这里查的不一样的配置）"},
  };
  for (const auto& c : cases) {
    Reply r = startMethod(deps_, Peer{1001, 1, "S-1-5-21-1-2-3-1001"}, c.params);
    if (c.code.empty()) continue;  // reaches the Core, which cannot launch here
    ASSERT_TRUE(r.error) << c.params;
    EXPECT_EQ(r.error->code, c.code) << c.params;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error->message, c.message);
    }
  }
  Reply r = startMethod(deps_, Peer{}, "[1]");
  EXPECT_EQ(r.error->message.rfind("params 不对：", 0), 0u);
}

// Another caller's start while a run is up: the policy answers before the
// Core can say busy.
TEST(MethodsStart, RejectionComesBeforeBusy) {
  khtest::TempDir tmp("methods-busy");
  auto ring = std::make_shared<LogRing>(4000);
  Core core(
      "/nonexistent/sing-box", tmp / "helper", ring, unsupportedProxy(), [](std::string_view) {},
      std::make_shared<HeldSystem>());
  MethodDeps deps;
  deps.core = &core;
  deps.log = ring;
  const Peer owner{1001, 1, "S-1-5-21-1-2-3-1001"}, other{1002, 2, "S-1-5-21-1-2-3-1002"};
  Reply first = startMethod(deps, owner, R"({"config":{},"wait_ms":0})");
  ASSERT_FALSE(first.error) << first.error->text();
  struct Case {
    std::string params, code;
  } cases[] = {
      {R"({"config":{"experimental":{"clash_api":{"external_controller":"0.0.0.0:9090"}}}})",
       "config_rejected"},
      {R"({"config":[]})", "config_rejected"},
      {R"({"config":{}})", "busy"},
  };
  for (const auto& c : cases) {
    Reply r = startMethod(deps, other, c.params);
    ASSERT_TRUE(r.error) << c.params;
    EXPECT_EQ(r.error->code, c.code) << c.params;
  }
  core.Stop(std::chrono::seconds(1), "test");
}

TEST_F(Methods_, UninstallIsRefusedAndStatusIsTheCores) {
  Methods m = makeMethods(deps_);
  Reply u = dispatch(m, Peer{}, "uninstall", "");
  ASSERT_TRUE(u.error);
  EXPECT_EQ(u.error->code, "unsupported");
  auto status = json::parse(ok(dispatch(m, Peer{}, "status", "")));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->find("state")->stringValue(), "idle");
}

}  // namespace
}  // namespace kh
