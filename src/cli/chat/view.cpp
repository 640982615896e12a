// The chat's frame: the transcript window, the panel stack, the input box and the status bar.
#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/term.h"
#include "cli/chat/chat.h"
#include "cli/chat/git_tag.h"
#include "cli/render/textfit.h"
#include "cli/render/theme.h"
#include "cli/render/view.h"
#include "i18n/i18n.h"
#include "tool/tool.h"
#include "tui/text.h"

namespace penlark::cli {

namespace {

// Counts the line breaks in a rendered block. A block spans this count plus one rows, which is how
// BottomRows and View measure panels.
int countNewlines(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// The composer is in shell mode when its text, ignoring surrounding whitespace, begins with "!".
// This one test drives the Shell badge, the green input border and the shell hint in the status
// line.
bool shellMode(const tui::TextArea& input) { return base::strings::TrimSpace(input.Value()).starts_with("!"); }

// Cuts to w display columns and ends with an ellipsis, so each status or running line stays a
// single row.
std::string cutTail(std::string_view s, int w) { return tui::Truncate(s, w, "…"); }

}  // namespace

// The cut-over to M sits at 999950 rather than 1000000 because a smaller value would round to
// "1000.0K" under "%.1fK". So 999949 gives "999.9K" and 999950 gives "1.0M". Counts below 1000
// print as plain integers.
std::string ShortTokens(int64_t n) {
  if (n >= 999950) return base::Sprintf("%.1fM", static_cast<double>(n) / 1000000.0);
  if (n >= 1000) return base::Sprintf("%.1fK", static_cast<double>(n) / 1000.0);
  return base::Sprintf("%d", n);
}

// A zero or negative total returns an empty label, which also avoids dividing by zero. Otherwise
// the rate is printed to two decimals and put into the format's %s; for example, 1 hit of 3 gives
// "33.33%".
std::string CacheRateLabel(std::string_view format, int64_t hits, int64_t total) {
  if (total <= 0) return "";
  return base::Sprintf(format, base::Sprintf("%.2f%%", static_cast<double>(hits) * 100.0 / static_cast<double>(total)));
}

// Leaves 28 columns of the banner for the text around the subject, with a floor of 16. At width 80
// the subject gets 52 columns (51 characters plus the ellipsis, as the tests expect). At width 30
// the floor of 16 applies.
std::string TruncateSubject(std::string_view subject, int width) {
  return CompactEnd(subject, std::max(width - 28, 16));
}

// The input box gives way to whatever holds the keys: an approval, a picker, or a chooser that is
// not in typing mode. While a question waits for focus, only a picker hides the box, so the writer
// can keep typing.
bool ChatTUI::HideComposer() const {
  if (QuestionWaitsForFocus()) return Picker != nullptr;
  return PendingApproval.has_value() || Picker != nullptr || (AskChooser && !AskChooser->Typing);
}

// With no controller there is no context tag. Otherwise the controller's used and window counts
// and its compaction ratio are formatted by ContextTagFor.
std::string ChatTUI::ContextTag() const {
  if (!Ctrl) return "";
  const auto [used, window] = Ctrl->ContextSnapshot();
  return ContextTagFor(used, window, Ctrl->CompactRatio());
}

// Has two modes. If the compaction ratio is strictly between 0 and 1, the tag shows the distance
// to the compaction point. Otherwise it shows used / window, turning to warn at 60% and danger at
// 85%. A zero used or window count yields nothing and also guards the division.
std::string ContextTagFor(int64_t used, int64_t window, double r) {
  if (used == 0 || window == 0) return "";
  const int64_t pct = used * 100 / window;
  const auto& th = CurrentTheme();
  if (r > 0 && r < 1) {
    // The ratio is truncated to a whole percent. With r = 0.8: used 69 of 100 leaves 11 (dim),
    // used 70 leaves 10 (warn), and used 80 reaches the threshold (danger, "compacting soon").
    const auto threshold = static_cast<int64_t>(r * 100);
    const int64_t left = std::max<int64_t>(threshold - pct, 0);
    if (threshold > pct) {
      std::string s = base::Sprintf("%s ctx (%d%%) · %d%% to compact", ShortTokens(used), pct, left);
      return left > 10 ? Dim(s) : ThemeFg(th.Warn, s);
    }
    return ThemeFg(th.Danger, base::Sprintf("%s ctx (%d%%) · compacting soon", ShortTokens(used), pct));
  }
  std::string s = base::Sprintf("%s / %s ctx (%d%%)", ShortTokens(used), ShortTokens(window), pct);
  if (pct >= 85) return ThemeFg(th.Danger, s);
  if (pct >= 60) return ThemeFg(th.Warn, s);
  return Dim(s);
}

// Joins the last turn's cache hit rate and the session average with " · ". The whole tag is empty
// when neither is available.
std::string ChatTUI::CacheTag() const {
  if (!Ctrl) return "";
  const auto& t = i18n::Active();
  std::vector<std::string> parts;
  if (auto u = Ctrl->LastUsage()) {
    int64_t total = u->CacheHitTokens + u->CacheMissTokens;
    // If a usage record has no hit/miss split, its prompt tokens serve as the total. A turn with
    // prompt tokens then still shows a rate rather than nothing.
    if (total == 0) total = u->PromptTokens;
    if (auto now = CacheRateLabel(t.ChatStatusCacheNowFmt, u->CacheHitTokens, total); !now.empty()) {
      parts.push_back(std::move(now));
    }
  }
  const auto sess = Ctrl->SessionCache();
  // The session average appears only once the session has counted any cache hits or misses.
  if (sess.Hit + sess.Miss > 0) parts.push_back(CacheRateLabel(t.ChatStatusCacheAvgFmt, sess.Hit, sess.Hit + sess.Miss));
  if (parts.empty()) return "";
  std::string joined = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) joined += " · " + parts[i];
  return Dim(joined);
}

// Shows how many background jobs are running. Nothing is shown at zero or without a job list.
std::string ChatTUI::JobsTag() const {
  if (!Ctrl || !Ctrl->Jobs()) return "";
  const auto n = Ctrl->Jobs()->Running().size();
  return n > 0 ? Dim(base::Sprintf("⚙ %d", n)) : "";
}

std::string ChatTUI::ModelTag() const {
  // A blank label gives no tag. A label with text is sanitized before it reaches the terminal.
  return base::strings::TrimSpace(Label).empty() ? "" : Dim(base::SanitizeTerminal(Label));
}

// "auto" is shown dimmed. Any other effort level is drawn bold in blue so a non-default setting
// stands out.
std::string ChatTUI::EffortTag() const {
  if (EffortLevel.empty()) return "";
  if (EffortLevel == "auto") return Dim("effort " + EffortLevel);
  return tui::Style().Bold().Foreground("#2563eb").Render("effort " + base::SanitizeTerminal(EffortLevel));
}

// The first matching badge wins: Shell (from the composer text), then YOLO (the controller's
// bypass), then Plan. The default is Auto.
std::string ChatTUI::ModeBadge() const {
  struct B {
    const char *Text, *Bg, *Fg;
  };
  B b{"Auto", "#f59e0b", "#111827"};
  if (shellMode(Input)) {
    b = {"Shell", "#16a34a", "#ffffff"};
  } else if (Ctrl && Ctrl->Bypass()) {
    b = {"YOLO", "#e5484d", "#ffffff"};
  } else if (PlanMode) {
    b = {"Plan", "#2563eb", "#ffffff"};
  }
  return tui::Style().Bold().Padding(0, 1).Background(b.Bg).Foreground(b.Fg).Render(b.Text);
}

// The first matching state chooses the hint, in this order: picker hint, question waiting for
// focus, chooser, plan approval, tool approval, shell mode, bypass idle, plain idle. The effort
// tag and the git tag follow the hint.
std::string ChatTUI::LeftStatusLine() const {
  const auto& t = i18n::Active();
  std::string line = "  " + ModeBadge();
  if (const std::string hint = Picker ? Picker->StatusHint() : std::string(); !hint.empty()) {
    line += " · " + hint;
  } else if (QuestionWaitsForFocus()) {
    line += " · " + std::string(t.QuestionTypingHint);
  } else if (AskChooser) {
    line += " · " + std::string(t.ChatStatusQuestion);
  } else if (PendingApproval && PendingApproval->Tool == "exit_plan_mode") {
    line += " · " + std::string(t.ChatStatusPlanApproval);
  } else if (PendingApproval) {
    line += " · " + std::string(t.ChatStatusToolApproval);
  } else if (shellMode(Input)) {
    line += " · " + std::string(t.ShellModeHint);
  } else if (Ctrl && Ctrl->Bypass()) {
    line += " · " + std::string(t.ChatStatusYoloIdle) + " " + Dim("(" + std::string(t.ChatStatusCycleHint) + ")");
  } else {
    line += " · " + std::string(t.ChatStatusIdle) + " " + Dim("(" + std::string(t.ChatStatusCycleHint) + ")");
  }
  if (auto e = EffortTag(); !e.empty()) line += " · " + e;
  // The git tag gets the columns left on the terminal (at least 10 wide) after the line so far and
  // the 3-column " · " separator.
  if (auto g = GitTag(*this, std::max(Width, 10) - VisibleWidth(line) - 3); !g.empty()) line += " · " + g;
  return line;
}

std::string ChatTUI::RightStatusLine() const {
  // A configured status-line command replaces every tag only once it has produced output. Until
  // then the usual tags stay.
  if (!StatuslineCmd.empty() && !StatuslineOut.empty()) return "  " + StatuslineOut;
  std::vector<std::string> tags;
  // Tags come in a fixed order: model, cache, context, jobs, balance. Empty tags are dropped, so
  // no " · " separators are doubled.
  for (auto tag : {ModelTag(), CacheTag(), ContextTag(), JobsTag(), Balance.empty() ? "" : Dim(Balance)}) {
    if (!tag.empty()) tags.push_back(std::move(tag));
  }
  std::string out = "  ";
  for (size_t i = 0; i < tags.size(); ++i) out += (i > 0 ? " · " : "") + tags[i];
  return out;
}

// Outside a running turn, the only running line is the compaction notice. Inside a turn, a retry
// takes precedence over waiting on the writer, which takes precedence over the thinking line.
std::string ChatTUI::RunningLine() const {
  const auto& t = i18n::Active();
  // A /compact runs outside a turn: the line says so instead of leaving the chat looking idle.
  if (State != TuiState::Running) return Compacting ? "  ⋯ " + std::string(t.CompactionWorking) : "";
  const std::string s = Spin.View();
  if (RetryAttempt > 0) return "  " + base::Sprintf(t.ChatStatusRetryingFmt, s, RetryAttempt, RetryMax);
  // The turn waits on the writer, not on the model.
  if (PendingApproval || AskChooser) return "  " + base::Sprintf(t.ChatStatusWaitingFmt, s, Elapsed);
  std::string line = "  " + base::Sprintf(t.ChatStatusThinkingFmt, s, Elapsed);
  // Shows the turn's received tokens in short form, e.g. 12345 becomes "↓12.3K".
  if (TurnTokens > 0) line += " · ↓" + ShortTokens(TurnTokens);
  // A single queued interjection reads as feedback queued. Two or more show their count instead.
  if (PendingInterject.size() == 1) line += Dim(" · ✎ feedback queued");
  if (PendingInterject.size() > 1) line += Dim(base::Sprintf(" · ✎ %d queued", PendingInterject.size()));
  return line;
}

// The banner's last line: the answer waiting for Enter, or how to reach a question that came while
// the writer was typing.
std::string ChatTUI::approvalFooter() const {
  // A question waiting for focus comes before any armed answer. With nothing armed and no waiting
  // question, the banner gets no extra line.
  const auto& t = i18n::Active();
  if (QuestionWaitsForFocus()) return "\n" + std::string(t.QuestionTypingHint);
  if (ApprovalArmed == ApprovalArm::Session) return "\n" + Bold(t.ApprovalConfirmSession);
  if (ApprovalArmed == ApprovalArm::Always) return "\n" + Bold(t.ApprovalConfirmAlways);
  return "";
}

// Leaving plan mode gets its own prompt. Any other tool shows its name, the subject, its source
// and an optional reason, all sanitized for the terminal.
std::string ChatTUI::RenderApprovalBanner() const {
  if (!PendingApproval) return "";
  const auto& t = i18n::Active();
  const int w = std::max(Width, 10);
  const auto style = Styles().ApprovalBanner.Width(w);
  if (PendingApproval->Tool == "exit_plan_mode") {
    return style.Render("⏸ " + std::string(t.PlanApprovalPrompt) + approvalFooter());
  }
  std::string name = base::SanitizeTerminal(PendingApproval->Tool);
  std::string details;
  // A name such as "mcp__srv__understand_image" is shown as its tool part, and its server becomes
  // the source. The image tool adds a line saying it reads image input.
  if (auto mcp = tool::SplitMCPName(PendingApproval->Tool)) {
    name = base::SanitizeTerminal(mcp->Tool);
    if (base::strings::EqualFold(mcp->Tool, "understand_image")) details = std::string(t.ToolApprovalImageUse) + "\n";
    details += base::Sprintf(t.ToolApprovalSourceFmt, base::SanitizeTerminal(mcp->Server));
  } else {
    details = base::Sprintf(t.ToolApprovalSourceFmt, t.ToolApprovalBuiltIn);
  }
  std::string subject;
  if (auto s = base::strings::TrimSpace(PendingApproval->Call); !s.empty()) {
    // The call as made, wrapped by the banner rather than cut: what a question is about must be
    // seen whole (a very long line is still kept to a few screen lines).
    subject = " " + CompactEnd(OneLineText(base::SanitizeTerminal(s)), std::max(w - 4, 16) * 6);
  } else if (auto s = base::strings::TrimSpace(PendingApproval->Subject); !s.empty()) {
    // With no call text, the subject is flattened to one line and cut by TruncateSubject, e.g. 200
    // characters at width 80 become 51 characters and an ellipsis.
    subject = " " + TruncateSubject(OneLineText(base::SanitizeTerminal(s)), w);
  }
  // The reason goes above the source line, so the banner first says why the question is asked.
  if (!PendingApproval->Reason.empty()) details = base::SanitizeTerminal(PendingApproval->Reason) + "\n" + details;
  return style.Render("⏸ " + base::Sprintf(t.ToolApprovalPromptFmt, name, subject, details) +
                      approvalFooter());
}

std::string ChatTUI::RenderTodoPanel() const {
  // No list yet (every frame until the first to-do call): nothing to parse.
  if (TodoArgs.empty()) return "";
  auto parsed = base::json::Parse(TodoArgs);
  if (!parsed || !parsed->is_object()) return "";
  auto it = parsed->find("todos");
  if (it == parsed->end() || !it->is_array() || it->empty()) return "";
  // A missing or non-string field reads as "". An item without a status therefore falls through to
  // the pending marker.
  auto str = [](const base::json::Value& item, const char* key) -> std::string {
    auto f = item.find(key);
    return f != item.end() && f->is_string() ? base::SanitizeTerminal(f->get<std::string>()) : "";
  };
  int done = 0;
  const int total = static_cast<int>(it->size());
  for (const auto& item : *it) {
    if (item.is_object() && str(item, "status") == "completed") ++done;
  }
  if (done == total) return "";
  std::string out = Accent("To-dos") + " " + Dim(base::Sprintf("%d/%d", done, total));
  int shown = 0;
  for (const auto& item : *it) {
    // The cap counts array entries, including non-objects that are skipped. At most eight entries
    // are drawn, and "+N more" reports the rest, e.g. 10 items give "+2 more".
    if (shown == 8) break;
    ++shown;
    if (!item.is_object()) continue;
    int level = 0;
    if (auto l = item.find("level"); l != item.end() && l->is_number()) level = l->get<int>();
    // Any positive level gets the same fixed deeper indent. Levels above 1 are not indented
    // further.
    const std::string indent = level > 0 ? "      " : "  ";
    const std::string status = str(item, "status"), content = OneLineText(str(item, "content"));
    std::string active = OneLineText(str(item, "activeForm"));
    out += "\n" + indent;
    if (status == "completed") {
      out += Green("✔") + " " + Dim(content);
    } else if (status == "in_progress") {
      // An item in progress shows its activeForm when there is one, e.g. "Doing item 2" in place
      // of "item 2".
      out += Yellow("▶ " + (active.empty() ? content : active));
    } else {
      out += Dim("○ " + content);
    }
  }
  if (total > 8) out += "\n" + Dim(base::Sprintf("  +%d more", total - 8));
  return Styles().TodoPanel.Width(std::max(Width, 10)).Render(out);
}

// The fixed stacking order is to-dos, approval banner, chooser, picker (when it is not drawn in
// the transcript), completion. BottomRows and View both build from this list, so the measured
// height and the drawn height agree.
std::vector<std::string> ChatTUI::bottomPanels() const {
  std::vector<std::string> out;
  // A chooser that waits for Tab says so under it, as the approval banner does in its last line.
  std::string chooser = AskChooser ? RenderChooser(*AskChooser, Width) : std::string();
  if (AskChooser && QuestionWaitsForFocus()) {
    chooser += "\n" + cutTail("  " + std::string(i18n::Active().QuestionTypingHint), std::max(Width, 10));
  }
  for (auto p :
       {RenderTodoPanel(), RenderApprovalBanner(), chooser,
        Picker && !Picker->InTranscript() ? Picker->Render(*this) : std::string(), RenderCompletion()}) {
    if (!p.empty()) out.push_back(std::move(p));
  }
  return out;
}

std::string ChatTUI::managerFooter() const { return Picker ? Picker->RenderFooter(*this) : ""; }

// Must count the same rows View appends below the transcript: panels, running line, manager
// footer, queue indicator, and the input box with its two border rows. The final 2 are the status
// line's two rows.
int ChatTUI::BottomRows() const {
  int rows = 0;
  for (const auto& p : bottomPanels()) rows += countNewlines(p) + 1;
  if (!RunningLine().empty()) rows += 1;
  if (auto f = managerFooter(); !f.empty()) rows += countNewlines(f) + 1;
  if (!HideComposer()) {
    if (auto q = RenderQueueIndicator(); !q.empty()) rows += countNewlines(q) + 1;
    rows += Input.Height() + 2;
  }
  return rows + 2;
}

tui::Frame ChatTUI::View() {
  const int w = std::max(Width, 10);
  std::vector<std::string> panels = bottomPanels();
  if (const std::string running = RunningLine(); !running.empty()) {
    panels.push_back(Styles().ActivityLine.Width(w).Render(cutTail(running, w)));
  }
  if (auto f = managerFooter(); !f.empty()) panels.push_back(std::move(f));
  int input_top = -1;
  if (!HideComposer()) {
    auto box = Styles().InputBox.Width(w);
    if (shellMode(Input)) box = box.BorderForeground("#16a34a");
    if (auto q = RenderQueueIndicator(); !q.empty()) panels.push_back(std::move(q));
    // The count is taken before the box is pushed, so it is the number of rows above the box
    // within the bottom stack.
    input_top = 0;
    for (const auto& p : panels) input_top += countNewlines(p) + 1;
    panels.push_back(box.Render(Input.View()));
  }
  panels.push_back(
      Styles().StatusLine.Width(w).Render(cutTail(LeftStatusLine(), w) + "\n" + cutTail(RightStatusLine(), w)));

  std::string content;
  // A picker drawn in the transcript replaces the scrolling transcript window. The transcript's
  // tail is shown above the picker instead.
  if (std::string manager = Picker && Picker->InTranscript() ? Picker->Render(*this) : std::string(); !manager.empty()) {
    content = RenderTranscriptWithMainManager(manager);
  } else {
    TranscriptWindow win{&wrapped_, Viewport.Width(), Viewport.Height(), Viewport.YOffset(), Sel};
    content = RenderTranscript(win);
  }
  for (const auto& p : panels) content += "\n" + p;

  std::optional<tui::Cursor> cursor;
  // The cursor is placed only when the composer is drawn. An approval therefore leaves the frame
  // without a cursor.
  if (!HideComposer() && input_top >= 0) {
    if (auto pos = Input.CursorPosition()) {
      // The row is the viewport's height, plus the rows above the box, plus one for the box's top
      // border, plus the cursor's row inside the input. The column is shifted by one.
      cursor = tui::Cursor{pos->first + 1, Viewport.Height() + input_top + 1 + pos->second};
    }
  }
  return tui::Frame(std::move(content), cursor);
}

tui::Style ManagerContentPanelStyle(int width) { return Styles().PanelFrame.BorderBottom(false).Width(width); }

tui::Style ManagerFooterPanelStyle(int width) { return Styles().PanelFrame.BorderTop(false).Width(width); }

// A zero or negative width falls back to 80. Any other width is raised to at least 40.
int ManagerWidth(int width) { return width <= 0 ? 80 : std::max(width, 40); }

std::string RenderMainManagerFooter(std::string_view hint, int width) {
  // A blank hint draws no footer at all, not even an empty frame.
  if (base::strings::TrimSpace(hint).empty()) return "";
  const int w = ManagerWidth(width);
  return ManagerFooterPanelStyle(w).Render(Dim(hint));
}

// Always returns exactly h rows, each padded to cw. The manager sits at the bottom, the
// transcript's last lines fill the room above it, and a blank separator goes between them when
// both exist. For example, h 7 with two manager lines and four transcript lines gives the four
// lines, a blank row, then the manager.
std::string ChatTUI::RenderTranscriptWithMainManager(std::string_view manager) const {
  const int h = Viewport.Height();
  if (h <= 0) return "";
  int cw = Viewport.Width();
  // An unset viewport width falls back to one less than the terminal width (the scrollbar column),
  // with a minimum of 1.
  if (cw <= 0) cw = std::max(Width - 1, 1);
  std::string text(manager);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> mlines;
  if (!text.empty()) {
    size_t start = 0;
    for (;;) {
      size_t nl = text.find('\n', start);
      mlines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  // A manager taller than the area keeps its first h lines, e.g. m0 to m4 of ten lines at height
  // 5.
  if (static_cast<int>(mlines.size()) > h) mlines.resize(static_cast<size_t>(h));
  int r = h - static_cast<int>(mlines.size());
  const bool separator = r > 0 && !mlines.empty() && !wrapped_.empty();
  if (separator) --r;
  std::vector<std::string> area;
  const auto total = static_cast<int>(wrapped_.size());
  // Takes at most r of the last transcript lines. With no room left, the loop takes none.
  for (int i = std::max(total - r, 0); i < total && r > 0; ++i) area.push_back(wrapped_[static_cast<size_t>(i)]);
  if (separator) area.emplace_back();
  for (auto& l : mlines) area.push_back(std::move(l));
  while (static_cast<int>(area.size()) < h) area.emplace_back();
  std::string out;
  for (size_t i = 0; i < area.size(); ++i) {
    if (i > 0) out += "\n";
    // Each row is cut and then padded to cw, so the area is a rectangle that does not wrap on the
    // terminal.
    out += PadRight(tui::Truncate(area[i], cw), cw);
  }
  return out;
}

}  // namespace penlark::cli
