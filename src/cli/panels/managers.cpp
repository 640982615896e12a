#include "cli/panels/managers.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "cli/chat/chat.h"
#include "cli/panels/mcp_manager.h"
#include "cli/panels/mcp_report.h"
#include "cli/panels/resume.h"
#include "cli/panels/skills_views.h"
#include "cli/panels/views.h"
#include "i18n/i18n.h"

namespace penlark::cli {

namespace {
std::optional<SlashArgRows> argRows(CompletionResult r) {
  if (!r.Handled) return std::nullopt;
  return SlashArgRows{std::move(r.Items), r.Start};
}
}  // namespace

void RegisterManagers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* word : {"/skills", "/skill"}) {
      RegisterSlash(word, [word](ChatTUI& chat, std::string_view args) {
        return RunSkillSubcommand(chat, std::string(word) + " " + std::string(args));
      });
    }
    // The forms of /mcp that the commands library hands over, by phrase (a typed word never
    // holds a blank, so no input line reaches these directly).
    RegisterSlash("/mcp open", [](ChatTUI& chat, std::string_view) { return OpenMCPManager(chat, "", ""); });
    RegisterSlash("/mcp show",
                  [](ChatTUI& chat, std::string_view name) { return OpenMCPManager(chat, "show", name); });
    RegisterSlash("/mcp tools",
                  [](ChatTUI& chat, std::string_view name) { return OpenMCPManager(chat, "tools", name); });
    RegisterSlash("/mcp list", [](ChatTUI& chat, std::string_view) -> tui::Cmd {
      if (auto draw = MCPStatusDraw(chat.Host.get())) {
        chat.CommitDrawn(std::move(*draw));
      } else {
        chat.Notice(i18n::Active().SlashMCPNone);
      }
      return {};
    });
    // Argument rows of the completion popup that only this library knows.
    RegisterSlashArgs(
        "/resume", [](ChatTUI& chat, std::string_view line) { return argRows(ResumeArgItems(chat, line)); });
    RegisterSlashArgs("/model", [](ChatTUI& chat, std::string_view line) {
      return argRows(ModelArgItems(line, chat.ModelRef, chat.ProjectTrusted()));
    });
  });
}

}  // namespace penlark::cli
