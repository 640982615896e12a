/*
 * Holds the state and key handling of the skill manager panel. SkillPicker keeps the skills sorted
 * by scope and then name, source rows built from the store's roots, and two name-to-enabled maps
 * whose difference ChangedEnabled reports as pending toggles. HandleKey sends each key to the
 * search handler while a search is active, and otherwise to the handler of the current mode; it
 * then clamps every cursor. Handlers return effects such as Save, Rescan, Delete or Close for the
 * caller to perform, and the caller reports back through Rescanned and FinishDelete.
 */
#include "cli/panels/skill_manager.h"

#include <algorithm>
#include <set>

#include "base/path.h"
#include "base/strings.h"
#include "i18n/i18n.h"

namespace penlark::cli {
namespace {

// Sort rank: project skills come first, then custom, then global, and builtin last.
int scopeRank(skill::Scope s) {
  switch (s) {
    case skill::Scope::Project:
      return 0;
    case skill::Scope::Custom:
      return 1;
    case skill::Scope::Global:
      return 2;
    case skill::Scope::Builtin:
      return 3;
  }
  return 0;
}

// A key is matched by its typed text (other than a lone space), else by its name.
std::string keyName(const tui::KeyMsg& key) {
  // A lone space falls through to key.String(), so handlers match it by the key's name rather than
  // its text.
  if (key.Type == tui::KeyType::Runes && !key.Runes.empty() && key.Runes != " ") return key.Runes;
  return key.String();
}

// text without its last character: a whole UTF-8 sequence, never part of one.
void dropLastChar(std::string& text) {
  if (text.empty()) return;
  size_t i = text.size() - 1;
  // The walk goes back over at most three continuation bytes to a lead byte. "aé" (61 C3 A9) stops
  // at C3, which wants 2 bytes, and exactly 2 remain, so "a" is left.
  size_t floor = text.size() >= 4 ? text.size() - 4 : 0;
  while (i > floor && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  unsigned char lead = static_cast<unsigned char>(text[i]);
  size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // A broken tail (a lead byte whose sequence is not what follows it) loses only its last byte.
  if ((lead & 0xC0) == 0x80 || lead < 0x80 || want != text.size() - i) i = text.size() - 1;
  // E.g. "a" followed by a lone A9 walks back to "a", which is ASCII, so only the A9 is erased.
  text.erase(i);
}

void clampTo(int& cursor, size_t count) {
  // An empty list or a negative cursor puts it at 0; otherwise it is capped at count - 1, so 7
  // with 3 entries becomes 2.
  if (count == 0 || cursor < 0) {
    cursor = 0;
    return;
  }
  cursor = std::min(cursor, static_cast<int>(count) - 1);
}

void down(int& cursor, size_t count) {
  // With count 0 the limit is -1, so the cursor stays where it is.
  if (cursor < static_cast<int>(count) - 1) ++cursor;
}
void up(int& cursor) {
  if (cursor > 0) --cursor;
}

}  // namespace

std::vector<skill::Skill> sortedSkills(std::vector<skill::Skill> skills) {
  // The sort is stable, and ties within a scope are broken by name.
  std::stable_sort(skills.begin(), skills.end(), [](const skill::Skill& a, const skill::Skill& b) {
    int ra = scopeRank(a.Scope), rb = scopeRank(b.Scope);
    if (ra != rb) return ra < rb;
    return a.Name < b.Name;
  });
  return skills;
}

std::vector<SkillRootLine> skillRootLines(const std::vector<skill::Root>& roots,
                                          const std::vector<skill::Skill>& skills) {
  std::vector<SkillRootLine> rows;
  for (const auto& r : roots) {
    SkillRootLine row;
    row.Dir = r.Dir;
    row.Scope = r.Scope;
    row.Status = r.Status;
    // Only custom roots count as configured. Every other store root is a diagnostic row, which
    // VisibleRoots hides while it has no skills and diagnostics are off.
    row.Configured = r.Scope == skill::Scope::Custom;
    row.Diagnostic = !row.Configured;
    rows.push_back(std::move(row));
  }
  int builtins = 0;
  for (const auto& s : skills) {
    if (s.Scope == skill::Scope::Builtin) {
      ++builtins;
      continue;
    }
    // Each non-builtin skill counts toward the first root of its scope whose cleaned directory
    // holds its path below it; a skill that matches none is counted nowhere.
    std::string p = base::path::Clean(s.Path);
    for (auto& row : rows) {
      if (row.Scope == s.Scope && p.starts_with(base::path::Clean(row.Dir) + "/")) {
        ++row.Skills;
        break;
      }
    }
  }
  // Builtin skills share one extra row labelled with the builtin source text, which is appended
  // only when at least one exists.
  if (builtins > 0) {
    SkillRootLine row;
    row.Dir = std::string(i18n::Active().SkillPickerBuiltinSource);
    row.Scope = skill::Scope::Builtin;
    row.Status = skill::PathStatus::Ok;
    row.Skills = builtins;
    row.Diagnostic = true;
    rows.push_back(std::move(row));
  }
  return rows;
}

bool skillInRoot(const SkillRootLine& row, const skill::Skill& s) {
  // A builtin row takes every builtin skill. Other rows take skills of their own scope whose path
  // is the directory itself or lies under it.
  if (row.Scope == skill::Scope::Builtin) return s.Scope == skill::Scope::Builtin;
  if (s.Scope != row.Scope || s.Path.empty()) return false;
  std::string p = base::path::Clean(s.Path), d = base::path::Clean(row.Dir);
  return p == d || p.starts_with(d + "/");
}

std::vector<SkillActionItem> skillActionsFor(const skill::Skill& s, const std::vector<skill::Root>& roots) {
  std::vector<SkillActionItem> out = {{SkillActionKind::Toggle, std::string(i18n::Active().SkillPickerActionToggle)}};
  auto target = skillDeleteTarget(s, roots);
  // Delete is offered only when skillDeleteTarget returns a value that itself holds a value.
  // Toggle always comes first, so the list is never empty.
  if (target.has_value() && target->has_value()) {
    out.push_back({SkillActionKind::Delete, std::string(i18n::Active().SkillPickerActionDelete)});
  }
  return out;
}

SkillPicker::SkillPicker(std::vector<skill::Skill> skills, std::vector<skill::Root> roots,
                         const std::vector<std::string>& disabled) {
  Skills = sortedSkills(std::move(skills));
  StoreRoots = std::move(roots);
  Roots = skillRootLines(StoreRoots, Skills);
  syncEnabledMaps(disabled);
}

void SkillPicker::syncEnabledMaps(const std::vector<std::string>& disabled) {
  // Both maps are rebuilt over the current skills. A name still present keeps its entries, a new
  // name starts from the disabled list, and names no longer listed drop out.
  std::set<std::string> off(disabled.begin(), disabled.end());
  std::map<std::string, bool> enabled, original;
  for (const auto& s : Skills) {
    auto e = Enabled.find(s.Name);
    enabled[s.Name] = e != Enabled.end() ? e->second : !off.contains(s.Name);
    auto o = OriginalEnabled.find(s.Name);
    original[s.Name] = o != OriginalEnabled.end() ? o->second : !off.contains(s.Name);
  }
  Enabled = std::move(enabled);
  OriginalEnabled = std::move(original);
}

void SkillPicker::Rescanned(std::vector<skill::Skill> skills, std::vector<skill::Root> roots,
                            const std::vector<std::string>& disabled) {
  Skills = sortedSkills(std::move(skills));
  StoreRoots = std::move(roots);
  Roots = skillRootLines(StoreRoots, Skills);
  syncEnabledMaps(disabled);
  clamp();
}

void SkillPicker::FinishDelete(bool removed) {
  // On failure the detail stays open. On success the deleted name's entries are dropped and the
  // skill list is shown again.
  if (!removed) {
    CurrentMode = Mode::Detail;
    return;
  }
  Enabled.erase(DeleteSkill.Name);
  OriginalEnabled.erase(DeleteSkill.Name);
  CurrentMode = Mode::Skills;
  DetailAction = 0;
}

bool SkillPicker::SkillEnabled(std::string_view name) const {
  auto it = Enabled.find(std::string(name));
  return it == Enabled.end() || it->second;
}

void SkillPicker::ToggleSkill(const std::string& name) {
  bool now = SkillEnabled(name);
  // The state before the first toggle is kept as the original, so toggling twice returns to it.
  if (!OriginalEnabled.contains(name)) OriginalEnabled[name] = now;
  Enabled[name] = !now;
}

std::map<std::string, bool> SkillPicker::ChangedEnabled() const {
  std::map<std::string, bool> out;
  for (const auto& [name, on] : Enabled) {
    auto it = OriginalEnabled.find(name);
    bool was = it == OriginalEnabled.end() || it->second;
    // Only names whose state differs from the original are reported: a skill toggled off and then
    // on again is absent.
    if (on != was) out[name] = on;
  }
  return out;
}

std::vector<const skill::Skill*> SkillPicker::FilteredSkills() const {
  std::vector<const skill::Skill*> out;
  // The query filters only while search is active, matching case-insensitively as a substring of
  // the name or description. The pointers point into Skills and stay valid only until Skills is
  // reassigned.
  bool filter = SearchActive && !Query.empty();
  std::string q = base::strings::ToLower(Query);
  for (const auto& s : Skills) {
    if (!filter || base::strings::ToLower(s.Name).find(q) != std::string::npos ||
        base::strings::ToLower(s.Description).find(q) != std::string::npos) {
      out.push_back(&s);
    }
  }
  return out;
}

std::vector<const SkillRootLine*> SkillPicker::VisibleRoots() const {
  std::vector<const SkillRootLine*> out;
  for (const auto& r : Roots) {
    // A row is shown when diagnostics are on, when it is not a diagnostic, when it is configured,
    // or when it counts at least one skill.
    if (ShowDiagnostics || !r.Diagnostic || r.Configured || r.Skills > 0) out.push_back(&r);
  }
  return out;
}

const SkillRootLine* SkillPicker::SelectedRoot() const {
  auto rows = VisibleRoots();
  if (rows.empty()) return nullptr;
  return rows[static_cast<size_t>(std::clamp(SourceSel, 0, static_cast<int>(rows.size()) - 1))];
}

std::vector<const skill::Skill*> SkillPicker::SelectedRootSkills() const {
  std::vector<const skill::Skill*> out;
  const SkillRootLine* row = SelectedRoot();
  if (row == nullptr) return out;
  for (const auto& s : Skills) {
    if (skillInRoot(*row, s)) out.push_back(&s);
  }
  return out;
}

const skill::Skill* SkillPicker::SelectedSkill() const {
  auto list = FilteredSkills();
  if (list.empty()) return nullptr;
  return list[static_cast<size_t>(std::clamp(Sel, 0, static_cast<int>(list.size()) - 1))];
}

void SkillPicker::clamp() {
  // SourceSel is clamped before SourceSkillSel, whose count depends on the root that SourceSel
  // selects.
  clampTo(Sel, FilteredSkills().size());
  clampTo(SourceSel, VisibleRoots().size());
  clampTo(SourceSkillSel, SelectedRootSkills().size());
  // A rescan can leave no source to list skills of: back to the sources.
  if (CurrentMode == Mode::SourceSkills && SelectedRoot() == nullptr) CurrentMode = Mode::Sources;
  if (CurrentMode == Mode::Detail || CurrentMode == Mode::ConfirmDelete) {
    // Detail and confirm modes clamp against DetailSkill's actions, e.g. back to 0 once Delete is
    // no longer offered.
    clampTo(DetailAction, skillActionsFor(DetailSkill, StoreRoots).size());
  }
}

void SkillPicker::openDetail(const skill::Skill& s) {
  // DetailSkill is a copy, so it outlives a rescan that replaces Skills; DetailBack records the
  // mode that Esc returns to.
  DetailSkill = s;
  DetailBack = CurrentMode;
  DetailAction = 0;
  CurrentMode = Mode::Detail;
}

SkillPickerEffect SkillPicker::HandleKey(const tui::KeyMsg& key) {
  std::string name = keyName(key);
  SkillPickerEffect effect = SkillPickerEffect::None;
  // A search takes every key in any mode, and clamp runs after each key so that cursors stay
  // within lists the key may have changed.
  if (SearchActive) {
    effect = searchKey(key, name);
  } else {
    switch (CurrentMode) {
      case Mode::Skills:
        effect = skillsKey(name);
        break;
      case Mode::Sources:
        effect = sourcesKey(name);
        break;
      case Mode::SourceSkills:
        effect = sourceSkillsKey(name);
        break;
      case Mode::Detail:
        effect = detailKey(name);
        break;
      case Mode::ConfirmDelete:
        effect = confirmKey(name);
        break;
    }
  }
  clamp();
  return effect;
}

SkillPickerEffect SkillPicker::searchKey(const tui::KeyMsg& key, const std::string& name) {
  if (name == "k" || name == "up") {
    up(Sel);
  } else if (name == "j" || name == "down") {
    down(Sel, FilteredSkills().size());
  } else if (name == "esc") {
    SearchActive = false;
  } else if (name == "enter") {
    return SkillPickerEffect::Save;
  } else if (name == "backspace") {
    dropLastChar(Query);
  } else if ((key.Type == tui::KeyType::Runes || key.Type == tui::KeyType::Space) && !key.Runes.empty()) {
    Query += key.Runes;
  } else if (name.size() == 1 && name[0] >= 0x20 && name[0] <= 0x7E) {
    Query += name;
  }
  return SkillPickerEffect::None;
}

SkillPickerEffect SkillPicker::skillsKey(const std::string& name) {
  if (name == "space") {
    if (const skill::Skill* s = SelectedSkill()) ToggleSkill(s->Name);
  } else if (name == "/") {
    SearchActive = true;
    Query.clear();
  } else if (name == "j" || name == "down") {
    down(Sel, Skills.size());
  } else if (name == "k" || name == "up") {
    up(Sel);
  } else if (name == "l" || name == "right") {
    if (const skill::Skill* s = SelectedSkill()) openDetail(*s);
  } else if (name == "r") {
    return SkillPickerEffect::Rescan;
  } else if (name == "s") {
    CurrentMode = Mode::Sources;
    SearchActive = false;
    SourceSel = 0;
  } else if (name == "enter") {
    return SkillPickerEffect::Save;
  } else if (name == "esc") {
    return SkillPickerEffect::Close;
  }
  return SkillPickerEffect::None;
}

SkillPickerEffect SkillPicker::sourcesKey(const std::string& name) {
  size_t count = VisibleRoots().size();
  if (name == "d") {
    ShowDiagnostics = !ShowDiagnostics;
  } else if (name == "j" || name == "down") {
    down(SourceSel, count);
  } else if (name == "k" || name == "up") {
    up(SourceSel);
  } else if (name == "l" || name == "right" || name == "enter") {
    // A source's skills open only when at least one source is visible.
    if (count > 0) {
      CurrentMode = Mode::SourceSkills;
      SourceSkillSel = 0;
    }
  } else if (name == "r") {
    return SkillPickerEffect::Rescan;
  } else if (name == "s") {
    // Going back to the skill list resets the source cursor and hides diagnostics again.
    CurrentMode = Mode::Skills;
    SourceSel = 0;
    ShowDiagnostics = false;
  } else if (name == "esc") {
    return SkillPickerEffect::Close;
  }
  return SkillPickerEffect::None;
}

SkillPickerEffect SkillPicker::sourceSkillsKey(const std::string& name) {
  auto list = SelectedRootSkills();
  // The cursor is clamped before indexing, since the list can be shorter than the previous cursor.
  clampTo(SourceSkillSel, list.size());
  const skill::Skill* cur = list.empty() ? nullptr : list[static_cast<size_t>(SourceSkillSel)];
  if (name == "space") {
    if (cur != nullptr) ToggleSkill(cur->Name);
  } else if (name == "h" || name == "left" || name == "esc") {
    CurrentMode = Mode::Sources;
  } else if (name == "j" || name == "down") {
    down(SourceSkillSel, list.size());
  } else if (name == "k" || name == "up") {
    up(SourceSkillSel);
  } else if (name == "l" || name == "right" || name == "enter") {
    if (cur != nullptr) openDetail(*cur);
  }
  return SkillPickerEffect::None;
}

SkillPickerEffect SkillPicker::detailKey(const std::string& name) {
  auto actions = skillActionsFor(DetailSkill, StoreRoots);
  clampTo(DetailAction, actions.size());
  if (name == "space") {
    ToggleSkill(DetailSkill.Name);
  } else if (name == "h" || name == "left" || name == "esc") {
    CurrentMode = DetailBack;
    DetailAction = 0;
  } else if (name == "j" || name == "down") {
    down(DetailAction, actions.size());
  } else if (name == "k" || name == "up") {
    up(DetailAction);
  } else if (name == "enter" && !actions.empty()) {
    if (actions[static_cast<size_t>(DetailAction)].Kind == SkillActionKind::Toggle) {
      ToggleSkill(DetailSkill.Name);
    } else {
      DeleteSkill = DetailSkill;
      // Confirm starts at 1, so a bare Enter returns to the detail without deleting.
      Confirm = 1;
      CurrentMode = Mode::ConfirmDelete;
    }
  }
  return SkillPickerEffect::None;
}

SkillPickerEffect SkillPicker::confirmKey(const std::string& name) {
  // "y" deletes at once, whatever Confirm holds; the mode stays ConfirmDelete until FinishDelete.
  if (name == "y") {
    Confirm = 0;
    return SkillPickerEffect::Delete;
  }
  if (name == "n" || name == "esc") {
    CurrentMode = Mode::Detail;
  } else if (name == "j" || name == "k" || name == "up" || name == "down") {
    // The move keys flip Confirm between 0 and 1, and Enter deletes only at 0.
    Confirm = 1 - Confirm;
  } else if (name == "enter") {
    if (Confirm == 0) return SkillPickerEffect::Delete;
    CurrentMode = Mode::Detail;
  }
  return SkillPickerEffect::None;
}

}  // namespace penlark::cli
