/*
 * Registers the panel slash words in the chat's table once per process and splits command lines
 * into words. The /resume and /model handlers put the word back before their arguments, so their
 * runners parse a full command line. /rewind ignores its arguments, and /theme, /memory and
 * /forget act at once and return an empty Cmd.
 */
#include "cli/panels/panels.h"

#include <mutex>

#include "base/format.h"
#include "cli/panels/resume.h"
#include "cli/panels/rewind.h"
#include "cli/panels/views.h"
#include "cli/render/markdown.h"
#include "cli/render/theme.h"

namespace penlark::cli {

void RegisterPanels() {
  // call_once makes any later call to RegisterPanels a no-op, so no word is registered twice.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterSlash("/resume", [](ChatTUI& chat, std::string_view args) {
      return RunResumeCommand(chat, "/resume " + std::string(args));
    });
    RegisterSlash("/rewind", [](ChatTUI& chat, std::string_view) { return OpenRewind(chat); });
    RegisterSlash("/model", [](ChatTUI& chat, std::string_view args) {
      return RunModelSubcommand(chat, "/model " + std::string(args));
    });
    RegisterSlash("/theme", [](ChatTUI& chat, std::string_view args) {
      RunThemeSubcommand(chat, "/theme " + std::string(args));
      return tui::Cmd();
    });
    RegisterSlash("/memory", [](ChatTUI& chat, std::string_view) {
      ShowMemory(chat);
      return tui::Cmd();
    });
    RegisterSlash("/forget", [](ChatTUI& chat, std::string_view args) {
      ForgetMemory(chat, args);
      return tui::Cmd();
    });
  });
}

// Collects each run of non-blank characters; empty or blank-only input gives an empty vector. For
// example, "/resume  2\n" gives {"/resume", "2"}.
std::vector<std::string> CommandWords(std::string_view line) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace penlark::cli
