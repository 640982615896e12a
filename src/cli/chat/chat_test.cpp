#include "cli/chat/chat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cli/render/theme.h"
#include "cli/render/view.h"
#include "tui/text.h"

namespace penlark::cli {
namespace {

using K = event::Kind;

event::Event ev(K kind, std::string text = "") {
  event::Event e;
  e.Kind = kind;
  e.Text = std::move(text);
  return e;
}

event::Event toolEv(K kind, std::string id, std::string name, std::string output = "", std::string err = "") {
  event::Event e;
  e.Kind = kind;
  e.Tool.ID = std::move(id);
  e.Tool.Name = std::move(name);
  e.Tool.Output = std::move(output);
  e.Tool.Err = std::move(err);
  return e;
}

std::vector<std::string> split(const std::string& s) { return tui::SplitLines(s); }

class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUseColor(false);
    SetThemeStyle("graphite");
    SetGitStatusFetch({});
    queue_ = std::make_shared<EventQueue>(kEventQueueCapacity);
    chat_ = std::make_unique<ChatTUI>(nullptr, "", queue_, 80);
    update(tui::WindowSizeMsg{80, 24});
  }
  void TearDown() override { SetGitStatusFetch({}); }

  tui::Cmd update(const tui::Msg& m) {
    tui::Cmd c = chat_->Update(m);
    checkWrapping();
    return c;
  }

  // Every event as its own update, as a slow stream arrives.
  void feed(const std::vector<event::Event>& events) {
    for (const auto& e : events) update(AgentEventMsg{e});
  }

  // All events queued at once, then the pending read delivers the first: one update drains.
  tui::Cmd feedBatch(const std::vector<event::Event>& events) {
    for (size_t i = 1; i < events.size(); ++i) EXPECT_TRUE(queue_->TrySend(events[i]));
    return update(AgentEventMsg{events.front()});
  }

  // The cached, spliced wrapping must equal wrapping the joined transcript afresh.
  void checkWrapping() {
    std::string joined;
    for (size_t i = 0; i < chat_->Transcript().size(); ++i) {
      if (i > 0) joined += "\n";
      joined += chat_->Transcript()[i];
    }
    std::vector<std::string> want = chat_->Transcript().empty()
                                        ? std::vector<std::string>{}
                                        : split(WrapTranscript(joined, std::max(chat_->Width - 1, 1)));
    ASSERT_EQ(chat_->WrappedLines(), want);
  }

  std::string last(int back = 0) const { return chat_->Transcript()[chat_->Transcript().size() - 1 - back]; }
  size_t size() const { return chat_->Transcript().size(); }

  std::shared_ptr<EventQueue> queue_;
  std::unique_ptr<ChatTUI> chat_;
};

TEST_F(ChatTest, FirstWindowSizeWritesTheBannerOnce) {
  ASSERT_EQ(size(), 1u);
  EXPECT_NE(chat_->Transcript()[0].find("penlark chat"), std::string::npos);
  EXPECT_NE(chat_->Transcript()[0].back(), '\n');
  update(tui::WindowSizeMsg{60, 20});
  EXPECT_EQ(size(), 1u);
  EXPECT_EQ(chat_->Viewport.Width(), 59);
  update(tui::WindowSizeMsg{1, 1});
  EXPECT_EQ(chat_->Viewport.Width(), 1);
  EXPECT_EQ(chat_->Viewport.Height(), 1);
}

TEST_F(ChatTest, DrainAppliesAtMost513EventsPerUpdate) {
  std::vector<event::Event> events;
  for (int i = 0; i < 600; ++i) events.push_back(ev(K::Notice, "n" + std::to_string(i)));
  tui::Cmd c = feedBatch(events);
  EXPECT_EQ(size(), 1u + 513u);
  EXPECT_EQ(queue_->Size(), 87u);
  EXPECT_TRUE(c);  // the read of the queue_ is re-armed
  auto next = queue_->TryReceive();
  ASSERT_TRUE(next);
  update(AgentEventMsg{*next});
  EXPECT_EQ(size(), 601u);
  EXPECT_EQ(last(), "  · n599");
}

