// Splitting a Markdown file's leading "---" header of key-value lines from its body. Skills,
// custom commands, memory files and output styles keep their settings there.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace penlark::frontmatter {

// Lower-case key to value; only keys with a non-empty value are present.
using HeaderMap = std::map<std::string, std::string>;

struct Document {
  HeaderMap Header;
  std::string Body;
};

// Splits text (line ends normalised to "\n") into its header and body. Without an opening and a
// closing "---" line the header is empty and the body is the whole text. A key with an empty
// value followed by "- item" lines gets the items joined by ", ". Never fails.
Document Split(std::string_view text);

}  // namespace penlark::frontmatter
