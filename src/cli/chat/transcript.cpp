// Event ingestion: how each agent event becomes transcript entries and chat state.
#include <algorithm>

#include "agent/textsink.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/term.h"
#include "cli/chat/chat.h"
#include "cli/render/diffblock.h"
#include "cli/render/textfit.h"
#include "cli/render/theme.h"
#include "cli/render/view.h"
#include "i18n/i18n.h"

namespace penlark::cli {

namespace {

// TickToolRunning indexes this with frame % 10, which matches the ten frames here.
constexpr std::string_view kToolRunFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
// While streaming, only the last 4096 bytes of thinking are redrawn. The whole text stays in
// reasoning_ for the final block.
constexpr size_t kReasoningView = 4096;
// Live tool output shows at most the last 8 complete lines, plus the partial line.
constexpr size_t kToolTailLines = 8;
// A finished "!" command folds to its first 10 lines.
constexpr size_t kShellFolded = 10;

std::string capBytes(std::string_view s, size_t cap) {
  if (s.size() <= cap) return std::string(s);
  size_t n = cap;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

// A line of outside output as the transcript shows it: cut to the width, made safe, dimmed.
std::string outputLine(std::string_view line, int width) {
  // Lines are clamped to five columns less than the transcript width.
  return Dim(ClampPlain(base::SanitizeTerminal(line), width - 5));
}

// Lines of outside output under the connector, each cut to the width; `more`, when not empty, is
// a last line of ours, dimmed.
ChatTUI::EntryDraw outputBlock(std::vector<std::string> lines, std::string more = "") {
  // Lines are captured by value, so the draw can run again at each new width.
  return [lines = std::move(lines), more = std::move(more)](int width) {
    std::vector<std::string> shown;
    shown.reserve(lines.size() + 1);
    for (const auto& l : lines) shown.push_back(outputLine(l, width));
    if (!more.empty()) shown.push_back(Dim(more));
    return ConnectorBlock(shown);
  };
}

// A "!" command's output folded: its first lines and, when it printed more, a line that says so.
ChatTUI::EntryDraw foldedShellOutput(const ChatTUI::ShellOutput& out) {
  // Lines() can hold fewer than Count(), since kept lines are capped. With 25 lines, the first 10
  // show, then "… 15 more lines".
  auto lines = out.Lines();
  const int64_t count = out.Count();
  if (lines.size() > kShellFolded) lines.resize(kShellFolded);
  if (count > static_cast<int64_t>(kShellFolded)) {
    lines.push_back(
        base::Sprintf("… %d more lines (click/Ctrl+B)", count - static_cast<int64_t>(kShellFolded)));
  }
  return outputBlock(std::move(lines));
}

// A toggled "!" output: on a very narrow transcript its lines are cut as 80 columns would cut them.
ChatTUI::EntryDraw asIfWide(ChatTUI::EntryDraw draw) {
  // Below 15 columns the draw runs at 85, so lines are clamped to 80 columns.
  return [draw = std::move(draw)](int width) { return draw(width - 5 < 10 ? 85 : width); };
}

// The answer's Markdown as the transcript shows it at a width; safe text when it renders to
// nothing.
ChatTUI::EntryDraw answerDraw(std::string markdown) {
  return [markdown = std::move(markdown)](int width) {
    // Rendered again at each width. When the Markdown renders to nothing, the sanitized source is
    // shown instead.
    std::string r = MdRenderer(width).Render(markdown);
    if (r.empty()) r = base::SanitizeTerminal(markdown);
    return TrimTrailingNewlines(std::move(r));
  };
}

std::string workingLine(std::string_view frame, int64_t secs) {
  return ConnectorBlock({Dim(base::Sprintf(i18n::Active().ChatToolWorkingFmt, frame, secs))});
}

}  // namespace

void ChatTUI::IngestEvent(const event::Event& e) {
  using K = event::Kind;
  if (e.Kind == K::ProviderRetry) {
    // Retry events return early, so the count stays up until any other event resets it below.
    RetryAttempt = e.RetryAttempt;
    RetryMax = e.RetryMax;
    // Besides the count on the status line, the transcript keeps what failed and how long the
    // wait is, as a warning.
    if (TurnDiscarded || e.Text.empty()) return;
    FlushAnswer();
    FinalizeStreamed();
    CommitDrawn(
        [text = base::SanitizeTerminal(e.Text)](int width) { return WrapUnder("  ! ", text, width); });
    return;
  }
  RetryAttempt = 0;
  RetryMax = 0;
  // While a turn is discarded, every event is dropped until its TurnDone, which returns the chat
  // to Idle.
  if (TurnDiscarded) {
    if (e.Kind == K::TurnDone) {
      TurnDiscarded = false;
      State = TuiState::Idle;
    }
    return;
  }
  if (e.Kind != K::TurnStarted && e.Kind != K::TurnDone) {
    BubblePending = false;
    PendingRestore.clear();
  }
  // Deltas are rendered once per batch; anything else sees the answer up to date.
  if (e.Kind != K::Text) FlushAnswer();
  const auto& t = i18n::Active();
  switch (e.Kind) {
    case K::TurnStarted:
    case K::ProviderRetry:
      break;
    case K::Reasoning:
      // The first thinking delta of a block commits a header and an empty line. Each index is
      // taken before its commit, so it points at that entry.
      if (ReasoningLineIdx < 0) {
        CommitSpacer();
        think_start_ = std::chrono::steady_clock::now();
        ReasoningLineIdx = static_cast<int64_t>(transcript_.size());
        CommitLine(Dim("  ▎ " + std::string(t.ChatThinking)));
        ReasoningTextIdx = static_cast<int64_t>(transcript_.size());
        CommitLine("");
        reasoning_view_.clear();
      }
      streamReasoning(e.Text);
      break;
    case K::Text:
      // Answer text ends the thinking block, which gives its header the elapsed time.
      CommitReasoning();
      pending_ += e.Text;
      answer_stale_ = true;
      break;
    case K::Message:
      CommitReasoning();
      CommitPending();
      break;
    case K::ToolDispatch: {
      // Partial dispatches are ignored; only the complete call is drawn.
      if (e.Tool.Partial) break;
      FinalizeStreamed();
      // These two tools draw no card, though streamed entries are still closed.
      if (e.Tool.Name == "todo_write" || e.Tool.Name == "exit_plan_mode") break;
      CommitSpacer();
      // A call with a diff draws the diff block and starts no working line.
      if (!e.Tool.FileDiff.Diff.empty()) {
        // The block is one entry, so that a resize draws it again whole at the new width.
        CommitDrawn([name = e.Tool.Name, args = e.Tool.Args, diff = e.Tool.FileDiff](int width) {
          std::string block;
          for (const auto& l : DiffBlock(name, args, diff, width, 40))
            block += (block.empty() ? "" : "\n") + l;
          return block;
        });
        break;
      }
      CommitDrawn(
          [name = e.Tool.Name, args = e.Tool.Args](int width) { return ToolCard(name, args, width); });
      beginToolRunning(e.Tool.ID);
      break;
    }
    case K::ToolResult:
      collapseToolOutput(e.Tool.ID);
      if (e.Tool.Name == "todo_write" && e.Tool.Err.empty()) TodoArgs = e.Tool.Args;
      if (!e.Tool.Err.empty()) {
        FinalizeStreamed();
        CommitLine("  " + Red("●") + " " + Bold(base::SanitizeTerminal(ToolDisplayName(e.Tool.Name))) + " " +
                   Red("⊘ " + base::SanitizeTerminal(e.Tool.Err)));
      }
      break;
    case K::Usage: {
      // Token counts are added only when usage is present; the null pointers still go to
      // FormatUsageLine.
      if (e.Usage) TurnTokens += e.Usage->CompletionTokens;
      std::string line = agent::FormatUsageLine(e.Usage.get(), e.Pricing.get(), e.CacheDiagnostics.get());
      if (!line.empty()) {
        FinalizeStreamed();
        CommitLine(std::move(line));
      }
      break;
    }
    case K::Notice:
      FinalizeStreamed();
      CommitDrawn([head = std::string(e.Level == event::Level::Warn ? "  ! " : "  · "),
                   text = base::SanitizeTerminal(e.Text)](int width) { return WrapUnder(head, text, width); });
      break;
    case K::Phase:
      FinalizeStreamed();
      CommitLine(base::Sprintf("[%s]", base::SanitizeTerminal(e.Text)));
      break;
    case K::ApprovalRequest:
      PendingApproval = e.Approval;
      // A new request starts unarmed.
      ApprovalArmed = ApprovalArm::None;
      // Keys already on their way belong to the sentence being written, not to the question.
      QuestionFocused = !WriterTyping();
      break;
    case K::AskRequest:
      FinalizeStreamed();
      // A chooser still taking typed text is ended before the new one replaces it.
      if (AskChooser && AskChooser->Typing) endChooserTyping();
      AskChooser = Chooser::For(e.Ask);
      QuestionFocused = !WriterTyping();
      break;
    case K::TurnDone:
      CommitReasoning();
      CommitPending();
      BubblePending = false;
      PendingRestore.clear();
      State = TuiState::Idle;
      QueueEditCursor = -1;
      QueueEditDraft.clear();
      // Once the turn is done, the pastes of the sent message are dropped.
      if (!PendingPastes.empty()) ClearSubmittedPastes();
      // Empty messages and messages holding "context canceled" are not shown as errors.
      if (e.Err && !e.Err->Message().empty() && e.Err->Message().find("context canceled") == std::string::npos) {
        CommitError(e.Err->Message());
      }
      break;
    case K::CompactionStarted:
      FinalizeStreamed();
      CommitLine(Dim("  ⋯ " + std::string(t.CompactionWorking)));
      break;
    case K::CompactionDone:
      // A compaction without a summary draws nothing.
      if (e.Compaction.Summary.empty()) break;
      FinalizeStreamed();
      for (auto& l : CompactionCardLines(e.Compaction)) CommitLine(std::move(l));
      break;
    case K::ToolProgress:
      streamToolOutput(e.Tool.ID, e.Tool.Output);
      break;
    case K::McpReady:
      if (Ctrl) Host = Ctrl->Host();
      break;
  }
}

// ---- thinking block ----

void ChatTUI::streamReasoning(std::string_view delta) {
  // Deltas are ignored when no valid thinking entry exists.
  if (!validIdx(ReasoningTextIdx)) return;
  reasoning_ += delta;
  reasoning_view_ += delta;
  if (reasoning_view_.size() > kReasoningView) {
    // Cuts from the front to keep about 4096 bytes, moving forward past continuation bytes so the
    // view starts on a whole character.
    size_t cut = reasoning_view_.size() - kReasoningView;
    while (cut < reasoning_view_.size() && (static_cast<unsigned char>(reasoning_view_[cut]) & 0xC0) == 0x80) ++cut;
    reasoning_view_.erase(0, cut);
  }
  SetDrawn(ReasoningTextIdx, [view = base::SanitizeTerminal(reasoning_view_)](int width) {
    return ReasoningBlock(view, width, 12);
  });
}

void ChatTUI::CommitReasoning() {
  if (ReasoningLineIdx < 0) return;
  const auto& t = i18n::Active();
  if (validIdx(ReasoningLineIdx)) {
    // The header becomes the "thought for" line with the seconds since thinking began.
    SetEntry(ReasoningLineIdx, Dim("  ▎ " + base::Sprintf(t.ChatThoughtForFmt, SecondsSince(think_start_))));
  }
  if (validIdx(ReasoningTextIdx)) {
    // The full text stays only when ShowReasoning is on and the text is not blank; otherwise the
    // text entry is erased.
    if (ShowReasoning && !base::strings::TrimSpace(reasoning_).empty()) {
      SetDrawn(ReasoningTextIdx, [text = base::SanitizeTerminal(reasoning_)](int width) {
        return ReasoningBlock(text, width, 0);
      });
    } else {
      EraseEntry(ReasoningTextIdx);
    }
  }
  reasoning_.clear();
  reasoning_view_.clear();
  // Both indices go back to -1, so the next thinking delta opens a new block.
  ReasoningLineIdx = -1;
  ReasoningTextIdx = -1;
}

// ---- answer ----

void ChatTUI::FlushAnswer() {
  if (!answer_stale_) return;
  answer_stale_ = false;
  // Only a prefix that FlushableMarkdownPrefix allows is drawn. Nothing is redrawn unless that
  // prefix grew past answer_flushed_.
  std::string_view prefix = FlushableMarkdownPrefix(pending_);
  if (prefix.size() <= answer_flushed_) return;
  // The renderer draws nothing of blank text.
  if (base::strings::TrimSpace(prefix).empty()) return;
  answer_flushed_ = prefix.size();
  // The first flush commits a new entry and records AnswerIdx; later flushes redraw it in place.
  if (AnswerIdx >= 0 && validIdx(AnswerIdx)) {
    SetDrawn(AnswerIdx, answerDraw(std::string(prefix)));
  } else {
    AnswerIdx = static_cast<int64_t>(transcript_.size());
    CommitDrawn(answerDraw(std::string(prefix)));
  }
}

void ChatTUI::CommitPending() {
  answer_stale_ = false;
  if (pending_.empty()) {
    AnswerIdx = -1;
    answer_flushed_ = 0;
    return;
  }
  if (AnswerIdx >= 0 && validIdx(AnswerIdx)) {
    // The whole pending_ is drawn, including a tail not yet flushable. The state is then reset, so
    // the next text opens a new entry.
    SetDrawn(AnswerIdx, answerDraw(pending_));
  } else {
    CommitDrawn(answerDraw(pending_));
  }
  pending_.clear();
  AnswerIdx = -1;
  answer_flushed_ = 0;
}

void ChatTUI::FinalizeStreamed() {
  // The tool stream, thinking and answer are all closed in turn, before a caller commits anything
  // below them.
  collapseToolOutput(ToolStreamID);
  CommitReasoning();
  CommitPending();
}

// ---- tool output ----

void ChatTUI::beginToolRunning(const std::string& id) {
  // A dispatch without an ID shows no working line.
  if (id.empty()) return;
  ToolStreamID = id;
  ToolTail.clear();
  ToolPartial.clear();
  ToolLineCount = 0;
  tool_stream_start_ = std::chrono::steady_clock::now();
  tool_stream_frame_ = 0;
  ToolStreamIdx = static_cast<int64_t>(transcript_.size());
  CommitLine(workingLine(kToolRunFrames[0], 0));
}

void ChatTUI::TickToolRunning() {
  // The spinner runs only until output arrives; after that the entry shows the output instead.
  if (ToolStreamIdx < 0 || ToolLineCount != 0 || !ToolPartial.empty()) return;
  if (!validIdx(ToolStreamIdx)) return;
  ++tool_stream_frame_;
  SetEntry(ToolStreamIdx, workingLine(kToolRunFrames[tool_stream_frame_ % 10], SecondsSince(tool_stream_start_)));
}

void ChatTUI::pushToolLine(std::string line) {
  ToolTail.push_back(std::move(line));
  // Only the newest kToolTailLines stay; the oldest is dropped.
  if (ToolTail.size() > kToolTailLines) ToolTail.erase(ToolTail.begin());
}

void ChatTUI::streamToolOutput(const std::string& id, std::string_view chunk) {
  if (id.empty()) return;
  // Output for another ID closes the previous stream and opens an empty entry with no working
  // line.
  if (id != ToolStreamID) {
    collapseToolOutput(ToolStreamID);
    ToolStreamID = id;
    ToolTail.clear();
    ToolPartial.clear();
    ToolLineCount = 0;
    ToolStreamIdx = static_cast<int64_t>(transcript_.size());
    CommitLine("");
  }
  // IDs beginning "shell-" also feed a ShellOutput, which operator[] creates on first use.
  ShellOutput* shell = id.starts_with("shell-") ? &ShellOutputs[id] : nullptr;
  // Line by line: the partial line so far and the chunk's pieces. Only the first kLineCap bytes
  // of a line are kept; the rest of a long line is counted, not stored.
  size_t start = 0;
  for (;;) {
    const size_t nl = chunk.find('\n', start);
    std::string_view piece = chunk.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // A line stops growing at kLineCap bytes, and capBytes keeps the cut on a character boundary.
    if (ToolPartial.size() < kLineCap) ToolPartial += capBytes(piece, kLineCap - ToolPartial.size());
    if (shell != nullptr && shell->Partial.size() < kLineCap) {
      shell->Partial += capBytes(piece, kLineCap - shell->Partial.size());
    }
    if (nl == std::string_view::npos) break;
    std::string line = std::move(ToolPartial);
    ToolPartial.clear();
    while (!line.empty() && line.back() == '\r') line.pop_back();
    ++ToolLineCount;
    pushToolLine(std::move(line));
    if (shell != nullptr) {
      std::string sl = std::move(shell->Partial);
      shell->Partial.clear();
      while (!sl.empty() && sl.back() == '\r') sl.pop_back();
      // Blank shell lines wait as a run and are written only when a non-blank line follows.
      // "a\n\n\nb\n" gives Complete 4 and Kept a, "", "", b, while "x\n\n" leaves Complete 1 and
      // BlankRun 1. Kept is capped; Complete goes on counting.
      if (sl.empty()) {
        ++shell->BlankRun;
      } else {
        for (; shell->BlankRun > 0; --shell->BlankRun) {
          ++shell->Complete;
          if (shell->Kept.size() < kShellKeptLines) shell->Kept.emplace_back();
        }
        ++shell->Complete;
        if (shell->Kept.size() < kShellKeptLines) shell->Kept.push_back(std::move(sl));
      }
    }
    start = nl + 1;
  }
  if (validIdx(ToolStreamIdx)) {
    std::vector<std::string> lines = ToolTail;
    if (!ToolPartial.empty()) lines.push_back(ToolPartial);
    SetDrawn(ToolStreamIdx, outputBlock(std::move(lines)));
  }
}

void ChatTUI::collapseToolOutput(const std::string& id) {
  // Only the stream now running is collapsed; any other ID is ignored.
  if (ToolStreamIdx < 0 || id.empty() || id != ToolStreamID) return;
  // Complete lines plus a partial one: output "a\nb" counts 2.
  const int64_t n = ToolLineCount + (ToolPartial.empty() ? 0 : 1);
  if (validIdx(ToolStreamIdx)) {
    if (n == 0) {
      // An entry with no output is erased only when it is last; otherwise it becomes empty, and
      // every later index stays as it is.
      if (ToolStreamIdx == static_cast<int64_t>(transcript_.size()) - 1) {
        const int64_t idx = ToolStreamIdx;
        ToolStreamIdx = -1;
        EraseEntry(idx);
      } else {
        SetEntry(ToolStreamIdx, "");
      }
    } else if (auto it = ShellOutputs.find(id); it != ShellOutputs.end()) {
      // A shell's folded view is drawn, and its index is recorded for ToggleShellOutput.
      SetDrawn(ToolStreamIdx, foldedShellOutput(it->second));
      ShellTranscriptIdx[id] = ToolStreamIdx;
    } else {
      SetEntry(ToolStreamIdx, ConnectorBlock({Dim(base::Sprintf("%d lines", n))}));
    }
  }
  ToolStreamIdx = -1;
  ToolStreamID.clear();
  ToolTail.clear();
  ToolPartial.clear();
  ToolLineCount = 0;
}

void ChatTUI::ToggleShellOutput() {
  const std::string* id = nullptr;
  int64_t best = -1;
  // The shell output with the highest transcript index is the one toggled.
  for (const auto& [k, idx] : ShellTranscriptIdx) {
    if (idx > best) {
      best = idx;
      id = &k;
    }
  }
  if (id == nullptr) return;
  auto it = ShellOutputs.find(*id);
  if (it == ShellOutputs.end()) return;
  int64_t idx = best;
  // A stale index is forgotten and nothing is drawn.
  if (!validIdx(idx)) {
    ShellTranscriptIdx.erase(*id);
    return;
  }
  bool& expanded = ShellExpanded[*id];
  if (expanded) {
    expanded = false;
    // With 10 lines or fewer, the folded and expanded views match, so nothing is redrawn.
    if (it->second.Count() <= static_cast<int64_t>(kShellFolded)) return;
    SetDrawn(idx, asIfWide(foldedShellOutput(it->second)));
    return;
  }
  expanded = true;
  auto lines = it->second.Lines();
  const int64_t count = it->second.Count();
  // Expanding shows up to kShellKeptLines lines, with a count of those beyond.
  if (lines.size() > kShellKeptLines) lines.resize(kShellKeptLines);
  std::string more;
  if (count > static_cast<int64_t>(kShellKeptLines)) {
    more = base::Sprintf("… %d more lines", count - static_cast<int64_t>(kShellKeptLines));
  }
  SetDrawn(idx, asIfWide(outputBlock(std::move(lines), std::move(more))));
}

}  // namespace penlark::cli
