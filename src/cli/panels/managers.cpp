#include "cli/panels/managers.h"

#include <mutex>
#include <string>

#include "cli/chat/chat.h"
#include "cli/panels/skills_views.h"

namespace penlark::cli {

void RegisterManagers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* word : {"/skills", "/skill"}) {
      RegisterSlash(word, [word](ChatTUI& chat, std::string_view args) {
        return RunSkillSubcommand(chat, std::string(word) + " " + std::string(args));
      });
    }
  });
}

}  // namespace penlark::cli
