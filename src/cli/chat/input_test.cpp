// The chat's input side on the model: key routing, history, queue, un-send, approvals, modes,
// paste folding and images, the ask chooser and the completion popup.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "agent/branch.h"
#include "agent/fakes_test.h"
#include "agent/interfaces.h"
#include "agent/scripted_provider_test.h"
#include "base/fs.h"
#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/chat/paste.h"
#include "cli/render/theme.h"
#include "clipboard/clipboard.h"
#include "clipboard/xserver_test.h"
#include "control/control.h"
#include "i18n/i18n.h"
#include "plugin/peers_test.h"
#include "tui/text.h"

namespace penlark::cli {
namespace {

namespace fs = std::filesystem;
using K = event::Kind;
using V = std::vector<std::string>;

tui::KeyMsg key(const std::string& name) {
  using T = tui::KeyType;
  static const std::map<std::string, tui::KeyMsg> kNamed = {
      {"enter", tui::SpecialKey(T::Enter)},
      {"esc", tui::SpecialKey(T::Esc)},
      {"up", tui::SpecialKey(T::Up)},
      {"down", tui::SpecialKey(T::Down)},
      {"left", tui::SpecialKey(T::Left)},
      {"right", tui::SpecialKey(T::Right)},
      {"tab", tui::SpecialKey(T::Tab)},
      {"shift+tab", tui::SpecialKey(T::Tab, tui::ModShift)},
      {"space", tui::SpecialKey(T::Space)},
      {"ctrl+c", tui::CharKey('c', tui::ModCtrl)},
      {"backspace", tui::SpecialKey(T::Backspace)},
      {"ctrl+o", tui::CharKey('o', tui::ModCtrl)},
  };
  if (auto it = kNamed.find(name); it != kNamed.end()) return it->second;
  return tui::RunesKey(name);
}

// The keys that type text, one per character ("\r" is Enter), then the named keys in then.
V keysOf(std::string_view text, const V& then = {}) {
  V out;
  for (const char c : text) out.push_back(c == '\r' ? std::string("enter") : std::string(1, c));
  out.insert(out.end(), then.begin(), then.end());
  return out;
}

bool isQuit(const tui::Cmd& c) {
  return c && c.node()->Kind == tui::Cmd::CmdKind::Message && c.node()->Msg.Is<tui::QuitMsg>();
}

event::Event ev(K kind, std::string text = "") {
  event::Event e;
  e.Kind = kind;
  e.Text = std::move(text);
  return e;
}

// A runner whose turns wait until released; it records what each turn was sent.
class HeldRunner : public agent::Runner {
 public:
  base::Status Run(const base::Context& ctx, const std::string& text) override {
    std::unique_lock lk(mu_);
    texts_.push_back(text);
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_ || ctx.Done(); });
    return base::Ok();
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  V WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return texts_.size() >= n; });
    return texts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  V texts_;
  bool released_ = false;
};

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUseColor(false);
    SetGitStatusFetch({});
    queue_ = std::make_shared<EventQueue>(kEventQueueCapacity);
    chat_ = std::make_unique<ChatTUI>(nullptr, "", queue_, 80);
    chat_->Now = [this] { return now_; };
    chat_->Update(tui::WindowSizeMsg{80, 24});
  }
  void TearDown() override {
    if (runner_) runner_->Release();
    if (ctrl_) ctrl_->Cancel();
  }

  void withController() {
    runner_ = std::make_shared<HeldRunner>();
    control::Options o;
    o.Runner = runner_;
    o.Sink = std::make_shared<EventSink>(queue_);
    ctrl_ = control::New(o);
    chat_->Ctrl = ctrl_;
  }
  tui::Cmd press(const std::string& k) { return chat_->Update(key(k)); }
  tui::Cmd typeAndEnter(const std::string& text) {
    chat_->Input.SetValue(text);
    return press("enter");
  }
  std::string last() const { return chat_->Transcript().empty() ? "" : chat_->Transcript().back(); }
  size_t size() const { return chat_->Transcript().size(); }
  // The next event the Controller emitted, fed to the chat.
  void deliverNext() {
    auto e = queue_->Receive(base::Context::Background());
    ASSERT_TRUE(e.has_value());
    chat_->Update(AgentEventMsg{*e});
  }

  // The Controller's events fed to the chat up to the first of the kind.
  void deliverUntil(K kind) {
    for (;;) {
      auto e = queue_->Receive(base::Context::Background());
      ASSERT_TRUE(e.has_value());
      chat_->Update(AgentEventMsg{*e});
      if (e->Kind == kind) return;
    }
  }

  std::shared_ptr<EventQueue> queue_;
  std::unique_ptr<ChatTUI> chat_;
  std::shared_ptr<HeldRunner> runner_;
  std::shared_ptr<control::Controller> ctrl_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(std::chrono::hours(1));
};

// ---- Enter, history, queue ----

TEST_F(InputTest, ExitWordsQuitExactlyAsTyped) {
  struct Case {
    std::string Text;
    bool Quits;
  };
  for (const auto& c : std::vector<Case>{{"  exit  ", true}, {"quit", true}, {":q", true}, {"Exit", false}, {"exit now", false}}) {
    chat_->State = TuiState::Idle;
    const size_t before = size();
    EXPECT_EQ(isQuit(typeAndEnter(c.Text)), c.Quits) << c.Text;
    EXPECT_EQ(size() > before, !c.Quits) << c.Text;  // a message shows its bubble
  }
}

TEST_F(InputTest, HistoryRecallsOnTheFirstLineAndKeepsTheDraft) {
  for (const char* t : {"one", "two", "two"}) {
    typeAndEnter(t);
    chat_->State = TuiState::Idle;
  }
  EXPECT_EQ(chat_->SubmittedInputs, (V{"one", "two"}));
  chat_->Input.SetValue("draft\nsecond line");
  press("up");  // the cursor is on the second line: it only moves
  EXPECT_EQ(chat_->Input.Value(), "draft\nsecond line");
  EXPECT_EQ(chat_->SubmittedInputCursor, -1);
  ASSERT_TRUE(chat_->Input.CursorOnFirstLine());
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"up", "two"}, {"up", "one"}, {"up", "one"}, {"down", "two"}, {"down", "draft\nsecond line"}};
  for (const auto& [k, want] : steps) {
    press(k);
    EXPECT_EQ(chat_->Input.Value(), want) << k;
  }
  EXPECT_EQ(chat_->SubmittedInputCursor, -1);
}

TEST_F(InputTest, QueuedFeedbackIsWalkedEditedAndShown) {
  chat_->State = TuiState::Running;
  typeAndEnter("first");
  EXPECT_EQ(last(), "  · " + std::string(kFeedbackQueued));
  typeAndEnter("second");
  EXPECT_TRUE(chat_->SubmittedInputs.empty());  // queued text is not history
  press("up");
  press("up");
  EXPECT_EQ(chat_->Input.Value(), "first");
  press("down");
  EXPECT_EQ(chat_->Input.Value(), "second");
  chat_->Input.SetValue("second, edited");
  press("enter");
  EXPECT_EQ(last(), "  · queue [2] updated");
  EXPECT_EQ(chat_->PendingInterject, (V{"first", "second, edited"}));
  EXPECT_EQ(chat_->QueueEditCursor, -1);
  chat_->PendingInterject.push_back(std::string(60, 'x'));
  EXPECT_EQ(chat_->RenderQueueIndicator(), "    [1] first\n    [2] second, edited\n    [3] " + std::string(47, 'x') + "…");
}

// ---- un-send, Esc, Ctrl+C ----

TEST_F(InputTest, UnsendBeforeTheFirstEventRestoresTheInputAndDropsTheTurn) {
  for (const char* k : {"esc", "ctrl+c"}) {
    const size_t before = size();
    chat_->State = TuiState::Idle;
    typeAndEnter("hello there");
    ASSERT_TRUE(chat_->BubblePending);
    ASSERT_EQ(size(), before + 2);
    EXPECT_FALSE(isQuit(press(k)));
    EXPECT_EQ(chat_->Input.Value(), "hello there") << k;
    EXPECT_EQ(size(), before) << k;
    EXPECT_TRUE(chat_->TurnDiscarded);
    chat_->Update(AgentEventMsg{ev(K::Text, "late answer\n\n")});
    EXPECT_EQ(size(), before) << k;
    chat_->Update(AgentEventMsg{ev(K::TurnDone)});
    EXPECT_EQ(chat_->State, TuiState::Idle);
    chat_->Input.Reset();
  }
}

