/*
 * Tests span planning, the summariser's prompt and transcript, archive naming, and the Agent's
 * compaction and rewind paths. The fixture pairs a ScriptedProvider, whose replies are pushed in
 * the order the agent's requests consume them, with a Recorder of events, a session that starts
 * with a system prompt, a registered "look" tool and a fresh temporary directory removed after
 * each test. Compaction tests therefore push the summary reply between the tool round that reports
 * a large prompt and the final answer.
 */
#include "agent/compact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "agent/agent.h"
#include "agent/fakes_test.h"
#include "agent/scripted_provider_test.h"
#include "base/channel.h"
#include "base/fs.h"

namespace penlark::agent {
namespace {

using namespace penlark::agent::testing;
using provider::Message;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Message msg(std::string role, std::string content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}
// An assistant message with no text and one call to look with the given ID.
Message callMsg(std::string id) {
  Message m = msg("assistant", "");
  m.ToolCalls = {{id, "look", "{}"}};
  return m;
}
// The result answering that ID, named look as SummaryTranscript prints it.
Message toolMsg(std::string id, std::string out = "ok") {
  Message m = msg("tool", std::move(out));
  m.ToolCallID = std::move(id);
  m.Name = "look";
  return m;
}

std::vector<std::string> roles(const std::vector<Message>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(m.Role);
  return out;
}

TEST(PlanSpan, KeepsSystemAndTail) {
  const SpanSettings windowed{.ContextWindow = 100000, .RecentKeep = 2};
  const SpanSettings counted{.ContextWindow = 0, .RecentKeep = 2};
  const std::vector<Message> short_talk = {msg("system", "s"), msg("user", "u"), msg("assistant", "a")};
  // Two older messages cannot be found; one can: the user message, never taken into the tail.
  EXPECT_FALSE(PlanSpan(short_talk, 2, windowed, nullptr));
  auto one = PlanSpan(short_talk, 1, windowed, nullptr);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Start, 1u);
  EXPECT_EQ(one->End, 2u);

  // The tail would begin with a tool result: it grows back to include the call.
  const std::string big(80000, 'x');  // 20000 estimated tokens: over the tail budget alone
  const std::vector<Message> with_tool = {msg("system", "s"),      msg("user", big), msg("assistant", big),
                                          callMsg("c1"),           toolMsg("c1"),    msg("user", "next"),
                                          msg("assistant", "fine")};
  // Floor 3 keeps indices 6, 5 and 4; the call at 3 fits the budget and the big assistant message
  // at 2 does not, so the tail starts at 3.
  auto span = PlanSpan(with_tool, 2, {.ContextWindow = 100000, .RecentKeep = 3}, nullptr);
  ASSERT_TRUE(span);
  EXPECT_EQ(span->Start, 1u);
  EXPECT_EQ(span->End, 3u) << "the tail starts at the call, not at its result";

