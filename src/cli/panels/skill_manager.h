// The skill manager: the panel's record (skills, source rows, the edited on/off maps, the search
// box and the cursors), its keys, and which file or folder deleting a skill removes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/chat/chat.h"
#include "skill/skill.h"
#include "tui/message.h"

namespace penlark::cli {

// What deleting a skill removes: the folder of a SKILL.md, else the skill's own file. nullopt: a
// built-in skill (never deletable). Only a target strictly below one of the store's roots (both
// resolved on disk, the target's last component itself not followed) is deletable; anything else
// — a SKILL.md placed directly in a root, a path outside every root — is refused with
// "refusing to remove unsafe skill directory %q".
base::Result<std::optional<std::string>> skillDeleteTarget(const skill::Skill& s,
                                                           const std::vector<skill::Root>& roots);

// Removes target with everything below it. A symbolic link is removed itself, never what it
// points to, and links inside a removed folder are not followed.
base::Status removeSkillTarget(const std::string& target);

// ---- enablement and the session refresh ----

// Writes the on/off changes (name → on) into [skills] disabled_skills of the user configuration
// file at user_config (that one file only: edited, then saved; a file that does not decode is left
// alone) and schedules the session refresh. Every failure is one notice and writes nothing; an
// unknown name aborts the whole set. Returns the rebuild command to run, or none.
tui::Cmd skillSaveEnabledChanges(ChatTUI& chat, const std::map<std::string, bool>& changes,
                                 const std::string& user_config);
// The same on the user's own configuration file.
tui::Cmd skillSaveEnabledChanges(ChatTUI& chat, const std::map<std::string, bool>& changes);
// Saves the session, shows message (when not empty) and returns the command that rebuilds the
// controller on the same model, history and session file (its result is a ModelSwitchMsg); none,
// with a notice, when the chat cannot rebuild or a turn is running, and silently without a
// controller.
tui::Cmd scheduleSkillSessionRefresh(ChatTUI& chat, std::string_view reason, std::string_view message);

// One source row of the panel.
struct SkillRootLine {
  std::string Dir;  // for the built-in row the catalogue's built-in source text
  skill::Scope Scope = skill::Scope::Project;
  skill::PathStatus Status = skill::PathStatus::Missing;
  int Skills = 0;           // listed skills found in it
  bool Configured = false;  // a custom root named in the configuration
  bool Diagnostic = false;  // a convention folder only worth showing as a diagnostic
};

enum class SkillActionKind { Toggle, Delete };
struct SkillActionItem {
  SkillActionKind Kind = SkillActionKind::Toggle;
  std::string Label;
};

// A stable sort by scope (project, custom, global, built-in), then by name.
std::vector<skill::Skill> sortedSkills(std::vector<skill::Skill> skills);
// The rows of roots (in precedence order) with the listed skills counted into them, and a last
// built-in row when a built-in skill is listed.
std::vector<SkillRootLine> skillRootLines(const std::vector<skill::Root>& roots,
                                          const std::vector<skill::Skill>& skills);
// Whether the skill lives in the row's folder (the built-in row: a built-in skill).
bool skillInRoot(const SkillRootLine& row, const skill::Skill& s);
// "toggle", then "delete" when the skill is deletable below one of roots.
std::vector<SkillActionItem> skillActionsFor(const skill::Skill& s, const std::vector<skill::Root>& roots);

// What a key asks of the chat beyond the panel's own state.
enum class SkillPickerEffect {
  None,
  Save,    // write the changed on/off states and refresh the session
  Close,   // close the panel, dropping the edits
  Rescan,  // read the skills again (then Rescanned)
  Delete,  // remove DeleteSkill (Confirm-delete mode said yes)
};

class SkillPicker {
 public:
  enum class Mode { Skills, Sources, SourceSkills, Detail, ConfirmDelete };

  // skills in any order; disabled names start off. roots are the store's, in precedence order.
  SkillPicker(std::vector<skill::Skill> skills, std::vector<skill::Root> roots,
              const std::vector<std::string>& disabled);

  // Applies one key; the cursors are clamped afterwards.
  SkillPickerEffect HandleKey(const tui::KeyMsg& key);
  // A fresh listing after a rescan, a delete or a save: the on/off edits of skills still listed
  // survive, and the cursors are clamped to the new lists.
  void Rescanned(std::vector<skill::Skill> skills, std::vector<skill::Root> roots,
                 const std::vector<std::string>& disabled);
  // After the chat's attempt to remove DeleteSkill: success drops it from the maps and returns to
  // the list, failure returns to the detail.
  void FinishDelete(bool removed);