TEST_F(InputTest, DoubleEscOpensRewindOnlyInsideItsWindow) {
  int opened = 0;
  RegisterSlash("/rewind", [&](ChatTUI&, std::string_view) {
    ++opened;
    return tui::Cmd();
  });
  struct Case {
    int GapMs;
    bool Opens;
  };
  for (const auto& c : std::vector<Case>{{100, true}, {599, true}, {700, false}}) {
    opened = 0;
    chat_->LastEsc.reset();
    press("esc");
    now_ += std::chrono::milliseconds(c.GapMs);
    press("esc");
    EXPECT_EQ(opened, c.Opens ? 1 : 0) << c.GapMs;
  }
  // In plan mode the first Esc only leaves it; text in the input is cleared first.
  opened = 0;
  chat_->LastEsc.reset();
  chat_->PlanMode = true;
  chat_->Input.SetValue("words");
  press("esc");
  EXPECT_FALSE(chat_->PlanMode);
  EXPECT_EQ(chat_->Input.Value(), "words");
  press("esc");
  EXPECT_EQ(chat_->Input.Value(), "");
  press("esc");
  press("esc");
  EXPECT_EQ(opened, 1);
  RegisterSlash("/rewind", {});
}

TEST_F(InputTest, CtrlCQuitsOnlyTwiceInItsWindowWhileIdle) {
  const std::string hint = "  · press Ctrl+C again to quit";
  EXPECT_FALSE(isQuit(press("ctrl+c")));
  EXPECT_EQ(last(), hint);
  now_ += std::chrono::milliseconds(1600);
  EXPECT_FALSE(isQuit(press("ctrl+c")));  // outside the window: a new first press
  now_ += std::chrono::milliseconds(1400);
  EXPECT_TRUE(isQuit(press("ctrl+c")));

  // Text in the input is only emptied, and the window starts again.
  chat_->LastCtrlCAt.reset();
  chat_->Input.SetValue("draft");
  EXPECT_FALSE(isQuit(press("ctrl+c")));
  EXPECT_EQ(chat_->Input.Value(), "");
  EXPECT_FALSE(chat_->LastCtrlCAt.has_value());

  // While running it never quits.
  chat_->State = TuiState::Running;
  EXPECT_FALSE(isQuit(press("ctrl+c")));
  EXPECT_FALSE(isQuit(press("ctrl+c")));
}

TEST_F(InputTest, CtrlCWithASelectionCopiesInsteadOfHinting) {
  chat_->Sel = Selection{true, {0, 0}, {0, 5}};
  const size_t before = size();
  tui::Cmd c = press("ctrl+c");
  EXPECT_TRUE(c);  // the copy command
  EXPECT_FALSE(isQuit(c));
  EXPECT_EQ(size(), before);
  EXPECT_FALSE(chat_->Sel.Active);
  EXPECT_FALSE(chat_->LastCtrlCAt.has_value());
}

TEST_F(InputTest, DragToTheTopRowScrollsUpUntilTheTop) {
  for (int i = 0; i < 100; ++i) chat_->Update(AgentEventMsg{ev(K::Notice, "line " + std::to_string(i))});
  ASSERT_TRUE(chat_->Viewport.AtBottom());
  const int start = chat_->Viewport.YOffset();
  ASSERT_GT(start, 5);
  using B = tui::MouseButton;
  using A = tui::MouseAction;
  chat_->Update(tui::MouseMsg{4, 5, B::Left, A::Press});
  EXPECT_TRUE(chat_->Sel.Active);
  EXPECT_TRUE(chat_->Update(tui::MouseMsg{2, 0, B::Left, A::Motion}));  // the edge tick starts
  EXPECT_EQ(chat_->AutoScroll, -1);
  EXPECT_FALSE(chat_->Update(tui::MouseMsg{3, 0, B::Left, A::Motion}));  // already scrolling: no second tick
  int ticks = 0;
  while (chat_->Update(AutoScrollMsg{}) && ticks < 1000) ++ticks;
  // One line a tick; the step that reaches the top still repaints, the next one does nothing.
  EXPECT_EQ(ticks, start);
  EXPECT_TRUE(chat_->Viewport.AtTop());
  EXPECT_EQ(chat_->AutoScroll, 0);
  EXPECT_EQ(chat_->Sel.Head, (SelPos{0, 3}));
  chat_->Update(tui::MouseMsg{3, 0, B::Left, A::Release});
  EXPECT_TRUE(chat_->Sel.Active);  // a non-empty selection stays until a key or a copy
  press("x");
  EXPECT_FALSE(chat_->Sel.Active);
  // A click without a drag leaves no selection.
  chat_->Update(tui::MouseMsg{4, 5, B::Left, A::Press});
  chat_->Update(tui::MouseMsg{4, 5, B::Left, A::Release});
  EXPECT_FALSE(chat_->Sel.Active);
}

// A panel drawn over the transcript (the managers) gets the wheel as its up and down keys; clicks,
// drags and the right-button copy act on nothing, since the transcript they would reach is hidden.
// A panel in the bottom stack leaves the transcript to the mouse.
TEST_F(InputTest, TheMouseActsOnAPanelCoveringTheTranscript) {
  struct Panel : KeyPanel {
    bool Covers = true;
    std::vector<std::string> Keys;
    tui::Cmd Key(ChatTUI&, const std::string& k) override {
      Keys.push_back(k);
      return {};
    }
    std::string Render(const ChatTUI&) const override { return "panel"; }
    bool InTranscript() const override { return Covers; }
  };
  for (int i = 0; i < 100; ++i) chat_->Update(AgentEventMsg{ev(K::Notice, "line " + std::to_string(i))});
  using B = tui::MouseButton;
  using A = tui::MouseAction;
  auto panel = std::make_shared<Panel>();
  chat_->Picker = panel;
  chat_->Update(ApplyMsg{});  // the layout with the panel open
  chat_->Sel = Selection{true, {0, 0}, {0, 5}};
  const int offset = chat_->Viewport.YOffset();
  for (const tui::MouseMsg& m :
       {tui::MouseMsg{4, 5, B::WheelUp, A::Press}, tui::MouseMsg{4, 5, B::WheelUp, A::Press},
        tui::MouseMsg{4, 5, B::WheelDown, A::Press}, tui::MouseMsg{4, 5, B::Right, A::Press},
        tui::MouseMsg{4, 5, B::Left, A::Press}, tui::MouseMsg{2, 0, B::Left, A::Motion},
        tui::MouseMsg{2, 0, B::Left, A::Release}}) {
    SCOPED_TRACE(m.String());
    EXPECT_FALSE(chat_->Update(m)) << "no copy, no scrolling tick";
  }
  EXPECT_EQ(panel->Keys, (V{"up", "up", "down"}));
  EXPECT_EQ(chat_->Viewport.YOffset(), offset);
  // The hidden selection is neither copied nor replaced.
  EXPECT_TRUE(chat_->Sel.Active);
  EXPECT_EQ(chat_->Sel.Anchor, (SelPos{0, 0}));
  EXPECT_EQ(chat_->Sel.Head, (SelPos{0, 5}));
  EXPECT_EQ(chat_->AutoScroll, 0);

  panel->Covers = false;
  chat_->Update(ApplyMsg{});
  const int below = chat_->Viewport.YOffset();
  chat_->Update(tui::MouseMsg{4, 5, B::WheelUp, A::Press});
  EXPECT_LT(chat_->Viewport.YOffset(), below);
  EXPECT_EQ(panel->Keys.size(), 3u);
}

// ---- modes and approvals ----

TEST_F(InputTest, ShiftTabCyclesNormalPlanBypass) {
  withController();
  struct State {
    bool Plan, Bypass;
  };
  for (const auto& want : std::vector<State>{{true, false}, {false, true}, {false, false}}) {
    press("shift+tab");
    EXPECT_EQ(chat_->PlanMode, want.Plan);
    EXPECT_EQ(ctrl_->PlanMode(), want.Plan);
    EXPECT_EQ(ctrl_->Bypass(), want.Bypass);
  }
  ctrl_->SetBypass(true);  // started with bypass from the command line
  press("shift+tab");
  EXPECT_FALSE(ctrl_->Bypass());
  EXPECT_FALSE(chat_->PlanMode);
}

