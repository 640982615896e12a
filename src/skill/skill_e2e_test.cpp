// A whole turn through the real streaming client against the scripted model service: the model
// calls run_skill for an inline skill and for a sub-agent skill, which runs its own loop through
// the agent's sub-agent runner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <sstream>

#include "agent/agent.h"
#include "agent/task.h"
#include "base/env.h"
#include "provider/openai/openai.h"
#include "skill/tools.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/fake_openai.h"
#include "tests/support/temp_dir.h"

namespace penlark::skill {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::FakeModelServer;
using testsupport::OpenAIStream;
namespace stdfs = std::filesystem;

class RecordingSink : public event::Sink {
 public:
  void Emit(const event::Event& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  std::vector<event::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<event::Event> events_;
};

class ReadFileTool : public tool::Tool {
 public:
  std::string Description() const override { return "Read a file."; }
  tool::ExecResult Execute(const base::Context&, std::string_view) override { return {"Chapter one: a storm.", {}}; }
  std::string Name() const override { return "read_file"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return R"({"type":"object","properties":{"path":{"type":"string"}}})"; }
};

class SkillTurnTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
      base::env::Unsetenv(n);
  }

  std::shared_ptr<provider::Provider> OpenAI() { return testsupport::FakeOpenAI(srv_); }

  FakeModelServer srv_;
};

TEST_F(SkillTurnTest, InlineAndSubagentSkillsInOneTurn) {
  stdfs::create_directories(path("proj/.penlark/skills"));
  write("proj/.penlark/skills/style.md", "---\ndescription: House style\n---\nShort sentences.\n");
  std::ostringstream warnings;
  auto store = std::make_shared<Store>(Store::New(path("home"), path("proj"), {}, {}, false, &warnings));

  auto prov = OpenAI();
  auto reg = std::make_shared<tool::Registry>();
  reg->Add(std::make_shared<ReadFileTool>());
  // The runner assembly would supply: the skill's body as instructions, its allowed tools only,
  // through the agent's sub-agent loop so the caller's checks and sink reach the child.
  SubagentRunner runner = [&](const base::Context& ctx, const Skill& s,
                              const std::string& task) -> base::Result<std::string> {
    auto child_reg = agent::FilterRegistry(*reg, s.AllowedTools, {"run_skill"});
    return agent::RunSubAgent(ctx, prov, child_reg, s.Body, task, agent::NestedSink(ctx, event::Nop),
                              agent::Options{.MaxSteps = 4});
  };
  reg->Add(NewRunSkillTool(store, runner));

  srv_.Enqueue(OpenAIStream()
                   .ToolCall(0, "call_1", "run_skill", R"({"name":"style","arguments":"chapter 2"})")
                   .ToolCall(1, "call_2", "run_skill",
                             R"({"name":"explore [🧬 subagent]","arguments":"Where is the storm?"})")
                   .Finish("tool_calls")
                   .Done());
  srv_.Enqueue(
      OpenAIStream().ToolCall(0, "sub_1", "read_file", R"({"path":"ch1.md"})").Finish("tool_calls").Done());
  srv_.Enqueue(OpenAIStream().Text("The storm is in ch1.md.").Finish("stop").Done());
  srv_.Enqueue(OpenAIStream().Text("Done.").Finish("stop").Done());

  auto sink = std::make_shared<RecordingSink>();
  auto sess = agent::NewSession("You help write novels.");
  auto a = agent::New(prov, reg, sess, sink, agent::Options{.MaxSteps = 6});
  auto st = a->Run(base::Context::Background(), "Tidy chapter 2 and find the storm.");
  ASSERT_TRUE(st) << st.error().Message();

  ASSERT_EQ(srv_.RequestCount(), 4u);
  auto child = srv_.Requests()[1].Json();
  EXPECT_EQ(child["messages"][0]["role"], "system");
  EXPECT_EQ(child["messages"][0]["content"], BuiltinSkills()[1].Body);
  EXPECT_EQ(child["messages"][1]["content"], "Where is the storm?");
  ASSERT_EQ(child["tools"].size(), 1u);
  EXPECT_EQ(child["tools"][0]["function"]["name"], "read_file");

  auto last = srv_.Requests()[3].Json();
  auto& msgs = last["messages"];
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[3]["tool_call_id"], "call_1");
  EXPECT_THAT(msgs[3]["content"].get<std::string>(), StartsWith("<skill-pin name=\"style\">\n# Skill: style\n"));
  EXPECT_THAT(msgs[3]["content"].get<std::string>(), HasSubstr("Short sentences.\n\nArguments: chapter 2"));
  EXPECT_EQ(msgs[4]["tool_call_id"], "call_2");
  EXPECT_EQ(msgs[4]["content"], "The storm is in ch1.md.");

  // The child's tool call reached the parent's sink under the parent's call id.
  std::vector<std::string> nested;
  for (const auto& e : sink->Events()) {
    if (e.Kind == event::Kind::ToolDispatch && !e.Tool.Partial && !e.Tool.ParentID.empty()) {
      nested.push_back(e.Tool.ID);
    }
  }
  EXPECT_THAT(nested, ElementsAre("call_2/sub_1"));
}

}  // namespace
}  // namespace penlark::skill
