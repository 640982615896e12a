// The skill manager in the chat: opening it, its keys as a panel, saving, rescanning and deleting.
#include <algorithm>
#include <memory>

#include "base/format.h"
#include "base/term.h"
#include "cli/panels/skill_manager.h"
#include "config/config.h"
#include "control/control.h"
#include "i18n/i18n.h"

namespace penlark::cli {

// Only the custom skill folders come from the configuration, loaded under the trust decision; when
// loading fails, the store gets none.
skill::Store chatSkillStore(bool project_trusted) {
  std::vector<std::string> custom;
  if (auto cfg = config::LoadTrusted(".", project_trusted)) custom = cfg->Tree.SkillCustomPaths();
  return skill::Store::New("", "", custom, {}, false, nullptr);
}

std::vector<std::string> chatDisabledSkillNames(const ChatTUI& chat) {
  std::vector<std::string> out;
  // Without a controller nothing is reported disabled, so every skill starts on.
  if (!chat.Ctrl) return out;
  for (const auto& s : chat.Ctrl->DisabledSkills()) out.push_back(s.Name);
  return out;
}

tui::KeyMsg panelKeyMsg(std::string_view key) {
  // The "space" name becomes a Space key that also carries a " " rune.
  if (key == "space") {
    tui::KeyMsg k = tui::SpecialKey(tui::KeyType::Space);
    k.Runes = " ";
    return k;
  }
  // One typed character, or text with characters beyond ASCII, is typed text; anything else is a
  // key's name ("enter", "ctrl+a"), which types nothing.
  const bool wide = std::any_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  // Example: "a" and "漢" become typed text, while "enter" and "ctrl+a" become Char keys whose
  // Runes hold the key's name.
  if (key.size() == 1 || wide) return tui::RunesKey(key);
  tui::KeyMsg k;
  k.Type = tui::KeyType::Char;
  k.Runes = std::string(key);
  return k;
}

namespace {

// Owns the picker record and turns each effect that HandleKey returns into chat actions; the chat
// holds it through chat.Picker.
class SkillPickerPanel : public KeyPanel {
 public:
  explicit SkillPickerPanel(SkillPicker p) : p_(std::move(p)) {}

  tui::Cmd Key(ChatTUI& chat, const std::string& key) override {
    // The picker updates its own state first, and only the effect it returns reaches the chat.
    switch (p_.HandleKey(panelKeyMsg(key))) {
      case SkillPickerEffect::None:
        return {};
      case SkillPickerEffect::Close:
        // Dropping the panel also drops every unsaved toggle.
        chat.Picker.reset();
        return {};
      case SkillPickerEffect::Save:
        return save(chat);
      case SkillPickerEffect::Rescan:
        refresh(chat);
        chat.Notice(i18n::Active().SkillPickerRescanned);
        return {};
      case SkillPickerEffect::Delete:
        return remove(chat);
    }
    return {};
  }

  bool InTranscript() const override { return true; }
  std::string Render(const ChatTUI& chat) const override {
    // The same width goes to the frame style and to the content, so the text is laid out for the
    // frame it is drawn in.
    const int w = ManagerWidth(chat.Width);
    return ManagerContentPanelStyle(w).Render(renderSkillPicker(p_, w, chat.Height));
  }
  std::string RenderFooter(const ChatTUI& chat) const override { return RenderMainManagerFooter(skillPickerHint(p_), chat.Width); }
  std::string StatusHint() const override { return std::string(i18n::Active().SkillPickerStatusLabel); }

  const SkillPicker& Picker() const { return p_; }

 private:
  // The store's listing replaces the chat's skills; the panel keeps its pending toggles.
  void refresh(ChatTUI& chat) {
    // A fresh store reads the folders again, so skills added or removed on disk show up;
    // chat.Skills is replaced so that it matches the panel.
    skill::Store store = chatSkillStore(chat.ProjectTrusted());
    chat.Skills = store.List();
    p_.Rescanned(chat.Skills, store.Roots(), chatDisabledSkillNames(chat));
  }

  tui::Cmd save(ChatTUI& chat) {
    // The changes are copied out before the panel is released, and the rest of save works only
    // from that copy and the chat.
    const std::map<std::string, bool> changes = p_.ChangedEnabled();
    chat.Picker.reset();  // this panel lives on for the call through the chat's own reference
    // Example: toggling a skill twice puts it back in its loaded state, so nothing is written and
    // only a notice is shown.
    if (changes.empty()) {
      chat.Notice(i18n::Active().SkillPickerNoChanges);
      return {};
    }
    return skillSaveEnabledChanges(chat, changes);
  }

  tui::Cmd remove(ChatTUI& chat) {
    // A copy is taken so the name used for the notice does not depend on what FinishDelete leaves
    // in DeleteSkill.
    const skill::Skill s = p_.DeleteSkill;
    auto target = skillDeleteTarget(s, p_.StoreRoots);
    // On each failure path FinishDelete(false) sends the picker back to the detail view, and the
    // panel stays open.
    if (!target) {
      chat.Notice("skill " + base::SanitizeTerminal(target.error().Message()));
      p_.FinishDelete(false);
      return {};
    }
    if (!*target) {
      chat.Notice("skill delete: built-in skills cannot be removed");
      p_.FinishDelete(false);
      return {};
    }
    if (auto st = removeSkillTarget(**target); !st) {
      chat.Notice("skill " + base::SanitizeTerminal(st.error().Message()));
      p_.FinishDelete(false);
      return {};
    }
    // On success the steps run in order: the picker returns to its list, the notice is shown, the
    // listing is read again so the skill is gone, and then the session refresh is scheduled.
    p_.FinishDelete(true);
    const std::string name = base::SanitizeTerminal(s.Name);
    chat.Notice(base::Sprintf(i18n::Active().SkillPickerDeletedFmt, name));
    refresh(chat);
    return scheduleSkillSessionRefresh(chat, "skill delete", "deleted skill " + name + " — refreshing session");
  }

  SkillPicker p_;
};

}  // namespace

tui::Cmd OpenSkillPicker(ChatTUI& chat) {
  skill::Store store = chatSkillStore(chat.ProjectTrusted());
  // With a controller the list comes from AllSkills, disabled skills included; the roots always
  // come from the fresh store.
  std::vector<skill::Skill> skills = chat.Ctrl ? chat.Ctrl->AllSkills() : store.List();
  if (skills.empty()) {
    chat.Notice(i18n::Active().ListSkillsNone);
    return {};
  }
  return OpenSkillPickerOver(chat, SkillPicker(std::move(skills), store.Roots(), chatDisabledSkillNames(chat)));
}

tui::Cmd OpenSkillPickerOver(ChatTUI& chat, SkillPicker p) {
  // Replaces whichever panel was open before.
  chat.Picker = std::make_shared<SkillPickerPanel>(std::move(p));
  return {};
}

const SkillPicker* OpenSkillPickerOf(const ChatTUI& chat) {
  // Another kind of panel, or no panel at all, gives nullptr.
  if (auto panel = std::dynamic_pointer_cast<SkillPickerPanel>(chat.Picker)) return &panel->Picker();
  return nullptr;
}

}  // namespace penlark::cli
