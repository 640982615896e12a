/*
 * Turns agent events into text on an output stream. Answer and reasoning chunks are written as
 * they arrive and leave their line open, while every other event kind first resets the tracked
 * column and prints whole lines of its own. A few flags carry state between the events of a reply
 * (thinking header written, reasoning body written, answer text written, anything written), so a
 * newline or blank line is added only where an open line must be ended or a phase set apart from
 * earlier output. On a Message event with a renderer, endOfAnswer moves back over the streamed
 * rows, clears them and prints the rendered answer.
 */
#include "agent/textsink.h"

#include "agent/width.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/term.h"
#include "base/utf8.h"
#include "textwidth/textwidth.h"

namespace penlark::agent {

namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Answers of this many rows or more stay as streamed: erasing them would scroll past the top.
constexpr int kMaxRerenderRows = 200;

using base::strings::TrimSpace;

}  // namespace

TextSink::TextSink(std::ostream& out, std::shared_ptr<Renderer> renderer, int term_width)
    : out_(&out), renderer_(std::move(renderer)), term_width_(term_width) {}

std::shared_ptr<TextSink> NewTextSink(std::ostream& out, std::shared_ptr<Renderer> renderer, int term_width) {
  return std::make_shared<TextSink>(out, std::move(renderer), term_width);
}

std::string TextSink::outside(std::string_view text) const {
  return terminal_ ? base::SanitizeTerminal(text) : std::string(text);
}

std::string TextSink::streamed(std::string_view text) {
  if (!terminal_) return std::string(text);
  // Passing column_ lets a tab in a later chunk line up with the tab stops of the line that
  // earlier chunks began, instead of counting from column 0.
  return textwidth::ExpandTabs(base::SanitizeTerminal(text), textwidth::kTerminalTabStop, column_);
}

void TextSink::dimLine(std::string_view text) {
  if (color_) {
    *out_ << kDim << text << kReset << '\n';
  } else {
    *out_ << text << '\n';
  }
  wrote_anything_ = true;
}

