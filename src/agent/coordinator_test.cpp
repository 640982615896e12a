/*
 * Tests the planner coordinator against scripted planner and executor models: the events it emits,
 * what each model is sent, how planning failures end a turn, and that the planner session stays
 * within its bounds. It also tests the ask tool's answer formatting, its argument checks and what
 * it returns when there is no user to ask. A shared Recorder collects events from both the
 * coordinator and the executor, so the trace shows how they interleave.
 */
#include "agent/coordinator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/ask.h"
#include "agent/fakes_test.h"
#include "agent/scripted_provider_test.h"
#include "base/format.h"

namespace penlark::agent {
namespace {

using namespace penlark::agent::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A scripted model that answers to another name.
class NamedProvider : public ScriptedProvider {
 public:
  explicit NamedProvider(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

class CoordinatorTest : public ::testing::Test {
 protected:
  // Builds a fresh executor on each call and hands the coordinator the current planner_sess_, so a
  // test that replaces planner_sess_ must do so before calling Make. Both get rec_ as their sink.
  std::shared_ptr<Coordinator> Make(std::function<bool(const std::string&)> should_plan = nullptr) {
    executor_ = New(exec_prov_, nullptr, NewSession("exec"), rec_, {});
    return NewCoordinator(planner_prov_, planner_sess_, pricing_, executor_, 0.2, rec_,
                          std::move(should_plan));
  }

  // Texts of the recorded phase events, in order.
  std::vector<std::string> Phases() const {
    std::vector<std::string> out;
    for (auto& e : rec_->OfKind(event::Kind::Phase)) out.push_back(e.Text);
    return out;
  }

  // These names show up in the phase texts checked below.
  std::shared_ptr<NamedProvider> planner_prov_ = std::make_shared<NamedProvider>("planner-model");
  std::shared_ptr<NamedProvider> exec_prov_ = std::make_shared<NamedProvider>("exec-model");
  std::shared_ptr<Session> planner_sess_ = NewSession("You plan.");
  std::shared_ptr<const provider::Pricing> pricing_ =
      std::make_shared<const provider::Pricing>(provider::Pricing{.Input = 1});
  std::shared_ptr<Agent> executor_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
};

TEST_F(CoordinatorTest, PlansThenExecutesWithThePlan) {
  planner_prov_->Push(Reply{{Reasoning("hmm"), Text("1. Outline\n"), Text("2. Draft"),
                             UsageStep(provider::Usage{.PromptTokens = 5, .TotalTokens = 9}), Done()}});
  exec_prov_->Push(Answer("Drafted."));
  ASSERT_TRUE(Make()->Run(base::Context::Background(), "Write chapter 3."));

  EXPECT_THAT(Phases(), ElementsAre("planner-model · planning", "exec-model · executing"));
  // The executor emits its own turn_started after the coordinator's, and the planner's reasoning
  // chunk is dropped while each of its two text chunks gives a text event.
  EXPECT_THAT(rec_->Trace(), ElementsAre("turn_started", "phase", "text", "usage", "phase", "turn_started",
                                         "text", "message"))
      << "no reasoning from the planner; two turn_started events for a planned turn";
  auto usage = rec_->OfKind(event::Kind::Usage).at(0);
  EXPECT_EQ(usage.Usage->TotalTokens, 9);
  EXPECT_EQ(usage.Pricing, pricing_);
  EXPECT_EQ(usage.CacheDiagnostics, nullptr);
  EXPECT_EQ(executor_->LastUsage(), nullptr) << "the planner's usage is not the executor's";

  auto preq = planner_prov_->Requests().at(0);
  EXPECT_TRUE(preq.Tools.empty());
  EXPECT_DOUBLE_EQ(preq.Temperature, 0.2);
  EXPECT_EQ(
      exec_prov_->Requests().at(0).Messages.back().Content,
      "Task: Write chapter 3.\n\nA planner proposed this approach:\n1. Outline\n2. Draft\n\nCarry it out, "
      "adapting as needed.");
  // System prompt, task and plan; the plan is the concatenated text chunks.
  auto planner_msgs = planner_sess_->Snapshot();
  ASSERT_EQ(planner_msgs.size(), 3u);
  EXPECT_EQ(planner_msgs[2].Content, "1. Outline\n2. Draft");
}

TEST_F(CoordinatorTest, RejectedTasksGoStraightToTheExecutor) {
  exec_prov_->Push(Answer("Yes."));
  std::string asked;
  ASSERT_TRUE(Make([&](const std::string& t) {
                asked = t;
                return false;
              })->Run(base::Context::Background(), "/help"));
  EXPECT_EQ(asked, "/help");
  EXPECT_THAT(Phases(), ElementsAre("exec-model · executing"));
  EXPECT_TRUE(planner_prov_->Requests().empty());
  EXPECT_EQ(exec_prov_->Requests().at(0).Messages.back().Content, "/help");
}

// Covers a failure to open the stream and an error chunk mid-stream; in both cases the executor is
// never asked.
TEST_F(CoordinatorTest, PlanningFailureEndsTheTurnBeforeTheExecutor) {
  struct Case {
    std::string Name;
    Reply Planner;
    std::string Want;
  };
  std::vector<Case> cases = {
      {"request", Reply{.OpenErr = base::Error("status 429")}, "planner: status 429"},
      {"error chunk", Reply{{Text("1."), ErrorChunk(base::Error("stream cut")), Done()}},
       "planner: stream cut"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh session per case, set before Make hands it over, so the last-message check sees only
    // this case's task.
    planner_sess_ = NewSession("You plan.");
    planner_prov_->Push(c.Planner);
    auto st = Make()->Run(base::Context::Background(), "Write.");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.Want);
    EXPECT_TRUE(exec_prov_->Requests().empty());
    EXPECT_EQ(planner_sess_->Snapshot().back().Content, "Write.") << "the task stays, without a plan";
  }
}

TEST_F(CoordinatorTest, PlannerSessionStaysBounded) {
  auto c = Make();
  const std::string big(100 << 10, 'x');
  // Every third planner call fails (i = 0, 3, ..., 27), leaving lone tasks in the session, and
  // every seventh task (i = 0, 7, 14, 21, 28) carries 100 KiB, so the count bound, the byte bound
  // and the start-at-a-task rule are all exercised.
  for (int i = 0; i < 30; ++i) {
    planner_prov_->Push(i % 3 == 0 ? Reply{.OpenErr = base::Error("status 500")}
                                   : Answer(base::Sprintf("plan %d", i)));
    exec_prov_->Push(Answer("ok"));
    (void)c->Run(base::Context::Background(),
                 base::Sprintf("task %d %s", i, i % 7 == 0 ? big : std::string()));
  }
  auto msgs = planner_sess_->Snapshot();
  size_t bytes = 0;
  // Counts the bytes of every message after the system prompt at index 0.
  for (size_t i = 1; i < msgs.size(); ++i) bytes += msgs[i].Content.size();
  EXPECT_EQ(msgs[0].Content, "You plan.") << "the system prompt always stays";
  EXPECT_LE(msgs.size() - 1, kPlannerKeepMessages);
  EXPECT_LE(bytes, kPlannerKeepBytes);
  // The forward walk in the trim keeps the history from opening with a plan.
  EXPECT_EQ(msgs[1].Role, provider::kRoleUser) << "the kept history starts with a task";
  // What the planner was sent last ends with the last task.
  EXPECT_EQ(planner_prov_->Requests().back().Messages.back().Content, "task 29 ");

  // A task larger than the whole budget is still sent, alone.
  planner_prov_->Push(Answer("plan"));
  exec_prov_->Push(Answer("ok"));
  // One byte over kPlannerKeepBytes: the newest message is kept whatever its size and every older
  // non-system message is dropped, so the request holds just the system prompt and this task.
  const std::string huge(kPlannerKeepBytes + 1, 'y');
  ASSERT_TRUE(c->Run(base::Context::Background(), huge));
  auto sent = planner_prov_->Requests().back().Messages;
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Content, huge);
}

// Records the questions it is given and returns either Err or the scripted Answers.
class ScriptedAsker : public Asker {
 public:
  std::vector<event::AskAnswer> Answers;
  std::optional<base::Error> Err;
  std::vector<event::AskQuestion> Got;
  base::Result<std::vector<event::AskAnswer>> Ask(const base::Context&,
                                                  const std::vector<event::AskQuestion>& qs) override {
    Got = qs;
    if (Err) return base::Fail(*Err);
    return Answers;
  }
};

TEST(AskToolTest, AnswersComeBackByQuestion) {
  AskTool ask;
  auto asker = std::make_shared<ScriptedAsker>();
  // Answers come back out of order and q1's list is empty; the output follows question order,
  // shows (no answer) for q1 and for q3, which has no entry, and uses the question text where the
  // header is empty.
  asker->Answers = {{"q2", {"Dark", "Light"}}, {"q1", {}}};
  auto ctx = WithCallContext(base::Context::Background(), CallInfo{.ParentID = "a1", .Asker = asker});
  auto r = ask.Execute(ctx, R"({"questions":[
      {"header":"Tense","question":" Which tense? ","options":[{"label":" Past ","description":" classic "},{"label":"Present"}]},
      {"header":"","question":"Which tones?","multiSelect":true,"options":[{"label":"Dark"},{"label":"Light"}]},
      {"header":"POV","question":"Whose view?","options":[{"label":"Ada"},{"label":"Bo"}]}]})");
  ASSERT_FALSE(r.Err) << r.Err->Message();
  EXPECT_EQ(r.Output,
            "The user answered:\n- Tense: (no answer)\n- Which tones?: Dark, Light\n- POV: (no answer)");
  ASSERT_EQ(asker->Got.size(), 3u);
  // IDs are assigned by position, and the question, labels and description are trimmed of spaces;
  // a missing description becomes empty.
  EXPECT_EQ(asker->Got[0], (event::AskQuestion{.ID = "q1",
                                               .Header = "Tense",
                                               .Prompt = "Which tense?",
                                               .Options = {{"Past", "classic"}, {"Present", ""}},
                                               .Multi = false}));
  EXPECT_TRUE(asker->Got[1].Multi);

