// Skills: reusable Markdown playbooks the model or the user invokes by name, either inlined into
// the turn or run as an isolated sub-agent. The store finds skill files in the project's, the
// configured and the home directory's skill folders, applies precedence and the disabled list,
// adds the six built-in skills, reads one skill by name and writes new skill files. ApplyIndex
// appends the one-line index of the enabled skills to a system prompt.
//
// A skill is root/name/SKILL.md (with optional references/*.md appended to its body) or
// root/name.md, with an optional "---" header: name, description, allowed-tools, runAs, context,
// agent, model. Each file is read beneath its own folder (the skill's folder, or the root for
// root/name.md): a link that stays inside works, one that leaves is refused with a warning.
#pragma once

#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace penlark::skill {

enum class Scope { Project, Custom, Global, Builtin };
enum class RunAs { Inline, Subagent };
enum class PathStatus { Ok, Missing, Unreadable, NotDirectory };

// "project", "custom", "global", "builtin".
std::string_view ScopeName(Scope s);
// "inline", "subagent".
std::string_view RunAsName(RunAs r);
// "ok", "missing", "unreadable", "not-directory".
std::string_view PathStatusName(PathStatus p);

struct Skill {
  std::string Name;
  std::string Description;  // one line for the index; may be empty
  std::string Body;         // the playbook, references appended
  skill::Scope Scope = skill::Scope::Builtin;
  std::string Path;                       // the file read; "(builtin)" for built-ins
  std::vector<std::string> AllowedTools;  // empty: no restriction given
  skill::RunAs RunAs = skill::RunAs::Inline;
  std::string Model;  // model override for a sub-agent run; may be empty
};

struct Root {
  std::string Dir;
  skill::Scope Scope = skill::Scope::Project;
  int Priority = 0;  // position in precedence order, 0 first
  skill::PathStatus Status = skill::PathStatus::Missing;
};

// Whether the whole name matches ^[a-zA-Z0-9][a-zA-Z0-9._-]{0,63}$ (no trimming).
bool IsValidName(std::string_view name);

// The six built-in skills, fresh values on every call: init, explore, research, review,
// security-review, test.
std::vector<Skill> BuiltinSkills();

// The same six, built once and shared; for reading only.
const std::vector<Skill>& SharedBuiltinSkills();

// An immutable view of the skill folders. Nothing is cached: every List and Read reads the disk,
// so concurrent calls are safe and a skill written during a turn is found by the next lookup.
class Store {
 public:
  // home_dir empty: the user's home (empty when unknown). project_root empty: the working
  // directory (empty when unknown); otherwise made absolute. custom_paths are trimmed, "~"
  // expanded, resolved against the project root, cleaned and de-duplicated. disabled names go
  // through config::SkillNameKey (invalid ones dropped). disable_builtins leaves the built-in
  // skills out of List and Read. warnings receives load warnings (null: standard error).
  static Store New(std::string home_dir, std::string project_root,
                   const std::vector<std::string>& custom_paths, const std::vector<std::string>& disabled,
                   bool disable_builtins, std::ostream* warnings);

  // The roots in precedence order, each with its status.
  std::vector<Root> Roots() const;
  // Every enabled skill, sorted by name; the first of a declared name wins.
  std::vector<Skill> List() const;
  // The skill of that file name (root/name/SKILL.md, then root/name.md, root by root, then a
  // built-in of exactly that name); nullopt for an invalid or disabled name.
  std::optional<Skill> Read(std::string_view name) const;
  bool HasProjectScope() const { return !project_root_.empty(); }
  // Writes the starter template as name.md in the scope's .penlark/skills folder.
  base::Result<std::string> Create(std::string_view name, Scope scope) const;
  // Writes text as name.md in the scope's .penlark/skills folder (project for Scope::Project,
  // the home directory for any other scope), created exclusively; the new file's path.
  base::Result<std::string> CreateWithContent(std::string_view name, Scope scope,
                                              std::string_view text) const;

  const std::string& ProjectRoot() const { return project_root_; }
  const std::string& HomeDir() const { return home_dir_; }

 private:
  // Skill files are read beneath their own folder (a flat file's is the root, SKILL.md's and the
  // references' is the skill's folder, as a link there names it), and a link that leaves it is
  // refused with a warning. projectFolder gives the folder a skill root resolves to, when a root
  // inside the project resolves inside the project too (else a warning names it).
  std::optional<base::fs::BeneathRoot> projectFolder(const std::string& dir) const;
  std::optional<Skill> parse(const base::fs::BeneathRoot& folder, const std::string& rel,
                             const std::string& path, std::string_view fallback_name, Scope scope) const;
  std::optional<Skill> readDirSkill(const std::string& dir, std::string_view name, Scope scope) const;
  std::optional<Skill> readEntry(const base::fs::BeneathRoot& root, const std::string& dir, Scope scope,
                                 const std::string& entry, unsigned char type) const;
  bool isDisabled(std::string_view name) const;

  std::string home_dir_;
  std::string project_root_;
  std::vector<std::string> custom_paths_;
  std::set<std::string, std::less<>> disabled_;
  bool disable_builtins_ = false;
  std::ostream* warnings_ = nullptr;
};

// The system prompt with the skills index appended; the prompt unchanged when skills is empty.
std::string ApplyIndex(std::string_view prompt, const std::vector<Skill>& skills);

}  // namespace penlark::skill