TEST_F(InputTest, ApprovalKeysAnswerWithTheirFlags) {
  withController();
  struct Case {
    std::vector<std::string> Keys;  // the last one answers
    std::string Tool;
    bool Approved, Remember;
    std::string Noted;  // the transcript's note of a grant for the session; empty: none
  };
  const std::string session = "allowed for the rest of this session: bash subject ";
  // The answers that let later calls through need Enter after their key; Esc takes the choice back.
  const std::vector<Case> cases = {
      {{"x", "Y"}, "bash", true, false, ""},  // "x" leaves it pending
      {{"1"}, "bash", true, false, ""},
      {{"a", "enter"}, "bash", true, false, session + "a enter"},
      {{"2", "enter"}, "bash", true, false, session + "2 enter"},
      {{"P", "enter"}, "bash", true, true, session + "P enter"},
      {{"3", "enter"}, "bash", true, true, session + "3 enter"},
      {{"a", "esc", "enter"}, "bash", true, false, ""},
      {{"3", "a", "1"}, "bash", true, false, ""},
      {{"2", "esc", "esc"}, "bash", false, false, ""},
      {{"n"}, "bash", false, false, ""},
      {{"esc"}, "bash", false, false, ""},
      {{"enter"}, "bash", true, false, ""},
      {{"a", "ctrl+c"}, "bash", false, false, ""},
      {{"enter"}, "exit_plan_mode", true, false, ""},
  };
  for (const auto& c : cases) {
    std::string keys;
    for (const auto& k : c.Keys) keys += (keys.empty() ? "" : " ") + k;
    chat_->PlanMode = true;
    control::GateApprover approver(ctrl_);
    auto answer = std::async(std::launch::async, [&] {
      return approver.Approve(base::Context::Background(), c.Tool, "subject " + keys, "{}", "");
    });
    deliverUntil(K::ApprovalRequest);
    ASSERT_TRUE(chat_->PendingApproval.has_value());
    for (size_t i = 0; i < c.Keys.size(); ++i) {
      press(c.Keys[i]);
      EXPECT_EQ(chat_->PendingApproval.has_value(), i + 1 < c.Keys.size()) << keys << ": " << c.Keys[i];
    }
    auto r = answer.get();
    ASSERT_TRUE(r.has_value()) << keys;
    EXPECT_EQ(r->Approved, c.Approved) << keys;
    EXPECT_EQ(r->Remember, c.Remember) << keys;
    EXPECT_EQ(chat_->PlanMode, !(c.Tool == "exit_plan_mode" && c.Approved)) << c.Tool;
    // The grant is kept in the transcript (the next case's approval would come first otherwise).
    if (!c.Noted.empty()) {
      deliverNext();
      EXPECT_NE(last().find(c.Noted), std::string::npos) << last();
    }
  }
  // The session's answer granted the same call: asked again, it passes without a prompt.
  control::GateApprover approver(ctrl_);
  auto again = std::async(std::launch::async, [&] {
    return approver.Approve(base::Context::Background(), "bash", "subject a enter", "{}", "");
  });
  ASSERT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(again.get()->Approved);
}

// A question that comes while the writer is typing leaves every key to the input, answer keys
// included, until Tab moves to it; one that comes to a quiet keyboard, or right after a message was
// sent, takes the keys at once.
TEST_F(InputTest, AQuestionThatComesWhileTypingTakesKeysOnlyAfterTab) {
  using namespace std::chrono_literals;
  withController();
  chat_->Update(tui::WindowSizeMsg{200, 40});
  const auto& t = i18n::Active();
  struct Case {
    std::string Name;
    std::function<void()> Before;  // what the writer did before the question came
    bool Focused;
  };
  const std::vector<Case> cases = {
      {"a draft in the input", [&] { chat_->Input.SetValue("Chapter 4 op"); }, false},
      {"a key a moment ago",
       [&] {
         press("x");
         press("backspace");
         now_ += 900ms;
       },
       false},
      {"keys before a pause",
       [&] {
         press("x");
         press("backspace");
         now_ += 1500ms;
       },
       true},
      // Last: the turn it starts stays running.
      {"a message just sent", [&] { typeAndEnter("write chapter 4"); }, true},
  };
  for (const auto& c : cases) {
    c.Before();
    const std::string draft = chat_->Input.Value();
    control::GateApprover approver(ctrl_);
    auto answer = std::async(std::launch::async, [&] {
      return approver.Approve(base::Context::Background(), "write_file", "chapters/" + c.Name, "{}", "");
    });
    deliverUntil(K::ApprovalRequest);
    EXPECT_EQ(chat_->QuestionFocused, c.Focused) << c.Name;
    std::string typed = draft;
    if (!c.Focused) {
      for (const auto& k : keysOf("a2y1 n3p")) press(k);
      typed += "a2y1 n3p";
      EXPECT_EQ(chat_->Input.Value(), typed) << c.Name;
      ASSERT_TRUE(chat_->PendingApproval.has_value()) << c.Name;
      EXPECT_FALSE(chat_->HideComposer()) << c.Name;
      EXPECT_NE(chat_->RenderApprovalBanner().find(t.QuestionTypingHint), std::string::npos) << c.Name;
      EXPECT_NE(chat_->LeftStatusLine().find(t.QuestionTypingHint), std::string::npos) << c.Name;
      press("tab");
    }
    EXPECT_TRUE(chat_->HideComposer()) << c.Name;
    press("a");  // chosen, not given: the banner asks for Enter
    ASSERT_TRUE(chat_->PendingApproval.has_value()) << c.Name;
    EXPECT_NE(chat_->RenderApprovalBanner().find(t.ApprovalConfirmSession), std::string::npos) << c.Name;
    press("esc");
    EXPECT_EQ(chat_->RenderApprovalBanner().find(t.ApprovalConfirmSession), std::string::npos) << c.Name;
    press("y");
    auto r = answer.get();
    ASSERT_TRUE(r.has_value()) << c.Name;
    EXPECT_TRUE(r->Approved) << c.Name;
    // The message being written is still there.
    EXPECT_EQ(chat_->Input.Value(), typed) << c.Name;
    chat_->Input.Reset();
  }
}

TEST_F(InputTest, RefusedStartGivesTheTextBack) {
  withController();
  ASSERT_TRUE(ctrl_->SendWithRaw("running", "running"));  // a turn the chat did not start
  runner_->WaitFor(1);
  // Idle in the chat's eyes: the text returns to the input with a notice, no bubble stays.
  const size_t before = size();
  typeAndEnter("my message");
  EXPECT_EQ(chat_->Input.Value(), "my message");
  EXPECT_EQ(size(), before + 1);
  EXPECT_EQ(last(), "  · " + std::string(i18n::Active().ChatNotSentBusy));
  EXPECT_EQ(chat_->State, TuiState::Idle);
  EXPECT_FALSE(chat_->BubblePending);
  // While a turn runs in the chat, a refused start waits in the queue and keeps its un-send state.
  chat_->Input.Reset();
  chat_->State = TuiState::Running;
  chat_->BubblePending = true;
  chat_->PendingRestore = "earlier";
  chat_->Update(RefsResolvedMsg{"resolved", "resolved", "resolved", "", {}});
  EXPECT_EQ(chat_->PendingInterject, V{"resolved"});
  EXPECT_TRUE(chat_->BubblePending);
  EXPECT_EQ(chat_->PendingRestore, "earlier");
}

// ---- paste ----

TEST_F(InputTest, PasteFoldsAtTheThresholds) {
  struct Case {
    std::string Text;
    int Lines;
    bool Folded;
  };
  const std::vector<Case> cases = {
      {std::string(999, 'a'), 1, false},
      {std::string(1000, 'a'), 1, true},
      {std::string(333, 'a') + "é" + std::string(665, 'b'), 1, false},  // 999 characters, 1000 bytes
      {"a\nb\nc\nd", 4, false},
      {"a\nb\nc\nd\ne", 5, true},
      {"a\r\nb\r\nc\r\nd\r\ne", 5, true},
      {"a\rb\rc\rd", 4, false},
      {"a\rb\rc\rd\re", 5, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PastedLineCount(c.Text), c.Lines);
    chat_->Input.Reset();
    chat_->Update(tui::PasteMsg{c.Text});
    if (c.Folded) {
      EXPECT_TRUE(chat_->Input.Value().starts_with("[Pasted text #")) << c.Lines;
      EXPECT_EQ(chat_->PastedBlocks.back().Text.find('\r'), std::string::npos) << c.Lines;
    } else {
      EXPECT_FALSE(chat_->Input.Value().starts_with("[Pasted text #")) << c.Lines;
    }
  }
  EXPECT_EQ(PastedLineCount(""), 0);
  EXPECT_EQ(chat_->PastedBlocks.front().Label, "[Pasted text #1 · 1 lines]");
}