TEST_F(ChatTest, TurnDoneStartsTheFirstQueuedTextAfterTheWholeBatch) {
  chat_->State = TuiState::Running;
  chat_->PendingInterject = {"first", "second"};
  feedBatch({ev(K::Text, "answer"), ev(K::TurnDone), ev(K::Notice, "after")});
  ASSERT_EQ(chat_->PendingInterject, std::vector<std::string>{"second"});
  // The queued text's bubble comes after every entry of the batch.
  EXPECT_EQ(last(), "│ › first");
  EXPECT_EQ(last(2), "  · after");
}

TEST_F(ChatTest, GitStatusIsFetchedOnlyWithoutAStatusLineCommand) {
  std::atomic<int> fetches{0};
  SetGitStatusFetch([&] {
    ++fetches;
    return tui::Cmd();
  });
  auto readonly = toolEv(K::ToolResult, "r", "read_file");
  readonly.Tool.ReadOnly = true;
  auto writer = toolEv(K::ToolResult, "w", "write_file");

  chat_->Init();
  EXPECT_EQ(fetches, 1);
  feed({readonly});
  EXPECT_EQ(fetches, 1);
  feed({writer});
  EXPECT_EQ(fetches, 2);
  feed({ev(K::TurnDone)});
  EXPECT_EQ(fetches, 3);

  chat_->StatuslineCmd = "true";
  chat_->Init();
  feed({writer, ev(K::TurnDone)});
  EXPECT_EQ(fetches, 3);
}

TEST_F(ChatTest, BalanceTextIsTheLatestFetchShownSafely) {
  update(tui::Msg(BalanceMsg{"¥12.00"}));
  EXPECT_EQ(chat_->Balance, "¥12.00");
  update(tui::Msg(BalanceMsg{"\x1b]0;x\x07$3"}));
  EXPECT_EQ(chat_->Balance, "^[]0;x^G$3");
  // A failed fetch or no balance clears the text.
  update(tui::Msg(BalanceMsg{""}));
  EXPECT_EQ(chat_->Balance, "");
}

TEST_F(ChatTest, StatusLineProtocol) {
  EXPECT_EQ(StatuslineFirstLine("   first line  \nsecond\n"), "first line");
  EXPECT_EQ(StatuslineFirstLine("\n\n  only\n"), "only");
  EXPECT_EQ(StatuslineFirstLine(""), "");
  EXPECT_EQ(StatuslineFirstLine("\x1b]0;x\x07title"), "^[]0;x^Gtitle");
  EXPECT_EQ(StatuslineInput(12, 64000, "/p", "m"),
            "{\"contextUsed\":12,\"contextWindow\":64000,\"cwd\":\"/p\",\"model\":\"m\"}\n");
}

TEST_F(ChatTest, ViewFollowsNewEntriesOnlyAtTheBottom) {
  for (int i = 0; i < 60; ++i) feed({ev(K::Notice, "line " + std::to_string(i))});
  EXPECT_TRUE(chat_->Viewport.AtBottom());
  feed({ev(K::Notice, "follow")});
  EXPECT_TRUE(chat_->Viewport.AtBottom());

  tui::Cmd c = update(tui::SpecialKey(tui::KeyType::PgUp));
  ASSERT_TRUE(c);  // the offset moved: clear-screen comes first
  ASSERT_NE(c.node(), nullptr);
  const int offset = chat_->Viewport.YOffset();
  feed({ev(K::Notice, "stay")});
  EXPECT_EQ(chat_->Viewport.YOffset(), offset);
  EXPECT_FALSE(chat_->Viewport.AtBottom());
}

