// Branches, forks, switches, rewinds and summaries in a real session directory, with real
// checkpoints of a file that each turn rewrites, against the scripted model service.
#include "control/branch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/save.h"
#include "base/json.h"
#include "control/ops_fixture_test.h"
#include "diff/diff.h"

namespace penlark::control {
namespace {

using agent::testing::Eventually;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace json = base::json;

// Writes {"path","text"}; its preview gives the checkpoint the file's content before the write.
class PutTool : public tool::Tool, public tool::Previewer {
 public:
  // Drives the Controller end to end: a file-writing tool gives every turn a real checkpoint, the
  // scripted model service supplies tool calls and answers, and each session lives in a real
  // directory, so reloads, forks and switches read actual files. The fixture builds saved
  // controllers and runs turns one at a time, waiting for each to finish before the next. Tests
  // then check file contents, message counts, checkpoint boundaries, notices and warnings after
  // each command, and reload sessions to see which boundaries persist. Pure-text tests cover the
  // argument grammars, the tree text, short ids and branch resolution without a controller.
  std::string Name() const override { return "put"; }
  std::string Description() const override { return "writes a file"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override {
    return R"({"type":"object","properties":{"path":{"type":"string"},"text":{"type":"string"}}})";
  }
  // A missing file is previewed as a create from empty text, an existing one as a modify from its
  // current content.
  base::Result<diff::Change> Preview(std::string_view args) override {
    auto v = json::Parse(args).value();
    const std::string path = v["path"].get<std::string>();
    const bool exists = std::filesystem::exists(path);
    return diff::Build(path, exists ? config::testing::TempHomeTest::read(path) : "", v["text"].get<std::string>(),
                       exists ? diff::kKindModify : diff::kKindCreate);
  }
  tool::ExecResult Execute(const base::Context&, std::string_view args) override {
    auto v = json::Parse(args).value();
    config::testing::TempHomeTest::write(v["path"].get<std::string>(), v["text"].get<std::string>());
    // Always reports "written" with no error.
    return {"written", std::nullopt};
  }
};

class BranchTest : public testing::OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    // Registered for every test so writingTurn can call it.
    reg_->Add(std::make_shared<PutTool>());
  }
  std::shared_ptr<Controller> makeSaved() {
    Options o;
    // Both the directory and a fresh session path are set, because forks and branches refuse
    // without a directory.
    o.SessionDir = sessions_;
    o.SessionPath = agent::NewSessionPath(sessions_, "fake/model");
    return make(std::move(o));
  }
  // One turn that writes text to a.txt and answers.
  void writingTurn(Controller& c, const std::string& prompt, const std::string& text) {
    json::Value args = json::Value::object();
    args["path"] = project_ + "/a.txt";
    args["text"] = text;
    // Two scripted replies per turn: a stream that calls put, then the answer after the tool
    // result; the call id embeds the text so ids differ between turns.
    srv_.Enqueue(testsupport::OpenAIStream().ToolCall(0, "call-" + text, "put", json::Marshal(args)).Finish("tool_calls").Done());
    srv_.Enqueue(testing::Answer("wrote " + text));
    // The turn count is taken before sending, so waitTurn waits for exactly this turn.
    const size_t before = turnsDone();
    ASSERT_TRUE(c.SendWithRaw(prompt, prompt));
    ASSERT_TRUE(waitTurn(before));
    // The latest TurnDone event must carry no error.
    ASSERT_FALSE(rec_->OfKind(event::Kind::TurnDone).back().Err);
  }
  // Turns 0..3, each writing "v<turn+1>": a.txt starts as "v0".
  std::shared_ptr<Controller> fourTurns() {
    // Each turn adds user, tool call, tool result and answer, so turn t starts at index 1 + 4t:
    // boundaries {0:1, 1:5, 2:9, 3:13} and 17 messages in all.
    write(project_ + "/a.txt", "v0");
    auto c = makeSaved();
    for (int t = 0; t < 4; ++t) writingTurn(*c, "turn " + std::to_string(t), "v" + std::to_string(t + 1));
    return c;
  }
  std::vector<std::string> userTexts(const Controller& c) const {
    std::vector<std::string> out;
    for (const auto& m : c.History())
      if (m.Role == provider::kRoleUser) out.push_back(m.Content);
    return out;
  }
  // The warnings emitted since `from`.
  std::vector<std::string> warningsSince(size_t from) const {
    auto w = warnings();
    // min keeps the start inside the list when from is past its end.
    return std::vector<std::string>(w.begin() + static_cast<long>(std::min(from, w.size())), w.end());
  }
};

TEST_F(BranchTest, RewindEachScopeWithRealCheckpoints) {
  auto c = fourTurns();
  ASSERT_EQ(read(project_ + "/a.txt"), "v4");
  EXPECT_EQ(c->History().size(), 17u);  // system + 4 × (user, call, result, answer)

  // Scope words in capitals count; files only.
  EXPECT_TRUE(c->Submit("/rewind 3 CODE"));
  // A code-only rewind restores the file and leaves all 17 messages.
  EXPECT_EQ(read(project_ + "/a.txt"), "v3");
  EXPECT_EQ(c->History().size(), 17u);
  EXPECT_EQ(notices().back(), "rewound code to turn 3 — 1 file(s) restored, 0 removed");

  EXPECT_TRUE(c->Submit("/rewind 1 both"));
  // Turn 1's checkpoint holds the file as it stood before turn 1 wrote, which is v1.
  EXPECT_EQ(read(project_ + "/a.txt"), "v1");
  EXPECT_THAT(userTexts(*c), ElementsAre("turn 0"));
  EXPECT_EQ(notices().back(), "rewound conversation to turn 1");
  EXPECT_EQ(c->CheckpointBounds(), (std::map<int64_t, int64_t>{{0, 1}}));

  // The next turn takes number 1 again; the stored indexes of the old turns 1..3 are gone, so a
  // reload does not bring them back.
  writingTurn(*c, "turn 1 again", "w");
  EXPECT_EQ(c->Checkpoints().back().Turn, 3);  // the old files stay listed for code rewinds
  // The new turn 1 starts at index 5, right after turn 0's four messages.
  EXPECT_EQ(c->CheckpointBounds(), (std::map<int64_t, int64_t>{{0, 1}, {1, 5}}));
  auto reloaded = make();
  reloaded->Resume(agent::LoadSession(c->SessionPath()).value().Conversation, c->SessionPath());
  // A reload from the saved file gives the same boundaries, without the old 9 and 13.
  EXPECT_EQ(reloaded->CheckpointBounds(), (std::map<int64_t, int64_t>{{0, 1}, {1, 5}}));
}

TEST_F(BranchTest, RefusalsAreReportedOnceAndRestoreNothing) {
  auto c = makeSaved();
  size_t from = warnings().size();
  // A fresh session has no content, so /branch is refused.
  EXPECT_TRUE(c->Submit("/branch"));
  EXPECT_THAT(warningsSince(from), ElementsAre("nothing to branch yet"));
  from = warnings().size();
  EXPECT_TRUE(c->Submit("/rewind"));  // no checkpoints: the usage text, not a warning
  EXPECT_EQ(notices().back(), "usage: /rewind [turn] [code|conversation|both]");
  EXPECT_TRUE(warningsSince(from).empty());

  write(project_ + "/a.txt", "v0");
  for (int t = 0; t < 3; ++t) writingTurn(*c, "turn " + std::to_string(t), "v" + std::to_string(t + 1));
  from = warnings().size();
  // The command counts turns from 1, so 7 becomes checkpoint turn 6, which three turns never
  // reached.
  EXPECT_TRUE(c->Submit("/branch 7"));
  EXPECT_THAT(warningsSince(from), ElementsAre("fork unavailable for turn 6 (resumed session)"));
  from = warnings().size();
  EXPECT_TRUE(c->Submit("/switch no-such-branch"));
  EXPECT_THAT(warningsSince(from), ElementsAre("branch \"no-such-branch\" not found"));
  // A conversation rewind to a turn without a boundary refuses before any file is touched.
  from = warnings().size();
  EXPECT_FALSE(c->Rewind(9, RewindScope::Both));
  EXPECT_THAT(warningsSince(from), ElementsAre("conversation rewind unavailable for turn 9 (resumed session)"));
  // The refused rewind left a.txt at the last write.
  EXPECT_EQ(read(project_ + "/a.txt"), "v3");
}

TEST_F(BranchTest, CompactionAndSummariesInvalidateLaterBoundaries) {
  auto c = fourTurns();
  // A manual compaction rewrites everything after the system message.
  srv_.Enqueue(testing::Answer("compacted story"));
  ASSERT_TRUE(c->Compact(base::Context::Background(), ""));
  const auto size_after = static_cast<int64_t>(c->History().size());
  // Only turn 0's boundary, just after the system message, survives the compaction.
  EXPECT_EQ(c->CheckpointBounds(), (std::map<int64_t, int64_t>{{0, 1}}));
  size_t from = warnings().size();
  EXPECT_FALSE(c->Rewind(2, RewindScope::Both));
  EXPECT_FALSE(c->Fork(2));
  EXPECT_FALSE(c->SummarizeUpTo(base::Context::Background(), 3));
  EXPECT_THAT(warningsSince(from), ElementsAre("conversation rewind unavailable for turn 2 (resumed session)",
                                               "fork unavailable for turn 2 (resumed session)",
                                               "summarize unavailable for turn 3 (resumed session)"));
  EXPECT_EQ(read(project_ + "/a.txt"), "v4");  // the refused "both" restored nothing
  // None of the refusals changed the conversation.
  EXPECT_EQ(static_cast<int64_t>(c->History().size()), size_after);
  // Saves so the reload below reads the compacted session.
  ASSERT_TRUE(c->Snapshot());
  auto reloaded = make();
  reloaded->Resume(agent::LoadSession(c->SessionPath()).value().Conversation, c->SessionPath());
  EXPECT_EQ(reloaded->CheckpointBounds(), (std::map<int64_t, int64_t>{{0, 1}}));
}

TEST_F(BranchTest, SummariesKeepOnlyTheBoundariesBeforeWhatTheyReplaced) {
  auto c = fourTurns();
  const auto bounds = c->CheckpointBounds();
  ASSERT_EQ(bounds, (std::map<int64_t, int64_t>{{0, 1}, {1, 5}, {2, 9}, {3, 13}}));
  srv_.Enqueue(testing::Answer("later work"));
  // Summarizing from turn 2 keeps messages 0 to 8 and appends one summary, 10 in all.
  ASSERT_TRUE(c->SummarizeFrom(base::Context::Background(), 2));
  auto msgs = c->History();
  ASSERT_EQ(msgs.size(), 10u);
  EXPECT_THAT(msgs.back().Content, StartsWith("Summary of the later conversation (compacted from here on):\n"));
  // Until a reload no boundary is trusted; the reload brings back those before index 9 and turn 2's own.
  EXPECT_TRUE(c->CheckpointBounds().empty());
  // With no boundary in memory even turn 1 cannot be forked.
  EXPECT_FALSE(c->Fork(1));
  auto reloaded = make();
  reloaded->Resume(agent::LoadSession(c->SessionPath()).value().Conversation, c->SessionPath());
  EXPECT_EQ(reloaded->CheckpointBounds(), (std::map<int64_t, int64_t>{{0, 1}, {1, 5}, {2, 9}}));
  // A rewind to turn 2 now cuts exactly the summary away.
  ASSERT_TRUE(reloaded->Rewind(2, RewindScope::Conversation));
  // Cutting at index 9 leaves the 9 messages before the summary.
  EXPECT_EQ(reloaded->History().size(), 9u);

  // Up to a turn: system, summary, the messages from the boundary on; nothing past the system
  // message survives a reload.
  auto up = fourTurns();
  srv_.Enqueue(testing::Answer("earlier work"));
  ASSERT_TRUE(up->SummarizeUpTo(base::Context::Background(), 2));
  auto kept = up->History();
  // System, summary, then turns 2 and 3 with four messages each: 10.
  ASSERT_EQ(kept.size(), 10u);
  EXPECT_THAT(kept[1].Content, StartsWith("Summary of earlier conversation (compacted up to here):\n"));
  EXPECT_EQ(kept[2].Content, "turn 2");
  auto again = make();
  again->Resume(agent::LoadSession(up->SessionPath()).value().Conversation, up->SessionPath());
  // Everything after the system message was rewritten, so only turn 0's boundary survives the
  // reload.
  EXPECT_EQ(again->CheckpointBounds(), (std::map<int64_t, int64_t>{{0, 1}}));
}

TEST_F(BranchTest, ForkBranchSwitchAndTree) {
  auto c = makeSaved();
  for (int t = 0; t < 3; ++t) {
    // No tool calls here: each turn is a user message and an answer, so turn t starts at index 1 +
    // 2t.
    srv_.Enqueue(testing::Answer("a" + std::to_string(t)));
    const size_t before = turnsDone();
    ASSERT_TRUE(c->SendWithRaw("turn " + std::to_string(t), "turn " + std::to_string(t)));
    ASSERT_TRUE(waitTurn(before));
  }
  const std::string original = c->SessionPath();
  const std::string original_id = agent::BranchID(original);

  EXPECT_TRUE(c->Submit("/branch 2 my fork"));  // fork at checkpoint turn 1
  EXPECT_EQ(notices().back(), "forked conversation at turn 1 into a new session");
  const std::string fork = c->SessionPath();
  ASSERT_NE(fork, original);
  EXPECT_THAT(userTexts(*c), ElementsAre("turn 0"));
  auto meta = agent::LoadBranchMeta(fork).value().Meta;
  EXPECT_EQ(meta.Name, "my fork");
  EXPECT_EQ(meta.ParentID, original_id);
  EXPECT_EQ(meta.ForkTurn, 1);
  // System plus turn 0's user message and answer: three messages copied.
  EXPECT_EQ(meta.ForkMessageIndex, 3);
  EXPECT_TRUE(c->CheckpointBounds().empty());  // the fork's turns count from 0 in a new store

  EXPECT_TRUE(c->Submit("/switch " + original_id));
  EXPECT_EQ(notices().back(), "switched to branch " + original_id);
  EXPECT_EQ(c->SessionPath(), original);
  // Turns 0, 1 and 2 each had a boundary.
  EXPECT_EQ(c->CheckpointBounds().size(), 3u);  // the branch's own boundaries came back

  EXPECT_TRUE(c->Submit("/branch two words"));
  const std::string branch = c->SessionPath();
  EXPECT_EQ(notices().back(), "created branch " + agent::BranchID(branch));
  EXPECT_EQ(agent::LoadBranchMeta(branch).value().Meta.Name, "two words");
  EXPECT_EQ(agent::LoadBranchMeta(branch).value().Meta.ForkTurn, -1);
  // A whole-conversation branch copies all seven messages: system plus three turns of two.
  EXPECT_EQ(c->History().size(), 7u);

  EXPECT_TRUE(c->Submit("/switch my fork"));
  // The name resolves, and the notice shows the name with the id in parentheses.
  EXPECT_EQ(notices().back(), "switched to branch my fork (" + agent::BranchID(fork) + ")");
  EXPECT_TRUE(c->Submit("/tree"));
  const std::string tree = notices().back();
  // The root's title is its first prompt, the fork has one turn and is marked current, and both
  // new sessions hang under the root.
  EXPECT_EQ(tree, "branches:\n└─ " + ShortBranchID(original_id) + "  turn 0  3 turns\n   ├─ " +
                      ShortBranchID(agent::BranchID(fork)) + "  my fork  1 turn  current\n   └─ " +
                      ShortBranchID(agent::BranchID(branch)) + "  two words  3 turns")
      << tree;
}

TEST(BranchTextTest, ParseBranchTargetAndRewind) {
  struct BranchCase {
    std::string Arg;
    std::optional<BranchTarget> Want;  // nullopt: the usage error
  };
  // Whitespace-only arguments give the default target, "+3" is a turn, and a first word with
  // letters after its digits belongs to the name.
  const BranchCase branch_cases[] = {
      {"", BranchTarget{}},
      {"  ", BranchTarget{}},
      {"two words", BranchTarget{.Turn = 0, .Name = "two words", .HasTurn = false}},
      {"2 a name ", BranchTarget{.Turn = 2, .Name = "a name", .HasTurn = true}},
      {"+3", BranchTarget{.Turn = 3, .Name = "", .HasTurn = true}},
      {"0", std::nullopt},
      {"-1 x", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"2x", BranchTarget{.Turn = 0, .Name = "2x", .HasTurn = false}},
  };
  for (const auto& cs : branch_cases) {
    auto got = ParseBranchTarget(cs.Arg);
    if (!cs.Want) {
      ASSERT_FALSE(got) << cs.Arg;
      EXPECT_EQ(got.error().Message(), "usage: /branch [turn] [name]");
      continue;
    }
    ASSERT_TRUE(got) << cs.Arg;
    EXPECT_EQ(got->Turn, cs.Want->Turn) << cs.Arg;
    EXPECT_EQ(got->Name, cs.Want->Name) << cs.Arg;
    EXPECT_EQ(got->HasTurn, cs.Want->HasTurn) << cs.Arg;
  }

  const std::vector<checkpoint::Meta> cps = {{.Turn = 0}, {.Turn = 4}};
  struct RewindCase {
    std::string Arg;
    std::vector<checkpoint::Meta> Cps;
    std::optional<RewindTarget> Want;
  };
  // An explicit turn parses even with no checkpoints; an unknown scope or a non-numeric turn
  // fails.
  const RewindCase rewind_cases[] = {
      {"", cps, RewindTarget{.Turn = 4, .Scope = RewindScope::Both}},
      {"", {}, std::nullopt},
      {"2", cps, RewindTarget{.Turn = 2, .Scope = RewindScope::Both}},
      {"2 Conversation extra", cps, RewindTarget{.Turn = 2, .Scope = RewindScope::Conversation}},
      {"2 code", {}, RewindTarget{.Turn = 2, .Scope = RewindScope::Code}},
      {"2 sideways", cps, std::nullopt},
      {"two", cps, std::nullopt},
  };
  for (const auto& cs : rewind_cases) {
    auto got = ParseRewind(cs.Arg, cs.Cps);
    ASSERT_EQ(got.has_value(), cs.Want.has_value()) << cs.Arg;
    if (!got) continue;
    EXPECT_EQ(got->Turn, cs.Want->Turn) << cs.Arg;
    EXPECT_EQ(got->Scope, cs.Want->Scope) << cs.Arg;
  }
}

agent::BranchInfo info(std::string id, std::string parent, std::string name, std::string preview, int64_t turns) {
  agent::BranchInfo b;
  b.ID = std::move(id);
  b.ParentID = std::move(parent);
  b.Name = std::move(name);
  b.Preview = std::move(preview);
  b.Turns = turns;
  // Paths are built from the id so resolution by path can be tested.
  b.Path = "/s/" + b.ID + ".jsonl";
  return b;
}

TEST(BranchTextTest, TreeTitlesAndShortIds) {
  EXPECT_EQ(FormatBranchTree({}, ""), "branches: none");
  const std::string root = "20260102-030405.123456789-fake-model";
  const std::vector<agent::BranchInfo> list = {
      info(root, "", "", "  first\n question  ", 2),
      info("child", root, "", "{\"msg\": \"ok\", \"status\": \"SUCCESS\"}", 1),
      info("grandchild", "child", "", std::string(40, 'x'), 3),
      info("a", "b", "", "[1,2]", 1),  // a and b are each other's parent: drawn after the roots
      info("b", "a", "", "{\"errors\": []}", 1),
      info("0f8fa7d6-2d4b-4c55-9d7d-8a8f5f9c1b2e", "missing", "  ", "", 1),
  };
  // The id outside the pattern is cut to 17 runes plus "...", and its blank name falls back to an
  // empty preview, hence "(untitled)"; the a and b cycle is drawn after every root, starting at a.
  EXPECT_EQ(FormatBranchTree(list, "child"),
            "branches:\n"
            "├─ 0102-030405.123  first question  2 turns\n"
            "│  └─ child  JSON response: success  1 turn  current\n"
            "│     └─ grandchild  " + std::string(23, 'x') + "...  3 turns\n"  // depth 2: 32 - 8 characters
            "└─ 0f8fa7d6-2d4b-4c5...  (untitled)  1 turn\n"
            "└─ a  JSON array  1 turn\n"
            "   └─ b  JSON payload: error  1 turn");

  struct IdCase {
    std::string ID;
    std::string Want;
  };
  // A dot with no digits after it is dropped; an id that breaks the pattern comes back whole when
  // it fits in 18 runes.
  const IdCase ids[] = {
      {"20260102-030405.123456789-x", "0102-030405.123"},
      {"20260102-030405.1-x", "0102-030405.1"},
      {"20260102-030405.", "0102-030405"},
      {"20260102-030405x", "20260102-030405x"},
      {"short", "short"},
  };
  for (const auto& cs : ids) EXPECT_EQ(ShortBranchID(cs.ID), cs.Want) << cs.ID;
}

TEST(BranchTextTest, ResolveBranchByIdNameAndPrefix) {
  const std::vector<agent::BranchInfo> list = {
      info("20260102-030405.100000000-m", "", "alpha", "", 1),
      info("20260102-030405.200000000-m", "", "20260102", "", 1),
      info("alpine", "", "", "", 1),
      info("alp", "", "", "", 1),
  };
  struct Case {
    std::string Target;
    std::string Want;  // the id, or the error text
    bool Ok = true;
  };
  // The all-digit target matches one branch's name and both long ids as a prefix, so it is
  // ambiguous; the path target matches no id prefix and reaches the path comparison.
  const Case cases[] = {
      {"ALP", "alp"},  // an exact id (any case) wins at once, though "alpine" matched as a prefix before it
      {"Alpha", "20260102-030405.100000000-m"},
      {"0102-030405.2", "20260102-030405.200000000-m"},
      {"20260102", "branch \"20260102\" is ambiguous", false},  // a name and an id prefix
      {"/s/alp.jsonl", "alp"},
      {"nothing", "branch \"nothing\" not found", false},
  };
  for (const auto& cs : cases) {
    auto got = ResolveBranch(list, cs.Target);
    ASSERT_EQ(got.has_value(), cs.Ok) << cs.Target;
    EXPECT_EQ(cs.Ok ? got->ID : got.error().Message(), cs.Want) << cs.Target;
  }
}

}  // namespace
}  // namespace penlark::control
