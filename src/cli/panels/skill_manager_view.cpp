/*
 * Turns a SkillPicker into terminal text for each of its modes and gives the key hint line for
 * each mode. renderSkillPicker picks the view from CurrentMode, strips trailing newlines and fits
 * lines to the width. A width of 0 or less means 80, and any other width is raised to at least 40.
 * Labels come from the active i18n catalog. Skill names, paths, descriptions and bodies go through
 * SanitizeTerminal before they are shown. The list views show a window of rows around the cursor,
 * with "more above/below" counts, and use approxSkillTokens for a rough size per row.
 */
#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/strings.h"
#include "base/term.h"
#include "cli/panels/mcp_manager.h"
#include "cli/panels/panels.h"
#include "cli/panels/skill_manager.h"
#include "cli/render/textfit.h"
#include "cli/render/theme.h"
#include "cli/render/view.h"
#include "i18n/i18n.h"

namespace penlark::cli {
namespace {

// Falls back to the raw ScopeName for a value outside the four handled cases.
std::string scopeLabel(skill::Scope s) {
  const auto& m = i18n::Active();
  switch (s) {
    case skill::Scope::Project:
      return std::string(m.SkillPickerScopeProject);
    case skill::Scope::Custom:
      return std::string(m.SkillPickerScopeCustom);
    case skill::Scope::Global:
      return std::string(m.SkillPickerScopeGlobal);
    case skill::Scope::Builtin:
      return std::string(m.SkillPickerScopeBuiltin);
  }
  return std::string(skill::ScopeName(s));
}

// For example, Project gives the title-cased localized project label followed by " skills", used
// as a group header.
std::string skillGroupLabel(skill::Scope s) { return titleText(scopeLabel(s)) + " skills"; }

std::string statusLabel(skill::PathStatus s) {
  const auto& m = i18n::Active();
  switch (s) {
    case skill::PathStatus::Ok:
      return std::string(m.SkillPickerStatusOK);
    case skill::PathStatus::Missing:
      return std::string(m.SkillPickerStatusMissing);
    case skill::PathStatus::Unreadable:
      return std::string(m.SkillPickerStatusUnreadable);
    case skill::PathStatus::NotDirectory:
      return std::string(m.SkillPickerStatusNotDir);
  }
  return std::string(skill::PathStatusName(s));
}

// The path column gets w - 40 columns, at least 8, so w = 80 leaves 40. Only an Ok status is
// accented, and the others are dimmed.
std::string sourceRowLabel(const SkillRootLine& row, int w) {
  const auto& m = i18n::Active();
  std::string status = statusLabel(row.Status);
  status = row.Status == skill::PathStatus::Ok ? Accent(status) : Dim(status);
  return base::Sprintf("%s  %s  %s  %s", ViewCompactPath(base::SanitizeTerminal(row.Dir), std::max(w - 40, 8)),
                       Dim(scopeLabel(row.Scope)), status,
                       Dim(base::Sprintf("%d %s", row.Skills, m.SkillPickerSkillsUnit)));
}

// Counts source rows holding at least one skill. It returns "" when none do, so the caller adds no
// summary.
std::string skillSourceSummary(const std::vector<SkillRootLine>& rows) {
  const int active =
      static_cast<int>(std::count_if(rows.begin(), rows.end(), [](const SkillRootLine& r) { return r.Skills > 0; }));
  return active == 0 ? "" : base::Sprintf(i18n::Active().SkillPickerSourceActiveFmt, active);
}

// The path line is left out for built-in skills. The description block is added only when the
// description is not blank.
std::string renderSkillDetailHeader(int w, const skill::Skill& s) {
  const auto& m = i18n::Active();
  std::string out = Accent("/" + base::SanitizeTerminal(s.Name)) + "\n";
  out += Dim("  " + base::Sprintf(m.SkillPickerDetailMetaFmt, scopeLabel(s.Scope), skill::RunAsName(s.RunAs))) + "\n";
  if (!s.Path.empty() && s.Scope != skill::Scope::Builtin) {
    out += Dim("  " + ViewCompactPath(base::SanitizeTerminal(s.Path), std::max(w - 4, 8))) + "\n";
  }
  if (!base::strings::TrimSpace(s.Description).empty()) {
    out += "\n" + ViewCompactText(base::SanitizeTerminal(s.Description), std::max(w - 4, 8)) + "\n";
  }
  return out;
}

// ViewBodyPreview yields up to limit preview text and a count of what was left. A "more" line is
// added only when something was cut.
std::string renderSkillBodyPreview(int w, int limit, const skill::Skill& s) {
  auto [preview, left] = ViewBodyPreview(base::SanitizeTerminal(s.Body), limit);
  if (preview.empty()) return "";
  std::string out = Dim(ViewProtectLines(preview, w)) + "\n";
  if (left > 0) out += ViewMore(left, i18n::Active().SkillPickerLinesUnit) + "\n";
  return out;
}

// Joins unit n times, so n of 0 or less gives "". Used to draw the search box's border.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Builds "scope · subagent · tokens", where the subagent part appears only for skills that run as
// a subagent.
std::string skillRowMeta(const skill::Skill& s) {
  const auto& m = i18n::Active();
  std::string out = scopeLabel(s.Scope);
  if (s.RunAs == skill::RunAs::Subagent) out += " · " + std::string(m.SkillPickerSubagent);
  out += " · " + base::Sprintf(m.SkillPickerTokenFmt, approxSkillTokens(s));
  return out;
}

}  // namespace

// A height of 0 or less (unknown) gives 18 rows. Otherwise it is height - 14 kept within 8..18, so
// 30 gives 16, 20 gives 8 and 40 gives 18.
int skillPickerVisibleRows(int height) {
  if (height <= 0) return 18;
  return std::clamp(height - 14, 8, 18);
}

// Returns [first, last) rows. When all rows fit, the whole list is returned, and a negative n
// becomes 0. Otherwise the cursor is centred and the window pushed back from the end. For n = 30,
// rows = 10 and cursor 27: start 22 is moved to 20, giving [20, 30). Cursor 3 gives [0, 10).
std::pair<int, int> skillListWindow(int n, int rows, int cursor) {
  if (rows <= 0 || n <= rows) return {0, std::max(n, 0)};
  cursor = std::clamp(cursor, 0, n - 1);
  int start = std::max(cursor - rows / 2, 0);
  if (start + rows > n) start = n - rows;
  return {start, start + rows};
}

// Uses the trimmed body, or the description if the body is blank. It takes the larger of the word
// count and a quarter of the character count, with a minimum of 10, rounded up to a multiple of
// 10. For 25 words in 130 characters, max(25, 32) = 32 gives 40.
int approxSkillTokens(const skill::Skill& s) {
  std::string_view text = base::strings::TrimSpace(s.Body);
  if (text.empty()) text = base::strings::TrimSpace(s.Description);
  if (text.empty()) return 0;
  int words = 0;
  bool in_word = false;
  int chars = 0;
  for (unsigned char c : text) {
    // Only bytes that are not UTF-8 continuation bytes are counted, so 漢 counts as one character,
    // not three. Iterating as unsigned char keeps isspace in its defined range.
    if ((c & 0xC0) != 0x80) ++chars;
    bool space = std::isspace(c) != 0;
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  int e = std::max(words, chars / 4);
  if (e <= 10) return 10;
  return (e + 9) / 10 * 10;
}

// The box is width - 4 columns, at least 8. The text gets box - 4 columns, leaving room for "│ "
// and " │", so every box line is box + 2 columns wide. The placeholder appears only when search is
// inactive and the query is empty.
std::string renderSkillSearchBox(std::string_view query, bool active, int width) {
  int box = std::max(width - 4, 8);
  std::string text = "/ ";
  text += (active || !query.empty()) ? base::SanitizeTerminal(query)
                                     : std::string(i18n::Active().SkillPickerSearchPlaceholder);
  text = PadRight(ViewCompactText(text, box - 4), box - 4);
  return Dim("  ╭" + repeat("─", box - 2) + "╮") + "\n" + Dim("  │ " + text + " │") + "\n" +
         Dim("  ╰" + repeat("─", box - 2) + "╯") + "\n";
}

std::string renderSkillRow(int number, bool selected, bool enabled, int width, const skill::Skill& s) {
  const auto& m = i18n::Active();
  std::string cursor = selected ? Accent("  › ") : "    ";
  // The name column is width / 3 kept within 14..30, so width 80 gives 26.
  int col = std::clamp(width / 3, 14, 30);
  std::string name = CompactMiddle(base::SanitizeTerminal(s.Name), col);
  if (selected) name = Bold(name);
  name = PadRight(name, col);
  std::string state = enabled ? ViewStatus("✓ " + std::string(m.SkillPickerAvailableLabel))
                              : ViewMeta("○ " + std::string(m.SkillPickerDisabledLabel));
  std::string head = base::Sprintf("%s%2d. %s · %s · ", cursor, number, name, state);
  // An overlong row loses the end of its meta: cutting the styled line itself would fold the
  // cursor's blanks and could cut through a colour escape.
  std::string line = head + ViewMeta(CompactEnd(skillRowMeta(s), std::max(width - VisibleWidth(head), 1)));
  // The selected row is padded to the full width before reversing, so the highlight runs across
  // the whole line.
  if (selected) line = Reverse(PadRight(line, width));
  return line;
}

// With an active search and a non-empty query it shows "matching of total". Otherwise it shows the
// total and a count per scope in a fixed order, skipping scopes with no skills.
std::string skillPickerSummary(const SkillPicker& p) {
  if (p.Skills.empty()) return "";
  const auto& m = i18n::Active();
  if (p.SearchActive && !p.Query.empty()) {
    return base::Sprintf(m.SkillPickerMatchingFmt, static_cast<int>(p.FilteredSkills().size()),
                         static_cast<int>(p.Skills.size()));
  }
  std::string out = base::Sprintf(m.SkillPickerAvailableFmt, static_cast<int>(p.Skills.size()));
  for (skill::Scope scope : {skill::Scope::Project, skill::Scope::Custom, skill::Scope::Global, skill::Scope::Builtin}) {
    int n = static_cast<int>(std::count_if(p.Skills.begin(), p.Skills.end(),
                                           [&](const skill::Skill& s) { return s.Scope == scope; }));
    if (n > 0) out += base::Sprintf(" · %d %s", n, scopeLabel(scope));
  }
  return out;
}

std::string renderSkillPickerSkills(const SkillPicker& p, int width, int height) {
  const auto& m = i18n::Active();
  int w = width <= 0 ? 80 : std::max(width, 40);
  std::string out = ViewHeader("Manage skills") + "\n";
  if (std::string summary = skillPickerSummary(p); !summary.empty()) out += ViewMeta(summary) + "\n";
  out += "\n" + renderSkillSearchBox(p.Query, p.SearchActive, w) + "\n";
  auto list = p.FilteredSkills();
  // An empty filter result shows the no-match message and nothing else.
  if (list.empty()) {
    out += ViewMeta(m.SkillPickerSearchEmpty);
    return out;
  }
  auto [first, last] = skillListWindow(static_cast<int>(list.size()), skillPickerVisibleRows(height), p.Sel);
  if (first > 0) out += ViewMeta(base::Sprintf(m.SkillPickerMoreAboveFmt, first)) + "\n";
  std::string prev_group;
  bool headed = false;
  for (int i = first; i < last; ++i) {
    const skill::Skill& s = *list[static_cast<size_t>(i)];
    std::string group = skillGroupLabel(s.Scope);
    // Forcing a header on the first visible row keeps a group labelled even when it started above
    // the window.
    if (i == first || group != prev_group) {
      if (headed) out += "\n";
      out += "  " + Bold(group) + "\n";
      headed = true;
    }
    prev_group = group;
    out += renderSkillRow(i + 1, i == p.Sel, p.SkillEnabled(s.Name), w, s) + "\n";
  }
  int below = static_cast<int>(list.size()) - last;
  if (below > 0) out += ViewMeta(base::Sprintf(m.SkillPickerMoreBelowFmt, below)) + "\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string renderSkillPickerSources(const SkillPicker& p, int width) {
  const auto& m = i18n::Active();
  const int w = width <= 0 ? 80 : std::max(width, 40);
  std::string out = Accent(m.SkillPickerSourceTitle);
  if (std::string summary = skillSourceSummary(p.Roots); !summary.empty()) out += "  " + Dim(summary);
  out += "\n";
  const auto rows = p.VisibleRoots();
  // SourceSel indexes the visible roots, not the full Roots list, so hidden diagnostic rows take
  // no number.
  for (size_t i = 0; i < rows.size(); ++i) {
    out += RowLine(static_cast<int>(i) == p.SourceSel, static_cast<int>(i) + 1, "", sourceRowLabel(*rows[i], w), false) +
           "\n";
  }
  out += Dim("  " + std::string(p.ShowDiagnostics ? m.SkillPickerDiagShown : m.SkillPickerDiagHidden));
  return out;
}

std::string renderSkillPickerSourceSkills(const SkillPicker& p, int width, int height) {
  const auto& m = i18n::Active();
  const int w = width <= 0 ? 80 : std::max(width, 40);
  const SkillRootLine* root = p.SelectedRoot();
  // With no selected root this falls back to the plain sources view.
  if (root == nullptr) return renderSkillPickerSources(p, width);
  std::string out = Accent(m.SkillPickerSourceTitle) + "  " +
                    Dim(ViewCompactPath(base::SanitizeTerminal(root->Dir), std::max(w - 18, 8))) + "\n\n";
  const auto list = p.SelectedRootSkills();
  // A root with no skills shows only its header and an empty-state line.
  if (list.empty()) return out + Dim("  " + std::string(m.SkillPickerSourceSkillsEmpty)) + "\n";
  auto [first, last] = skillListWindow(static_cast<int>(list.size()), skillPickerVisibleRows(height), p.SourceSkillSel);
  if (first > 0) out += Dim("  " + base::Sprintf(m.SkillPickerMoreAboveFmt, first)) + "\n";
  for (int i = first; i < last; ++i) {
    const skill::Skill& s = *list[static_cast<size_t>(i)];
    out += renderSkillRow(i + 1, i == p.SourceSkillSel, p.SkillEnabled(s.Name), w, s) + "\n";
  }
  if (const int below = static_cast<int>(list.size()) - last; below > 0) {
    out += Dim("  " + base::Sprintf(m.SkillPickerMoreBelowFmt, below)) + "\n";
  }
  return out;
}

std::string renderSkillPickerDetail(const SkillPicker& p, int width) {
  const auto& m = i18n::Active();
  const int w = width <= 0 ? 80 : std::max(width, 40);
  const skill::Skill& s = p.DetailSkill;
  std::string out = renderSkillDetailHeader(w, s) + "\n";
  out += Dim("  " + std::string(m.SkillPickerStatusLabel) + ": " +
             std::string(p.SkillEnabled(s.Name) ? m.SkillPickerAvailableLabel : m.SkillPickerDisabledLabel)) +
         "\n";
  // The action list depends on the skill and the store roots. DetailAction is the index of the
  // highlighted action.
  const auto actions = skillActionsFor(s, p.StoreRoots);
  for (size_t i = 0; i < actions.size(); ++i) {
    out += RowLine(static_cast<int>(i) == p.DetailAction, static_cast<int>(i) + 1, "", actions[i].Label, false) + "\n";
  }
  if (std::string preview = renderSkillBodyPreview(w, 6, s); !preview.empty()) out += "\n" + preview;
  return out;
}

std::string renderSkillPickerConfirmDelete(const SkillPicker& p, int width) {
  const auto& m = i18n::Active();
  const int w = width <= 0 ? 80 : std::max(width, 40);
  std::string out = Accent(base::Sprintf(m.SkillPickerDeleteTitleFmt, base::SanitizeTerminal(p.DeleteSkill.Name))) + "\n";
  // The target path is shown only when the lookup succeeded, found something deletable and gave a
  // non-empty path.
  if (auto target = skillDeleteTarget(p.DeleteSkill, p.StoreRoots); target && *target && !(*target)->empty()) {
    out += Dim("  " + ViewCompactPath(base::SanitizeTerminal(**target), std::max(w - 4, 8))) + "\n";
  }
  // Confirm 0 highlights Delete and Confirm 1 highlights Cancel.
  out += "\n" + RowLine(p.Confirm == 0, 1, "", m.SkillPickerDeleteConfirm, false) + "\n";
  out += RowLine(p.Confirm == 1, 2, "", m.SkillPickerDeleteCancel, false);
  return out;
}

std::string renderSkillPicker(const SkillPicker& p, int width, int height) {
  std::string out;
  switch (p.CurrentMode) {
    case SkillPicker::Mode::Skills:
      out = renderSkillPickerSkills(p, width, height);
      break;
    case SkillPicker::Mode::Sources:
      out = renderSkillPickerSources(p, width);
      break;
    case SkillPicker::Mode::SourceSkills:
      out = renderSkillPickerSourceSkills(p, width, height);
      break;
    case SkillPicker::Mode::Detail:
      out = renderSkillPickerDetail(p, width);
      break;
    case SkillPicker::Mode::ConfirmDelete:
      out = renderSkillPickerConfirmDelete(p, width);
      break;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Uses the same width rule as the individual views, so ViewProtectLines fits every line to that
  // width.
  return ViewProtectLines(out, width <= 0 ? 80 : std::max(width, 40));
}

std::string skillPickerHint(const SkillPicker& p) {
  const auto& m = i18n::Active();
  switch (p.CurrentMode) {
    case SkillPicker::Mode::Skills:
      return std::string(m.SkillPickerHint);
    case SkillPicker::Mode::Sources:
      return std::string(m.SkillPickerSourceHint);
    case SkillPicker::Mode::SourceSkills:
      return std::string(m.SkillPickerSourceSkillsHint);
    case SkillPicker::Mode::Detail:
      return std::string(m.SkillPickerDetailHint);
    case SkillPicker::Mode::ConfirmDelete:
      return std::string(m.SkillPickerDeleteHint);
  }
  // Reached only for a mode value the switch does not name, which yields an empty hint.
  return "";
}

}  // namespace penlark::cli