TEST_F(ChatTest, AnswerFlushesCompleteBlocksOnly) {
  struct Case {
    std::string Name;
    std::vector<std::string> Deltas;
    std::vector<bool> ShownAfter;  // whether an answer entry exists after each delta
  };
  const Case cases[] = {
      {"two paragraphs", {"First para.", "\n\n", "Second para."}, {false, true, true}},
      {"blank only inside a fence", {"```\ncode\n\nmore\n", "```", " tail"}, {false, false, false}},
      {"blank first line", {"\n", "text without end"}, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SetUp();
    const size_t before = size();
    for (size_t i = 0; i < c.Deltas.size(); ++i) {
      feed({ev(K::Text, c.Deltas[i])});
      EXPECT_EQ(size() > before, c.ShownAfter[i]) << i;
    }
    if (c.Name == "two paragraphs") {
      EXPECT_NE(last().find("First para."), std::string::npos);
      EXPECT_EQ(last().find("Second"), std::string::npos);
    }
    feed({ev(K::Message)});
    EXPECT_EQ(size(), before + 1);
    EXPECT_EQ(chat_->AnswerIdx, -1);
  }
}

TEST_F(ChatTest, ManyDeltasInOneBatchRenderLikeOneByOne) {
  std::vector<event::Event> deltas;
  const std::string text = "# Title\n\nSome *words* here.\n\n- a\n- b\n\nTail";
  for (char ch : text) deltas.push_back(ev(K::Text, std::string(1, ch)));
  feedBatch(deltas);
  const std::string batched = last();
  SetUp();
  feed(deltas);
  EXPECT_EQ(last(), batched);
}

TEST_F(ChatTest, LongMultiByteReasoningShowsItsEndOnCharacterBoundaries) {
  std::string chunk;
  for (int i = 0; i < 20; ++i) chunk += "思考中的文字，";
  chunk += "\n";
  std::string all;
  while (all.size() < 10000) {
    // Odd-sized deltas cut characters in two.
    std::string piece = chunk.substr(0, 37);
    chunk = chunk.substr(37) + piece;
    all += piece;
    feed({ev(K::Reasoning, piece)});
    ASSERT_LE(chat_->ReasoningView().size(), 4096u);
    ASSERT_FALSE(chat_->ReasoningView().empty());
    ASSERT_NE(static_cast<unsigned char>(chat_->ReasoningView()[0]) & 0xC0, 0x80);
  }
  EXPECT_TRUE(all.ends_with(chat_->ReasoningView()));
  const auto lines = split(chat_->Transcript()[static_cast<size_t>(chat_->ReasoningTextIdx)]);
  EXPECT_EQ(lines.size(), 12u);
  EXPECT_EQ(chat_->Transcript()[static_cast<size_t>(chat_->ReasoningLineIdx)], "  ▎ thinking…");

  feed({ev(K::Text, "answer")});
  EXPECT_EQ(chat_->ReasoningLineIdx, -1);
  EXPECT_TRUE(last().starts_with("  ▎ thought for ")) << last();
}

TEST_F(ChatTest, VerboseReasoningKeepsTheWholeText) {
  chat_->ShowReasoning = true;
  feed({ev(K::Reasoning, "one\ntwo\n"), ev(K::Reasoning, "three"), ev(K::Message)});
  EXPECT_EQ(last(), "  ⎿  one\n     two\n     three");
}

TEST_F(ChatTest, ToolTailAndFold) {
  auto dispatch = toolEv(K::ToolDispatch, "c1", "bash");
  dispatch.Tool.Args = R"({"command":"seq 20"})";
  feed({dispatch});
  const size_t live = size() - 1;
  EXPECT_NE(last().find("working"), std::string::npos);
  std::string out;
  for (int i = 1; i <= 20; ++i) out += "l" + std::to_string(i) + "\n";
  // First chunk ends inside a line; a CR before the newline is dropped.
  feed({toolEv(K::ToolProgress, "c1", "bash", out.substr(0, 5)),
        toolEv(K::ToolProgress, "c1", "bash", out.substr(5)),
        toolEv(K::ToolProgress, "c1", "bash", "part\r\nrest")});
  auto lines = split(chat_->Transcript()[live]);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "  ⎿  l14");
  EXPECT_EQ(lines[7], "     part");
  EXPECT_EQ(lines[8], "     rest");
  feed({toolEv(K::ToolResult, "c1", "bash")});
  EXPECT_EQ(chat_->Transcript()[live], "  ⎿  22 lines");

  // A tool that prints nothing: its ticker goes when it is last, else becomes empty.
  dispatch.Tool.ID = "c2";
  feed({dispatch});
  const size_t n = size();
  feed({toolEv(K::ToolResult, "c2", "bash")});
  EXPECT_EQ(size(), n - 1);
  dispatch.Tool.ID = "c3";
  feed({dispatch});
  const size_t ticker = size() - 1;
  feed({ev(K::Reasoning, "r"), toolEv(K::ToolResult, "c3", "bash")});
  EXPECT_EQ(chat_->Transcript()[ticker], "");
}