  // Without a window the tail is the floor, moved back over tool results.
  const std::vector<Message> counting = {msg("user", "a"), msg("assistant", "b"), msg("user", "c"),
                                         callMsg("c2"),    toolMsg("c2"),         msg("assistant", "d")};
  // No system message, so the span starts at 0; 6 - 2 = 4 is a tool result, moved back to its call
  // at 3.
  auto c = PlanSpan(counting, 2, counted, nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Start, 0u);
  EXPECT_EQ(c->End, 3u);
  // Three older messages are fewer than four.
  EXPECT_FALSE(PlanSpan(counting, 4, counted, nullptr));
  // Floor 5 leaves 6 - 5 = 1, an assistant message, so the span is the single first message.
  EXPECT_EQ(PlanSpan(counting, 1, {.ContextWindow = 0, .RecentKeep = 5}, nullptr)->End, 1u);
}

TEST(Summarizer, PromptAndTranscript) {
  // Whitespace-only focus leaves the briefing alone.
  EXPECT_EQ(SummarizerPrompt("  \n"), kSummarizerBriefing);
  EXPECT_EQ(SummarizerPrompt(" names \n"),
            std::string(kSummarizerBriefing) +
                "\n\nAdditional focus for this compaction (prioritize keeping this):\nnames");
  Message a = msg("assistant", "let me look");
  // Reasoning must not appear in the transcript below.
  a.ReasoningContent = "secret thoughts";
  a.ToolCalls = {{"c1", "read_file", R"({"path":"a"})"}, {"c2", "ls", "{}"}};
  const std::vector<Message> span = {msg("system", "s"),    msg("user", "hi"), a,
                                     toolMsg("c1", "text"), callMsg("c3"),     msg("other", "x")};
  EXPECT_EQ(
      SummaryTranscript(span, 0, span.size()),
      "[system]\ns\n\n[user]\nhi\n\n[assistant]\nlet me look\n[assistant calls read_file] {\"path\":\"a\"}\n"
      "[assistant calls ls] {}\n\n[tool look result]\ntext\n\n[assistant calls look] {}\n\n");
}

// Records each PreCompact trigger and answers with a fixed focus; the other hooks do nothing.
class FakeHooks : public ToolHooks {
 public:
  explicit FakeHooks(std::string focus) : focus_(std::move(focus)) {}
  bool HasPostLLMCall() override { return false; }
  std::string PostLLMCall(const base::Context&, std::string_view r, int) override { return std::string(r); }
  void PostToolUse(const base::Context&, std::string_view, std::string_view, std::string_view) override {}
  std::string PreCompact(const base::Context&, std::string_view trigger) override {
    Triggers.emplace_back(trigger);
    return focus_;
  }
  HookDecision PreToolUse(const base::Context&, std::string_view, std::string_view) override { return {}; }
  void SubagentStop(const base::Context&, std::string_view) override {}
  std::vector<std::string> Triggers;

 private:
  std::string focus_;
};

class CompactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's, giving each test its own directory.
    char tmpl[] = "/tmp/penlark-compact-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    reg_->Add(std::make_shared<FakeTool>("look", true, Returns("ok")));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<Agent> Make(Options o = {}) {
    return New(prov_, reg_, sess_, event::Sync(rec_), std::move(o));
  }

  static provider::Usage usage(int64_t prompt) {
    return provider::Usage{.PromptTokens = prompt, .CompletionTokens = 10, .TotalTokens = prompt + 10};
  }
  // A reply asking for one read-only call, reporting the given prompt size.
  static Reply toolRound(int64_t prompt, std::string id = "c") {
    return Reply{{CallStart(id, "look"), Call(id, "look", "{}"), UsageStep(usage(prompt)), Done()}};
  }
  static Reply answer(int64_t prompt = 100) {
    return Reply{{Text("done"), UsageStep(usage(prompt)), Done()}};
  }
  static Reply summary(std::string text) { return Reply{{Text(std::move(text)), Done()}}; }

  // The text of every notice event, in order.
  std::vector<std::string> noticeTexts() const {
    std::vector<std::string> out;
    for (auto& e : rec_->OfKind(event::Kind::Notice)) out.push_back(e.Text);
    return out;
  }
  int count(event::Kind k) const { return static_cast<int>(rec_->OfKind(k).size()); }

  std::string dir_;
  std::shared_ptr<tool::Registry> reg_ = std::make_shared<tool::Registry>();
  std::shared_ptr<ScriptedProvider> prov_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<Session> sess_ = NewSession("You help write novels.");
  base::Context ctx_ = base::Context::Background();
};

TEST_F(CompactionTest, SoftNoticeShowsOncePerRiseIntoTheBand) {
  // A window of 100000 with the ratios the notice shows puts the soft band at [50000, 80000).
  auto a = Make({.ContextWindow = 100000});
  const std::string soft =
      "context reached 50% of window; keeping cache-first prefix until compact threshold 80%";
  struct Step {
    int64_t Prompt;
    int Notices;  // soft notices seen so far
  };
  int n = 0;
  // 60000 enters the band; 70000 and 50000 stay in it; 40000 drops below it, so 55000 enters again
  // and shows a second notice.
  for (const auto& s : std::vector<Step>{{60000, 1}, {70000, 1}, {50000, 1}, {40000, 1}, {55000, 2}}) {
    // Each run gets its own call ID.
    prov_->Push(toolRound(s.Prompt, "c" + std::to_string(n++)));
    prov_->Push(answer());
    ASSERT_TRUE(a->Run(ctx_, "go"));
    const auto texts = noticeTexts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), soft), s.Notices) << "after prompt " << s.Prompt;
  }
  // No prompt reached the compact threshold.
  EXPECT_EQ(count(event::Kind::CompactionStarted), 0);
}

