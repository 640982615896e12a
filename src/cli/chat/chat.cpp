/*
 * Keeps the chat screen's state and turns it into wrapped lines for a scrolling viewport. A
 * process-wide registry, guarded by one mutex, holds slash handlers, argument sources and
 * callbacks that the chat reads back. Free helpers render transcript pieces: the banner, user
 * bubbles, replayed history, reasoning blocks, compaction cards and the statusline's JSON input.
 * ChatTUI stores the transcript as entries, each optionally with a draw function for redrawing at
 * a new width. relayout incrementally keeps the wrapped lines and per-entry offsets in step with
 * those entries. Agent events reach the loop through a queue: EventSink sends to it,
 * waitForAgentEvent turns each receive into a message, and onAgentEvent drains a batch and re-arms
 * the wait.
 */
#include "cli/chat/chat.h"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/term.h"
#include "billing/billing.h"
#include "cli/render/textfit.h"
#include "cli/render/theme.h"
#include "hook/hook.h"
#include "i18n/i18n.h"
#include "textwidth/textwidth.h"
#include "tui/text.h"

namespace penlark::cli {

// ---- event sink ----

void EventSink::Emit(const event::Event& e) {
  // Fails only once the chat has ended and closed the queue: the event is dropped then.
  (void)queue_->Send(base::Context::Background(), e);
}

// ---- registration tables ----

namespace {

// One lock guards every table and callback here; std::less<> lets the maps be searched with a
// string_view without building a std::string.
struct Registry {
  std::mutex Mu;
  std::map<std::string, SlashHandler, std::less<>> Slash;
  std::map<std::string, SlashArgSource, std::less<>> SlashArgs;
  GitStatusFetch Git;
  SlashDispatch Dispatch;
  ModelSwitchHook Switched;
};

// A function-local static is constructed on the first call, so it exists whichever caller reaches
// it first.
Registry& registry() {
  static Registry r;
  return r;
}

// The wrapped lines of one transcript entry: the entry as the joined transcript's wrapping would
// give it (an empty entry is one empty line).
std::vector<std::string> wrapEntry(const std::string& text, int width) {
  return tui::SplitLines(WrapTranscript(text, width));
}

// ReplaySection removes this exact text from the start of a user message, so a replayed message
// shows without it.
const std::string& planModeBlock() {
  static const std::string kBlock =
      "[Plan mode — read-only. Explore the codebase first (read_file, ls, grep, glob, web_fetch, task are "
      "available; writers are refused by the harness), then present a LAYERED plan as your reply and stop — do "
      "not write files, edit, or run side-effecting bash. Structure the plan as a two-level markdown list so it "
      "becomes a layered task list: each PHASE is a top-level numbered list item (a coherent milestone, e.g. "
      "\"1. Add the config loader\"), and each phase's concrete, verifiable sub-steps are bullets indented "
      "beneath it (e.g. \"   - parse the TOML into Config\"). Use plain numbered list items for phases — do NOT "
      "write phases as markdown headings (##, ###) — so both levels parse. Keep phases few (about 2-6). The user "
      "will be asked to approve before any changes are made.]\n\n";
  return kBlock;
}

}  // namespace

// Only '\n' is removed, every trailing one: "a\n\n" gives "a", while "a\r\n" gives "a\r".
std::string TrimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// duration_cast truncates, so a point 1.9 seconds ago counts as 1.
int64_t SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t).count();
}

// Registering a word a second time replaces the earlier handler.
void RegisterSlash(std::string word, SlashHandler handler) {
  auto& r = registry();
  std::lock_guard lk(r.Mu);
  r.Slash[std::move(word)] = std::move(handler);
}

// Gives nullptr for an unregistered word, otherwise a pointer to the handler stored in the map.
const SlashHandler* FindSlash(std::string_view word) {
  auto& r = registry();
  std::lock_guard lk(r.Mu);
  auto it = r.Slash.find(word);
  return it == r.Slash.end() ? nullptr : &it->second;
}

void RegisterSlashArgs(std::string word, SlashArgSource source) {
  auto& r = registry();
  std::lock_guard lk(r.Mu);
  r.SlashArgs[std::move(word)] = std::move(source);
}

// Returns a copy; an unregistered word gives an empty SlashArgSource, which callers must test
// before calling.
SlashArgSource FindSlashArgs(std::string_view word) {
  auto& r = registry();
  std::lock_guard lk(r.Mu);
  auto it = r.SlashArgs.find(word);
  return it == r.SlashArgs.end() ? SlashArgSource() : it->second;
}

void SetSlashDispatch(SlashDispatch dispatch) {
  auto& r = registry();
  std::lock_guard lk(r.Mu);
  r.Dispatch = std::move(dispatch);
}

// A copy is returned so the caller can invoke it without holding the registry lock.
SlashDispatch CurrentSlashDispatch() {
  auto& r = registry();
  std::lock_guard lk(r.Mu);
  return r.Dispatch;
}

void SetGitStatusFetch(GitStatusFetch fetch) {
  auto& r = registry();
  std::lock_guard lk(r.Mu);
  r.Git = std::move(fetch);
}

void SetModelSwitchHook(ModelSwitchHook hook) {
  auto& r = registry();
  std::lock_guard lk(r.Mu);
  r.Switched = std::move(hook);
}