TEST_F(ChatTest, ToolOutputKeepsBoundedLines) {
  feed({toolEv(K::ToolProgress, "c1", "bash", std::string(100000, 'x'))});
  EXPECT_EQ(chat_->ToolPartial.size(), ChatTUI::kLineCap);
  feed({toolEv(K::ToolProgress, "c1", "bash", "y\n")});
  ASSERT_EQ(chat_->ToolTail.size(), 1u);
  EXPECT_EQ(chat_->ToolTail[0].size(), ChatTUI::kLineCap);
  EXPECT_EQ(chat_->ToolLineCount, 1);
}

TEST_F(ChatTest, ShellOutputFoldsAndExpands) {
  struct Case {
    int Lines;
    std::vector<std::string> Folded, Expanded;  // first and last lines of each form
    size_t FoldedCount, ExpandedCount;
  };
  const Case cases[] = {
      {20, {"  ⎿  s1", "     … 10 more lines (click/Ctrl+B)"}, {"  ⎿  s1", "     s20"}, 11, 20},
      {250,
       {"  ⎿  s1", "     … 240 more lines (click/Ctrl+B)"},
       {"  ⎿  s1", "     … 50 more lines"},
       11,
       201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Lines);
    SetUp();
    std::string out;
    for (int i = 1; i <= c.Lines; ++i) out += "s" + std::to_string(i) + "\n";
    feed({toolEv(K::ToolProgress, "shell-1", "bash", out), toolEv(K::ToolResult, "shell-1", "bash")});
    auto lines = split(last());
    ASSERT_EQ(lines.size(), c.FoldedCount);
    EXPECT_EQ(lines.front(), c.Folded[0]);
    EXPECT_EQ(lines.back(), c.Folded[1]);
    chat_->ToggleShellOutput();
    update(tui::Msg());
    lines = split(last());
    ASSERT_EQ(lines.size(), c.ExpandedCount);
    EXPECT_EQ(lines.front(), c.Expanded[0]);
    EXPECT_EQ(lines.back(), c.Expanded[1]);
    chat_->ToggleShellOutput();
    update(tui::Msg());
    EXPECT_EQ(split(last()).size(), c.FoldedCount);
    EXPECT_LE(chat_->ShellOutputs["shell-1"].Kept.size(), ChatTUI::kShellKeptLines);
  }
}

TEST_F(ChatTest, UnsentTurnIsSwallowedUntilItsTurnDone) {
  chat_->State = TuiState::Running;
  chat_->TurnDiscarded = true;
  const size_t n = size();
  feed({ev(K::Text, "a\n\nb"), ev(K::Notice, "x"), toolEv(K::ToolProgress, "c", "bash", "out\n")});
  EXPECT_EQ(size(), n);
  feed({ev(K::TurnDone)});
  EXPECT_EQ(size(), n);
  EXPECT_EQ(chat_->State, TuiState::Idle);
  EXPECT_FALSE(chat_->TurnDiscarded);
  feed({ev(K::Notice, "later")});
  EXPECT_EQ(size(), n + 1);
}

