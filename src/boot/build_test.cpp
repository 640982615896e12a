// Build wires a whole session from the configuration of a temporary home and project; the model
// is the fake model server, so a built session can run real turns.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <sstream>

#include "base/env.h"
#include "boot/boot.h"
#include "boot/internal.h"
#include "config/test_home.h"
#include "hook/hook.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/scoped_env.h"

namespace penlark::boot {
namespace {

using testsupport::OpenAIStream;

// Every event, kept for the test to read.
class Recorder : public event::Sink {
 public:
  void Emit(const event::Event& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  std::vector<event::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Notices() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (e.Kind == event::Kind::Notice) out.push_back(e.Text);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<event::Event> events_;
};

class BuildTest : public config::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    env_.Set("PL_BOOT_KEY", "sk-test");
    env_.Set("PL_BOOT_OTHER_KEY", "sk-other");
  }

  // The user's configuration: the fake server as provider "fake" (model m1) and as "other"
  // (model m2), no code-intelligence runtime, then extra.
  void writeUser(const std::string& extra = "") const {
    write(userFile(), base::Sprintf(R"(default_model = "fake"

[[providers]]
name = "fake"
kind = "openai"
base_url = "%s/v1/"
model = "m1"
api_key_env = "PL_BOOT_KEY"

[[providers]]
name = "other"
kind = "openai"
base_url = "%s/v1/"
model = "m2"
api_key_env = "PL_BOOT_OTHER_KEY"

[codegraph]
enabled = false
%s)",
                                    srv_.URL(), srv_.URL(), extra));
  }

  Options options() {
    Options o;
    o.Sink = rec_;
    o.Stderr = &warnings_;
    o.WorkspaceRoot = project_;
    return o;
  }

  testsupport::ScopedEnv env_;
  testsupport::FakeModelServer srv_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::ostringstream warnings_;
};

TEST_F(BuildTest, PlainConfigurationRunsATurn) {
  writeUser();
  auto built = Build(base::Context::Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  auto c = *built;
  EXPECT_EQ(c->Label(), "m1");

  const std::vector<std::string> names = c->Registry()->Names();
  auto pos = [&](const std::string& n) {
    return std::find(names.begin(), names.end(), n) - names.begin();
  };
  ASSERT_LT(pos("read_file"), static_cast<long>(names.size()));
  const std::vector<std::string> ordered = {"read_file", "lsp_definition", "lsp_references", "lsp_hover",
                                            "lsp_diagnostics", "task", "remember", "forget", "ask",
                                            "run_skill", "install_skill", "slash_command"};
  for (size_t i = 1; i < ordered.size(); ++i) {
    EXPECT_LT(pos(ordered[i - 1]), pos(ordered[i])) << ordered[i - 1] << " before " << ordered[i];
  }
  EXPECT_EQ(names.back(), "slash_command");

  srv_.Enqueue(OpenAIStream().Text("hello back").Finish("stop").Done());
  ASSERT_TRUE(c->Run(base::Context::Background(), "hello"));
  ASSERT_EQ(srv_.RequestCount(), 1u);
  const auto body = srv_.Requests()[0].Json();
  EXPECT_EQ(body["model"], "m1");
  const std::string system = body["messages"][0]["content"].get<std::string>();
  EXPECT_NE(system.find("Reply in the same language the user is using"), std::string::npos);
  EXPECT_EQ(srv_.Requests()[0].Header("Authorization"), "Bearer sk-test");
  c->Close();
}

}  // namespace
}  // namespace penlark::boot
