// The event sink of the one-shot runner: prints a turn as it happens on a plain terminal or into
// a pipe (streamed answer text, thinking and compaction lines, dimmed when colour is on, one line
// per tool call and per failed call, notices, retries of the model request, phases and one usage
// line per reply), and the usage line that the chat shows too.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "agent/interfaces.h"
#include "event/event.h"
#include "provider/provider.h"

namespace penlark::agent {

class TextSink : public event::Sink {
 public:
  // out must outlive the sink; renderer may be null; termWidth 0 or less counts as 80 columns.
  TextSink(std::ostream& out, std::shared_ptr<Renderer> renderer, int term_width);

  // Print the reasoning text itself, not only the thinking header.
  void SetShowReasoning(bool on) { show_reasoning_ = on; }

  // Whether out is a terminal. Then every text that comes from outside (the model's answer and
  // reasoning, tool names, arguments and errors, notices, summaries) is made unable to drive the
  // terminal before it is printed, and the tabs of the model's text become blanks to a terminal's
  // tab stops, as every view of the model's text lays them out; into a pipe or a file it passes
  // unchanged.
  void SetTerminal(bool on) { terminal_ = on; }

  // Whether the sink may style its own lines (the thinking marker, compaction lines) with escape
  // sequences; off (the default) into a pipe or a file and when the user asked for no colour.
  void SetColor(bool on) { color_ = on; }

  // Keeps no lock: wrap the sink with event::Sync when several tasks emit.
  void Emit(const event::Event& e) override;

 private:
  std::string outside(std::string_view text) const;
  // A piece of the streamed answer or reasoning as printed: outside text, tabs laid out from the
  // column the stream has reached.
  std::string streamed(std::string_view text);
  void dimLine(std::string_view text);
  void endOfAnswer(const event::Event& e);

  std::ostream* out_;
  std::shared_ptr<Renderer> renderer_;
  int term_width_ = 0;
  bool wrote_reasoning_header_ = false;
  bool wrote_reasoning_body_ = false;
  bool text_written_ = false;
  bool show_reasoning_ = false;
  bool wrote_anything_ = false;
  bool terminal_ = false;
  bool color_ = false;
  // The column the streamed text has reached on its line (a terminal only).
  int column_ = 0;
};

// A new sink with every flag clear.
std::shared_ptr<TextSink> NewTextSink(std::ostream& out, std::shared_ptr<Renderer> renderer, int term_width);

// "  · <total> tok · in <prompt>[ (<hit> cached / <new> new)] · out <completion>[ (<n> reasoning)]
// [ · <cost>][ · cache prefix changed: <reasons>]", or "" without usage or with 0 total tokens.
std::string FormatUsageLine(const provider::Usage* usage, const provider::Pricing* pricing,
                            const event::CacheDiagnostics* diag);

// The arguments shown on a tool line: trimmed, and cut to 120 code points and "..." when longer.
std::string CompactArgs(std::string_view args);

}  // namespace penlark::agent