TEST_F(ChatTest, RemovedReasoningEntryShiftsLaterIndexes) {
  // Output of a tool arrives while the thinking block is open: its live entry sits after the
  // reasoning text, which the answer then removes.
  feed({ev(K::Reasoning, "hmm"), toolEv(K::ToolProgress, "c1", "bash", "one\n")});
  const int64_t live = chat_->ToolStreamIdx;
  ASSERT_EQ(live, chat_->ReasoningTextIdx + 1);
  feed({ev(K::Text, "x")});
  EXPECT_EQ(chat_->ToolStreamIdx, live - 1);
  feed({toolEv(K::ToolProgress, "c1", "bash", "two\n")});
  EXPECT_EQ(chat_->Transcript()[static_cast<size_t>(chat_->ToolStreamIdx)], "  ⎿  one\n     two");

  // The same for a folded "!" output.
  SetUp();
  feed({ev(K::Reasoning, "hmm"), toolEv(K::ToolProgress, "shell-1", "bash", "a\n"),
        toolEv(K::ToolResult, "shell-1", "bash")});
  const int64_t folded = chat_->ShellTranscriptIdx["shell-1"];
  feed({ev(K::Message)});
  EXPECT_EQ(chat_->ShellTranscriptIdx["shell-1"], folded - 1);
  chat_->ToggleShellOutput();
  update(tui::Msg());
  EXPECT_EQ(chat_->Transcript()[static_cast<size_t>(folded - 1)], "  ⎿  a");

  // An index left outside the transcript is reset, not used.
  chat_->AnswerIdx = 999;
  feed({ev(K::Text, "p\n\nq"), ev(K::Message)});
  EXPECT_EQ(chat_->AnswerIdx, -1);
}