  bool SkillEnabled(std::string_view name) const;
  void ToggleSkill(const std::string& name);
  // The names whose state differs from the loaded one, with their new state.
  std::map<std::string, bool> ChangedEnabled() const;
  // The list in force: the search's matches while a search with a query is active, else all.
  std::vector<const skill::Skill*> FilteredSkills() const;
  std::vector<const SkillRootLine*> VisibleRoots() const;
  const SkillRootLine* SelectedRoot() const;
  std::vector<const skill::Skill*> SelectedRootSkills() const;
  const skill::Skill* SelectedSkill() const;

  // ---- state (read by the view and the tests) ----
  Mode CurrentMode = Mode::Skills;
  std::vector<skill::Skill> Skills;
  std::vector<SkillRootLine> Roots;
  std::vector<skill::Root> StoreRoots;
  std::map<std::string, bool> Enabled, OriginalEnabled;
  std::string Query;
  int Sel = 0, SourceSel = 0, SourceSkillSel = 0;
  bool ShowDiagnostics = false;
  bool SearchActive = false;
  skill::Skill DetailSkill;
  Mode DetailBack = Mode::Skills;
  int DetailAction = 0;
  int Confirm = 0;  // 0 "Delete", 1 "Cancel"
  skill::Skill DeleteSkill;

 private:
  void clamp();
  void openDetail(const skill::Skill& s);
  void syncEnabledMaps(const std::vector<std::string>& disabled);
  SkillPickerEffect searchKey(const tui::KeyMsg& key, const std::string& name);
  SkillPickerEffect skillsKey(const std::string& name);
  SkillPickerEffect sourcesKey(const std::string& name);
  SkillPickerEffect sourceSkillsKey(const std::string& name);
  SkillPickerEffect detailKey(const std::string& name);
  SkillPickerEffect confirmKey(const std::string& name);
};

// ---- the chat ----

// A skill store over the working directory with the custom folders the configuration names under
// the session's trust decision, listing disabled skills too (a fresh store on every call).
skill::Store chatSkillStore(bool project_trusted);
// The names the Controller reports disabled; none without one.
std::vector<std::string> chatDisabledSkillNames(const ChatTUI& chat);
// The key a panel receives (typed text, "space" or a key's name) as the picker's key.
tui::KeyMsg panelKeyMsg(std::string_view key);
// Opens the skill manager as the chat's panel, or notices that there are no skills.
tui::Cmd OpenSkillPicker(ChatTUI& chat);
// Opens the skill manager over a record built already.
tui::Cmd OpenSkillPickerOver(ChatTUI& chat, SkillPicker p);
// The open skill manager's record, or nullptr.
const SkillPicker* OpenSkillPickerOf(const ChatTUI& chat);

// ---- drawing ----

// The list rows the panel shows for a chat height: 18 before the height is known, else
// height − 14 kept between 8 and 18.
int skillPickerVisibleRows(int height);
// The window [first, second) over a list of n rows showing rows rows around cursor.
std::pair<int, int> skillListWindow(int n, int rows, int cursor);
// A rough token count of the skill's body (or description): 0 for blank text, else at least 10,
// rounded up to tens.
int approxSkillTokens(const skill::Skill& s);
// The three lines of the search box (each ending in a line break).
std::string renderSkillSearchBox(std::string_view query, bool active, int width);
// One skill row: cursor, number, name column, on/off state and meta.
std::string renderSkillRow(int number, bool selected, bool enabled, int width, const skill::Skill& s);
// "N available · N project · …", or the search's "N matching · N total"; "" without skills.
std::string skillPickerSummary(const SkillPicker& p);
// The skills mode at a chat width and height (width 0 or less: 80; at least 40).
std::string renderSkillPickerSkills(const SkillPicker& p, int width, int height);
// The source rows with their status and counts, and the diagnostics switch.
std::string renderSkillPickerSources(const SkillPicker& p, int width);
// The selected source's skills; the sources when no source row is visible (the picker's update
// step has already moved its mode back, the drawing stays read-only).
std::string renderSkillPickerSourceSkills(const SkillPicker& p, int width, int height);
// One skill: header, on/off state, the numbered actions, the first lines of its body.
std::string renderSkillPickerDetail(const SkillPicker& p, int width);
// "Delete skill /name?" with what would be removed, then Delete and Cancel.
std::string renderSkillPickerConfirmDelete(const SkillPicker& p, int width);
// The current mode's text, without a trailing line break.
std::string renderSkillPicker(const SkillPicker& p, int width, int height);
// The footer hint of the current mode.
std::string skillPickerHint(const SkillPicker& p);

}  // namespace penlark::cli