TEST_F(CompactionTest, AutomaticCompactionArchivesSummarisesAndRewrites) {
  const std::string big(40000, 'x');  // each message alone is over the tail budget
  for (int i = 0; i < 2; ++i) {
    // The "<&>" suffix shows how the archive escapes these characters.
    sess_->Add(msg("user", big + "<&>"));
    sess_->Add(msg("assistant", big));
  }
  const std::string archives = dir_ + "/archive";
  auto a = Make({.ContextWindow = 100000, .ArchiveDir = archives});
  // The tool round reports 85000 prompt tokens, over 80%; the summary reply is consumed by the
  // compaction before the final answer.
  prov_->Push(toolRound(85000));
  prov_->Push(summary("  the story so far \n"));
  prov_->Push(answer());
  ASSERT_TRUE(a->Run(ctx_, "go"));

  // The tokens-per-character estimate from the 85000-token prompt puts each old message over
  // the tail budget: all four are summarised, the turn's own messages stay.
  const auto after = sess_->Snapshot();
  // The summary stands in for the four old messages; the turn's own user message, call, result and
  // answer follow.
  EXPECT_THAT(roles(after), ElementsAre("system", "user", "user", "assistant", "tool", "assistant"));
  EXPECT_EQ(after[1].Content,
            "<compaction-summary>\nSummary of earlier conversation (older messages were compacted to save "
            "context):\nthe story so far\n</compaction-summary>");
  EXPECT_EQ(after[2].Content, "go");
  EXPECT_EQ(sess_->RewriteVersion(), 1);

  auto done = rec_->OfKind(event::Kind::CompactionDone);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Compaction.Trigger, "auto");
  EXPECT_EQ(done[0].Compaction.Messages, 4);
  EXPECT_EQ(done[0].Compaction.Summary, "the story so far");
  ASSERT_TRUE(done[0].Compaction.Archive.starts_with(archives + "/")) << done[0].Compaction.Archive;
  EXPECT_EQ(rec_->OfKind(event::Kind::CompactionStarted).at(0).Compaction.Trigger, "auto");

  // The archive holds the replaced messages in the session line format, private to the user.
  struct stat st {};
  ASSERT_EQ(::stat(done[0].Compaction.Archive.c_str(), &st), 0);
  // Only the owner may read or write the archive.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = base::fs::ReadFile(done[0].Compaction.Archive);
  ASSERT_TRUE(text);
  const std::string user_line = "{\"role\":\"user\",\"content\":\"" + big + "\\u003c\\u0026\\u003e\"}\n";
  const std::string assistant_line = "{\"role\":\"assistant\",\"content\":\"" + big + "\"}\n";
  EXPECT_TRUE(*text == user_line + assistant_line + user_line + assistant_line)
      << "archive of " << text->size() << " bytes";

  // The summariser got the briefing and the transcript, and no tools.
  auto req = prov_->Requests().at(1);
  ASSERT_EQ(req.Messages.size(), 2u);
  EXPECT_EQ(req.Messages[0].Content, kSummarizerBriefing);
  EXPECT_TRUE(req.Messages[1].Content.starts_with("[user]\nxxx")) << req.Messages[1].Content.substr(0, 20);
  EXPECT_TRUE(req.Tools.empty());

  // The next request reports the rewrite as the reason its cache prefix changed.
  auto usage_events = rec_->OfKind(event::Kind::Usage);
  // One usage event per reply that reports usage; the second comes after the rewrite and names
  // log_rewrite.
  ASSERT_EQ(usage_events.size(), 2u);
  EXPECT_EQ(usage_events[1].CacheDiagnostics->PrefixChangeReasons, std::vector<std::string>{"log_rewrite"});
}