// A terminal sends pasted line breaks as carriage returns. Folded or not, through the bracketed
// paste or the clipboard, the text is stored, shown and sent with "\n" only.
TEST_F(InputTest, PastedLineBreaksBecomeLineFeeds) {
  const std::string para = "passage:\r\rParagraph 1.\r\nParagraph 2.\rParagraph 3.\r\rEnd.";
  const std::string want = "passage:\n\nParagraph 1.\nParagraph 2.\nParagraph 3.\n\nEnd.";
  for (bool clipboard : {false, true}) {
    for (const std::string& text : {para, std::string("one\r\ntwo\rthree")}) {
      chat_->Input.Reset();
      chat_->PastedBlocks.clear();
      if (clipboard) {
        chat_->Update(ClipboardPasteMsg{"", text, std::nullopt});
      } else {
        chat_->Update(tui::PasteMsg{text});
      }
      const std::string shown = chat_->Input.Value();
      EXPECT_EQ(shown.find('\r'), std::string::npos) << shown;
      const std::string sent = chat_->ExpandPastedBlocks(shown);
      EXPECT_EQ(sent.find('\r'), std::string::npos) << sent;
      if (text == para) {
        ASSERT_EQ(chat_->PastedBlocks.size(), 1u) << clipboard;
        EXPECT_EQ(chat_->PastedBlocks[0].Text, want);
        EXPECT_NE(sent.find("---\n" + want + "\n---"), std::string::npos) << sent;
      } else {
        EXPECT_EQ(shown, "one\ntwo\nthree");
      }
    }
  }
}

TEST_F(InputTest, FoldedLabelsExpandWhenSent) {
  chat_->Update(tui::PasteMsg{"l1\nl2\nl3\nl4\nl5"});
  const std::string label = "[Pasted text #1 · 5 lines]";
  ASSERT_EQ(chat_->Input.Value(), label + " ");
  const std::string block = label + "\n\n--- Begin " + label + " ---\nl1\nl2\nl3\nl4\nl5\n--- End " + label + " ---";
  struct Case {
    std::string Input, Sent;
  };
  for (const auto& c : std::vector<Case>{{"before " + label + " after", "before " + block + " after"},
                                         {label + label, block + block},
                                         {"label deleted", "label deleted"}}) {
    EXPECT_EQ(chat_->ExpandPastedBlocks(c.Input), c.Sent);
  }
  // Un-send keeps the block; the restored label still expands.
  chat_->Input.SetValue("see " + label);
  press("enter");
  EXPECT_EQ(chat_->PendingPastes, V{label});
  press("esc");
  EXPECT_EQ(chat_->Input.Value(), "see " + label);
  EXPECT_EQ(chat_->ExpandPastedBlocks(chat_->Input.Value()), "see " + block);
  chat_->Update(AgentEventMsg{ev(K::TurnDone)});
  // Queued while a turn runs: expanded at once, so the model gets the text.
  chat_->State = TuiState::Running;
  chat_->BubblePending = false;
  press("enter");
  EXPECT_EQ(chat_->PendingInterject, V{"see " + block});
  EXPECT_TRUE(chat_->PastedBlocks.empty());
}

TEST_F(InputTest, SentBlocksLeaveAtTurnEndOthersStay) {
  chat_->Update(tui::PasteMsg{"1\n2\n3\n4\n5"});
  chat_->Input.Reset();
  chat_->Update(tui::PasteMsg{"a\nb\nc\nd\ne"});
  ASSERT_EQ(chat_->PastedBlocks.size(), 2u);
  press("enter");  // sends only the second label
  chat_->Update(AgentEventMsg{ev(K::Notice, "started")});
  chat_->Update(AgentEventMsg{ev(K::TurnDone)});
  ASSERT_EQ(chat_->PastedBlocks.size(), 1u);
  EXPECT_EQ(chat_->PastedBlocks[0].Label, "[Pasted text #1 · 5 lines]");
}