  // Five questions are asked, whatever the schema says.
  std::string five = R"({"questions":[)";
  for (int i = 0; i < 5; ++i)
    five += base::Sprintf(R"(%s{"header":"h%d","question":"q","options":[{"label":"a"},{"label":"b"}]})",
                          i ? "," : "", i);
  five += "]}";
  asker->Answers = {};
  ASSERT_FALSE(ask.Execute(ctx, five).Err);
  EXPECT_EQ(asker->Got.size(), 5u);
}

TEST(AskToolTest, RefusalsAndNoUser) {
  AskTool ask;
  auto asker = std::make_shared<ScriptedAsker>();
  auto ctx = WithCallContext(base::Context::Background(), CallInfo{.Asker = asker});
  struct Case {
    std::string Args;
    std::string Want;
  };
  // Each case must be refused before the asker is called; the messages number questions and
  // options from 1, and labels are compared after trimming.
  std::vector<Case> cases = {
      {"not json", "invalid args: "},
      {R"({"questions":"many"})", "invalid args: "},
      {R"({"questions":[]})", "at least one question is required"},
      {"{}", "at least one question is required"},
      {R"({"questions":[{"question":"  ","options":[{"label":"a"},{"label":"b"}]}]})",
       "question 1: a question and at least two options are required"},
      {R"({"questions":[{"question":"q","options":[{"label":"a"},{"label":"b"}]},{"question":"q","options":[{"label":"a"}]}]})",
       "question 2: a question and at least two options are required"},
      {R"({"questions":[{"question":"q","options":[{"label":"a"},{"label":" "}]}]})",
       "question 1 option 2: label is required"},
      {R"({"questions":[{"question":"q","options":[{"label":"Past"},{"label":" Past "}]}]})",
       "question 1 option 2: duplicate label \"Past\" also used by option 1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Args);
    auto r = ask.Execute(ctx, c.Args);
    ASSERT_TRUE(r.Err);
    EXPECT_THAT(r.Err->Message(), ::testing::StartsWith(c.Want));
  }
  EXPECT_TRUE(asker->Got.empty()) << "nothing was asked";

  const std::string one = R"({"questions":[{"question":"q","options":[{"label":"a"},{"label":"b"}]}]})";
  // An asker failure comes back as a tool error prefixed with ask:.
  asker->Err = base::Error("context canceled");
  auto r = ask.Execute(ctx, one);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "ask: context canceled");

  // A context without call info, or with call info but no asker, gets an instruction to proceed
  // rather than an error.
  for (auto& no_user :
       {base::Context::Background(), WithCallContext(base::Context::Background(), CallInfo{})}) {
    r = ask.Execute(no_user, one);
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(
        r.Output,
        "No interactive user is available to answer; proceed with your best judgment and state the assumption you made.");
  }
  EXPECT_TRUE(ask.ReadOnly());
  EXPECT_TRUE(base::json::Valid(ask.Schema()));
}

}  // namespace
}  // namespace penlark::agent
