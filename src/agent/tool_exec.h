// Helpers of tool-call execution that callers and tests use directly. The executor itself is a
// private part of Agent (tool_exec.cpp).
#pragma once

#include <string>
#include <string_view>

namespace penlark::agent {

// An output text as it goes to the model.
struct Shortened {
  std::string Text{};
  bool Truncated = false;
  std::string Notice{};  // "tool output truncated: …" when Truncated
};

// Passes texts of at most 32768 bytes unchanged; cuts longer ones to their first and last 16384
// bytes (moved to UTF-8 character boundaries) around a marker that says how much was elided.
Shortened ShortenOutput(std::string_view text);

}  // namespace penlark::agent