TEST_F(InputTest, PastedImageSources) {
  const std::string home = base::fs::HomeDir().value_or("");
  struct Case {
    std::string Text;
    V Want;
  };
  const std::vector<Case> cases = {
      {"data:image/png;base64,AAAA", {"data:image/png;base64,AAAA"}},
      {"![a](one.png) ![b](https://x/two)", {"one.png", "https://x/two"}},
      {"![a](one.png) and words", {}},
      {"/tmp/a.png\n\n/tmp/b.JPG\n", {"/tmp/a.png", "/tmp/b.JPG"}},
      {"/tmp/a.png /tmp/b.webp", {"/tmp/a.png", "/tmp/b.webp"}},
      {"/tmp/a.png /tmp/b.txt", {}},
      {"/tmp/my pic.png", {}},
      {"'/tmp/my pic.png'", {"'/tmp/my pic.png'"}},
      {"https://example.com/a.png", {}},
      {"just words", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(PastedImageSources(c.Text), c.Want) << c.Text;
  struct PathCase {
    std::string Text;
    std::optional<std::string> Want;
  };
  const std::vector<PathCase> paths = {
      {"@/tmp//x/../a.png", "/tmp/a.png"},
      {"\"/tmp/my pic.png\"", "/tmp/my pic.png"},
      {"~/pic.PNG", home.empty() ? "~/pic.PNG" : home + "/pic.PNG"},
      {"file:///tmp/a%20b.png", "/tmp/a b.png"},
      {"file://host", std::nullopt},
      {"HTTPS://x/a.png", std::nullopt},
      {"a b.png", std::nullopt},
      {"''", std::nullopt},
  };
  for (const auto& c : paths) EXPECT_EQ(PastedImagePath(c.Text), c.Want) << c.Text;
}

class PasteFilesTest : public InputTest {
 protected:
  void SetUp() override {
    InputTest::SetUp();
    std::string tmpl = (fs::temp_directory_path() / "chat-paste-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    InputTest::TearDown();
  }
  void write(const std::string& rel, const std::string& data) {
    fs::create_directories((fs::path(dir_) / rel).parent_path());
    std::ofstream(fs::path(dir_) / rel, std::ios::binary) << data;
  }
  std::string dir_;
  fs::path old_;
};

const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(64, '\0');

TEST_F(PasteFilesTest, ImagesBecomeTagsFilesReferences) {
  write("shots/a.PNG", kPng);
  write("notes/todo.txt", "x");
  const std::string a = dir_ + "/shots/a.PNG";
  chat_->Update(tui::PasteMsg{"\"" + a + "\""});
  EXPECT_EQ(chat_->Input.Value(), "[image #1] ");
  ASSERT_EQ(chat_->PastedBlocks.size(), 1u);
  EXPECT_TRUE(chat_->PastedBlocks[0].Image);
  EXPECT_TRUE(chat_->PastedBlocks[0].Text.starts_with("@.penlark/attachments/clipboard-")) << chat_->PastedBlocks[0].Text;
  // The same path while a turn runs is a file reference.
  chat_->State = TuiState::Running;
  chat_->Input.Reset();
  chat_->Update(tui::PasteMsg{a});
  EXPECT_EQ(chat_->Input.Value(), "@" + a + " ");
  chat_->State = TuiState::Idle;
  struct Case {
    std::string Paste, Input;
  };
  const std::vector<Case> cases = {
      {dir_ + "/notes/todo.txt", "@" + dir_ + "/notes/todo.txt "},
      {dir_ + "/notes", dir_ + "/notes"},  // a folder is text
      {"todo.txt", "todo.txt"},             // so is a bare name
  };
  for (const auto& c : cases) {
    chat_->Input.Reset();
    chat_->Update(tui::PasteMsg{c.Paste});
    EXPECT_EQ(chat_->Input.Value(), c.Input) << c.Paste;
  }
}

TEST_F(PasteFilesTest, PasteWhoseImagesAllFailGoesOnAsText) {
  const size_t before = size();
  const std::string text = dir_ + "/gone.png " + dir_ + "/missing.png";
  chat_->Update(tui::PasteMsg{text});
  ASSERT_EQ(size(), before + 2);
  EXPECT_TRUE(base::strings::TrimSpace(last()).starts_with("· paste image: "));
  EXPECT_EQ(chat_->Input.Value(), text);
  EXPECT_TRUE(chat_->PastedBlocks.empty());
  EXPECT_EQ(chat_->NextPasteID, 1);
  // Failing Markdown image: the web target is not a local source.
  chat_->Input.Reset();
  chat_->Update(tui::PasteMsg{"![x](https://example.com/a.png)"});
  EXPECT_EQ(last(), "  · paste image: unsupported pasted image source");
}

// ---- ask chooser ----

class ChooserTest : public InputTest {
 protected:
  // Asks on a task; the chat gets the question set.
  std::future<base::Result<std::vector<event::AskAnswer>>> ask(std::vector<event::AskQuestion> qs) {
    auto f = std::async(std::launch::async, [this, qs = std::move(qs)] { return ctrl_->Ask(ctx_, qs); });
    deliverNext();
    return f;
  }
  static event::AskQuestion q(std::string id, bool multi, std::string header = "") {
    return event::AskQuestion{id, std::move(header), "pick " + id, {{"red", "warm"}, {"blue", ""}, {"green", ""}}, multi};
  }
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ChooserTest, AnswersFollowTheKeys) {
  withController();
  using Answers = std::vector<event::AskAnswer>;
  struct Case {
    std::string Name;
    std::vector<event::AskQuestion> Questions;
    std::vector<std::string> Keys;
    std::string Typed;  // typed into the input when "type" appears among the keys
    Answers Want;
  };
  const std::vector<Case> cases = {
      {"single by enter", {q("a", false)}, {"down", "enter"}, "", {{"a", {"blue"}}}},
      {"single by digit", {q("a", false)}, {"3"}, "", {{"a", {"green"}}}},
      {"digit too large then 1", {q("a", false)}, {"9", "0", "1"}, "", {{"a", {"red"}}}},
      {"multi toggles", {q("a", true)}, {"space", "down", "down", "enter", "3", "right", "enter"}, "",
       {{"a", {"red"}}}},
      {"multi on and off", {q("a", true)}, {"1", "1", "right", "enter"}, "", {{"a", {}}}},
      {"typed answer", {q("a", false)}, {"5", "down", "down", "down", "enter", "type", "enter"}, "  my own  ", {{"a", {"my own"}}}},
      // The typed-answer row's own digit, and a letter that is no key of the chooser, start typing;
      // what follows is the answer, whatever letters it holds.
      {"typed by its digit", {q("a", false)}, {"4", "l", "i", "k", "e", " ", "h", "i", "m", "enter"}, "",
       {{"a", {"like him"}}}},
      {"typed by a letter", {q("a", false)}, {"I", " ", "j", "u", "s", "t", " ", "k", "n", "o", "w", "enter"}, "",
       {{"a", {"I just know"}}}},
      {"typed answer replaces choice", {q("a", true), q("b", false)}, {"1", "down", "down", "down", "enter", "type", "enter", "2", "enter"},
       "mine", {{"a", {"mine"}}, {"b", {"blue"}}}},
      {"two tabs", {q("a", false), q("b", true)}, {"2", "1", "2", "right", "k", "right", "enter"}, "",
       {{"a", {"blue"}}, {"b", {"red", "blue"}}}},
      // An answer typed without the row's digit may begin with any letter, those of the arrow keys'
      // old stand-ins too, and arrives as written.
      {"typed from an l",
       {q("a", false)},
       keysOf("lin wan, but older", {"enter"}),
       "",
       {{"a", {"lin wan, but older"}}}},
      {"typed from l, t and h",
       {q("a", false)},
       keysOf("let the ferryman's son tell it", {"enter"}),
       "",
       {{"a", {"let the ferryman's son tell it"}}}},
      {"typed from h, j and k",
       {q("a", false), q("b", true), q("c", false)},
       keysOf("hush now\rjust so\rkept low\r", {"enter"}),
       "",
       {{"a", {"hush now"}}, {"b", {"just so"}}, {"c", {"kept low"}}}},
      // Letters on the Submit tab answer nothing and move nowhere.
      {"letters on the Submit tab",
       {q("a", false), q("b", false)},
       keysOf("12thanks", {"enter"}),
       "",
       {{"a", {"red"}}, {"b", {"blue"}}}},
      {"dismiss row", {q("a", false)}, {"down", "down", "down", "down", "down", "enter"}, "", {}},
      {"esc", {q("a", false), q("b", false)}, {"esc"}, "", {}},
  };
  for (const auto& c : cases) {
    auto answer = ask(c.Questions);
    ASSERT_TRUE(chat_->AskChooser.has_value()) << c.Name;
    for (const auto& k : c.Keys) {
      if (k == "type") {
        ASSERT_TRUE(chat_->AskChooser && chat_->AskChooser->Typing) << c.Name;
        chat_->Input.SetValue(c.Typed);
        continue;
      }
      press(k);
    }
    EXPECT_FALSE(chat_->AskChooser.has_value()) << c.Name;
    while (chat_->AskChooser) press("esc");  // a set left open would keep its ask waiting
    auto r = answer.get();
    ASSERT_TRUE(r.has_value()) << c.Name;
    EXPECT_EQ(*r, c.Want) << c.Name;
  }
}

// A question set that comes while a message is being written leaves the keys to it until Tab; a
// typed answer then borrows the input and gives the message back.
TEST_F(ChooserTest, ASetThatComesWhileTypingKeepsTheMessage) {
  withController();
  chat_->Input.SetValue("Chapter 4 opens");
  auto answer = ask({q("a", false)});
  ASSERT_TRUE(chat_->AskChooser.has_value());
  for (const auto& k : keysOf(" at dawn 2")) press(k);
  EXPECT_EQ(chat_->Input.Value(), "Chapter 4 opens at dawn 2");
  ASSERT_TRUE(chat_->AskChooser.has_value());
  EXPECT_FALSE(chat_->HideComposer());
  press("tab");
  EXPECT_TRUE(chat_->HideComposer());
  for (const auto& k : keysOf("later\r")) press(k);
  auto r = answer.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<event::AskAnswer>{{"a", {"later"}}}));
  EXPECT_EQ(chat_->Input.Value(), "Chapter 4 opens at dawn 2");
}

TEST_F(ChooserTest, TypingModeEscAndEmptyEnterKeepTheChooser) {
  withController();
  auto answer = ask({q("a", false), q("b", false)});
  const std::string id = chat_->AskChooser->ID;
  for (const char* k : {"down", "down", "down", "enter"}) press(k);
  ASSERT_TRUE(chat_->AskChooser->Typing);
  EXPECT_FALSE(chat_->HideComposer());
  press("enter");  // nothing typed: typing ends, nothing else changes
  EXPECT_FALSE(chat_->AskChooser->Typing);
  EXPECT_EQ(chat_->AskChooser->Tab, 0);
  press("enter");
  chat_->Input.SetValue("draft");
  press("esc");
  ASSERT_TRUE(chat_->AskChooser.has_value());
  EXPECT_EQ(chat_->AskChooser->Cursor, 3);
  EXPECT_EQ(chat_->Input.Value(), "");
  EXPECT_TRUE(chat_->HideComposer());
  // Up on the first row, left on the first tab and right on the Submit tab do nothing.
  for (const char* k : {"up", "up", "up", "up", "left"}) press(k);
  EXPECT_EQ(chat_->AskChooser->Cursor, 0);
  EXPECT_EQ(chat_->AskChooser->Tab, 0);
  for (const char* k : {"right", "right", "right"}) press(k);
  EXPECT_EQ(chat_->AskChooser->Tab, 2);
  const std::string submit = RenderChooser(*chat_->AskChooser, 60);
  EXPECT_NE(submit.find("Submit answers"), std::string::npos) << submit;
  EXPECT_NE(submit.find("  Q1: (unanswered)"), std::string::npos) << submit;
  press("ctrl+c");  // closes without answering
  EXPECT_FALSE(chat_->AskChooser.has_value());
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ctrl_->AnswerQuestion(id, {{"a", {"late"}}});  // ends the waiting ask so the test can finish
  EXPECT_TRUE(answer.get().has_value());
}

TEST_F(ChooserTest, TranscriptKeepsQuestionsAndAnswers) {
  withController();
  auto joined = [&] {
    std::string all;
    for (const auto& l : chat_->Transcript()) all += l + "\n";
    return all;
  };
  auto answered = ask({q("a", false)});
  for (const char* k : {"4", "s", "o", "f", "t", "enter"}) press(k);
  ASSERT_TRUE(answered.get().has_value());
  std::string text = joined();
  EXPECT_NE(text.find("? pick a"), std::string::npos) << text;
  EXPECT_NE(text.find("→ soft"), std::string::npos) << text;
  auto dismissed = ask({q("b", false)});
  press("esc");
  ASSERT_TRUE(dismissed.get().has_value());
  text = joined();
  EXPECT_NE(text.find("? pick b"), std::string::npos) << text;
  EXPECT_NE(text.find("→ (unanswered)"), std::string::npos) << text;
}

TEST_F(ChooserTest, DrawingWithoutColour) {
  Chooser c = Chooser::For(event::Ask{"1", {q("a", true, "Colour"), q("b", false)}});
  c.Sel[0] = {0};
  const std::string text = RenderChooser(c, 60);
  EXPECT_NE(text.find("← "), std::string::npos);
  EXPECT_NE(text.find(" ✔ Colour "), std::string::npos);
  EXPECT_NE(text.find("☐ Q2"), std::string::npos);
  EXPECT_NE(text.find("❯ 1. ☑ red"), std::string::npos);
  EXPECT_NE(text.find("       warm"), std::string::npos);
  EXPECT_NE(text.find("  2. ☐ blue"), std::string::npos);
  EXPECT_NE(text.find("  5. None — just chat"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // Outside text is shown, not obeyed.
  Chooser evil = Chooser::For(event::Ask{"2", {{"x", "", "\x1b]0;title\x07?", {{"\x1b[2Jopt", ""}}, false}}});
  EXPECT_EQ(RenderChooser(evil, 40).find('\x1b'), std::string::npos);
}

// ---- completion popup ----

class CompletionTest : public PasteFilesTest {
 protected:
  void type(const std::string& text) {
    for (const char c : text) press(std::string(1, c));
  }
  V labels() const {
    V out;
    for (const auto& it : chat_->Comp.Items) out.push_back(it.Label);
    return out;
  }
};

TEST_F(CompletionTest, SlashRowsFilterAndKeepTheSelection) {
  chat_->Commands = {command::Command{}};
  chat_->Commands[0].Name = "deploy";
  chat_->Commands[0].Description = "ship it\x1b[2J";
  type("/");
  ASSERT_TRUE(chat_->Comp.Active);
  ASSERT_EQ(chat_->Comp.Items.size(), 25u);
  EXPECT_EQ(chat_->Comp.Items[24].Label, "/deploy");
  EXPECT_EQ(chat_->Comp.Items[24].Hint.find('\x1b'), std::string::npos);
  chat_->Input.Reset();
  type("/CO");
  EXPECT_EQ(labels(), V{"/compact"});
  chat_->Input.Reset();
  type("/r");
  press("down");
  EXPECT_EQ(chat_->Comp.Sel, 1);
  type("e");  // same kind, enough rows: the selection stays
  EXPECT_EQ(chat_->Comp.Sel, 1);
  type("w");  // one row left
  EXPECT_EQ(chat_->Comp.Sel, 0);
  press("up");  // wraps to the last (only) row
  EXPECT_EQ(chat_->Comp.Sel, 0);
}

TEST_F(CompletionTest, AcceptanceAndTheEnterRule) {
  struct Case {
    std::string Typed;
    std::string Key;
    std::string Input;  // afterwards
    bool Active;
    bool Submitted;
  };
  const std::vector<Case> cases = {
      {"/rew", "tab", "/rewind", false, false},     // no argument: the popup closes
      {"/comp", "enter", "/compact ", false, false},  // Enter accepts a partial word
      {"/compact", "enter", "", false, true},       // the whole label: Enter submits
      {"/mcp", "enter", "", false, true},           // the bare overlay word submits
      {"/mcp ", "tab", "/mcp ", false, false},      // no rows after a bare space
  };
  int ran = 0;
  RegisterSlash("/compact", [&](ChatTUI&, std::string_view) {
    ++ran;
    return tui::Cmd();
  });
  RegisterSlash("/mcp", [&](ChatTUI&, std::string_view) {
    ++ran;
    return tui::Cmd();
  });
  for (const auto& c : cases) {
    ran = 0;
    chat_->Input.Reset();
    chat_->Comp = Completion{};
    type(c.Typed);
    press(c.Key);
    EXPECT_EQ(chat_->Input.Value(), c.Input) << c.Typed;
    EXPECT_EQ(chat_->Comp.Active, c.Active) << c.Typed;
    EXPECT_EQ(ran, c.Submitted ? 1 : 0) << c.Typed;
  }
  RegisterSlash("/compact", {});
  RegisterSlash("/mcp", {});
  // "/mcp?" lists the sub-commands; accepting one replaces the "?" by a space and the word.
  chat_->Input.Reset();
  type("/mcp?");
  ASSERT_TRUE(chat_->Comp.Active);
  EXPECT_EQ(chat_->Comp.Kind, CompKind::Args);
  press("tab");
  EXPECT_TRUE(chat_->Input.Value().starts_with("/mcp ")) << chat_->Input.Value();
  EXPECT_NE(chat_->Input.Value().substr(5), "");
}

TEST_F(CompletionTest, MentionsListSearchAndStop) {
  for (const char* f : {"docs/guide.md", "domain.txt", "src/dodo.go", "src/other.go", ".dotenv", ".git/do_x",
                        "node_modules/dom.js"}) {
    write(f, "x");
  }
  struct Case {
    std::string Input;
    V Labels;  // empty: no popup
  };
  const std::vector<Case> cases = {
      {"see @do", {"docs/", "domain.txt", "src/dodo.go"}},
      {"@src/", {"dodo.go", "other.go"}},
      {"@src/do", {"dodo.go"}},
      {"@.d", {".dotenv"}},
      {"@d", {"docs/", "domain.txt"}},  // one character: no search
      {"mail me@do", {}},                // an "@" after a letter
      {"@do later", {}},                 // the token ended
      {"@zzz", {}},
  };
  for (const auto& c : cases) {
    chat_->Input.SetValue(c.Input);
    chat_->UpdateCompletion();
    EXPECT_EQ(chat_->Comp.Active, !c.Labels.empty()) << c.Input;
    if (!c.Labels.empty()) {
      EXPECT_EQ(labels(), c.Labels) << c.Input;
      EXPECT_EQ(chat_->Comp.Kind, CompKind::Mention);
    }
  }
  // A folder descends; a file ends the popup.
  chat_->Input.SetValue("look at @sr");
  chat_->UpdateCompletion();
  press("tab");
  EXPECT_EQ(chat_->Input.Value(), "look at @src/");
  EXPECT_EQ(labels(), (V{"dodo.go", "other.go"}));
  press("enter");
  EXPECT_EQ(chat_->Input.Value(), "look at @src/dodo.go");
  EXPECT_FALSE(chat_->Comp.Active);
  // Search results are kept per query: a file made later is not found for the same query.
  write("late/dog.txt", "x");
  chat_->Input.SetValue("@do");
  chat_->UpdateCompletion();
  EXPECT_EQ(labels(), (V{"docs/", "domain.txt", "src/dodo.go"}));
}

TEST_F(CompletionTest, WindowOfEightRowsFollowsTheSelection) {
  Completion c{true, CompKind::Args, {}, 20, 0};
  for (int i = 0; i < 30; ++i) c.Items.push_back({"r" + std::to_string(i), "", i == 16 ? "hint" : "", false});
  chat_->Comp = c;
  const std::string text = chat_->RenderCompletion();
  const V want = {"  r16  hint", "  r17", "  r18", "  r19", "› r20", "  r21", "  r22", "  r23",
                  std::string(i18n::Active().CompHintSlash)};
  EXPECT_EQ(tui::SplitLines(text), want);
}


// MCP resources of a connected server (a scripted stdio peer) as @-mentions.
TEST_F(CompletionTest, ServerResourcesAsMentions) {
  const std::string canned = R"({"initialize":{"capabilities":{"resources":{}}},"tools/list":{"tools":[]},
    "resources/list":{"resources":[{"uri":"notes://ch1","name":"Chapter one"},{"uri":"notes://ch2"},
                                   {"uri":"draft://x","name":"\u001b[2Jdraft"}]}})";
  auto host = std::make_shared<plugin::Host>();
  ASSERT_TRUE(host->Add(base::Context::Background(), plugin::testing::NodeSpec("docs", "mcp/canned_stdio.mjs", {canned})));
  ASSERT_TRUE(agent::testing::Eventually([&] { return host->Resources().size() == 3; }, std::chrono::seconds(20)));
  chat_->Host = host;
  write("domain.txt", "x");
  write("other:notes.txt", "x");
  struct Case {
    std::string Input;
    V Labels;  // empty: no popup
  };
  const std::vector<Case> cases = {
      {"@docs:", {"@docs:notes://ch1", "@docs:notes://ch2", "@docs:draft://x"}},
      {"read @docs:notes://c", {"@docs:notes://ch1", "@docs:notes://ch2"}},  // a slash in the URI lists no folder
      {"@docs:Notes", {}},                                                     // case counts
      // Without a server part: the listing, then every resource whose whole key matches.
      {"@do", {"domain.txt", "@docs:notes://ch1", "@docs:notes://ch2", "@docs:draft://x"}},
      {"@docs:n", {"@docs:notes://ch1", "@docs:notes://ch2"}},
      {"@other:no", {"other:notes.txt"}},  // not a server: a file token
      {"@:notes", {"other:notes.txt"}},    // a colon first is no server either
  };
  for (const auto& c : cases) {
    chat_->Input.SetValue(c.Input);
    chat_->UpdateCompletion();
    EXPECT_EQ(chat_->Comp.Active, !c.Labels.empty()) << c.Input;
    EXPECT_EQ(labels(), c.Labels) << c.Input;
    if (!c.Labels.empty()) {
      EXPECT_EQ(chat_->Comp.Kind, CompKind::Mention) << c.Input;
      EXPECT_EQ(static_cast<size_t>(chat_->Comp.ReplaceFrom), c.Input.rfind('@')) << c.Input;
    }
  }
  // Hints: the resource's name, "resource" without one, and a name's escape shown, not obeyed.
  chat_->Input.SetValue("@docs:");
  chat_->UpdateCompletion();
  ASSERT_EQ(chat_->Comp.Items.size(), 3u);
  EXPECT_EQ(chat_->Comp.Items[0].Hint, "Chapter one");
  EXPECT_EQ(chat_->Comp.Items[1].Hint, "resource");
  EXPECT_EQ(chat_->Comp.Items[2].Hint.find('\x1b'), std::string::npos);
  EXPECT_NE(chat_->Comp.Items[2].Hint.find("draft"), std::string::npos);
  // Accepting a resource writes its key and ends the popup; the Enter then submits.
  chat_->Input.SetValue("read @docs:notes://ch2");
  chat_->UpdateCompletion();
  press("tab");
  EXPECT_EQ(chat_->Input.Value(), "read @docs:notes://ch2");
  EXPECT_FALSE(chat_->Comp.Active);
  // Without the host the same token is a file token again.
  chat_->Host = nullptr;
  chat_->Input.SetValue("@docs:");
  chat_->UpdateCompletion();
  EXPECT_FALSE(chat_->Comp.Active);
  host->Close();
}

// /switch completes with the branch ids, and only while no argument word is typed: the listing
// snapshots the session first, so typing an argument must not touch the session files.
TEST_F(CompletionTest, SwitchListsBranchesOnlyBeforeTheArgument) {
  const std::string sessions = dir_ + "/sessions";
  fs::create_directories(sessions);
  auto session_file = [&](const std::string& id, const std::string& prompt, int minutes_ago) {
    const std::string path = sessions + "/" + id + ".jsonl";
    std::ofstream(path) << "{\"role\":\"system\",\"content\":\"sys\"}\n"
                        << "{\"role\":\"user\",\"content\":\"" << prompt << "\"}\n"
                        << "{\"role\":\"assistant\",\"content\":\"ok\"}\n";
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago));
    return path;
  };
  session_file("older", "first draft", 30);
  const std::string named = session_file("named", "second draft", 20);
  agent::BranchMeta meta;
  meta.ID = "named";
  meta.Name = "\x1b[2Jalt ending";
  meta.CreatedAt = base::timefmt::Now() - std::chrono::minutes(20);
  ASSERT_TRUE(agent::SaveBranchMeta(named, meta));

  auto session = agent::NewSession("sys");
  session->Add(provider::Message{.Role = "user", .Content = "current talk"});
  session->Add(provider::Message{.Role = "assistant", .Content = "ok"});
  control::Options o;
  o.Executor = agent::New(std::make_shared<agent::testing::ScriptedProvider>(), std::make_shared<tool::Registry>(),
                          session, event::Nop, agent::Options{});
  o.SessionDir = sessions;
  o.SessionPath = sessions + "/current.jsonl";
  o.Sink = std::make_shared<EventSink>(queue_);
  chat_->Ctrl = control::New(o);

  struct Case {
    std::string Input;
    std::optional<CompKind> Kind;  // none: no popup
    size_t ReplaceFrom = 0;
  };
  const std::vector<Case> before = {
      {"/switch a", std::nullopt},  // an argument word: no rows
      {"/switch alt ", std::nullopt},
      {"/switchx ", std::nullopt},  // another word
      {"/switch", CompKind::Slash},
  };
  for (const auto& c : before) {
    chat_->Input.SetValue(c.Input);
    chat_->UpdateCompletion();
    EXPECT_EQ(chat_->Comp.Active, c.Kind.has_value()) << c.Input;
    if (c.Kind) {
      EXPECT_EQ(chat_->Comp.Kind, *c.Kind) << c.Input;
    }
  }
  EXPECT_FALSE(fs::exists(o.SessionPath)) << "typing the argument listed the branches";

  // The listing reads every session file, so it runs as a command; its rows arrive as a message.
  const auto listed = [&] {
    for (const tui::Cmd& cmd : std::exchange(chat_->Deferred, {})) {
      chat_->Update(cmd.node()->Func(base::Context::Background()));
    }
  };
  const std::vector<Case> rows = {{"/switch ", CompKind::Args, 8}, {"/switch  \t", CompKind::Args, 10}};
  for (const auto& c : rows) {
    chat_->Input.SetValue(c.Input);
    chat_->UpdateCompletion();
    listed();
    ASSERT_TRUE(chat_->Comp.Active) << c.Input;
    EXPECT_EQ(chat_->Comp.Kind, CompKind::Args);
    EXPECT_EQ(static_cast<size_t>(chat_->Comp.ReplaceFrom), c.ReplaceFrom) << c.Input;
    EXPECT_EQ(labels(), (V{"older", "named", "current"})) << c.Input;
  }
  EXPECT_TRUE(fs::exists(o.SessionPath));  // the listing saved the current session first
  ASSERT_EQ(chat_->Comp.Items.size(), 3u);
  EXPECT_EQ(chat_->Comp.Items[0].Hint, "1 turns · first draft");
  EXPECT_EQ(chat_->Comp.Items[1].Hint.find('\x1b'), std::string::npos);
  EXPECT_TRUE(chat_->Comp.Items[1].Hint.ends_with("alt ending")) << chat_->Comp.Items[1].Hint;
  // Accepting writes the id; the argument now typed closes the popup.
  press("down");
  press("tab");
  EXPECT_EQ(chat_->Input.Value(), "/switch  \tnamed");
  EXPECT_FALSE(chat_->Comp.Active);

  // A failing listing and a chat without a Controller give no rows.
  fs::remove_all(sessions);
  fs::create_directories(sessions + "/current.jsonl");  // the snapshot cannot be written
  chat_->Input.SetValue("");
  chat_->UpdateCompletion();
  chat_->Input.SetValue("/switch ");
  chat_->UpdateCompletion();
  listed();
  EXPECT_FALSE(chat_->Comp.Active);
  chat_->Ctrl->Close();
  chat_->Ctrl = nullptr;
  chat_->UpdateCompletion();
  EXPECT_FALSE(chat_->Comp.Active);
}

