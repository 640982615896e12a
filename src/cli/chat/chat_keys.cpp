// The chat's input side: key routing, the Enter road, the feedback queue, input history, the
// un-send window, approval keys, the mode cycle, and the mouse selection with its copy.
#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/term.h"
#include "cli/chat/chat.h"
#include "cli/render/theme.h"
#include "clipboard/clipboard.h"
#include "control/refs.h"
#include "i18n/i18n.h"
#include "tui/text.h"

namespace penlark::cli {

namespace {

// Two Esc presses this close together, on an idle turn with an empty input and plan mode off, run
// the /rewind handler; see escKey.
constexpr auto kDoubleEsc = std::chrono::milliseconds(600);
// A second Ctrl+C within this window quits. It counts only on an idle turn with an empty input and
// no selection to copy.
constexpr auto kDoubleCtrlC = std::chrono::milliseconds(1500);
// While a drag is held past the viewport's top or bottom row, the view moves one line per tick at
// this interval.
constexpr auto kEdgeScrollStep = std::chrono::milliseconds(80);
constexpr int kWheelLines = 3;
// A queued item longer than 50 code points shows its first 47 plus "…". For example, a 60-rune
// item is drawn as 48 runes.
constexpr size_t kQueueItemWhole = 50;
constexpr size_t kQueueItemCut = 47;

std::string trimmed(std::string_view s) { return std::string(base::strings::TrimSpace(s)); }

// The first n code points of s.
std::string firstRunes(std::string_view s, size_t n) {
  // Each step passes one lead byte, then every continuation byte (10xxxxxx) after it, so the cut
  // never splits a character. For example, "héllo" with n=2 stops at byte 3 and gives "hé". A
  // string shorter than n comes back whole.
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(s.substr(0, i));
}

// Schedules one AutoScrollMsg. onAutoScroll re-arms it for as long as the drag stays at an edge,
// so only one chain of ticks runs at a time.
tui::Cmd autoScrollTick() {
  return tui::Tick(kEdgeScrollStep, [](auto) -> tui::Msg { return AutoScrollMsg{}; });
}

// Writes text to the system clipboard; when that fails, the terminal's clipboard escape instead.
tui::Cmd copyToClipboard(std::string text) {
  // A successful system write returns no message. Only on failure does the update loop receive
  // SetClipboardMsg and fall back to the terminal.
  return tui::Cmd([text = std::move(text)](const base::Context& ctx) -> tui::Msg {
    if (clipboard::WriteText(ctx, text)) return nullptr;
    return tui::SetClipboardMsg{text};
  });
}

}  // namespace

// ---- input history and the queue ----

void ChatTUI::RememberSubmittedInput(const std::string& text) {
  // Blank inputs and an exact repeat of the newest entry are not stored; older duplicates are
  // kept. The cursor and draft are reset so the next Up starts again from the newest entry.
  if (!base::strings::TrimSpace(text).empty() && (SubmittedInputs.empty() || SubmittedInputs.back() != text)) {
    SubmittedInputs.push_back(text);
  }
  SubmittedInputCursor = -1;
  SubmittedInputDraft.clear();
}

namespace {

// The walk shared by the input history and the queue: cursor and draft over items.
bool walk(std::vector<std::string>& items, int64_t& cursor, std::string& draft, int dir, bool from_any_line,
          tui::TextArea& input) {
  // A cursor outside [0,n) means no walk is under way. In that state Down does nothing, and Up
  // saves the typed text as the draft and shows the newest item. During a walk the cursor moves by
  // dir but never below 0. Stepping past the newest item puts the draft back and ends the walk.
  // Example with {a,b}: Up shows b (1), Up shows a (0), Up stays on a, Down shows b, Down gives 2,
  // which is >= n, so the draft returns and the cursor goes back to -1.
  if (items.empty()) return false;
  const auto n = static_cast<int64_t>(items.size());
  if (cursor < 0 || cursor >= n) {
    if (dir > 0) return false;
    if (!from_any_line && !input.CursorOnFirstLine()) return false;
    draft = input.Value();
    cursor = n - 1;
    input.SetValue(items[static_cast<size_t>(cursor)]);
    return true;
  }
  cursor = std::max<int64_t>(cursor + dir, 0);
  if (cursor >= n) {
    cursor = -1;
    input.SetValue(draft);
    draft.clear();
    return true;
  }
  input.SetValue(items[static_cast<size_t>(cursor)]);
  return true;
}

}  // namespace

// History recall starts only with the caret on the first line, so Up inside multi-line text moves
// the caret instead. A false return lets onKey pass the key on to the input.
bool ChatTUI::RecallSubmittedInput(int dir) {
  const bool used = walk(SubmittedInputs, SubmittedInputCursor, SubmittedInputDraft, dir, false, Input);
  if (used) GrowInputToFit();
  return used;
}

// The queue can be entered from any line. enterRunning later writes the edited text back into the
// slot at QueueEditCursor.
bool ChatTUI::NavigateQueue(int dir) {
  const bool used = walk(PendingInterject, QueueEditCursor, QueueEditDraft, dir, true, Input);
  if (used) GrowInputToFit();
  return used;
}

std::string ChatTUI::RenderQueueIndicator() const {
  // The indicator is empty unless a turn is running and feedback is queued.
  if (State != TuiState::Running || PendingInterject.empty()) return "";
  std::string out;
  for (size_t i = 0; i < PendingInterject.size(); ++i) {
    const bool editing = static_cast<int64_t>(i) == QueueEditCursor;
    // Control bytes are made visible before the length is measured and the item is cut. The item
    // being edited gets ▸, and numbering starts at 1.
    std::string item = base::SanitizeTerminal(PendingInterject[i]);
    if (base::utf8::RuneCount(item) > kQueueItemWhole) item = firstRunes(item, kQueueItemCut) + "…";
    std::string line = base::Sprintf("  %s [%d] %s", editing ? "▸" : " ", i + 1, item);
    if (UseColor()) line = Sgr(editing ? "\x1b[38;5;250m" : "\x1b[38;5;240m", line);
    out += (i > 0 ? "\n" : "") + line;
  }
  return out;
}

// ---- modes ----

void ChatTUI::CycleMode() {
  // The cycle runs normal → plan → bypass → normal. The bypass flag is read from the controller,
  // so without Ctrl only plan mode toggles.
  if (Ctrl && Ctrl->Bypass()) {
    Ctrl->SetBypass(false);
  } else if (PlanMode) {
    PlanMode = false;
    if (Ctrl) {
      Ctrl->SetPlanMode(false);
      Ctrl->SetBypass(true);
    }
  } else {
    PlanMode = true;
    if (Ctrl) Ctrl->SetPlanMode(true);
  }
}

void ChatTUI::ToggleVerboseReasoning(bool announce) {
  // onKey passes announce only when the turn is idle, so a toggle made during a turn shows no
  // notice.
  ShowReasoning = !ShowReasoning;
  if (announce) {
    Notice(ShowReasoning ? "verbose on — thinking text will be shown" : "verbose off — thinking text will stay collapsed");
  }
}

// ---- turns ----

void ChatTUI::ClearInput() {
  Input.Reset();
  Input.SetHeight(1);
  // The pasted blocks are dropped together with the text, so their labels can no longer expand.
  PastedBlocks.clear();
}

void ChatTUI::UnsendPending() {
  // Puts the sent text back into the input. It then erases every transcript entry from
  // BubbleStartIdx to the end, starting from the last one so the lower indexes stay valid.
  Input.SetValue(PendingRestore);
  GrowInputToFit();
  if (BubbleStartIdx >= 0) {
    while (static_cast<int64_t>(Transcript().size()) > BubbleStartIdx) {
      EraseEntry(static_cast<int64_t>(Transcript().size()) - 1);
    }
  }
  BubblePending = false;
  PendingRestore.clear();
  PendingPastes.clear();
  // With TurnDiscarded set, this turn's remaining events are swallowed until its TurnDone arrives.
  TurnDiscarded = true;
  if (Ctrl) Ctrl->Cancel();
}

tui::Cmd ChatTUI::onRefsResolved(const RefsResolvedMsg& m) {
  for (const auto& e : m.Errs) Notice(base::SanitizeTerminal(e));
  std::string sent = m.Sent;
  // The resolved context goes ahead of the user's text, separated by a blank line. Without a
  // block, the text is sent unchanged.
  if (!m.Block.empty()) sent = "Referenced context:\n\n" + m.Block + "\n\n" + m.Sent;
  return StartTurnWithRaw(sent, m.Restore, m.Display, m.Restore);
}

tui::Cmd ChatTUI::enterIdle() {
  const auto& t = i18n::Active();
  // While a model switch is pending, Enter does nothing and the input keeps its text.
  if (ModelSwitchPending) return {};
  std::string text = trimmed(Input.Value());
  if (text.empty()) return {};
  if (text == "exit" || text == "quit" || text == ":q") return tui::Quit();
  // The line is stored before any branch below, so commands, notes and shell lines can also be
  // recalled.
  RememberSubmittedInput(text);
  if (auto [note, ok] = control::MemoryQuickAddNote(text); ok) {
    ClearInput();
    if (note.empty()) {
      Notice(t.QuickRememberEmpty);
    } else if (!Ctrl) {
      Notice("memory: no session");
    } else if (auto path = Ctrl->QuickAdd("project", note); !path) {
      Notice("memory: " + base::SanitizeTerminal(path.error().Message()));
    } else {
      Notice(base::Sprintf(t.QuickRememberDoneFmt, base::SanitizeTerminal(*path)));
    }
    return {};
  }
  // A bare "!" or "!" followed only by spaces shows a hint and starts nothing. Otherwise a running
  // turn begins without a pending bubble, so Esc cancels the command rather than un-sending it.
  if (text.starts_with("!")) {
    ClearInput();
    if (base::strings::TrimSpace(std::string_view(text).substr(1)).empty()) {
      Notice(t.ShellExecEmpty);
      return {};
    }
    State = TuiState::Running;
    RunStart = std::chrono::steady_clock::now();
    Elapsed = 0;
    TurnTokens = 0;
    // The index of the first entry of this turn, used by UnsendPending to know where to erase
    // from.
    BubbleStartIdx = static_cast<int64_t>(Transcript().size());
    CommitLine("");
    CommitLine(RenderUserBubble(text, PlanMode));
    BubblePending = false;
    TurnDiscarded = false;
    PendingRestore.clear();
    if (Ctrl) Ctrl->RunShell(text.substr(1));
    // The spinner and the one-second elapsed-time ticker start together.
    return tui::Batch({Spin.Tick(), tui::Tick(std::chrono::seconds(1), [](auto) -> tui::Msg { return ElapsedTickMsg{}; })});
  }
  std::string restore = text;
  if (text.starts_with("/")) {
    // A line that FileRefLine accepts is sent as the reference it returns and is restored the same
    // way. Any other slash line is cleared and dispatched.
    if (auto [ref, ok] = control::FileRefLine(text); ok) {
      text = ref;
      restore = ref;
    } else {
      ClearInput();
      // An active dispatcher takes every slash line. Only without one is the first word looked up
      // as a handler.
      if (SlashDispatch d = CurrentSlashDispatch()) return d(*this, text);
      const size_t sp = text.find_first_of(" \t");
      if (const SlashHandler* h = FindSlash(text.substr(0, sp))) {
        // The arguments are what follows the first space or tab. For example, "/help" alone gives
        // the handler empty arguments.
        return (*h)(*this, sp == std::string::npos ? std::string_view() : std::string_view(text).substr(sp + 1));
      }
      // Without a dispatcher an unknown word goes to the model as typed.
    }
  }
  const std::string sent = ExpandPastedBlocks(text);
  // Unlike ClearInput, this reset leaves PastedBlocks in place.
  Input.Reset();
  Input.SetHeight(1);
  if (Ctrl && Ctrl->HasRefs(sent)) {
    // Reference resolution runs as a command. Its result returns as a RefsResolvedMsg, which
    // onRefsResolved turns into the turn.
    return tui::Cmd([ctrl = Ctrl, sent, restore](const base::Context&) -> tui::Msg {
      auto r = ctrl->ResolveRefs(base::Context::Background(), sent);
      return RefsResolvedMsg{sent, sent, restore, std::move(r.Blocks), std::move(r.Notes)};
    });
  }
  return StartTurnWithRaw(sent, restore, sent, restore);
}

tui::Cmd ChatTUI::enterRunning() {
  const std::string typed = trimmed(Input.Value());
  if (typed.empty()) return {};
  // Labels are expanded now: the paste store is emptied below, and the model must get the text.
  std::string text = ExpandPastedBlocks(typed);
  // Replaces only a slot that still exists. A cursor beyond the current queue falls through and
  // appends the text instead.
  if (QueueEditCursor >= 0 && QueueEditCursor < static_cast<int64_t>(PendingInterject.size())) {
    PendingInterject[static_cast<size_t>(QueueEditCursor)] = std::move(text);
    Notice(base::Sprintf("queue [%d] updated", QueueEditCursor + 1));
  } else {
    PendingInterject.push_back(std::move(text));
    Notice(kFeedbackQueued);
  }
  QueueEditCursor = -1;
  QueueEditDraft.clear();
  ClearInput();
  return {};
}

tui::Cmd ChatTUI::escKey() {
  // Esc handles the first case that applies, in this order: un-send a pending bubble, cancel a
  // running turn, leave plan mode, clear typed text, then count toward a double Esc.
  if (State == TuiState::Running) {
    if (BubblePending) {
      UnsendPending();
      return {};
    }
    if (Ctrl) {
      Ctrl->Cancel();
      // The state goes to Idle only if the controller reports it has stopped.
      if (!Ctrl->Running()) State = TuiState::Idle;
    }
    return {};
  }
  if (PlanMode) {
    PlanMode = false;
    if (Ctrl) Ctrl->SetPlanMode(false);
    return {};
  }
  if (!base::strings::TrimSpace(Input.Value()).empty()) {
    ClearInput();
    return {};
  }
  const auto now = Now();
  if (LastEsc && now - *LastEsc < kDoubleEsc) {
    // The timestamp is cleared after firing, so a third Esc starts a new pair.
    LastEsc.reset();
    if (const SlashHandler* h = FindSlash("/rewind")) return (*h)(*this, "");
    return {};
  }
  LastEsc = now;
  return {};
}

// before holds the selection as it was before onKey cleared Sel, so the copy can still use it.
tui::Cmd ChatTUI::ctrlCKey(const Selection& before) {
  if (State == TuiState::Running) {
    if (BubblePending) {
      UnsendPending();
    } else if (Ctrl) {
      Ctrl->Cancel();
    }
    return {};
  }
  if (!base::strings::TrimSpace(Input.Value()).empty()) {
    ClearInput();
    // Clearing text does not count as the first press of a quit pair.
    LastCtrlCAt.reset();
    return {};
  }
  if (before.Active && !before.Empty()) {
    std::string text = SelectedText(WrappedLines(), before);
    Sel = Selection{};
    return copyToClipboard(std::move(text));
  }
  const auto now = Now();
  if (LastCtrlCAt && now - *LastCtrlCAt < kDoubleCtrlC) return tui::Quit();
  LastCtrlCAt = now;
  Notice(i18n::Active().CtrlCQuitHint);
  return {};
}

bool ChatTUI::WriterTyping() const {
  if (!base::strings::TrimSpace(Input.Value()).empty()) return true;
  // Counts as typing while the input holds text, or within kTypingPause of the last key routed to
  // it.
  return LastTypedAt && Now() - *LastTypedAt < kTypingPause;
}

// One key allows a single call or denies it. An answer that lets later calls through without a
// question (for the session, always) is chosen by its key and confirmed with Enter, so a stray
// letter can never give it.
void ChatTUI::HandleApprovalKey(const std::string& key) {
  struct Answer {
    bool Allow, Session, Persist;
  };
  std::optional<Answer> a;
  // Single characters are lowercased so "Y" matches "y"; named keys such as "enter" are kept as
  // they are.
  const std::string k = key.size() == 1 ? base::strings::ToLower(key) : key;
  if (k == "2" || k == "a") {
    ApprovalArmed = ApprovalArm::Session;
    return;
  }
  if (k == "3" || k == "p") {
    ApprovalArmed = ApprovalArm::Always;
    return;
  }
  // Esc disarms a pending arm. With nothing armed, it denies the request below.
  if (k == "esc" && ApprovalArmed != ApprovalArm::None) {
    ApprovalArmed = ApprovalArm::None;
    return;
  }
  if (k == "enter") {
    // Enter gives the armed answer: Session allows for the session, and Always also persists. With
    // nothing armed, Enter allows this call only.
    a = ApprovalArmed == ApprovalArm::Session  ? Answer{true, true, false}
        : ApprovalArmed == ApprovalArm::Always ? Answer{true, true, true}
                                               : Answer{true, false, false};
  }
  if (k == "1" || k == "y") a = Answer{true, false, false};
  if (k == "4" || k == "n" || k == "esc") a = Answer{false, false, false};
  if (k == "ctrl+c") {
    if (Ctrl) Ctrl->Cancel();
    a = Answer{false, false, false};
  }
  if (!a) return;
  // PendingApproval must be set before this runs; onKey calls it only when a question is open.
  if (Ctrl) Ctrl->Approve(PendingApproval->ID, a->Allow, a->Session, a->Persist);
  // Approving exit_plan_mode also clears the local plan-mode flag.
  if (a->Allow && PendingApproval->Tool == "exit_plan_mode") PlanMode = false;
  PendingApproval.reset();
  ApprovalArmed = ApprovalArm::None;
}

// ---- key routing ----

tui::Cmd ChatTUI::onKey(const tui::KeyMsg& k) {
  const std::string key = k.String();
  const Selection before = Sel;
  // Any key clears the mouse selection; ctrlCKey receives the copy saved in before.
  Sel = Selection{};
  // Paging comes before any panel or question routing, so it works with either one open.
  if (key == "pgup") {
    if (!Viewport.AtTop()) Viewport.PageUp();
    return {};
  }
  if (key == "pgdown") {
    Viewport.PageDown();
    return {};
  }
  // Tab moves between the input and an open question (not out of a typed answer, and not while
  // the completion popup takes it).
  if ((PendingApproval || AskChooser) && key == "tab" && !(AskChooser && AskChooser->Typing) &&
      (QuestionFocused || !Comp.Active)) {
    QuestionFocused = !QuestionFocused;
    return {};
  }
  if (AskChooser && QuestionFocused) return chooserKey(k);
  if (Picker) {
    const std::shared_ptr<KeyPanel> open = Picker;
    return open->Key(*this, key == " " ? "space" : key);
  }
  if (PendingApproval && QuestionFocused) {
    HandleApprovalKey(key);
    return {};
  }
  // From here on the key is the input's. A message sent from an idle input ends the typing: what
  // comes after it is not the tail of a sentence.
  LastTypedAt = Now();
  // An Enter that will send (idle, not compacting, no popup) ends the typing pause at once.
  if (key == "enter" && State != TuiState::Running && !Compacting && !Comp.Active) LastTypedAt.reset();
  if (Comp.Active) {
    const auto n = static_cast<int>(Comp.Items.size());
    if ((key == "up" || key == "down") && n > 0) {
      // Wraps at both ends. With n=3 and Sel at 0, Up gives ((-1 % 3) + 3) % 3 = 2.
      Comp.Sel = ((key == "up" ? Comp.Sel - 1 : Comp.Sel + 1) % n + n) % n;
      return {};
    }
    if (key == "tab") {
      AcceptCompletion();
      return {};
    }
    if (key == "esc") {
      Comp = Completion{};
      // Closing the popup uses up Esc only when idle. During a turn, Esc goes on to escKey and
      // cancels.
      if (State != TuiState::Running) return {};
    } else if (key == "enter") {
      const bool single = n == 1 && Input.Value().substr(std::min<size_t>(static_cast<size_t>(Comp.ReplaceFrom), Input.Value().size())) ==
                                        Comp.Items[0].Insert;
      // Enter accepts the highlighted item unless the typed word is an exact label or a bare
      // overlay command, or it already equals the only candidate. In those cases the popup closes
      // and Enter submits.
      if (!CompletionExactLabel() && !CompletionBareOverlayCommand() && !single) {
        AcceptCompletion();
        return {};
      }
      Comp = Completion{};
    }
  }
  // Up and Down walk the queue during a turn and the history otherwise. A key that neither walk
  // uses falls through to the input.
  if (key == "up" || key == "down") {
    const int dir = key == "up" ? -1 : 1;
    if (State == TuiState::Running ? NavigateQueue(dir) : RecallSubmittedInput(dir)) return {};
  } else if (key != "enter") {
    // Any other key ends a walk and keeps the shown text. Enter is left out because enterRunning
    // still needs QueueEditCursor.
    SubmittedInputCursor = -1;
    SubmittedInputDraft.clear();
    QueueEditCursor = -1;
    QueueEditDraft.clear();
  }
  if (key == "esc") return escKey();
  // During compaction, Enter also queues the text instead of sending it.
  if (key == "enter") return State == TuiState::Running || Compacting ? enterRunning() : enterIdle();
  if (key == "ctrl+b") {
    ToggleShellOutput();
    return {};
  }
  if (key == "ctrl+d") return tui::Quit();
  if (key == "ctrl+c" || key == "meta+c" || key == "super+c") return ctrlCKey(before);
  if (key == "ctrl+o") {
    ToggleVerboseReasoning(State == TuiState::Idle);
    return {};
  }
  if (key == "ctrl+v" || key == "meta+v" || key == "super+v" || key == "ctrl+shift+v") {
    // Pasting is ignored while a turn runs.
    return State == TuiState::Running ? tui::Cmd() : PasteClipboardCmd();
  }
  if (key == "ctrl+y") return State == TuiState::Running ? tui::Cmd() : PasteClipboardImageCmd();
  if (key == "shift+tab") {
    CycleMode();
    return {};
  }
  // Every other key edits the input. The input's height and the completion popup are then brought
  // up to date.
  tui::Cmd cmd = Input.Update(k);
  GrowInputToFit();
  UpdateCompletion();
  return cmd;
}

// ---- mouse ----

namespace {

SelPos posAt(const tui::Viewport& vp, int x, int y) {
  const int row = std::clamp(y, 0, std::max(vp.Height() - 1, 0));
  return SelPos{vp.YOffset() + row, std::clamp(x, 0, vp.Width())};
}

}  // namespace

tui::Cmd ChatTUI::onMouse(const tui::MouseMsg& m) {
  using B = tui::MouseButton;
  using A = tui::MouseAction;
  if (Picker && Picker->InTranscript()) {
    // A panel drawn over the transcript takes the wheel as its up and down keys; no click, drag
    // or copy reaches the transcript it hides.
    if (m.Button != B::WheelUp && m.Button != B::WheelDown) return {};
    const std::shared_ptr<KeyPanel> open = Picker;
    return open->Key(*this, m.Button == B::WheelUp ? "up" : "down");
  }
  if (m.IsWheel()) {
    if (m.Button == B::WheelUp) Viewport.ScrollUp(kWheelLines);
    if (m.Button == B::WheelDown) Viewport.ScrollDown(kWheelLines);
    return {};
  }
  if (m.Action == A::Press && m.Button == B::Right) {
    // A right click copies a non-empty selection and clears it. A click with no selection does
    // nothing.
    if (Sel.Active && !Sel.Empty()) {
      std::string text = SelectedText(WrappedLines(), Sel);
      Sel = Selection{};
      return copyToClipboard(std::move(text));
    }
    return {};
  }
  if (m.Action == A::Press && m.Button == B::Left) {
    // Presses outside the viewport rows, such as on the input, are ignored.
    if (m.Y < 0 || m.Y >= Viewport.Height()) return {};
    const SelPos p = posAt(Viewport, m.X, m.Y);
    if (p.Line >= 0 && p.Line < static_cast<int>(WrappedLines().size())) {
      const std::string plain = tui::StripAnsi(WrappedLines()[static_cast<size_t>(p.Line)]);
      // A click on the fold hint of a "!" output is matched by its visible text, after the colour
      // codes are stripped, and toggles the output.
      if (plain.find("more lines") != std::string::npos && plain.find("Ctrl+B") != std::string::npos) {
        ToggleShellOutput();
        return {};
      }
    }
    // The anchor and head start at the same point, and any edge scroll still running stops.
    Sel = Selection{true, p, p};
    AutoScroll = 0;
    return {};
  }
  if (m.Action == A::Motion && Sel.Active) {
    Sel.Head = posAt(Viewport, m.X, m.Y);
    DragX = m.X;
    // The top row or above scrolls up; the last row or below scrolls down. A tick is started only
    // when scrolling goes from stopped to moving, so later motion just changes the direction.
    const int dir = m.Y <= 0 ? -1 : m.Y >= Viewport.Height() - 1 ? 1 : 0;
    const bool start = AutoScroll == 0 && dir != 0;
    AutoScroll = dir;
    return start ? autoScrollTick() : tui::Cmd();
  }
  if (m.Action == A::Release) {
    AutoScroll = 0;
    // A click with no drag leaves no selection behind.
    if (m.Button == B::Left && Sel.Active && Sel.Empty()) Sel = Selection{};
  }
  return {};
}

tui::Cmd ChatTUI::onAutoScroll() {
  // The chain ends once the selection is gone or the drag has left the edge.
  if (!Sel.Active || AutoScroll == 0) return {};
  if (AutoScroll > 0) {
    Viewport.ScrollDown(1);
    // The head follows the scroll to the edge row, at the last X the drag reported.
    Sel.Head = posAt(Viewport, DragX, Viewport.Height() - 1);
  } else {
    Viewport.ScrollUp(1);
    Sel.Head = posAt(Viewport, DragX, 0);
  }
  // The chain stops at the transcript's end; otherwise it re-arms.
  if ((AutoScroll > 0 && Viewport.AtBottom()) || (AutoScroll < 0 && Viewport.AtTop())) {
    AutoScroll = 0;
    return {};
  }
  return autoScrollTick();
}

}  // namespace penlark::cli