void TextSink::Emit(const event::Event& e) {
  using event::Kind;
  // Everything but the streamed text ends its line.
  if (e.Kind != Kind::Text && e.Kind != Kind::Reasoning) column_ = 0;
  switch (e.Kind) {
    case Kind::TurnStarted:
      // A new turn starts with nothing printed, so a Phase that comes first gets no blank line
      // above it.
      wrote_reasoning_header_ = wrote_reasoning_body_ = text_written_ = wrote_anything_ = false;
      break;
    case Kind::Reasoning:
      if (!wrote_reasoning_header_) {
        dimLine("  ▎ thinking");
        wrote_reasoning_header_ = true;
        column_ = 0;
      }
      if (show_reasoning_ && !e.Text.empty()) {
        if (color_) {
          *out_ << kDim << streamed(e.Text) << kReset;
        } else {
          *out_ << streamed(e.Text);
        }
        wrote_reasoning_body_ = true;
        wrote_anything_ = true;
      }
      break;
    case Kind::Text:
      // A reasoning body leaves its last line open, so the first answer chunk starts on a new
      // line; after the header alone no newline is needed, since dimLine already ended it.
      if (wrote_reasoning_body_ && !text_written_) {
        *out_ << '\n';
        wrote_anything_ = true;
        column_ = 0;
      }
      *out_ << streamed(e.Text);
      text_written_ = true;
      // An empty chunk still counts as answer text but not as output, so a Phase right after it
      // adds no blank line.
      if (!e.Text.empty()) wrote_anything_ = true;
      break;
    case Kind::Message:
      endOfAnswer(e);
      break;
    case Kind::ToolDispatch:
      if (e.Tool.Partial) break;
      *out_ << "  -> " << outside(e.Tool.Name) << ' ' << outside(CompactArgs(e.Tool.Args)) << '\n';
      wrote_anything_ = true;
      break;
    case Kind::ToolResult:
      if (e.Tool.Err.empty()) break;
      *out_ << "  ⊘ " << outside(e.Tool.Name) << ' ' << outside(e.Tool.Err) << '\n';
      wrote_anything_ = true;
      break;
    case Kind::Usage: {
      // Ends the open answer line when no Message event did; clearing text_written_ keeps a second
      // usage line from adding another newline.
      if (text_written_) {
        *out_ << '\n';
        text_written_ = false;
        wrote_anything_ = true;
      }
      const std::string line = FormatUsageLine(e.Usage.get(), e.Pricing.get(), e.CacheDiagnostics.get());
      if (!line.empty()) {
        // The currency comes from the project's price settings.
        *out_ << outside(line) << '\n';
        wrote_anything_ = true;
      }
      break;
    }
    case Kind::Notice:
      *out_ << "  " << (e.Level == event::Level::Warn ? "!" : "·") << ' ' << outside(e.Text) << '\n';
      wrote_anything_ = true;
      break;
    case Kind::ProviderRetry:
      if (e.Text.empty()) break;
      *out_ << "  ! " << outside(e.Text) << '\n';
      wrote_anything_ = true;
      break;
    case Kind::Phase:
      if (wrote_anything_) *out_ << '\n';
      *out_ << '[' << outside(e.Text) << "]\n";
      wrote_anything_ = true;
      break;
    case Kind::CompactionStarted:
      dimLine("  ⋯ compacting conversation…");
      break;
    case Kind::CompactionDone: {
      if (e.Compaction.Summary.empty()) break;  // a failed compaction carries no summary
      dimLine(base::Sprintf("  ⋯ compacted %d messages (%s)", e.Compaction.Messages,
                            outside(e.Compaction.Trigger)));
      std::string_view summary = e.Compaction.Summary;
      while (!summary.empty() && summary.back() == '\n') summary.remove_suffix(1);
      // The summary is the model's text: on a terminal its tabs are laid out as the answer's are.
      const std::string safe = terminal_
                                   ? textwidth::ExpandTabs(outside(summary), textwidth::kTerminalTabStop)
                                   : std::string(summary);
      // Each summary line becomes its own indented, dimmed line, and an empty line inside still
      // prints as four spaces; for example "## Goal\n- finish chapter 2" gives two lines.
      size_t start = 0;
      while (true) {
        const size_t nl = safe.find('\n', start);
        dimLine("    " + safe.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
      break;
    }
    default:
      break;
  }
}

void TextSink::endOfAnswer(const event::Event& e) {
  const std::string text = outside(e.Text);
  // The rows the answer took as it was streamed: its tabs laid out as they were printed.
  const int rows =
      text.empty() || !renderer_
          ? 0
          : StreamedRows(terminal_ ? textwidth::ExpandTabs(text, textwidth::kTerminalTabStop) : text,
                         term_width_);
  // Example: ten lines on 80 columns, one of them 100 characters long, give 9 rows from newlines
  // plus 1 from the wrap, so the cursor goes up 10 rows.
  if (!text.empty() && renderer_ && rows < kMaxRerenderRows) {
    // Move back to the first row of the streamed answer, clear it, and print it rendered. The
    // renderer gets the same safe text that was streamed; its own styling passes through.
    *out_ << '\r';
    // A terminal reads a cursor-up count of 0 as 1, so a single unwrapped line only goes back to
    // its start with the carriage return.
    if (rows > 0) *out_ << "\x1b[" << rows << 'A';
    *out_ << "\x1b[0J" << renderer_->Render(text);
    wrote_anything_ = true;
  } else if (!text.empty()) {
    *out_ << '\n';
    wrote_anything_ = true;
  } else if (!e.Reasoning.empty() && wrote_reasoning_body_) {
    *out_ << '\n';
    wrote_anything_ = true;
  }
  // Reset so the next reply prints its own thinking header and line endings.
  wrote_reasoning_header_ = wrote_reasoning_body_ = text_written_ = false;
}

std::string FormatUsageLine(const provider::Usage* usage, const provider::Pricing* pricing,
                            const event::CacheDiagnostics* diag) {
  if (usage == nullptr || usage->TotalTokens == 0) return "";
  std::string cache;
  // The cache split shows only for a non-empty prompt; for example, 1000 prompt tokens with 600
  // hits and no misses reported give 400 new.
  if (usage->PromptTokens > 0) {
    cache = base::Sprintf(" (%d cached / %d new)", usage->CacheHitTokens, usage->UncachedPromptTokens());
  }
  std::string reasoning;
  if (usage->ReasoningTokens > 0) reasoning = base::Sprintf(" (%d reasoning)", usage->ReasoningTokens);
  std::string cost;
  if (pricing != nullptr) cost = base::Sprintf(" · %s%.4f", pricing->Symbol(), pricing->Cost(*usage));
  std::string prefix;
  if (diag != nullptr && diag->PrefixChanged) {
    std::string reasons;
    // Reasons are joined with '+', so tools and log_rewrite give "tools+log_rewrite".
    for (const auto& r : diag->PrefixChangeReasons) reasons += (reasons.empty() ? "" : "+") + r;
    prefix = " · cache prefix changed: " + (reasons.empty() ? std::string("unknown") : reasons);
  }
  return base::Sprintf("  · %d tok · in %d%s · out %d%s%s%s", usage->TotalTokens, usage->PromptTokens, cache,
                       usage->CompletionTokens, reasoning, cost, prefix);
}

std::string CompactArgs(std::string_view args) {
  const std::string_view s = TrimSpace(args);
  size_t runes = 0;
  // runes counts code points while i moves by the byte length Decode reports, so a multibyte
  // character is never split. Reaching 120 with bytes left returns the first 120 code points and
  // "...", while exactly 120 code points come back whole.
  for (size_t i = 0; i < s.size(); ++runes) {
    if (runes == 120) return std::string(s.substr(0, i)) + "...";
    i += base::utf8::Decode(s.substr(i)).Width;
  }
  return std::string(s);
}

}  // namespace penlark::agent