TEST_F(ChatTest, OutsideEscapesAreShownNotObeyed) {
  const std::string bad = "\x1b[2J\x1b]0;pwn\x07";
  auto todo = toolEv(K::ToolResult, "t", "todo_write");
  todo.Tool.Args = base::json::Value({{"todos", {{{"content", "do " + bad}, {"status", "pending"}}}}}).dump();
  event::Event approval = ev(K::ApprovalRequest);
  approval.Approval = {"a1", "bash", "rm " + bad};
  auto tool_err = toolEv(K::ToolResult, "e", "bash" + bad, "", "failed " + bad);
  event::Event done = ev(K::TurnDone);
  done.Err = base::Error("boom " + bad);
  feed({ev(K::Reasoning, "think " + bad), toolEv(K::ToolProgress, "c", "bash", "out " + bad + "\n"),
        toolEv(K::ToolProgress, "shell-9", "bash", "sh " + bad + "\n"),
        toolEv(K::ToolResult, "shell-9", "bash"), ev(K::Notice, "note " + bad), tool_err, todo, approval,
        done});
  update(tui::WindowSizeMsg{200, 60});
  const std::string frame = chat_->View().Content;
  for (const auto& e : chat_->Transcript()) EXPECT_EQ(e.find(bad), std::string::npos) << e;
  EXPECT_EQ(frame.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(frame.find("\x1b]0;"), std::string::npos);
  EXPECT_NE(frame.find("^[[2J"), std::string::npos);
  EXPECT_NE(chat_->RenderTodoPanel().find("do ^[[2J"), std::string::npos);
  EXPECT_NE(chat_->RenderApprovalBanner().find("rm ^[[2J"), std::string::npos);
}

// The status line counts the retry; the transcript says it as a warning, with its wait and what
// failed, and says nothing for a retry without its text.
TEST_F(ChatTest, RetryCountersLastUntilTheNextEvent) {
  event::Event retry = ev(K::ProviderRetry);
  retry.RetryAttempt = 2;
  retry.RetryMax = 5;
  size_t n = size();
  feed({retry});
  EXPECT_EQ(chat_->RetryAttempt, 2);
  EXPECT_EQ(chat_->RetryMax, 5);
  EXPECT_EQ(size(), n);
  retry.Text = "retrying the model request (2/5) in 1s: ds: status 503: \x1b[2Jbusy";
  feed({retry});
  EXPECT_EQ(chat_->RetryAttempt, 2);
  EXPECT_EQ(size(), n + 1);
  EXPECT_EQ(last(), "  ! retrying the model request (2/5) in 1s: ds: status 503: ^[[2Jbusy");
  feed({ev(K::TurnStarted)});
  EXPECT_EQ(chat_->RetryAttempt, 0);
}

TEST_F(ChatTest, TurnErrorsExceptCancellationAreShown) {
  event::Event done = ev(K::TurnDone);
  done.Err = base::Error("context canceled");
  const size_t n = size();
  feed({done});
  EXPECT_EQ(size(), n);
  done.Err = base::Error("rate limited");
  feed({done});
  EXPECT_EQ(base::strings::TrimSpace(last()), "error: rate limited");
}

// A prompt fetch that failed shows an error entry in the warning colour; one that gave nothing to
// send says so and starts no turn.
TEST_F(ChatTest, MCPPromptErrorsAndEmptyResults) {
  SetUseColor(true);
  update(PromptResolvedMsg{.Display = "/mcp__docs__outline", .Sent = "", .Err = base::Error("server gone")});
  EXPECT_EQ(last(), WrapForViewport("error: server gone", chat_->TranscriptWidth(), CurrentTheme().Warn));
  EXPECT_NE(last(), Dim("  · server gone"));
  SetUseColor(false);
  for (const char* sent : {"", " \n\t "}) {
    const size_t n = size();
    update(PromptResolvedMsg{.Display = "/mcp__docs__outline", .Sent = sent, .Err = std::nullopt});
    EXPECT_EQ(chat_->State, TuiState::Idle);
    ASSERT_EQ(size(), n + 1);
    EXPECT_EQ(base::strings::TrimSpace(last()), "· the MCP prompt returned no content to send");
  }
}

TEST_F(ChatTest, ModelSwitchCarriesPlanModeToTheNewController) {
  auto fresh = control::New(control::Options{});
  chat_->PlanMode = true;
  ModelSwitchMsg m;
  m.Ctrl = fresh;
  m.Label = "other";
  m.Ref = "p/other";
  update(m);
  EXPECT_TRUE(fresh->PlanMode());
  EXPECT_EQ(chat_->ModelRef, "p/other");
  EXPECT_EQ(chat_->Ctrl, fresh);
  EXPECT_NE(last().find("switched to other"), std::string::npos);
}

TEST_F(ChatTest, TimersStopWhenTheTurnHasEnded) {
  chat_->State = TuiState::Running;
  EXPECT_TRUE(update(ElapsedTickMsg{}));
  feed({ev(K::TurnDone)});
  EXPECT_FALSE(update(ElapsedTickMsg{}));
  EXPECT_FALSE(update(tui::SpinnerTickMsg{chat_->Spin.ID(), 0, {}}));
}

TEST_F(ChatTest, SinkDropsEventsOnceTheQueueIsClosed) {
  auto q = std::make_shared<EventQueue>(1);
  EventSink sink(q);
  sink.Emit(ev(K::Notice, "a"));
  std::thread blocked([&] { sink.Emit(ev(K::Notice, "b")); });  // waits: the queue_ is full
  q->Close();
  blocked.join();
  sink.Emit(ev(K::Notice, "c"));  // returns at once
  EXPECT_EQ(q->Size(), 1u);
}

TEST_F(ChatTest, ReplayShowsUserAndAnswerOnly) {
  std::string plan_block;
  std::vector<provider::Message> history(5);
  history[0].Role = "system";
  history[0].Content = "sys";
  history[1].Role = "user";
  history[1].Content = "hello";
  history[2].Role = "assistant";
  history[2].Content = "  ";
  history[3].Role = "tool";
  history[3].Content = "result";
  history[4].Role = "assistant";
  history[4].Content = "hi";
  MdRenderer r(80);
  auto sections = ReplaySectionsFor(history, r);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0], "│ › hello\n\n");
  EXPECT_EQ(sections[1], "hi\n\n");
}