// ---- clipboard paste ----

tui::KeyMsg charKey(char c, uint8_t mods) { return tui::CharKey(static_cast<char32_t>(c), mods); }

TEST_F(InputTest, ClipboardKeysStartTheirCommandOnlyWhileIdle) {
  struct Case {
    tui::KeyMsg Key;
    std::string Name;
  };
  const std::vector<Case> cases = {
      {charKey('v', tui::ModCtrl), "ctrl+v"},
      {charKey('v', tui::ModMeta), "meta+v"},
      {charKey('v', tui::ModSuper), "super+v"},
      {charKey('v', tui::ModCtrl | tui::ModShift), "ctrl+shift+v"},
      {charKey('y', tui::ModCtrl), "ctrl+y"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.Key.String(), c.Name);
    for (const auto state : {TuiState::Idle, TuiState::Running}) {
      chat_->State = state;
      chat_->Input.SetValue("typed");
      const tui::Cmd cmd = chat_->Update(c.Key);
      const bool idle = state == TuiState::Idle;
      EXPECT_EQ(static_cast<bool>(cmd), idle) << c.Name;
      if (cmd) {
        EXPECT_EQ(cmd.node()->Kind, tui::Cmd::CmdKind::Func) << c.Name;
      }
      EXPECT_EQ(chat_->Input.Value(), "typed") << c.Name;  // the key itself types nothing
    }
  }
}