TEST_F(CompactionTest, SmallSpansWaitForTheForceThresholdThenPauseWhenStuck) {
  auto a = Make({.ContextWindow = 100000});
  // 85000: compaction is due but the span is under 400 tokens; unforced, nothing happens.
  prov_->Push(toolRound(85000, "c1"));
  prov_->Push(answer());
  ASSERT_TRUE(a->Run(ctx_, "go"));
  EXPECT_EQ(count(event::Kind::CompactionStarted), 0);

  // 95000: forced. This is the second automatic compaction in a row above the threshold, so
  // automatic compaction then pauses with one warning.
  prov_->Push(toolRound(95000, "c2"));
  prov_->Push(summary("short"));
  // Further rounds above the threshold start no further compaction.
  prov_->Push(toolRound(96000, "c3"));
  prov_->Push(toolRound(97000, "c4"));
  prov_->Push(answer());
  ASSERT_TRUE(a->Run(ctx_, "go"));
  EXPECT_EQ(count(event::Kind::CompactionStarted), 1);
  // Only the forced compaction rewrote history.
  EXPECT_EQ(sess_->RewriteVersion(), 1);
  auto texts = noticeTexts();
  EXPECT_EQ(
      std::count_if(texts.begin(), texts.end(),
                    [](const std::string& t) {
                      return t ==
                             "context_window=100000 is too small for compaction to help (the system prompt "
                             "plus one turn already exceeds 80% of it); raise context_window or shrink tool "
                             "output. Auto-compaction paused until the prompt drops.";
                    }),
      1);

  // A prompt below the threshold ends the pause; the next forced check compacts again.
  prov_->Push(toolRound(1000, "c5"));
  // 95000 is over the force threshold again, so compaction runs despite the small span.
  prov_->Push(toolRound(95000, "c6"));
  prov_->Push(summary("again"));
  prov_->Push(answer());
  ASSERT_TRUE(a->Run(ctx_, "go"));
  EXPECT_EQ(count(event::Kind::CompactionStarted), 2);
  EXPECT_EQ(sess_->RewriteVersion(), 2);
}

TEST_F(CompactionTest, FailedSummaryLeavesTheSessionAndTheTurnGoesOn) {
  auto a = Make({.ContextWindow = 100000});
  // 95000 forces compaction of the turn's small span.
  prov_->Push(toolRound(95000));
  // A whitespace-only summary trims to empty, which Summarize rejects.
  prov_->Push(summary(" \n\t "));
  prov_->Push(answer());
  ASSERT_TRUE(a->Run(ctx_, "go"));
  // The failure becomes a notice, not an error of the run.
  EXPECT_THAT(noticeTexts(), ::testing::Contains("compaction skipped: summarizer returned empty output"));
  auto done = rec_->OfKind(event::Kind::CompactionDone);
  ASSERT_EQ(done.size(), 1u);
  // The done event for a failure carries only the trigger.
  EXPECT_EQ(done[0].Compaction, event::Compaction{.Trigger = "auto"});
  EXPECT_EQ(sess_->RewriteVersion(), 0);
  // History is untouched and the turn's answer still arrives.
  EXPECT_THAT(roles(sess_->Snapshot()), ElementsAre("system", "user", "assistant", "tool", "assistant"));
}