// A turn whose entries are drawn for a width: a thinking block, an answer with a long paragraph,
// a list and a table, a diff block with long lines, a tool card with its output, a "!" command's
// folded output, a usage line and an error.
std::vector<event::Event> turnOfWideEntries() {
  const std::string prose =
      "The lamp room was colder than the stairs, and the glass had fogged from the inside, so that "
      "the light itself seemed to hang in a cloud above the sea.";
  std::vector<event::Event> t{ev(K::TurnStarted)};
  t.push_back(ev(K::Reasoning, "Mara climbs first;\tthe keeper follows. " + prose));
  const std::string answer = prose + "\n\n- first, the stairs: " + prose + "\n- then the lamp\n\n" +
                             "| who | where |\n|---|---|\n| Mara | the gallery above the rocks |\n";
  t.push_back(ev(K::Text, answer));
  t.push_back(ev(K::Message, answer));
  event::Event write = toolEv(K::ToolDispatch, "w1", "edit_file");
  write.Tool.Args = R"({"path":"chapters/03.md"})";
  write.Tool.FileDiff = {
      "@@ -10,3 +10,3 @@\n " + prose + "\n-" + prose + "\n+" + prose + " Then silence.\n " + prose + "\n", 1,
      1};
  t.push_back(write);
  t.push_back(toolEv(K::ToolResult, "w1", "edit_file"));
  event::Event grep = toolEv(K::ToolDispatch, "g1", "bash");
  grep.Tool.Args =
      R"({"command":"grep -rn 'the lamp room was colder than the stairs' chapters/ notes/ outline/"})";
  t.push_back(grep);
  t.push_back(
      toolEv(K::ToolProgress, "g1", "bash", "chapters/03.md:10:" + prose + "\nchapters/04.md:2:" + prose));
  t.push_back(toolEv(K::ToolResult, "g1", "bash"));
  std::string shell;
  for (int i = 0; i < 12; ++i) shell += std::to_string(i) + " " + prose + "\n";
  t.push_back(toolEv(K::ToolProgress, "shell-1", "bash", shell));
  t.push_back(toolEv(K::ToolResult, "shell-1", "bash"));
  event::Event done = ev(K::TurnDone);
  done.Err = base::Error("the model service closed the stream before the answer was complete: " + prose);
  t.push_back(done);
  return t;
}

// Lines with the seconds of "thought for Ns" left out: two chats given the same turn may see its
// thinking take different whole seconds.
std::vector<std::string> withoutSeconds(std::vector<std::string> lines) {
  for (auto& l : lines) {
    for (size_t at = l.find("thought for "); at != std::string::npos; at = l.find("thought for ", at + 1)) {
      size_t end = at + 12;
      while (end < l.size() && l[end] >= '0' && l[end] <= '9') ++end;
      l.replace(at + 12, end - at - 12, "N");
    }
  }
  return lines;
}

