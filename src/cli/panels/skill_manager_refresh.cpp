/*
 * Rebuilds the chat's controller after a skill change on disk. skillSaveEnabledChanges matches the
 * changed names against the controller's full skill list, edits the user configuration file, and
 * then calls scheduleSkillSessionRefresh. That function saves a snapshot of the session, sets
 * ModelSwitchPending, and returns a command that calls BuildController with the same model ref,
 * history and session path, packing the result into a ModelSwitchMsg. The chat is read only while
 * scheduling; the command itself uses only the copies it captured.
 */
#include "base/format.h"
#include "base/log.h"
#include "base/term.h"
#include "cli/panels/skill_manager.h"
#include "config/config.h"
#include "control/control.h"

namespace penlark::cli {

tui::Cmd scheduleSkillSessionRefresh(ChatTUI& chat, std::string_view reason, std::string_view message) {
  // The checks run in order: no builder gives a notice, no controller returns silently, and a
  // running turn gives a notice.
  if (!chat.BuildController) {
    chat.Notice("skill refresh unavailable in this session");
    return {};
  }
  if (!chat.Ctrl) return {};
  if (chat.Ctrl->Running()) {
    chat.Notice("cannot refresh skills while a turn is running");
    return {};
  }
  auto history = chat.Ctrl->History();
  std::string session_path = chat.Ctrl->SessionPath();
  // A failed snapshot is only logged, and the refresh goes ahead.
  if (auto st = chat.Ctrl->Snapshot(); !st.has_value()) {
    base::log::Warn(std::string(reason) + ": snapshot failed", {{"err", st.error().Message()}});
  }
  if (!message.empty()) chat.Notice(message);
  // Set before the command runs; the panel test checks it right after saving.
  chat.ModelSwitchPending = true;
  BuildControllerFunc build = chat.BuildController;
  std::string ref = chat.ModelRef;
  // Capturing the shared pointer keeps the old controller alive until the message carrying it as
  // OldCtrl has been handled.
  std::shared_ptr<control::Controller> old = chat.Ctrl;
  return tui::Cmd([build, ref, history = std::move(history), session_path, old](const base::Context&) -> tui::Msg {
    ModelSwitchMsg out;
    out.Ref = ref;
    out.Refresh = true;
    auto built = build(ref, history, session_path);
    // On a build failure the message carries only Err, along with Ref and Refresh.
    if (!built.has_value()) {
      out.Err = built.error();
      return out;
    }
    out.Ctrl = *built;
    out.OldCtrl = old;
    // A builder that succeeds with a null controller leaves the label, commands, skills and host
    // empty.
    if (out.Ctrl) {
      out.Label = out.Ctrl->Label();
      out.Commands = out.Ctrl->Commands();
      out.Skills = out.Ctrl->Skills();
      out.Host = out.Ctrl->Host();
    }
    return out;
  });
}

tui::Cmd skillSaveEnabledChanges(ChatTUI& chat, const std::map<std::string, bool>& changes,
                                 const std::string& user_config) {
  // An empty set does nothing and gives no notice.
  if (changes.empty()) return {};
  if (!chat.BuildController || !chat.Ctrl) {
    chat.Notice("skill toggle unavailable in this session");
    return {};
  }
  if (chat.Ctrl->Running()) {
    chat.Notice("cannot change skills while a turn is running");
    return {};
  }
  std::map<std::string, std::string> by_key;
  // Names are matched through config::SkillNameKey, and the controller's own spelling is the one
  // written to the file.
  for (const auto& s : chat.Ctrl->AllSkills()) by_key[config::SkillNameKey(s.Name)] = s.Name;
  // A file that exists but does not decode is reported, never replaced by the defaults.
  std::string failure;
  // The first unknown name or failed SetSkillEnabled returns an error from the edit, so the
  // remaining changes are not applied; failure holds the exact notice to show.
  auto st = config::EditFile(user_config, [&](config::Config& cfg) -> base::Status {
    for (const auto& [name, on] : changes) {
      std::string verb = on ? "enable" : "disable";
      auto it = by_key.find(config::SkillNameKey(name));
      if (it == by_key.end()) {
        failure = "skill " + verb + ": unknown skill: " + base::SanitizeTerminal(name);
        return base::Fail(failure);
      }
      if (auto set = cfg.SetSkillEnabled(it->second, on); !set.has_value()) {
        failure = "skill " + verb + ": " + base::SanitizeTerminal(set.error().Message());
        return set;
      }
    }
    return base::Ok();
  });
  if (!st.has_value()) {
    // When failure is empty, the error came from EditFile itself, for example a file that does not
    // decode.
    chat.Notice(!failure.empty() ? failure : "skill toggle: " + base::SanitizeTerminal(st.error().Message()));
    return {};
  }
  std::string message;
  // Example: {flat: off} gives "disabled skill flat — refreshing session", while two changes give
  // "updated 2 skills — refreshing session".
  if (changes.size() == 1) {
    const auto& [name, on] = *changes.begin();
    message = std::string(on ? "enabled skill " : "disabled skill ") + base::SanitizeTerminal(name) +
              " — refreshing session";
  } else {
    message = base::Sprintf("updated %d skills — refreshing session", static_cast<int>(changes.size()));
  }
  return scheduleSkillSessionRefresh(chat, "skill toggle", message);
}

tui::Cmd skillSaveEnabledChanges(ChatTUI& chat, const std::map<std::string, bool>& changes) {
  return skillSaveEnabledChanges(chat, changes, config::UserConfigPath());
}

}  // namespace penlark::cli