TEST_F(CompactionTest, CompactNowUsesFocusAndHookAndReportsArchiveFailure) {
  // System plus u1, a1, u2, a2.
  for (const char* t : {"u1", "a1", "u2", "a2"}) sess_->Add(msg(t[0] == 'u' ? "user" : "assistant", t));
  auto hooks = std::make_shared<FakeHooks>("keep the names");
  // No window: the span is planned by message count, and CompactNow is forced, so these tiny
  // messages are still compacted.
  auto a = Make({.Temperature = 0.3, .Hooks = hooks});
  prov_->Push(summary("S"));
  ASSERT_TRUE(a->CompactNow(ctx_, " the plot "));
  EXPECT_EQ(hooks->Triggers, std::vector<std::string>{"manual"});
  auto req = prov_->Requests().at(0);
  // The caller's focus and the hook's text are joined by a newline; trimming removes only the
  // outer spaces.
  EXPECT_TRUE(req.Messages[0].Content.ends_with(
      "Additional focus for this compaction (prioritize keeping this):\nthe plot \nkeep the names"))
      << req.Messages[0].Content;
  EXPECT_EQ(req.Temperature, 0.3);
  // The span is u1 and a1; u2 and a2 form the tail.
  EXPECT_EQ(req.Messages[1].Content, "[user]\nu1\n\n[assistant]\na1\n\n");
  EXPECT_THAT(roles(sess_->Snapshot()), ElementsAre("system", "user", "user", "assistant"));
  EXPECT_EQ(rec_->OfKind(event::Kind::CompactionDone).at(0).Compaction.Trigger, "manual");
  // No archive directory, so no archive path.
  EXPECT_EQ(rec_->OfKind(event::Kind::CompactionDone).at(0).Compaction.Archive, "");

  // An archive directory that cannot be created fails the compaction before the model is asked.
  ASSERT_TRUE(base::fs::WriteFile(dir_ + "/file", "x"));
  auto b = Make({.ArchiveDir = dir_ + "/file/archive"});
  const auto before = sess_->Snapshot();
  auto st = b->CompactNow(ctx_, "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("archive: ")) << st.error().Message();
  EXPECT_EQ(sess_->Snapshot(), before);
  // Still only the one earlier request: the model was not asked.
  EXPECT_EQ(prov_->Requests().size(), 1u);
  EXPECT_EQ(rec_->OfKind(event::Kind::CompactionDone).back().Compaction,
            event::Compaction{.Trigger = "manual"});
}

// A model whose reply is cut short by cancellation: part of the summary is queued, then the
// context is cancelled and the queue closed without a done chunk, as the HTTP clients do.
class CutShortProvider : public provider::Provider {
 public:
  explicit CutShortProvider(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  std::string Name() const override { return "cut-short"; }
  // Cancels the caller's context while opening the stream, then returns a stream of one partial
  // text chunk and no done chunk.
  base::Result<provider::ChunkStream> Stream(const base::Context& ctx, const provider::Request&) override {
    // The context must still be live when the stream is requested.
    EXPECT_FALSE(ctx.Done());
    cancel_();
    return provider::ChunkStream::Buffered(
        {provider::Chunk{.Type = provider::ChunkText, .Text = "## Goal\n- fini"}});
  }

 private:
  std::function<void()> cancel_;
};

TEST_F(CompactionTest, CancelledSummaryLeavesTheSession) {
  for (const char* t : {"u1", "a1", "u2", "a2"}) sess_->Add(msg(t[0] == 'u' ? "user" : "assistant", t));
  const auto before = sess_->Snapshot();
  auto [cctx, cancel] = ctx_.WithCancel();
  auto a = New(std::make_shared<CutShortProvider>(cancel), reg_, sess_, event::Sync(rec_), {});
  auto st = a->CompactNow(cctx, "");
  ASSERT_FALSE(st);
  // Summarize sees no done chunk with the context done and returns the cancellation error.
  EXPECT_TRUE(st.error().Is(base::ErrCanceled)) << st.error().Message();
  EXPECT_EQ(sess_->Snapshot(), before) << "a partial summary must not replace the history";
  EXPECT_EQ(sess_->RewriteVersion(), 0);
  // The started compaction is still closed by a done event with only the trigger.
  EXPECT_EQ(rec_->OfKind(event::Kind::CompactionDone).at(0).Compaction,
            event::Compaction{.Trigger = "manual"});
}

TEST_F(CompactionTest, ArchivesAreNeverOverwritten) {
  const std::vector<Message> msgs = {msg("user", "a"), msg("assistant", "b")};
  std::set<std::string> paths;
  // Five archives written in a tight loop may share a millisecond; alternating start 0 and 1
  // varies their content.
  for (int i = 0; i < 5; ++i) {
    auto p = WriteArchive(dir_, msgs, i % 2, 2);
    ASSERT_TRUE(p) << p.error().Message();
    // Named after the local time to the millisecond ("20060102-150405.000"), then a counter
    // only when that name is taken.
    const std::string name = std::filesystem::path(*p).filename().string();
    // d marks a digit; every other character must match exactly.
    const std::string shape = "dddddddd-dddddd.ddd";
    ASSERT_GT(name.size(), shape.size()) << name;
    for (size_t k = 0; k < shape.size(); ++k) {
      EXPECT_EQ(shape[k] == 'd', std::isdigit(static_cast<unsigned char>(name[k])) != 0) << name;
      if (shape[k] != 'd') {
        EXPECT_EQ(name[k], shape[k]) << name;
      }
    }
    EXPECT_TRUE(name.ends_with(".jsonl")) << name;
    if (i == 0) {
      // The first archive takes the bare stamp plus ".jsonl", six characters.
      EXPECT_EQ(name.size(), shape.size() + 6) << name;
    }
    paths.insert(*p);
  }
  // Five distinct paths: none was overwritten.
  EXPECT_EQ(paths.size(), 5u);
  auto first = base::fs::ReadFile(*paths.begin());
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->empty());
}

TEST_F(CompactionTest, RewindSummaries) {
  const std::vector<Message> talk = {msg("system", "You help write novels."),
                                     msg("user", "u1"),
                                     callMsg("c1"),
                                     toolMsg("c1"),
                                     msg("user", "u2"),
                                     msg("assistant", "a2")};
  // A file in the way makes every archive attempt fail.
  ASSERT_TRUE(base::fs::WriteFile(dir_ + "/file", "x"));
  // The archive cannot be written: the rewind goes ahead anyway.
  auto a = Make({.ArchiveDir = dir_ + "/file/archive"});

  sess_->Replace(talk);
  prov_->Push(summary(" later "));
  // From index 3, the tool result, on: u2 and a2 go too, leaving system, u1, the call and the
  // summary.
  ASSERT_TRUE(a->SummarizeFrom(ctx_, 3));
  auto from = sess_->Snapshot();
  ASSERT_EQ(from.size(), 4u);
  EXPECT_EQ(from[3], msg("user", "Summary of the later conversation (compacted from here on):\nlater"));
  EXPECT_EQ(prov_->Requests().back().Messages[1].Content,
            "[tool look result]\nok\n\n[user]\nu2\n\n[assistant]\na2\n\n");

  sess_->Replace(talk);
  prov_->Push(summary("earlier"));
  // Up to index 4: u1, the call and its result are summarised after the system message; u2 and a2
  // follow.
  ASSERT_TRUE(a->SummarizeUpTo(ctx_, 4));
  auto up_to = sess_->Snapshot();
  ASSERT_EQ(up_to.size(), 4u);
  EXPECT_EQ(up_to[1], msg("user", "Summary of earlier conversation (compacted up to here):\nearlier"));
  EXPECT_EQ(up_to[2], talk[4]);

  // Each rewind replaced three messages: 6 - 3 and 4 - 1.
  EXPECT_THAT(noticeTexts(), ElementsAre("summarized 3 later messages → summary",
                                         "summarized 3 earlier messages → summary"));
  // Rewinds neither count a rewrite nor emit compaction events.
  EXPECT_EQ(sess_->RewriteVersion(), 0);
  EXPECT_EQ(count(event::Kind::CompactionStarted) + count(event::Kind::CompactionDone), 0);

  // Out-of-range indices do nothing and ask no model.
  sess_->Replace(talk);
  const size_t asked = prov_->Requests().size();
  // -1 and 6 are outside the six messages.
  for (int64_t i : {-1, 6}) ASSERT_TRUE(a->SummarizeFrom(ctx_, i));
  // 0 and 1 do not exceed the system message's index, and 7 is past the end.
  for (int64_t i : {0, 1, 7}) ASSERT_TRUE(a->SummarizeUpTo(ctx_, i));
  EXPECT_EQ(prov_->Requests().size(), asked);
  EXPECT_EQ(sess_->Snapshot(), talk);

  // A failing summariser returns its error and leaves the session as it was.
  prov_->Push(Reply{{ErrorChunk(base::Error("model went away"))}});
  auto st = a->SummarizeFrom(ctx_, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "model went away");
  EXPECT_EQ(sess_->Snapshot(), talk);
}

}  // namespace
}  // namespace penlark::agent