TEST_F(PasteFilesTest, ClipboardPasteResultsGoIntoTheInput) {
  write("notes/todo.txt", "x");
  write("shot.png", kPng);
  const std::string five = "a\nb\nc\nd\ne";
  struct Case {
    std::string Name;
    ClipboardPasteMsg Msg;
    std::string Input;   // afterwards, typed after "say "
    std::string Notice;  // the last transcript entry added, if any
  };
  const std::vector<Case> cases = {
      {"short text", {"", "hello there", std::nullopt}, "say hello there", ""},
      {"folded text", {"", five, std::nullopt}, "say [Pasted text #1 · 5 lines] ", ""},
      {"file path", {"", dir_ + "/notes/todo.txt", std::nullopt}, "say @" + dir_ + "/notes/todo.txt ", ""},
      {"image path", {"", dir_ + "/shot.png", std::nullopt}, "say [image #2] ", ""},
      {"saved image", {dir_ + "/saved.png", "", std::nullopt}, "say [image #3] ", ""},
      {"empty", {"", "", std::nullopt}, "say ", ""},
      {"error", {"", "", base::Error("no image; text paste failed: boom")}, "say ",
       "  · paste: no image; text paste failed: boom"},
  };
  for (const auto& c : cases) {
    chat_->Input.SetValue("say ");
    const size_t before = size();
    chat_->Update(c.Msg);
    EXPECT_EQ(chat_->Input.Value(), c.Input) << c.Name;
    EXPECT_EQ(size(), before + (c.Notice.empty() ? 0 : 1)) << c.Name;
    if (!c.Notice.empty()) {
      EXPECT_EQ(last(), c.Notice) << c.Name;
    }
  }
  ASSERT_EQ(chat_->PastedBlocks.size(), 3u);
  EXPECT_EQ(chat_->PastedBlocks[0].Text, five);
  EXPECT_TRUE(chat_->PastedBlocks[1].Text.starts_with("@.penlark/attachments/clipboard-")) << chat_->PastedBlocks[1].Text;
  EXPECT_EQ(chat_->PastedBlocks[2].Text, "@" + dir_ + "/saved.png");
  // The image result of Ctrl+Y: a tag, or its error behind "paste image: ".
  chat_->Input.Reset();
  chat_->Update(ClipboardImageMsg{dir_ + "/other.png", std::nullopt});
  EXPECT_EQ(chat_->Input.Value(), "[image #4] ");
  chat_->Update(ClipboardImageMsg{"", base::Error("clipboard does not contain a supported image")});
  EXPECT_EQ(last(), "  · paste image: clipboard does not contain a supported image");
}

