// Custom slash commands: Markdown prompt templates found in the command folders of the home
// directory, the user configuration directory and the project, named after their path
// ("git/commit.md" is git:commit), expanded with $1, $2, $ARGUMENTS and $$; and the slash_command
// tool, through which the model expands a command (or a skill) itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tool/tool.h"

namespace penlark::command {

struct Command {
  std::string Name;         // path below its folder, ".md" removed, "/" as ":"
  std::string Description;  // header "description"
  std::string ArgHint;      // header "argument-hint"
  std::string Body;         // text after the header, trimmed
  std::string Source;       // the file's path

  // Body with "$$" as "$", "$ARGUMENTS" as the arguments joined by blanks and "$N" as argument N
  // (from 1; empty when out of range or unparsable). Replaced text is not scanned again.
  std::string Render(const std::vector<std::string>& args) const;
};

struct Loaded {
  std::vector<Command> Commands;  // sorted by Name; complete even when Err is set
  std::optional<base::Error> Err;  // "command load: ..." naming every file that could not be read
};

// Reads the commands of dirs, given in ascending priority: a later folder's command replaces an
// earlier one of the same name. Missing or unreadable folders and broken links are skipped.
// Links are followed, each folder walked once per top-level folder, so link loops end. In a folder
// below project (when given) they are followed only while they stay inside their folder: a file or
// folder that a link leads outside it to is not read, and its refusal joins Err; such a folder
// must also resolve inside the project, or it is not read at all. The user's own folders (the
// others) may link anywhere.
Loaded Load(const std::vector<std::string>& dirs, std::string_view project = {});

// One row of the slash_command tool's table: a skill or a command.
struct SlashEntry {
  std::string Name;
  std::string Description;
  std::string ArgHint;
  std::function<std::string(const std::vector<std::string>& args)> Render;
};

// The slash_command tool over entries: names are trimmed and one leading "/" removed, empty ones
// dropped, a later entry replacing an earlier one of the same name.
std::shared_ptr<tool::Tool> NewSlashCommandTool(const std::vector<SlashEntry>& entries);

}  // namespace penlark::command
