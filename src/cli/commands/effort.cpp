/*
 * Implements the chat's /effort command and the status line's effort tag. CurrentConfigProvider
 * resolves the chat's model reference to a provider entry and a full "provider/model" reference.
 * RunEffortCommand either reports the entry's effort setting or validates a new level, saves it to
 * the user file and confirms that the reloaded configuration really uses it. It then returns a
 * command that rebuilds the controller with the old history and session path. The refusals come
 * before the save, so a refused request writes nothing.
 */
#include "cli/commands/effort.h"

#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/term.h"
#include "boot/boot.h"
#include "cli/commands/args.h"

namespace penlark::cli {

namespace {

// Joins the levels with "|", with no separator before the first, e.g. {"auto","high","max"} gives
// "auto|high|max"; an empty list gives "".
std::string joinLevels(const std::vector<std::string>& levels) {
  std::string out;
  for (const auto& l : levels) {
    if (!out.empty()) out += '|';
    out += l;
  }
  return out;
}

}  // namespace

base::Result<CurrentProvider> CurrentConfigProvider(const ChatTUI& chat) {
  auto loaded = config::LoadTrusted(".", chat.ProjectTrusted());
  if (!loaded) return base::Fail(loaded.error());
  return CurrentConfigProvider(chat, loaded->Tree);
}

base::Result<CurrentProvider> CurrentConfigProvider(const ChatTUI& chat, const config::Config& cfg) {
  std::string ref(base::strings::TrimSpace(chat.ModelRef));
  // A chat with no explicit model (blank after trimming) resolves through the configuration's
  // default_model.
  if (ref.empty()) ref = cfg.DefaultModel;
  auto entry = cfg.ResolveModel(ref);
  if (!entry) return base::Fail(base::Errorf("unknown model %q", ref));
  CurrentProvider out{*entry, ""};
  // A reference that already names a model ("deep/deepseek-chat") is kept; a bare provider name
  // such as "mine" becomes entry->Name + "/" + entry->Model, e.g. "mine/m1", which is the
  // reference the rebuild is given.
  out.FullRef = ref.find('/') != std::string::npos && ref != entry->Name ? ref : entry->Name + "/" + entry->Model;
  return out;
}

namespace {

void setEffortLevel(ChatTUI& chat, const base::Result<CurrentProvider>& cur) {
  // Cleared first, so an unresolvable model or a non-configurable entry leaves the tag empty
  // instead of showing the previous model's level.
  chat.EffortLevel.clear();
  if (cur && config::EffortCapabilityForEntry(&cur->Entry).Configurable) {
    chat.EffortLevel = config::EffortDisplay(&cur->Entry);
  }
}

}  // namespace

void RefreshEffortStatus(ChatTUI& chat) { setEffortLevel(chat, CurrentConfigProvider(chat)); }

void RefreshEffortStatusFrom(ChatTUI& chat, const config::Config& cfg) {
  setEffortLevel(chat, CurrentConfigProvider(chat, cfg));
}

tui::Cmd RunEffortCommand(ChatTUI& chat, std::string_view line) {
  auto cur = CurrentConfigProvider(chat);
  if (!cur) {
    chat.Notice("effort: " + base::SanitizeTerminal(cur.error().Message()));
    return {};
  }
  const config::ProviderEntry& entry = cur->Entry;
  const std::string name = base::SanitizeTerminal(entry.Name);
  const config::EffortCapability cap = config::EffortCapabilityForEntry(&entry);
  if (!cap.Configurable) {
    chat.Notice("effort is not configurable for " + name);
    return {};
  }
  const std::vector<std::string> words = TokenizeArgs(line);
  // Only the command word was given, so the current, default and allowed levels are reported and
  // nothing is saved.
  if (words.size() <= 1) {
    chat.Notice(base::Sprintf("effort for %s: %s (default: %s; options: %s)", name, config::EffortDisplay(&entry),
                              cap.DefaultLevel, joinLevels(cap.Levels)));
    return {};
  }
  if (words.size() > 2) {
    chat.Notice("usage: /effort " + joinLevels(cap.Levels));
    return {};
  }
  // The typed level is checked against this entry's levels before any state is touched; its error
  // message is shown as it is.
  auto effort = config::NormalizeEffort(&entry, words[1]);
  if (!effort) {
    chat.Notice(base::SanitizeTerminal(effort.error().Message()));
    return {};
  }
  // Without a controller builder, the saved effort could not reach the session, so the request
  // stops before the file is written.
  if (!chat.BuildController) {
    chat.Notice("model switching is unavailable in this session");
    return {};
  }
  // Rebuilding takes the old controller's history, so a turn still in progress would be cut off.
  if (chat.Ctrl && chat.Ctrl->Running()) {
    chat.Notice("finish or cancel the current turn before changing effort");
    return {};
  }
  const std::string user = config::UserConfigPath();
  if (user.empty()) {
    chat.Notice("effort: cannot resolve user config directory");
    return {};
  }
  // Only the user file is edited; a file that does not parse is left as it is.
  base::Status st = boot::SaveEffort(user, entry, *effort);
  // On failure, nothing was saved and no rebuild is started.
  if (!st) {
    chat.Notice("effort: " + base::SanitizeTerminal(st.error().Message()));
    return {};
  }
  // A trusted project file with its own [[providers]] replaces the user's list: the saved effort
  // would never reach the rebuilt session.
  auto check = boot::CheckEffort(".", chat.ProjectTrusted(), cur->FullRef, *effort);
  if (!check) {
    chat.Notice("effort: " + base::SanitizeTerminal(check.error().Message()));
    return {};
  }
  // The user file already holds the new level, but no rebuild is returned because the session
  // would not pick it up.
  if (!check->Applied) {
    chat.Notice(base::Sprintf("effort: saved to %s, but %s defines [[providers]] and overrides it",
                              base::SanitizeTerminal(user), base::SanitizeTerminal(check->OverridingFile)));
    return {};
  }
  // An empty normalized effort means auto.
  const std::string shown = effort->empty() ? "auto" : *effort;
  chat.Notice(base::Sprintf("setting effort for %s to %s…", name, shown));
  std::vector<provider::Message> history;
  std::string path;
  // The old controller is captured by the rebuild, which keeps it alive until its ModelSwitchMsg
  // carries it as OldCtrl.
  std::shared_ptr<control::Controller> old = chat.Ctrl;
  if (old) {
    history = old->History();
    path = old->SessionPath();
    // A failed snapshot is only reported; the rebuild still goes ahead.
    if (auto snap = old->Snapshot(); !snap) {
      chat.Notice("effort: snapshot: " + base::SanitizeTerminal(snap.error().Message()));
    }
  }
  // Set before the rebuild runs, so the chat knows a switch is coming.
  chat.ModelSwitchPending = true;
  // Everything the rebuild needs is copied or moved into the closure, so it can run later without
  // reading the chat.
  tui::Cmd rebuild = [build = chat.BuildController, ref = cur->FullRef, history = std::move(history),
                      path = std::move(path), old](const base::Context&) -> tui::Msg {
    ModelSwitchMsg m;
    m.Ref = ref;
    auto ctrl = build(ref, history, path);
    // A failed build still returns a message, with Ref and Err set and no controller.
    if (!ctrl) {
      m.Err = ctrl.error();
      return m;
    }
    m.Ctrl = *ctrl;
    m.OldCtrl = old;
    m.Label = (*ctrl)->Label();
    m.Commands = (*ctrl)->Commands();
    m.Skills = (*ctrl)->Skills();
    m.Host = (*ctrl)->Host();
    return m;
  };
  chat.Notice(base::Sprintf("effort for %s set to %s", name, shown));
  return rebuild;
}

}  // namespace penlark::cli
