// Separates a leading <think>...</think> block of an answer's content from its text, delta by
// delta, holding back only what could still be part of a tag.
#pragma once

#include <string>
#include <string_view>

namespace penlark::provider::openai {

class ThinkSplitter {
 public:
  struct Parts {
    std::string Reasoning;
    std::string Text;
  };
  // Feeds one content delta.
  Parts Feed(std::string_view delta);
  // Ends the answer: text held back goes out as reasoning inside the block, else as text.
  Parts Flush();

 private:
  Parts scanClose(Parts out);
  int state_ = 0;  // 0 undecided, 1 inside the thinking block, 2 plain text from now on
  std::string pending_;
};

}  // namespace penlark::provider::openai