// A resize draws every entry again at the new width: after the terminal narrows (or widens) the
// transcript is what the same turn gives when it arrives at that width, so nothing drawn before
// is left wrapped for the old width, its further rows at column 0.
TEST_F(ChatTest, ResizeDrawsEveryEntryAgainAtTheNewWidth) {
  for (bool colour : {false, true}) {
    SCOPED_TRACE(colour ? "colour" : "no colour");
    SetUseColor(colour);
    queue_ = std::make_shared<EventQueue>(kEventQueueCapacity);
    chat_ = std::make_unique<ChatTUI>(nullptr, "no key set for the model", queue_, 100);
    chat_->ShowReasoning = true;
    update(tui::WindowSizeMsg{100, 30});
    feed(turnOfWideEntries());
    chat_->ToggleShellOutput();
    for (int w : {52, 31, 100, 77}) {
      SCOPED_TRACE("width " + std::to_string(w));
      update(tui::WindowSizeMsg{w, 30});
      ChatTUI fresh(nullptr, "no key set for the model", std::make_shared<EventQueue>(kEventQueueCapacity),
                    w);
      fresh.ShowReasoning = true;
      fresh.Update(tui::WindowSizeMsg{w, 30});
      for (const auto& e : turnOfWideEntries()) fresh.Update(AgentEventMsg{e});
      fresh.ToggleShellOutput();
      fresh.Update(tui::WindowSizeMsg{w, 30});  // the same size: only lays the toggled entry out
      EXPECT_EQ(withoutSeconds(chat_->Transcript()), withoutSeconds(fresh.Transcript()));
      EXPECT_EQ(withoutSeconds(chat_->WrappedLines()), withoutSeconds(fresh.WrappedLines()));
    }
  }
  SetUseColor(false);
}

// An entry is drawn once for each width it is shown at. The first layout of a chat that has just
// replayed a resumed conversation draws none of it a second time.
TEST_F(ChatTest, AnEntryIsDrawnOncePerWidth) {
  ChatTUI chat(nullptr, "", std::make_shared<EventQueue>(kEventQueueCapacity), 80);
  // Drawn at the terminal's width before the first layout, as the replay is.
  chat.Width = 80;
  std::vector<int> widths;
  chat.CommitDrawn([&widths](int w) {
    widths.push_back(w);
    return std::string(static_cast<size_t>(w), 'x');
  });
  chat.Update(tui::WindowSizeMsg{80, 24});  // the first layout, at the width it was drawn for
  chat.Update(tui::WindowSizeMsg{50, 24});
  chat.Update(tui::WindowSizeMsg{50, 30});  // the height alone changes nothing drawn
  EXPECT_EQ(widths, (std::vector<int>{79, 49}));
  EXPECT_EQ(chat.Transcript().front(), std::string(49, 'x'));
}

// The model's text keeps one set of tab stops wherever the chat draws it: the answer, the
// thinking block and a compaction's summary lay out a tab alike.
TEST_F(ChatTest, ModelTextLaysTabsOutAlikeEverywhere) {
  const std::string text = "Cast\tMara\tkeeper";
  const std::string answer = TrimTrailingNewlines(MdRenderer(80).Render(text));
  ASSERT_EQ(answer, "Cast    Mara    keeper");
  EXPECT_EQ(ReasoningBlock(text, 80, 0), ConnectorBlock({answer}));
  event::Compaction c;
  c.Trigger = "auto";
  c.Messages = 3;
  c.Summary = text;
  EXPECT_EQ(CompactionCardLines(c).back(), "  │ " + answer);
}

TEST_F(ChatTest, ImageReferencesAreNumbered) {
  EXPECT_EQ(
      DisplayLineForImageRefs("@.penlark/attachments/clipboard-20260101-120000.000001.png see "
                              "@.penlark/attachments/clipboard-20260101-120001.000002-000003.jpg and @a.txt"),
      "[image #1] see [image #2] and @a.txt");
  EXPECT_EQ(DisplayLineForImageRefs("x@.penlark/attachments/clipboard-20260101-120000.000001.png"),
            "x@.penlark/attachments/clipboard-20260101-120000.000001.png");
}

TEST_F(ChatTest, FlushablePrefix) {
  struct Case {
    std::string In, Want;
  };
  const Case cases[] = {
      {"a\n\nb", "a"},     {"a\n\nb\n\nc", "a\n\nb"},         {"\nb", ""},
      {"```\na\n\nb", ""}, {"~~~\n\n~~~\n\nx", "~~~\n\n~~~"}, {"no blank", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FlushableMarkdownPrefix(c.In), c.Want) << c.In;
}

}  // namespace
}  // namespace penlark::cli
