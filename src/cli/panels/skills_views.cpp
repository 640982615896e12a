/*
 * Builds the /skills text views and dispatches the /skills sub-commands. RunSkillSubcommand
 * matches the second word of the line case-insensitively. It then opens the manager, prints a
 * notice, creates a skill file, schedules an enable/disable save, or commits a drawn entry. A
 * drawn entry is a closure holding a snapshot of the data, which calls RenderSkillList,
 * RenderSkillShow or RenderSkillPaths with the width current at draw time. Each renderer treats a
 * width of 0 or less as 80, makes file-supplied text terminal-safe, drops trailing newlines and
 * passes the result through ViewProtectLines.
 */
#include "cli/panels/skills_views.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "base/term.h"
#include "cli/panels/panels.h"
#include "cli/panels/skill_manager.h"
#include "cli/render/textfit.h"
#include "cli/render/theme.h"
#include "cli/render/view.h"
#include "i18n/i18n.h"

namespace penlark::cli {
namespace {

// Skill names, descriptions, paths and bodies come from files on disk, so they are sanitised
// before reaching the terminal.
std::string safe(std::string_view text) { return base::SanitizeTerminal(text); }

// Drops every trailing '\n', so the view ends on its last visible line.
std::string trimTrailingBreaks(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Uses the controller's full skill list when one is attached, otherwise the chat's own Skills.
std::vector<skill::Skill> listedSkills(const ChatTUI& chat) { return chat.Ctrl ? chat.Ctrl->AllSkills() : chat.Skills; }

}  // namespace

std::string RenderSkillList(int width, const std::vector<skill::Skill>& skills, const std::set<std::string>& disabled) {
  const int w = width <= 0 ? 80 : width;
  std::string out = ViewHeader(base::Sprintf("skills (%d)", static_cast<int>(skills.size()))) + "\n";
  for (const auto& s : skills) {
    const std::string name = "/" + safe(s.Name);
    const std::string scope = "(" + std::string(skill::ScopeName(s.Scope)) + ")";
    std::string tag;
    if (s.RunAs == skill::RunAs::Subagent) tag += "  " + ViewStatus("subagent");
    if (disabled.contains(s.Name)) tag += "  " + ViewMeta("disabled");
    // Description room is the width minus the name column (at least 18, matching PadRight), the
    // scope, the tags and 5 blanks. At 80, "/draft" and "(project)" leave 80 − 18 − 9 − 5 = 48. At
    // 40, "/team (custom)  disabled" gives −1, clamped to 1, so only "…" is shown.
    const int room = std::max(w - std::max(VisibleWidth(name), 18) - VisibleWidth(scope) - VisibleWidth(tag) - 5, 1);
    out += base::Sprintf("  %s %s  %s%s\n", PadRight(name, 18), ViewMeta(scope),
                         ViewCompactText(safe(s.Description), room), tag);
  }
  out += ViewHint(ViewCompactText("invoke: /<name> [args] · manage: /skills manage · author: /skills new <name>",
                                  std::max(w - 2, 1)));
  return ViewProtectLines(trimTrailingBreaks(std::move(out)), w);
}

std::string RenderSkillShow(int width, const skill::Skill& s, bool disabled) {
  const int w = width <= 0 ? 80 : width;
  // Seven columns are kept for the "skill: " heading before the name.
  std::string out = ViewHeader("skill:") + " " + ViewCompactText(safe(s.Name), std::max(w - 7, 1)) + "\n";
  const std::string scope(skill::ScopeName(s.Scope));
  if (s.RunAs == skill::RunAs::Subagent) {
    out += "  " + ViewMeta(scope) + "  " + ViewStatus("subagent") + "\n";
  } else {
    out += "  " + ViewMeta(scope) + "\n";
  }
  if (disabled) out += "  " + ViewMeta("disabled") + "\n";
  if (!base::strings::TrimSpace(s.Description).empty()) {
    out += "  " + ViewCompactText(safe(s.Description), std::max(w - 2, 1)) + "\n";
  }
  if (!base::strings::TrimSpace(s.Path).empty()) {
    out += "  " + ViewMeta(ViewCompactPath(safe(s.Path), std::max(w - 2, 1))) + "\n";
  }
  // At most 80 body lines are previewed, and left counts the rest. An 85-line body ends on its
  // 80th line followed by "+5 more lines".
  auto [preview, left] = ViewBodyPreview(safe(s.Body), 80);
  if (!base::strings::TrimSpace(preview).empty()) out += "\n" + ViewProtectLines(preview, w);
  if (left > 0) {
    if (!out.empty()) out += "\n";
    out += ViewMore(left, "lines");
  }
  return ViewProtectLines(trimTrailingBreaks(std::move(out)), w);
}

std::string RenderSkillPaths(int width, const std::vector<skill::Root>& roots) {
  const int w = width <= 0 ? 80 : width;
  std::string out = ViewHeader("skill paths") + "\n";
  for (const auto& r : roots) {
    // Status and scope are padded before styling so escape codes cannot shift the columns. The
    // path room of w − 29 matches the prefix: 6 for "  NN. ", 8 for scope, 13 for status and two
    // blanks. Priority is zero-based, so it is shown plus one.
    const std::string status = base::Sprintf("%-13s", skill::PathStatusName(r.Status));
    out += base::Sprintf("  %2d. %s %s %s\n", r.Priority + 1,
                         ViewMeta(base::Sprintf("%-8s", skill::ScopeName(r.Scope))),
                         r.Status == skill::PathStatus::Ok ? ViewStatus(status) : ViewMeta(status),
                         ViewCompactPath(safe(r.Dir), std::max(w - 29, 1)));
  }
  out += ViewHint(ViewCompactText(
      "priority: project > custom > global > builtin · configure [skills] paths in penlark.toml", std::max(w - 2, 1)));
  return ViewProtectLines(trimTrailingBreaks(std::move(out)), w);
}

tui::Cmd RunSkillSubcommand(ChatTUI& chat, std::string_view line) {
  // words[0] is the command word. typed keeps its case for messages, sub is lowercased for
  // matching, and arg keeps its case because skill names compare exactly.
  const std::vector<std::string> words = CommandWords(line);
  const std::string typed = words.size() > 1 ? words[1] : "";
  const std::string sub = base::strings::ToLower(typed);
  const std::string arg = words.size() > 2 ? words[2] : "";
  if (sub.empty() || sub == "manage" || sub == "picker") return OpenSkillPicker(chat);
  if (sub == "list" || sub == "ls") {
    std::vector<skill::Skill> skills = listedSkills(chat);
    if (skills.empty()) {
      chat.Notice(
          "no skills found. Add SKILL.md / <name>.md under .penlark/skills (project) or ~/.penlark/skills (global); "
          ".agents/.agent/.claude skills dirs also work. Invoke with /<name> or run_skill.");
      return {};
    }
    const auto names = chatDisabledSkillNames(chat);
    // The sorted list and disabled set are captured when the command runs, so later redraws at
    // other widths show the same snapshot.
    chat.CommitDrawn([sorted = sortedSkills(std::move(skills)),
                      off = std::set<std::string>(names.begin(), names.end())](int width) {
      return RenderSkillList(width, sorted, off);
    });
    return {};
  }
  if (sub == "show" || sub == "cat") {
    if (arg.empty()) {
      chat.Notice("usage: /skills show <name>");
      return {};
    }
    const auto skills = listedSkills(chat);
    auto it = std::find_if(skills.begin(), skills.end(), [&](const skill::Skill& s) { return s.Name == arg; });
    if (it == skills.end()) {
      chat.Notice("unknown skill: " + safe(arg));
      return {};
    }
    // Without a Controller nothing says the skill is off.
    const bool disabled = chat.Ctrl && !chat.Ctrl->SkillEnabled(arg);
    chat.CommitDrawn([shown = *it, disabled](int width) { return RenderSkillShow(width, shown, disabled); });
    return {};
  }
  if (sub == "new" || sub == "init") {
    if (arg.empty()) {
      chat.Notice("usage: /skills new <name> [--global]");
      return {};
    }
    // --global is looked for only after the name. arg being non-empty guarantees at least three
    // words, so begin() + 3 is within range.
    const bool global = std::find(words.begin() + 3, words.end(), "--global") != words.end();
    const skill::Store store = chatSkillStore(chat.ProjectTrusted());
    // Without a project scope in the store, a new skill always goes to the global scope.
    const skill::Scope scope = global || !store.HasProjectScope() ? skill::Scope::Global : skill::Scope::Project;
    auto created = store.Create(arg, scope);
    if (!created) {
      chat.Notice("skill new: " + safe(created.error().Message()));
      return {};
    }
    chat.Notice(base::Sprintf("created skill %q at %s — edit it, then /new (or restart) to pick it up", safe(arg),
                              safe(*created)));
    return {};
  }
  if (sub == "paths") {
    chat.CommitDrawn([roots = chatSkillStore(chat.ProjectTrusted()).Roots()](int width) {
      return RenderSkillPaths(width, roots);
    });
    return {};
  }
  if (sub == "enable" || sub == "disable") {
    if (arg.empty()) {
      chat.Notice("usage: /skills " + sub + " <name>");
      return {};
    }
    // Returns the command built by skillSaveEnabledChanges for a single name mapped to true
    // (enable) or false (disable).
    return skillSaveEnabledChanges(chat, {{arg, sub == "enable"}});
  }
  std::string hint;
  // For an unknown word, the controller's RunSkill is asked about "/" + typed, and a true second
  // value adds a hint on how to run it as a skill.
  if (chat.Ctrl && chat.Ctrl->RunSkill("/" + typed).second) hint = " (to run it, type /" + safe(typed) + ")";
  chat.Notice("unknown /skills subcommand " + safe(typed) + hint +
              " — try: /skills, /skills manage, /skills show <name>, /skills enable <name>, /skills disable <name>, "
              "/skills new <name>, /skills paths");
  return {};
}

}  // namespace penlark::cli