// The clipboard commands against a real X clipboard (Xvfb, xclip offering the data).
class ClipboardPasteTest : public clipboard::testing::XServerTest {
 protected:
  void SetUp() override {
    XServerTest::SetUp();
    if (IsSkipped()) return;
    SetUseColor(false);
    std::string tmpl = (fs::temp_directory_path() / "chat-clip-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_ = fs::current_path();
    fs::current_path(dir_);
    chat_ = std::make_unique<ChatTUI>(nullptr, "", std::make_shared<EventQueue>(kEventQueueCapacity), 80);
    chat_->Update(tui::WindowSizeMsg{80, 24});
  }
  void TearDown() override {
    if (dir_.empty()) return;
    fs::current_path(old_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Runs the command a key started and hands its message to the chat.
  void run(const tui::KeyMsg& k) {
    const tui::Cmd cmd = chat_->Update(k);
    ASSERT_TRUE(cmd);
    ASSERT_EQ(cmd.node()->Kind, tui::Cmd::CmdKind::Func);
    chat_->Update(cmd.node()->Func(base::Context::Background()));
  }
  // xclip may take the selection a moment after it returns: waits until the type is offered.
  void offerAndWait(const std::string& type, const std::string& data) {
    offer(type, data);
    ASSERT_TRUE(agent::testing::Eventually(
        [&] {
          base::ProcessOptions opts;
          opts.Argv = {"xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"};
          auto [ctx, cancel] = base::Context().WithTimeout(std::chrono::seconds(5));
          auto r = base::RunProcess(ctx, opts, "");
          return r && r->StdoutText.find(type) != std::string::npos;
        },
        std::chrono::seconds(10)));
  }
  std::string dir_;
  fs::path old_;
  std::unique_ptr<ChatTUI> chat_;
};

TEST_F(ClipboardPasteTest, CtrlVPastesTextAndImagesCtrlYOnlyImages) {
  const tui::KeyMsg ctrl_v = charKey('v', tui::ModCtrl);
  const tui::KeyMsg ctrl_y = charKey('y', tui::ModCtrl);
  offerAndWait("UTF8_STRING", "from the clipboard");
  chat_->Input.SetValue("text: ");
  run(ctrl_v);
  EXPECT_EQ(chat_->Input.Value(), "text: from the clipboard");
  // Ctrl+Y wants an image: the text clipboard gives a notice, nothing is inserted.
  run(ctrl_y);
  EXPECT_EQ(chat_->Input.Value(), "text: from the clipboard");
  EXPECT_EQ(chat_->Transcript().back(), "  · paste image: clipboard does not contain a supported image");

  for (const auto& k : {ctrl_v, ctrl_y}) {
    chat_->Input.Reset();
    offerAndWait("image/png", kPng);
    run(k);
    ASSERT_FALSE(chat_->PastedBlocks.empty()) << k.String();
    const PastedBlock& b = chat_->PastedBlocks.back();
    EXPECT_TRUE(b.Image);
    EXPECT_EQ(chat_->Input.Value(), b.Label + " ") << k.String();
    ASSERT_TRUE(b.Text.starts_with("@.penlark/attachments/")) << b.Text;
    auto saved = base::fs::ReadFile(dir_ + "/" + b.Text.substr(1));
    ASSERT_TRUE(saved) << b.Text;
    EXPECT_EQ(*saved, kPng) << k.String();
  }
  EXPECT_EQ(chat_->PastedBlocks.size(), 2u);
  EXPECT_NE(chat_->PastedBlocks[0].Text, chat_->PastedBlocks[1].Text);
}

// A copy of the mouse selection goes to the system clipboard; without a display it goes out as
// the terminal's clipboard sequence instead.
TEST_F(ClipboardPasteTest, CopyGoesToTheClipboardElseToTheTerminal) {
  for (int i = 0; i < 5; ++i) chat_->Update(AgentEventMsg{ev(K::Notice, "copied line " + std::to_string(i))});
  const auto& lines = chat_->WrappedLines();
  const auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("copied line 1") != std::string::npos; });
  ASSERT_NE(first, lines.end());
  const int at = static_cast<int>(first - lines.begin());
  const Selection sel{true, {at, 4}, {at + 2, 10}};
  const std::string want = SelectedText(chat_->WrappedLines(), sel);
  ASSERT_NE(want.find("copied line 2"), std::string::npos) << want;
  ASSERT_EQ(want.find("line 0"), std::string::npos) << want;
  struct Case {
    std::string Name;
    bool Display;
    std::optional<tui::KeyMsg> Key;  // none: a right click copies
  };
  const std::vector<Case> cases = {
      {"ctrl+c", true, key("ctrl+c")},
      {"right click", true, std::nullopt},
      {"ctrl+c without a display", false, key("ctrl+c")},
      {"right click without a display", false, std::nullopt},
  };
  for (const auto& c : cases) {
    offerAndWait("UTF8_STRING", "before");
    std::optional<clipboard::testing::ScopedEnv> no_display;
    if (!c.Display) no_display.emplace("DISPLAY", std::nullopt);
    chat_->Sel = sel;
    const tui::Cmd cmd = c.Key ? chat_->Update(*c.Key)
                               : chat_->Update(tui::MouseMsg{3, 2, tui::MouseButton::Right, tui::MouseAction::Press});
    ASSERT_TRUE(cmd) << c.Name;
    EXPECT_FALSE(chat_->Sel.Active) << c.Name;
    ASSERT_EQ(cmd.node()->Kind, tui::Cmd::CmdKind::Func) << c.Name;
    const tui::Msg m = cmd.node()->Func(base::Context::Background());
    no_display.reset();
    auto now = clipboard::ReadText(base::Context::Background());
    ASSERT_TRUE(now) << now.error().Message();
    if (c.Display) {
      EXPECT_FALSE(m) << c.Name;
      EXPECT_EQ(*now, want) << c.Name;
    } else {
      const auto* seq = m.As<tui::SetClipboardMsg>();
      ASSERT_NE(seq, nullptr) << c.Name;
      EXPECT_EQ(seq->Text, want) << c.Name;
      EXPECT_EQ(*now, "before") << c.Name;
    }
  }
}
}  // namespace
}  // namespace penlark::cli
