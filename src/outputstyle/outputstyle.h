// Output styles: named blocks of text about how to communicate that are appended to, or
// replace, the configured system prompt. Three are built in; users and projects add Markdown
// files under "output-styles" in the convention directories.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace penlark::outputstyle {

struct OutputStyle {
  std::string Name{};
  std::string Description{};
  std::string Body{};      // the text added to the system prompt
  bool KeepCoding = true;  // true: appended to the configured prompt; false: replaces it
  bool Builtin = false;
  std::string Path{};  // the file it came from; empty for built-ins

  bool operator==(const OutputStyle&) const = default;
};

// The style directories from lowest to highest precedence: "output-styles" inside .claude,
// .agent, .agents and .penlark under the home directory (left out when it is unknown), then
// the same four under the working directory.
std::vector<std::string> Dirs();

// The built-in styles and the style files of dirs, a later file replacing an earlier style of
// the same name (compared ignoring case), sorted by name. Unreadable directories and files
// and files without a body are skipped; so is a directory inside the working directory that a
// link leads out of it. Files are read beneath their directory.
std::vector<OutputStyle> List(const std::vector<std::string>& dirs);

// The style named `name` (ignoring case and surrounding white space) among List(dirs). An empty
// name, "default" and an unknown name give none.
std::optional<OutputStyle> Resolve(std::string_view name, const std::vector<std::string>& dirs);

// The system prompt with the style applied: unchanged for a style without a body; the body
// alone when the style replaces the prompt or the prompt is blank; else the prompt, a blank
// line and the body.
std::string Apply(std::string_view system_prompt, const OutputStyle& style);

}  // namespace penlark::outputstyle