namespace {
// The hook is copied under the lock and called later without it, so a hook that touches the
// registry does not block on the non-recursive mutex.
ModelSwitchHook modelSwitchHook() {
  auto& r = registry();
  std::lock_guard lk(r.Mu);
  return r.Switched;
}
}  // namespace

// ---- transcript helpers ----

std::string WrapForViewport(std::string_view text, int width, const CliColor& color) {
  // A width of zero or less falls back to 80 columns.
  if (width <= 0) width = 80;
  return ThemeStyle(color).Width(width).Render(text);
}

// Wraps text to the width left after head, puts head before the first row and as many spaces
// before each later row, then styles row by row. With head "  · " (4 columns) and width 40, text
// wraps at 36 and continuation rows start 4 spaces in. With width 10, only 6 columns remain, under
// 8, so one unwrapped line is returned.
std::string WrapUnder(std::string_view head, std::string_view text, int width,
                      std::string (*style)(std::string_view)) {
  const int indent = VisibleWidth(head);
  std::vector<std::string> lines;
  // Too narrow to keep an indent: the transcript's own wrap takes it.
  if (width <= 0 || width - indent < 8) {
    lines.push_back(std::string(head) + std::string(text));
  } else {
    lines = tui::SplitLines(tui::Style().Width(width - indent).Render(text));
    for (size_t i = 0; i < lines.size(); ++i) {
      while (!lines[i].empty() && lines[i].back() == ' ') lines[i].pop_back();
      lines[i] = (i == 0 ? std::string(head) : std::string(indent, ' ')) + lines[i];
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    // A null style leaves rows as they are; otherwise each row is styled on its own.
    out += style != nullptr ? style(lines[i]) : lines[i];
  }
  return out;
}

// A title line, the localized tip indented two columns, and a warning line only when missing is
// non-empty, each ending in a newline.
std::string RenderTuiBanner(std::string_view label, std::string_view missing, int width) {
  const auto& t = i18n::Active();
  std::string out = Accent("◆") + " " + Bold("penlark chat") + "  " + Dim("· " + std::string(label)) + "\n";
  out += WrapUnder("  ", t.ChatTip, width, Dim) + "\n";
  if (!missing.empty()) {
    out += WrapForViewport("  ! " + base::SanitizeTerminal(missing), width, CurrentTheme().Warn) + "\n";
  }
  return out;
}

// Replaces each clipboard attachment reference with " [image #n]", numbered from 1 in order of
// appearance. A match includes the whitespace before it, which the leading space of the tag puts
// back, so the words around it stay apart.
std::string DisplayLineForImageRefs(std::string_view text) {
  static const re2::RE2 kImageRef(
      R"((?:^|\s)@\.penlark/attachments/clipboard-\d{8}-\d{6}\.\d+(?:-(?:\d{6}|[a-f0-9]{8}))?\.(?:png|jpg|jpeg|gif|webp))");
  std::string out;
  int n = 0;
  const re2::StringPiece whole(text.data(), text.size());
  size_t pos = 0;
  re2::StringPiece m;
  // Matching within the whole text keeps "^" at its very start.
  while (pos < text.size() && kImageRef.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
    // Offset of the match within text, taken from the StringPiece's pointer into the same buffer.
    const auto at = static_cast<size_t>(m.data() - text.data());
    out.append(text.substr(pos, at - pos));
    out += " [image #" + std::to_string(++n) + "]";
    pos = at + m.size();
    // Stops if a match is empty, since pos would not advance.
    if (m.empty()) break;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  // Trimming drops the leading space a tag adds when the text starts with a reference.
  return std::string(base::strings::TrimSpace(out));
}

// With colour, the bubble is two spaces plus the accented marker and text; without colour, a "│ "
// bar marks it instead. plan adds "[plan]" to the marker.
std::string RenderUserBubble(std::string_view text, bool plan) {
  const std::string line = DisplayLineForImageRefs(text);
  const std::string marker = plan ? "› [plan] " : "› ";
  if (UseColor()) return "  " + Accent(marker + line);
  return "│ " + marker + line;
}

// Every user message replays; an assistant message only when its content is not blank; any other
// role never does.
bool HasReplaySection(const provider::Message& m) {
  return m.Role == "user" || (m.Role == "assistant" && !base::strings::TrimSpace(m.Content).empty());
}

// User content becomes a bubble, always without the plan marker, followed by a blank line.
// Assistant content goes through the markdown renderer, and falls back to the sanitized raw text
// when the renderer returns nothing.
std::string ReplaySection(const provider::Message& m, MdRenderer& renderer) {
  if (m.Role == "user") {
    std::string_view content = m.Content;
    if (content.starts_with(planModeBlock())) content.remove_prefix(planModeBlock().size());
    return RenderUserBubble(base::SanitizeTerminal(content), false) + "\n\n";
  }
  const std::string_view content = base::strings::TrimSpace(m.Content);
  const std::string r = renderer.Render(content);
  return (r.empty() ? base::SanitizeTerminal(content) : r) + "\n";
}

std::vector<std::string> ReplaySectionsFor(const std::vector<provider::Message>& history,
                                           MdRenderer& renderer) {
  std::vector<std::string> out;
  for (const auto& m : history) {
    if (HasReplaySection(m)) out.push_back(ReplaySection(m, renderer));
  }
  return out;
}

std::string_view FlushableMarkdownPrefix(std::string_view text) {
  bool fence = false;
  size_t cut_line = 0;
  bool have_cut = false;
  size_t cut_offset = 0;
  size_t line = 0, start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view l =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string_view t = base::strings::TrimSpace(l);
    // A fence line toggles the state, so blank lines inside a code block are never cut points.
    if (t.starts_with("```") || t.starts_with("~~~")) {
      fence = !fence;
    } else if (!fence && t.empty()) {
      have_cut = true;
      cut_line = line;
      cut_offset = start;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
    ++line;
  }
  // No cut point, or a blank first line, gives an empty prefix; the first line's offset is 0, and
  // subtracting one from it would underflow.
  if (!have_cut || cut_line == 0) return {};
  // The lines before the cut joined by newlines: everything up to the newline ending the line
  // before the blank one.
  return text.substr(0, cut_offset - 1);
}

// Wraps each line at width minus 5, floored at 8 columns, dims every row, and keeps only the last
// max_lines rows when max_lines is positive. With max_lines 4 and 10 rows, rows 7 to 10 remain.
std::string ReasoningBlock(std::string_view text, int width, int max_lines) {
  std::string body = TrimTrailingNewlines(std::string(text));
  const int wrap = std::max(width - 5, 8);
  std::vector<std::string> lines;
  for (const auto& raw : tui::SplitLines(body)) {
    // The model's own text: a terminal's tab stops, as its answers have them.
    for (auto& w : tui::SplitLines(WrapAnsi(textwidth::ExpandTabs(raw, textwidth::kTerminalTabStop), wrap))) {
      lines.push_back(Dim(w));
    }
  }
  if (max_lines > 0 && static_cast<int>(lines.size()) > max_lines) {
    // The oldest rows go, so the latest reasoning stays visible.
    lines.erase(lines.begin(), lines.end() - max_lines);
  }
  return ConnectorBlock(lines);
}

// A header with the message count and trigger, where "auto" and "manual" become localized words
// and any other trigger is shown sanitized. Then each summary line follows under a bar, and an
// archive line only when Archive is non-empty.
std::vector<std::string> CompactionCardLines(const event::Compaction& c) {
  const auto& t = i18n::Active();
  std::string trigger = c.Trigger == "auto"     ? std::string(t.CompactionAuto)
                        : c.Trigger == "manual" ? std::string(t.CompactionManual)
                                                : base::SanitizeTerminal(c.Trigger);
  std::vector<std::string> out;
  out.push_back(Accent(
      "◆ " + base::Sprintf("%s · %d %s · %s", t.CompactionTitle, c.Messages, t.CompactionUnit, trigger)));
  for (const auto& l : tui::SplitLines(TrimTrailingNewlines(base::SanitizeTerminal(c.Summary)))) {
    out.push_back(Dim("  │ " + textwidth::ExpandTabs(l, textwidth::kTerminalTabStop)));
  }
  if (!c.Archive.empty()) out.push_back(Dim("  │ archived " + base::SanitizeTerminal(c.Archive)));
  return out;
}

// dump with indent -1 gives a single line, and the replace handler substitutes U+FFFD for invalid
// UTF-8 instead of throwing. The result ends in a newline.
std::string StatuslineInput(int64_t used, int64_t window, std::string_view cwd, std::string_view model) {
  base::json::Value v = base::json::Value::object();
  v["contextUsed"] = used;
  v["contextWindow"] = window;
  v["cwd"] = std::string(cwd);
  v["model"] = std::string(model);
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The output is trimmed first, so leading blank lines are skipped: "\n  ok\nmore" gives "ok".
std::string StatuslineFirstLine(std::string_view out) {
  std::string_view s = base::strings::TrimSpace(out);
  size_t nl = s.find('\n');
  if (nl != std::string_view::npos) s = base::strings::TrimSpace(s.substr(0, nl));
  return base::SanitizeTerminal(s);
}

// ---- shell output ----

std::vector<std::string> ChatTUI::ShellOutput::Lines() const {
  std::vector<std::string> out = Kept;
  if (!Partial.empty()) {
    for (int64_t i = 0; i < BlankRun && out.size() < kShellKeptLines; ++i) out.emplace_back();
    if (out.size() < kShellKeptLines) out.push_back(Partial);
  }
  if (out.empty()) out.emplace_back();
  return out;
}

// Complete lines plus the pending blank run and partial. With Complete 3, BlankRun 2 and a
// partial, that is 6. Unlike Lines, it is not capped by kShellKeptLines, but it keeps the same
// floor of one.
int64_t ChatTUI::ShellOutput::Count() const {
  int64_t n = Complete;
  if (!Partial.empty()) n += BlankRun + 1;
  return std::max<int64_t>(n, 1);
}

// ---- construction ----

ChatTUI::ChatTUI(std::shared_ptr<control::Controller> ctrl, std::string missing,
                 std::shared_ptr<EventQueue> events, int width)
    : Ctrl(std::move(ctrl)),
      Missing(std::move(missing)),
      Spin({"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "}, std::chrono::milliseconds(100)),
      Viewport(width, 0),
      events_(std::move(events)) {
  Input.Prompt = "";
  Input.CharLimit = 16384;
  Input.SetHeight(1);
  Input.ShowLineNumbers = false;
  ApplyTextareaTheme(Input);
  // Each of these keys inserts a newline into the input.
  Input.KeyMap.InsertNewline = tui::Binding({"alt+enter", "ctrl+j", "shift+enter"});
  Input.Focus();
  Spin.Style = ThemeStyle(CurrentTheme().Accent);
  // Without a controller these fields keep their defaults.
  if (Ctrl) {
    Label = Ctrl->Label();
    History = Ctrl->History();
    Host = Ctrl->Host();
    Commands = Ctrl->Commands();
    Skills = Ctrl->Skills();
  }
}

// Starts listening for agent events and fetches the balance. A configured statusline command takes
// the place of the git status fetch, the same choice RefreshGitStatus makes.
tui::Cmd ChatTUI::Init() {
  std::vector<tui::Cmd> cmds{waitForAgentEvent(), fetchBalance()};
  if (!StatuslineCmd.empty()) {
    cmds.push_back(statuslineCmd());
  } else {
    cmds.push_back(gitStatusCmd());
  }
  return tui::Batch(std::move(cmds));
}

// ---- commands ----

tui::Cmd ChatTUI::waitForAgentEvent() const {
  // Without a queue no command is returned, so no events are awaited.
  if (!events_) return {};
  auto q = events_;
  // The command holds its own reference to the queue. An empty receive, with the queue closed or
  // the context done, yields a null message, so no AgentEventMsg arrives to re-arm the wait.
  return tui::Cmd([q](const base::Context& ctx) -> tui::Msg {
    auto e = q->Receive(ctx);
    if (!e) return nullptr;
    return AgentEventMsg{std::move(*e)};
  });
}

tui::Cmd ChatTUI::fetchBalance() const {
  if (!Ctrl) return {};
  // The controller is captured when the command is built, so a later model switch does not change
  // which one is queried. A failed lookup gives empty text, and a cancelled context gives no
  // message.
  return tui::Cmd([ctrl = Ctrl](const base::Context& ctx) -> tui::Msg {
    auto b = ctrl->Balance(ctx);
    if (ctx.Done()) return nullptr;
    return BalanceMsg{b ? billing::Display(*b) : std::string()};
  });
}

// Takes a snapshot of context use, the working directory and the label as the model, then runs the
// command with a 2-second limit. The first non-blank line of its stdout becomes the statusline.
tui::Cmd ChatTUI::statuslineCmd() const {
  if (StatuslineCmd.empty()) return {};
  int64_t used = 0, window = 0;
  if (Ctrl) std::tie(used, window) = Ctrl->ContextSnapshot();
  std::string cwd;
  // A working directory longer than PATH_MAX makes getcwd fail, leaving cwd empty.
  if (char buf[PATH_MAX]; ::getcwd(buf, sizeof buf) != nullptr) cwd = buf;
  hook::SpawnInput in{StatuslineCmd, "", StatuslineInput(used, window, cwd, Label), std::chrono::seconds(2)};
  return tui::Cmd([in = std::move(in)](const base::Context& ctx) -> tui::Msg {
    hook::SpawnResult r = hook::DefaultSpawner(ctx, in);
    if (ctx.Done()) return nullptr;
    return StatuslineMsg{StatuslineFirstLine(r.Stdout)};
  });
}

tui::Cmd ChatTUI::RefreshGitStatus() const {
  return StatuslineCmd.empty() ? gitStatusCmd() : statuslineCmd();
}

// The registered fetch is called under the registry lock; with none registered the command is
// empty.
tui::Cmd ChatTUI::gitStatusCmd() const {
  auto& r = registry();
  std::lock_guard lk(r.Mu);
  return r.Git ? r.Git() : tui::Cmd();
}

// update re-arms this tick only while a turn runs, so it stops once the turn ends.
tui::Cmd ChatTUI::elapsedTick() const {
  return tui::Tick(std::chrono::seconds(1), [](auto) -> tui::Msg { return ElapsedTickMsg{}; });
}

// ---- the transcript and its wrapping ----

void ChatTUI::CommitLine(std::string text) {
  transcript_.push_back(std::move(text));
  draws_.emplace_back();
}

// Drops the entry's draw function, so a width change will not redraw it. An entry that is already
// wrapped is marked for rewrapping; one not yet wrapped is picked up by relayout's append loop.
bool ChatTUI::SetEntry(int64_t i, std::string text) {
  if (i < 0 || i >= static_cast<int64_t>(transcript_.size())) return false;
  transcript_[static_cast<size_t>(i)] = std::move(text);
  draws_[static_cast<size_t>(i)] = Drawn{};
  if (static_cast<size_t>(i) < wrapped_entries_) rewritten_.insert(static_cast<size_t>(i));
  return true;
}

// Draws once at the current width and stores the function with that width, so relayout redraws it
// only when the width differs.
void ChatTUI::CommitDrawn(EntryDraw draw) {
  const int width = TranscriptWidth();
  CommitLine(draw(width));
  draws_.back() = Drawn{.Draw = std::move(draw), .Width = width};
}

// SetEntry clears the old draw; the new one is stored after it, together with the width it was
// drawn at.
bool ChatTUI::SetDrawn(int64_t i, EntryDraw draw) {
  const int width = TranscriptWidth();
  if (!SetEntry(i, draw(width))) return false;
  draws_[static_cast<size_t>(i)] = Drawn{.Draw = std::move(draw), .Width = width};
  return true;
}

// Removes the entry from transcript_ and draws_ and, if it was wrapped, its lines from wrapped_.
// Later starts drop by its line count. With starts 0,3,5 and line counts 3,2,4, erasing entry 1
// removes wrapped rows 3 and 4, leaving starts 0,3. Pending rewrites above it move down one, and
// its own is dropped.
void ChatTUI::EraseEntry(int64_t i) {
  if (i < 0 || i >= static_cast<int64_t>(transcript_.size())) return;
  const auto idx = static_cast<size_t>(i);
  transcript_.erase(transcript_.begin() + i);
  draws_.erase(draws_.begin() + i);
  // Makes the next relayout report a change even if the entry counts end up equal.
  erased_ = true;
  if (idx < wrapped_entries_) {
    const size_t start = entry_start_[idx], n = entry_lines_[idx];
    wrapped_.erase(wrapped_.begin() + static_cast<std::ptrdiff_t>(start),
                   wrapped_.begin() + static_cast<std::ptrdiff_t>(start + n));
    entry_start_.erase(entry_start_.begin() + i);
    entry_lines_.erase(entry_lines_.begin() + i);
    for (size_t j = idx; j < entry_start_.size(); ++j) entry_start_[j] -= n;
    --wrapped_entries_;
    std::set<size_t> moved;
    for (size_t r : rewritten_) {
      if (r < idx) moved.insert(r);
      if (r > idx) moved.insert(r - 1);
    }
    rewritten_ = std::move(moved);
  }
  // Indexes the chat tracks into the transcript follow the removal.
  shiftIndexes(i);
}

// An index equal to the removed one becomes -1, and one above it drops by one; shell entries whose
// index was cleared leave the map.
void ChatTUI::shiftIndexes(int64_t removed) {
  auto shift = [removed](int64_t& idx) {
    if (idx == removed) {
      idx = -1;
    } else if (idx > removed) {
      --idx;
    }
  };
  shift(ReasoningLineIdx);
  shift(ReasoningTextIdx);
  shift(AnswerIdx);
  shift(ToolStreamIdx);
  for (auto it = ShellTranscriptIdx.begin(); it != ShellTranscriptIdx.end();) {
    shift(it->second);
    it = it->second < 0 ? ShellTranscriptIdx.erase(it) : std::next(it);
  }
}

// Clears an out-of-range index to -1, so a caller checks it and drops a stale value in one call.
bool ChatTUI::validIdx(int64_t& idx) const {
  if (idx >= 0 && idx < static_cast<int64_t>(transcript_.size())) return true;
  idx = -1;
  return false;
}

// Brings wrapped_ in step with transcript_ at Width-1 columns, floored at 1. On a width change it
// redraws drawn entries and discards all wrapping. It rewraps rewritten entries in place, then
// appends rows for newly committed entries. The return value says whether the viewport's lines
// changed.
bool ChatTUI::relayout() {
  const int w = std::max(Width - 1, 1);
  const bool changed =
      w != wrap_width_ || !rewritten_.empty() || wrapped_entries_ != transcript_.size() || erased_;
  erased_ = false;
  if (w != wrap_width_) {
    // Every entry drawn for another width is drawn again for this one (those committed since the
    // last layout were drawn for it already: a resumed conversation is not drawn twice).
    const int width = TranscriptWidth();
    for (size_t i = 0; i < transcript_.size(); ++i) {
      Drawn& d = draws_[i];
      if (!d.Draw || d.Width == width) continue;
      transcript_[i] = d.Draw(width);
      d.Width = width;
    }
    wrap_width_ = w;
    wrapped_.clear();
    entry_start_.clear();
    entry_lines_.clear();
    wrapped_entries_ = 0;
    rewritten_.clear();
  }
  // In-place rewrap: shared rows are overwritten and the difference is inserted or erased. If
  // entry 2 goes from 3 rows to 5, two rows are inserted after its third, and every later start
  // rises by 2.
  for (size_t i : rewritten_) {
    // Entries not yet wrapped are handled by the append loop below.
    if (i >= wrapped_entries_) continue;
    auto lines = wrapEntry(transcript_[i], w);
    const size_t start = entry_start_[i], old = entry_lines_[i];
    const auto first = wrapped_.begin() + static_cast<std::ptrdiff_t>(start);
    const size_t common = std::min(old, lines.size());
    std::move(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(common), first);
    if (lines.size() > old) {
      wrapped_.insert(first + static_cast<std::ptrdiff_t>(old),
                      std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(old)),
                      std::make_move_iterator(lines.end()));
    } else if (lines.size() < old) {
      wrapped_.erase(first + static_cast<std::ptrdiff_t>(lines.size()),
                     first + static_cast<std::ptrdiff_t>(old));
    }
    if (lines.size() != old) {
      const auto delta = static_cast<std::ptrdiff_t>(lines.size()) - static_cast<std::ptrdiff_t>(old);
      for (size_t j = i + 1; j < wrapped_entries_; ++j)
        entry_start_[j] = static_cast<size_t>(static_cast<std::ptrdiff_t>(entry_start_[j]) + delta);
      entry_lines_[i] = lines.size();
    }
  }
  rewritten_.clear();
  // Appends entries committed since the last layout; after a width change this covers every entry.
  for (size_t i = wrapped_entries_; i < transcript_.size(); ++i) {
    auto lines = wrapEntry(transcript_[i], w);
    entry_start_.push_back(wrapped_.size());
    entry_lines_.push_back(lines.size());
    wrapped_.insert(wrapped_.end(), std::make_move_iterator(lines.begin()),
                    std::make_move_iterator(lines.end()));
  }
  wrapped_entries_ = transcript_.size();
  return changed;
}

// A dimmed line under a "  · " head, redrawn at each new width.
void ChatTUI::Notice(std::string_view text) {
  CommitDrawn([text = std::string(text)](int width) { return WrapUnder("  · ", text, width, Dim); });
}

void ChatTUI::CommitError(std::string_view text) {
  // Wrapped to the transcript's own width: one column wider, each full row would be broken once
  // more by the transcript's wrap, its last column landing alone at column 0.
  CommitDrawn([line = std::string(i18n::Active().ErrorPrefix) + " " + base::SanitizeTerminal(text)](
                  int width) { return WrapForViewport(line, width, CurrentTheme().Warn); });
}

// Adds an empty entry only after a non-blank one, so repeated calls do not stack blank lines; on
// an empty transcript it does nothing.
void ChatTUI::CommitSpacer() {
  if (!transcript_.empty() && !base::strings::TrimSpace(transcript_.back()).empty()) CommitLine("");
}

// ---- the loop ----

tui::Cmd ChatTUI::Update(const tui::Msg& msg) {
  // The scroll position and whether the view was at the bottom are taken before the message
  // changes anything.
  const int old_offset = Viewport.YOffset();
  const bool at_bottom = Viewport.AtBottom();
  tui::Cmd cmd = update(msg);
  // Commands queued in Deferred during update run in the same batch as update's own, and Deferred
  // is left empty.
  if (!Deferred.empty()) {
    Deferred.push_back(std::move(cmd));
    cmd = tui::Batch(std::exchange(Deferred, {}));
  }
  FlushAnswer();
  Viewport.SetWidth(std::max(Width - 1, 1));
  const int old_height = Viewport.Height();
  Viewport.SetHeight(std::max(Height - BottomRows(), 1));
  // A transcript that was followed to its end stays there when lines arrive or when a panel
  // below grows or shrinks.
  const bool resized = Viewport.Height() != old_height;
  const bool changed = relayout();
  Viewport.SetLines(wrapped_);
  if ((changed || resized) && at_bottom) Viewport.GotoBottom();
  // Any change of scroll offset sends a screen clear ahead of the message's commands.
  if (Viewport.YOffset() != old_offset) return tui::Batch({tui::ClearScreen(), std::move(cmd)});
  return cmd;
}

// Dispatches on the message type. Agent events, apply messages, keys, mouse, auto-scroll,
// clipboard pastes and ticks return directly. Other messages fall through to the common tail,
// which also hands the message to the text input.
tui::Cmd ChatTUI::update(const tui::Msg& msg) {
  std::vector<tui::Cmd> cmds;
  if (const auto* m = msg.As<AgentEventMsg>()) return onAgentEvent(m->Event);
  if (const auto* m = msg.As<ApplyMsg>()) return m->Apply ? m->Apply(*this) : tui::Cmd();
  if (const auto* m = msg.As<tui::WindowSizeMsg>()) {
    cmds.push_back(onWindowSize(*m));
  } else if (const auto* k = msg.As<tui::KeyMsg>()) {
    return onKey(*k);
  } else if (const auto* mm = msg.As<tui::MouseMsg>()) {
    return onMouse(*mm);
  } else if (msg.Is<AutoScrollMsg>()) {
    return onAutoScroll();
  } else if (const auto* p = msg.As<tui::PasteMsg>()) {
    // A paste that became image tags, a reference or a fold ends here; any other goes to the input.
    if (auto done = onPaste(*p)) return std::move(*done);
    tui::Cmd c = Input.Update(msg);
    GrowInputToFit();
    UpdateCompletion();
    return c;
  } else if (const auto* cp = msg.As<ClipboardPasteMsg>()) {
    return onClipboardPaste(*cp);
  } else if (const auto* ci = msg.As<ClipboardImageMsg>()) {
    if (ci->Err) {
      Notice("paste image: " + base::SanitizeTerminal(ci->Err->Message()));
    } else {
      InsertImageRef(ci->Path);
    }
  } else if (const auto* rr = msg.As<RefsResolvedMsg>()) {
    cmds.push_back(onRefsResolved(*rr));
  } else if (msg.Is<tui::SpinnerTickMsg>()) {
    // Spinner ticks are passed on only while running, so the spinner stops once a turn ends.
    if (State == TuiState::Running) cmds.push_back(Spin.Update(msg));
    return tui::Batch(std::move(cmds));
  } else if (msg.Is<ElapsedTickMsg>()) {
    if (State == TuiState::Running) {
      // Elapsed is recomputed from RunStart instead of counted, so a late or missed tick does not
      // make it drift.
      Elapsed = SecondsSince(RunStart);
      TickToolRunning();
      cmds.push_back(elapsedTick());
    }
    return tui::Batch(std::move(cmds));
  } else if (const auto* s = msg.As<StatuslineMsg>()) {
    StatuslineOut = s->Out;
  } else if (const auto* b = msg.As<BalanceMsg>()) {
    Balance = base::SanitizeTerminal(b->Text);
  } else if (const auto* g = msg.As<GitStatusMsg>()) {
    Git = g->Status;
  } else if (const auto* c = msg.As<CompactDoneMsg>()) {
    Compacting = false;
    if (c->Err) {
      Notice(base::Sprintf("%s: %v", i18n::Active().SlashCompactFailed,
                           base::SanitizeTerminal(c->Err->Message())));
    } else if (Ctrl) {
      (void)Ctrl->Snapshot();
    }
    // Text typed while compacting waited; the first of it starts the next turn.
    if (State == TuiState::Idle) cmds.push_back(sendQueued());
  } else if (const auto* pr = msg.As<PromptResolvedMsg>()) {
    if (pr->Err) {
      CommitError(pr->Err->Message());
    } else if (base::strings::TrimSpace(pr->Sent).empty()) {
      Notice(i18n::Active().SlashPromptEmpty);
    } else {
      cmds.push_back(StartTurnWithRaw(pr->Sent, pr->Sent, pr->Display));
    }
  } else if (const auto* sw = msg.As<ModelSwitchMsg>()) {
    // Cleared whether the switch failed or succeeded.
    ModelSwitchPending = false;
    if (sw->Err) {
      Notice((sw->New ? std::string(i18n::Active().SlashNewFailed) : std::string("model")) + ": " +
             base::SanitizeTerminal(sw->Err->Message()));
    } else {
      // On success the chat adopts the controller and its metadata carried by the message.
      Ctrl = sw->Ctrl;
      Label = sw->Label;
      Commands = sw->Commands;
      Skills = sw->Skills;
      Host = sw->Host;
      ModelRef = sw->Ref;
      // The rebuilt session starts outside plan mode; the chat's badge says otherwise, so the
      // new Controller takes the chat's plan mode.
      if (Ctrl) Ctrl->SetPlanMode(PlanMode);
      // The replaced controller is kept in OldControllers instead of being released here.
      if (sw->OldCtrl) OldControllers.push_back(sw->OldCtrl);
      // The registered hook runs only after the chat holds the new controller.
      if (ModelSwitchHook h = modelSwitchHook()) h(*this);
      if (sw->New) {
        Notice(i18n::Active().SlashNewDone);
      } else if (sw->Refresh) {
        Notice("session refreshed");
      } else {
        Notice(base::Sprintf(i18n::Active().ModelSwitchedFmt, base::SanitizeTerminal(Label)));
      }
      // statuslineCmd returns an empty command when no statusline is configured.
      cmds.push_back(fetchBalance());
      cmds.push_back(statuslineCmd());
    }
  }
  // Common tail: the text area gets every other message.
  cmds.push_back(Input.Update(msg));
  GrowInputToFit();
  return tui::Batch(std::move(cmds));
}

// The input is four columns narrower than the window. The first size message commits the banner
// and replayed history as one drawn entry, so both are redrawn at every later width.
tui::Cmd ChatTUI::onWindowSize(const tui::WindowSizeMsg& m) {
  Width = m.Width;
  Height = m.Height;
  Input.SetWidth(std::max(Width - 4, 1));
  if (!Started) {
    Started = true;
    CommitDrawn([label = Label, missing = Missing, history = std::move(History)](int width) {
      std::string entry = RenderTuiBanner(label, missing, width);
      MdRenderer r(width);
      for (auto& s : ReplaySectionsFor(history, r)) entry += s;
      return TrimTrailingNewlines(std::move(entry));
    });
    // History was moved into the draw function; clearing it leaves it defined and empty.
    History.clear();
  }
  return {};
}

// Applies the first event, then up to kDrainMore more already queued without blocking, and flushes
// the answer once, so a burst of events costs one update. Flags gathered across the batch choose
// the follow-up commands.
tui::Cmd ChatTUI::onAgentEvent(const event::Event& first) {
  bool turn_ended = false, files_changed = false, mcp_ready = false;
  auto apply = [&](const event::Event& e) {
    IngestEvent(e);
    if (e.Kind == event::Kind::McpReady) mcp_ready = true;
    if (e.Kind == event::Kind::TurnDone) turn_ended = true;
    // A tool result that is not read-only may have changed files, which calls for a fresh git
    // status.
    if (e.Kind == event::Kind::ToolResult && !e.Tool.ReadOnly) files_changed = true;
  };
  apply(first);
  for (int i = 0; i < kDrainMore && events_; ++i) {
    auto e = events_->TryReceive();
    if (!e) break;
    apply(*e);
  }
  FlushAnswer();
  if (mcp_ready) {
    // A server finished listing: the session's host is current, an open panel may show it.
    if (Ctrl) Host = Ctrl->Host();
    if (Picker) Picker->MCPChanged(*this);
  }
  // The wait is re-armed every time, so the next event is received.
  std::vector<tui::Cmd> cmds{waitForAgentEvent()};
  if (turn_ended) {
    cmds.push_back(fetchBalance());
    cmds.push_back(statuslineCmd());
    cmds.push_back(sendQueued());
  }
  // Git status is fetched only when no statusline command takes its place.
  if ((turn_ended || files_changed) && StatuslineCmd.empty()) cmds.push_back(gitStatusCmd());
  return tui::Batch(std::move(cmds));
}

// The same text is used as the sent, raw and display forms.
tui::Cmd ChatTUI::startTurn(const std::string& text) { return StartTurnWithRaw(text, text, text); }

// Takes queued texts first-in, first-out, and resets the queue editing state, since the queue has
// just changed.
tui::Cmd ChatTUI::sendQueued() {
  if (PendingInterject.empty()) return {};
  std::string next = PendingInterject.front();
  PendingInterject.erase(PendingInterject.begin());
  QueueEditCursor = -1;
  QueueEditDraft.clear();
  return startTurn(next);
}

// Records display in the input history, then starts the turn with display also as the text to
// restore.
tui::Cmd ChatTUI::StartTurnWithRaw(const std::string& sent, const std::string& raw,
                                   const std::string& display) {
  RememberSubmittedInput(display);
  return StartTurnWithRaw(sent, raw, display, display);
}

// Commits pending reasoning and answer, saves the un-send state, and commits a blank line and the
// user bubble before asking the controller to send. If the send is refused, those entries are
// erased and the saved state comes back. While a turn runs or compaction is under way, the text is
// queued instead; otherwise it returns to the input. Without a controller the turn starts with
// nothing sent.
tui::Cmd ChatTUI::StartTurnWithRaw(const std::string& sent, const std::string& raw,
                                   const std::string& display, const std::string& restore) {
  CommitReasoning();
  CommitPending();
  // A refused start puts back the un-send state of the turn that runs.
  const bool was_pending = BubblePending;
  std::string was_restore = PendingRestore;
  std::vector<std::string> was_pastes = PendingPastes;
  const int64_t was_start = BubbleStartIdx;
  const TuiState was_state = State;

  PendingRestore = restore;
  PendingPastes = PasteLabelsIn(restore);
  // Points at the blank line before the bubble, so a refusal erases both.
  BubbleStartIdx = static_cast<int64_t>(transcript_.size());
  CommitLine("");
  CommitLine(RenderUserBubble(display, PlanMode));
  BubblePending = true;
  TurnDiscarded = false;
  if (Ctrl && !Ctrl->SendWithRaw(sent, raw)) {
    while (static_cast<int64_t>(transcript_.size()) > BubbleStartIdx)
      EraseEntry(static_cast<int64_t>(transcript_.size()) - 1);
    BubblePending = was_pending;
    PendingRestore = std::move(was_restore);
    PendingPastes = std::move(was_pastes);
    BubbleStartIdx = was_start;
    State = was_state;
    if (State == TuiState::Running || Compacting) {
      PendingInterject.push_back(display);
      Notice(kFeedbackQueued);
      return {};
    }
    const std::string typed = Input.Value();
    // Restored text goes ahead of anything typed since: restore "fix it" with typed "more" gives
    // "fix it\nmore"; blank typed text gives just "fix it".
    Input.SetValue(base::strings::TrimSpace(typed).empty() ? restore : restore + "\n" + typed);
    GrowInputToFit();
    Notice(i18n::Active().ChatNotSentBusy);
    return {};
  }
  // Only an accepted send enters the running state, resets the timers and starts the spinner and
  // elapsed ticks.
  State = TuiState::Running;
  RunStart = std::chrono::steady_clock::now();
  Elapsed = 0;
  TurnTokens = 0;
  return tui::Batch({Spin.Tick(), elapsedTick()});
}

void ReplayActiveBranch(ChatTUI& chat, std::string_view marker) {
  chat.FinalizeStreamed();
  chat.TodoArgs.clear();
  chat.PendingApproval.reset();
  chat.DismissChooser();
  chat.BubblePending = false;
  chat.TurnDiscarded = false;
  chat.CommitLine("");
  if (!marker.empty()) chat.CommitLine(ThemeFg(CurrentTheme().Faint, "  -- " + std::string(marker) + " --"));
  chat.CommitDrawn(
      [label = chat.Label](int width) { return TrimTrailingNewlines(RenderTuiBanner(label, "", width)); });
  if (!chat.Ctrl) return;
  for (provider::Message& m : chat.Ctrl->History()) {
    if (!HasReplaySection(m)) continue;
    chat.CommitDrawn([m = std::move(m)](int width) {
      // The renderer's width is floored at 10 columns.
      MdRenderer renderer(std::max(width, 10));
      return TrimTrailingNewlines(ReplaySection(m, renderer));
    });
  }
}

// On an error only Err is set. Otherwise the new and old controllers are stored, and the label,
// commands, skills and host are copied, unless the built controller is null, which leaves them
// empty.
void ModelSwitchMsg::Take(base::Result<std::shared_ptr<control::Controller>> built,
                          std::shared_ptr<control::Controller> old) {
  if (!built) {
    Err = built.error();
    return;
  }
  Ctrl = *built;
  OldCtrl = std::move(old);
  if (!Ctrl) return;
  Label = Ctrl->Label();
  Commands = Ctrl->Commands();
  Skills = Ctrl->Skills();
  Host = Ctrl->Host();
}

}  // namespace penlark::cli
