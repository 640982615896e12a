// Test fixture for the Controller's operations: a temporary home and project (the working
// directory), the real chat-completions client against the scripted model service, and a
// recorder of every event.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/fakes_test.h"
#include "config/test_home.h"
#include "control/control.h"
#include "provider/openai/openai.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/fake_openai.h"

namespace penlark::control::testing {

inline testsupport::Reply Answer(const std::string& text) {
  return testsupport::OpenAIStream().Text(text).Finish("stop").Done();
}

class OpsTest : public config::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
      ::unsetenv(n);
    sessions_ = root_ + "/sessions";
    std::filesystem::create_directories(sessions_);
  }

  // A Controller over a fresh agent; the session directory and checkpoints are set unless o
  // says otherwise.
  std::shared_ptr<Controller> make(Options o = {}) {
    agent_ = agent::New(testsupport::FakeOpenAI(srv_, "DS_KEY"), reg_, agent::NewSession("sys"),
                        event::Sync(rec_), agent::Options{});
    o.Executor = agent_;
    o.Sink = rec_;
    o.Registry = reg_;
    if (o.Policy.Ask.empty() && o.Policy.Allow.empty()) o.Policy = permission::New("ask", {}, {}, {});
    if (o.CheckpointRoot.empty()) o.CheckpointRoot = project_;
    if (o.Label.empty()) o.Label = "fake/model";
    if (o.SystemPrompt.empty()) o.SystemPrompt = "sys";
    return New(std::move(o));
  }

  size_t turnsDone() const { return rec_->OfKind(event::Kind::TurnDone).size(); }
  // Waits until more than `before` turns ended.
  bool waitTurn(size_t before) {
    return agent::testing::Eventually([&] { return turnsDone() > before; }, std::chrono::seconds(20));
  }
  // A model turn through Submit: the answer is queued, the line submitted, its end awaited.
  event::Event submitTurn(Controller& c, const std::string& line, const std::string& answer = "ok") {
    srv_.Enqueue(Answer(answer));
    const size_t before = turnsDone();
    EXPECT_TRUE(c.Submit(line)) << line;
    EXPECT_TRUE(waitTurn(before)) << line;
    return rec_->OfKind(event::Kind::TurnDone).back();
  }
  // The last user message the model received in a request.
  std::string userPrompt(size_t request) const {
    auto msgs = srv_.Requests().at(request).Json()["messages"];
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it)
      if ((*it)["role"] == "user") return (*it)["content"].get<std::string>();
    return "";
  }
  std::string lastPrompt() const { return userPrompt(srv_.RequestCount() - 1); }
  std::vector<std::string> notices(std::optional<event::Level> level = std::nullopt) const {
    std::vector<std::string> out;
    for (auto& e : rec_->OfKind(event::Kind::Notice)) {
      if (!level || e.Level == *level) out.push_back(e.Text);
    }
    return out;
  }
  std::vector<std::string> warnings() const { return notices(event::Level::Warn); }

  testsupport::FakeModelServer srv_;
  std::shared_ptr<tool::Registry> reg_ = std::make_shared<tool::Registry>();
  std::shared_ptr<agent::testing::Recorder> rec_ = std::make_shared<agent::testing::Recorder>();
  std::shared_ptr<agent::Agent> agent_;
  std::string sessions_;
};

}  // namespace penlark::control::testing
