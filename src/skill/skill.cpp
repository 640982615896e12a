/*
 * Finds Markdown skills in an ordered list of folders, parses their frontmatter into Skill
 * records, and renders a clipped one-line-per-skill index that ApplyIndex appends to a prompt.
 * Store::New fixes the home folder, project root, custom folders and disabled names; Roots orders
 * the project convention folders first, then custom folders, then home convention folders. List
 * walks each listable root and keeps the first skill seen for each name, then fills in built-ins;
 * Read looks up a single name in the same order. File reads go through a BeneathRoot so that links
 * leading out of a folder are refused, except in the global scope. Warnings go to the stream given
 * to New, or to std::cerr.
 */
#include "skill/skill.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/config.h"
#include "frontmatter/frontmatter.h"

namespace penlark::skill {

namespace {

// Skill and reference files are Markdown prompts; anything larger is not one.
constexpr size_t kSkillFileCap = 4u << 20;

// Roots adds these in this order, so a skill in .penlark outranks one with the same name in
// .claude.
constexpr std::string_view kConventionDirs[] = {".penlark", ".agents", ".agent", ".claude"};

constexpr std::string_view kNoDescription =
    "(no description — frontmatter is missing a \"description:\" line; tell the user to add one)";
constexpr std::string_view kSubagentTag = " [🧬 subagent]";
// Code-point budget for name, tag and description together on one index line; the "- " prefix and
// " — " separator are not counted.
constexpr size_t kIndexLineBudget = 130;
// Code-point limit for the whole index list before ApplyIndex truncates it.
constexpr size_t kIndexListCap = 4000;

constexpr std::string_view kIndexHeader =
    "# Skills — playbooks you can invoke\n\n"
    "One-liner index. "
    "Before non-trivial work, scan it: if an untagged (inline) skill is even plausibly relevant to the task, invoke it before continuing instead of pre-judging — loading one imperfect inline skill is cheap. "
    "Skills tagged `[🧬 subagent]` are the heavy path; reach for them only when the task genuinely needs context-heavy work, not on weak relevance. "
    "Each entry is a built-in or a user-authored playbook. "
    "Call `run_skill({ name: \"<skill-name>\", arguments: \"<task>\" })` — `name` is JUST the identifier (e.g. `\"explore\"`), NOT the `[🧬 subagent]` tag that follows it. "
    "Prefer the dedicated top-level tool when one exists for a built-in subagent skill. "
    "Entries tagged `[🧬 subagent]` spawn an isolated subagent — its tool calls and reasoning never enter your context, only its final answer does; use them for context-heavy work (deep exploration, multi-step research) where you only need the conclusion. "
    "Untagged skills are inlined: the body becomes a tool result you read and act on directly. "
    "The user can also invoke a skill via `/<name>`.";

// Whether the extension (from the last ".") is ".md" in any letter case; name then holds the stem.
bool hasMarkdownExt(std::string_view name) {
  // Only the text after the last dot is compared, so "notes.v2.md" and "GUIDE.MD" both count as
  // Markdown.
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && base::strings::EqualFold(name.substr(dot), ".md");
}

// Cuts at the last dot: "notes.v2.md" gives "notes.v2"; a name with no dot is returned whole.
std::string stemOf(std::string_view name) {
  auto dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

// stat follows links, so a link to a regular file counts, and a missing or dangling path gives
// false.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct DirEntry {
  std::string Name;
  unsigned char Type = DT_UNKNOWN;  // from the directory listing; DT_LNK and DT_UNKNOWN need a stat
  bool operator<(const DirEntry& o) const { return Name < o.Name; }
};

// The entries of dir in byte order of their names; nullopt when the folder cannot be listed.
std::optional<std::vector<DirEntry>> listEntries(const std::string& dir) {
  // Returning nullopt rather than an empty list lets callers tell "cannot list" apart from "no
  // entries".
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<DirEntry> entries;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    entries.push_back({std::string(n), e->d_type});
  }
  ::closedir(d);
  // readdir order is unspecified, so sorting makes List deterministic; for example, folder "foo"
  // sorts before "foo.md", so the folder form wins within one root.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Tells a missing path (ENOENT) apart from other stat failures, and also opens the folder, because
// a directory that exists may still be unlistable.
PathStatus pathStatus(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno == ENOENT ? PathStatus::Missing : PathStatus::Unreadable;
  if (!S_ISDIR(st.st_mode)) return PathStatus::NotDirectory;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return PathStatus::Unreadable;
  ::closedir(d);
  return PathStatus::Ok;
}

// Trims each entry, skips blanks, expands "~", "~/" and "~\\" against home, and joins relative
// paths to the project root; with home /h and root /p, "~/sk" gives /h/sk and "tools/sk" gives
// /p/tools/sk.
std::vector<std::string> resolveCustomPaths(const std::vector<std::string>& paths, const std::string& home,
                                            const std::string& project_root) {
  std::vector<std::string> out;
  for (const auto& raw : paths) {
    std::string p(base::strings::TrimSpace(raw));
    if (p.empty()) continue;
    if (p == "~") {
      p = home;
    } else if (p.starts_with("~/") || p.starts_with("~\\")) {
      p = base::path::Join(home, p.substr(2));
    }
    if (!p.starts_with("/")) p = base::path::Join(project_root, p);
    out.push_back(base::path::Clean(p));
  }
  return out;
}

// Keeps the first occurrence of each path in its original order; the comparison is on the cleaned
// strings.
std::vector<std::string> dedupePaths(std::vector<std::string> paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& p : paths) {
    if (seen.insert(p).second) out.push_back(std::move(p));
  }
  return out;
}

// Splits on commas and drops blank items: " read_file, ,grep " gives ["read_file", "grep"]; the
// loop runs while start <= size so the last item is still taken, and start = size + 1 ends it.
std::vector<std::string> parseAllowedTools(std::string_view value) {
  std::vector<std::string> out;
  if (base::strings::TrimSpace(value).empty()) return out;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    auto item = base::strings::TrimSpace(value.substr(start, comma - start));
    if (!item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

// Three headers can select a subagent: runas equal to "subagent" in exact case, context equal to
// "fork" in any case, or any non-empty agent value; otherwise the skill runs inline.
RunAs parseRunAs(const frontmatter::HeaderMap& h) {
  auto get = [&](const char* key) -> std::string_view {
    auto it = h.find(key);
    return it == h.end() ? std::string_view() : base::strings::TrimSpace(it->second);
  };
  if (get("runas") == "subagent") return RunAs::Subagent;
  if (base::strings::EqualFold(get("context"), "fork")) return RunAs::Subagent;
  if (!get("agent").empty()) return RunAs::Subagent;
  return RunAs::Inline;
}

// The folder skill files are opened beneath: its real path, pinned by its identity.
std::optional<base::fs::BeneathRoot> beneathFolder(const std::string& dir) {
  // Resolves the real path and then its directory identity; if either fails, no folder is returned
  // and nothing beneath it is read.
  auto real = base::fs::RealPath(dir);
  if (!real) return std::nullopt;
  auto id = base::fs::DirIdOf(*real);
  if (!id) return std::nullopt;
  return base::fs::BeneathRoot(*real, id);
}

// Reads a skill or reference file beneath its folder. A file a link leads outside the folder to
// is refused with a warning; any other failure leaves the file out without a word. The user's own
// skills (own) are read where their links lead: a skill linked in from a dotfiles folder is the
// user's choice.
std::optional<std::string> readBeneath(const base::fs::BeneathRoot& folder, const std::string& rel,
                                       std::ostream& warn, bool own) {
  // The own path reads the joined path directly, following links anywhere; other scopes read
  // through the beneath-root check, with both capped at kSkillFileCap (4 MiB).
  auto text = own ? base::fs::ReadRegularFile(base::path::Join(folder.Path, rel), kSkillFileCap)
                  : base::fs::ReadRegularFileBeneath(folder, rel, kSkillFileCap);
  if (text) return std::move(*text);
  // Only an escape from the root produces a warning; unreadable, oversized or non-regular files
  // drop out silently.
  if (text.error().Is(base::fs::ErrLeavesRoot))
    warn << "warning: skill file skipped: " << text.error().Message() << "\n";
  return std::nullopt;
}

// The body with the skill folder's references/*.md appended in byte order. Only regular files
// are read, beneath the skill's folder: a FIFO or device planted there is skipped rather than
// waited on, and a link that leaves the skill's folder is refused unless the skill is the user's.
std::string loadBodyWithReferences(const base::fs::BeneathRoot& folder, std::string body,
                                   std::ostream& warn, bool own) {
  // A skill with no references folder, or one that cannot be listed, keeps its body unchanged.
  auto entries = listEntries(base::path::Join(folder.Path, "references"));
  if (!entries) return body;
  for (const auto& [name, type] : *entries) {
    // Link and unknown entry types are not skipped here; the beneath read decides whether they are
    // regular files inside the folder.
    if (type == DT_DIR || !hasMarkdownExt(name)) continue;
    auto text = readBeneath(folder, "references/" + name, warn, own);
    if (!text) continue;
    auto trimmed = base::strings::TrimSpace(*text);
    // Blank reference files are skipped so no empty "Reference" heading is added; a file "api.md"
    // holding "x" appends "\n\n## Reference: api\n\nx".
    if (trimmed.empty()) continue;
    body += "\n\n## Reference: ";
    body += stemOf(name);
    body += "\n\n";
    body += trimmed;
  }
  return body;
}

// Every "\r\n" as "\n".
std::string normalizeLineEnds(std::string text) {
  // Returns early when there is no CRLF; otherwise compacts in place, dropping each "\r" that
  // precedes "\n" and keeping lone ones, so "a\r\nb\r" becomes "a\nb\r".
  size_t at = text.find("\r\n");
  if (at == std::string::npos) return text;
  size_t out = at;
  for (size_t i = at; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    text[out++] = text[i];
  }
  text.resize(out);
  return text;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  // Counts code points by stepping over each decoded sequence's width, rather than counting bytes.
  for (size_t i = 0; i < s.size(); ++n) i += base::utf8::Decode(s.substr(i)).Width;
  return n;
}

// The byte length of the first n code points of s.
size_t runePrefix(std::string_view s, size_t n) {
  size_t i = 0;
  // Stops at the end of s, so asking for more code points than s holds returns s.size().
  for (size_t k = 0; k < n && i < s.size(); ++k) i += base::utf8::Decode(s.substr(i)).Width;
  return i;
}

// Keeps budget − 1 code points and adds "…", so the result is exactly budget code points:
// "abcdefg" at budget 5 gives "abcd…"; at budget 1 or 0 only the first code point is kept, with no
// ellipsis.
std::string clipRunes(std::string_view s, size_t budget) {
  if (runeCount(s) <= budget) return std::string(s);
  if (budget > 1) return std::string(s.substr(0, runePrefix(s, budget - 1))) + "…";
  return std::string(s.substr(0, runePrefix(s, 1)));
}

// Newlines become spaces so each skill occupies one index line, and an empty description falls
// back to the placeholder.
std::string indexLine(const Skill& s) {
  std::string desc = s.Description;
  std::replace(desc.begin(), desc.end(), '\n', ' ');
  desc = std::string(base::strings::TrimSpace(desc));
  if (desc.empty()) desc = kNoDescription;
  const std::string_view tag = s.RunAs == RunAs::Subagent ? kSubagentTag : std::string_view();
  // For "explore" tagged as a subagent, the name is 7 code points and the tag is 13, so used is 20
  // and the description budget is 130 − 20 = 110.
  const size_t used = runeCount(s.Name) + runeCount(tag);
  // When name and tag alone reach 130 code points, the budget floors at 1 instead of wrapping the
  // unsigned subtraction.
  const size_t budget = used + 1 > kIndexLineBudget ? 1 : kIndexLineBudget - used;
  std::string line = "- " + s.Name;
  line += tag;
  line += " — ";
  line += clipRunes(desc, budget);
  return line;
}

// Frontmatter with the name and a placeholder description, followed by tips on the runAs and
// allowed-tools headers that parse reads.
std::string stubBody(std::string_view name) {
  std::string out = "---\nname: ";
  out += name;
  out += "\ndescription: One-liner — what does this skill do?\n---\n\n# ";
  out += name;
  out +=
      "\n\nReplace this body with the playbook the model should follow when this skill is invoked.\n\nTips:\n- "
      "Reference tools by name (bash, edit_file, grep, read_file, ...)\n- Add ";
  out += "`runAs: subagent`";
  out += " to frontmatter to spawn an isolated subagent loop\n- Add ";
  out += "`allowed-tools: read_file, grep`";
  out += " to scope a subagent's tools\n";
  return out;
}

}  // namespace

std::string_view ScopeName(Scope s) {
  switch (s) {
    case Scope::Project:
      return "project";
    case Scope::Custom:
      return "custom";
    case Scope::Global:
      return "global";
    case Scope::Builtin:
      return "builtin";
  }
  // Reached only for a value outside the enumerators.
  return "builtin";
}

std::string_view RunAsName(RunAs r) { return r == RunAs::Subagent ? "subagent" : "inline"; }

std::string_view PathStatusName(PathStatus p) {
  switch (p) {
    case PathStatus::Ok:
      return "ok";
    case PathStatus::Missing:
      return "missing";
    case PathStatus::Unreadable:
      return "unreadable";
    case PathStatus::NotDirectory:
      return "not-directory";
  }
  return "unreadable";
}

bool IsValidName(std::string_view name) { return config::IsValidSkillName(name); }

// An empty home falls back to base::fs::HomeDir; an empty project root falls back to the working
// directory, and if that cannot be read, project_root_ stays empty and the store has no project
// scope.
Store Store::New(std::string home_dir, std::string project_root, const std::vector<std::string>& custom_paths,
                 const std::vector<std::string>& disabled, bool disable_builtins, std::ostream* warnings) {
  Store s;
  if (home_dir.empty()) {
    if (auto h = base::fs::HomeDir()) home_dir = *h;
  }
  s.home_dir_ = std::move(home_dir);
  if (!project_root.empty()) {
    s.project_root_ = base::fs::AbsClean(project_root);
  } else {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) s.project_root_ = cwd.string();
  }
  // Custom paths are resolved against the root chosen just above, so their order of steps matters.
  s.custom_paths_ = dedupePaths(resolveCustomPaths(custom_paths, s.home_dir_, s.project_root_));
  for (const auto& name : disabled) {
    // Disabled names are stored by their config key; names whose key is empty are dropped.
    if (auto key = config::SkillNameKey(name); !key.empty()) s.disabled_.insert(std::move(key));
  }
  s.disable_builtins_ = disable_builtins;
  s.warnings_ = warnings != nullptr ? warnings : &std::cerr;
  return s;
}

// Uses the same key function as New, so a name matches its entry in the disabled set however the
// config spelled it.
bool Store::isDisabled(std::string_view name) const {
  auto key = config::SkillNameKey(name);
  return !key.empty() && disabled_.contains(key);
}

// Priority is the index in the list: with a project root and one custom path, the project roots
// are 0–3, the custom path is 4 and the global roots are 5–8.
std::vector<Root> Store::Roots() const {
  std::vector<Root> out;
  auto add = [&](std::string dir, Scope scope) {
    const int priority = static_cast<int>(out.size());
    const PathStatus status = pathStatus(dir);
    out.push_back(Root{std::move(dir), scope, priority, status});
  };
  if (!project_root_.empty()) {
    for (auto conv : kConventionDirs)
      add(base::path::Join(base::path::Join(project_root_, conv), "skills"), Scope::Project);
  }
  for (const auto& p : custom_paths_) add(p, Scope::Custom);
  if (!home_dir_.empty()) {
    for (auto conv : kConventionDirs)
      add(base::path::Join(base::path::Join(home_dir_, conv), "skills"), Scope::Global);
  }
  return out;
}

// The lexical check decides whether a root counts as part of the project; such a root must then
// also resolve, through links, inside the project's real path.
std::optional<base::fs::BeneathRoot> Store::projectFolder(const std::string& dir) const {
  auto folder = beneathFolder(dir);
  if (!folder) return std::nullopt;
  // A skill root in the project (its own, or a configured one) is the project's only while it
  // resolves inside the project; the user's own folders may lead anywhere the user put them.
  if (!project_root_.empty() && base::path::Within(project_root_, base::fs::AbsClean(dir))) {
    auto project = base::fs::RealPath(project_root_);
    if (!project || !base::path::Within(*project, folder->Path)) {
      *warnings_ << base::Sprintf(
          "warning: skill folder %s leads outside the project through a link; not read\n", dir);
      return std::nullopt;
    }
  }
  return folder;
}

std::optional<Skill> Store::parse(const base::fs::BeneathRoot& folder, const std::string& rel,
                                  const std::string& path, std::string_view fallback_name,
                                  Scope scope) const {
  // Only global-scope skills follow links freely; project and custom skills are read beneath their
  // root.
  const bool own = scope == Scope::Global;
  auto raw = readBeneath(folder, rel, *warnings_, own);
  if (!raw) return std::nullopt;
  std::string text = normalizeLineEnds(std::move(*raw));
  // Strips a leading UTF-8 byte order mark so that frontmatter::Split sees the opening delimiter
  // first.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  auto doc = frontmatter::Split(text);
  auto header = [&](const char* key) -> std::string {
    auto it = doc.Header.find(key);
    return it == doc.Header.end() ? std::string() : std::string(base::strings::TrimSpace(it->second));
  };

  Skill s;
  std::string declared = header("name");
  // A declared name is used only if it is valid; otherwise the file stem or folder name is used.
  s.Name = !declared.empty() && IsValidName(declared) ? declared : std::string(fallback_name);
  s.Description = header("description");
  // A missing description produces a warning but does not stop the skill from loading.
  if (s.Description.empty()) {
    *warnings_ << base::Sprintf(
        "warning: skill %q at %s has no description: — it will load but won't appear in the skills index\n",
        s.Name, path);
  }
  s.Body = std::string(base::strings::TrimSpace(doc.Body));
  // Only the folder form gets references; a flat skill's rel is "<name>.md".
  if (rel == "SKILL.md") s.Body = loadBodyWithReferences(folder, std::move(s.Body), *warnings_, own);
  s.AllowedTools = parseAllowedTools(header("allowed-tools"));
  s.RunAs = parseRunAs(doc.Header);
  s.Model = header("model");
  s.Scope = scope;
  s.Path = path;
  return s;
}

std::optional<Skill> Store::readDirSkill(const std::string& dir, std::string_view name, Scope scope) const {
  // The skill's own folder, which its SKILL.md and references are read beneath. A skill folder
  // may itself be a link (a skill kept elsewhere and linked in): what it names is the skill.
  auto folder = beneathFolder(dir);
  // The skill's own folder is pinned here, so SKILL.md is read beneath it rather than beneath the
  // root.
  if (!folder) return std::nullopt;
  return parse(*folder, "SKILL.md", base::path::Join(dir, "SKILL.md"), name, scope);
}

std::optional<Skill> Store::readEntry(const base::fs::BeneathRoot& root, const std::string& dir, Scope scope,
                                      const std::string& entry, unsigned char type) const {
  const std::string path = base::path::Join(dir, entry);
  bool is_dir = type == DT_DIR;
  bool is_reg = type == DT_REG;
  // DT_LNK and DT_UNKNOWN fall through to stat, which follows links to learn the real kind.
  if (!is_dir && !is_reg) {  // a link is followed; the listing may not know the kind
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // a dangling link too
    is_dir = S_ISDIR(st.st_mode);
    is_reg = S_ISREG(st.st_mode);
  }
  if (is_dir) {
    // Folders are checked by their own name; flat files are checked by their stem.
    if (!IsValidName(entry)) return std::nullopt;
    return readDirSkill(path, entry, scope);  // no skill when SKILL.md cannot be read
  }
  if (is_reg) {
    if (!hasMarkdownExt(entry)) return std::nullopt;
    std::string stem = stemOf(entry);
    if (!IsValidName(stem)) return std::nullopt;
    return parse(root, entry, path, stem, scope);
  }
  return std::nullopt;
}

std::vector<Skill> Store::List() const {
  std::vector<Skill> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& root : Roots()) {
    // Unreadable roots are skipped here because List must enumerate entries, unlike Read.
    if (root.Status != PathStatus::Ok) continue;
    auto folder = projectFolder(root.Dir);
    if (!folder) continue;
    auto entries = listEntries(root.Dir);
    if (!entries) continue;
    for (const auto& [name, type] : *entries) {
      auto s = readEntry(*folder, root.Dir, root.Scope, name, type);
      // The first skill of a name in priority order wins; later ones with the same name are
      // dropped.
      if (!s || isDisabled(s->Name) || seen.contains(s->Name)) continue;
      seen.insert(s->Name);
      out.push_back(std::move(*s));
    }
  }
  // Built-ins only fill in names that no file skill has already taken.
  if (!disable_builtins_) {
    for (const auto& b : SharedBuiltinSkills()) {
      if (isDisabled(b.Name) || seen.contains(b.Name)) continue;
      seen.insert(b.Name);
      out.push_back(b);
    }
  }
  // The final sort by name replaces root order in the output.
  std::sort(out.begin(), out.end(), [](const Skill& a, const Skill& b) { return a.Name < b.Name; });
  return out;
}

std::optional<Skill> Store::Read(std::string_view name) const {
  // Rejects invalid or disabled names before touching the disk.
  if (!IsValidName(name) || isDisabled(name)) return std::nullopt;
  for (const auto& root : Roots()) {
    // A folder that is not there holds no skill; one that cannot be listed still may.
    if (root.Status == PathStatus::Missing || root.Status == PathStatus::NotDirectory) continue;
    auto folder = projectFolder(root.Dir);
    if (!folder) continue;
    const std::string dir = base::path::Join(root.Dir, name);
    // The folder form is checked before the flat "<name>.md", matching List, where the folder
    // sorts first.
    if (isRegularFile(base::path::Join(dir, "SKILL.md"))) return readDirSkill(dir, name, root.Scope);
    const std::string flat = std::string(name) + ".md";
    if (isRegularFile(base::path::Join(root.Dir, flat))) {
      return parse(*folder, flat, base::path::Join(root.Dir, flat), name, root.Scope);
    }
  }
  if (!disable_builtins_) {
    for (const auto& b : SharedBuiltinSkills()) {
      // Returns a copy of the shared built-in.
      if (b.Name == name) return b;
    }
  }
  return std::nullopt;
}

base::Result<std::string> Store::Create(std::string_view name, Scope scope) const {
  return CreateWithContent(name, scope, stubBody(name));
}

base::Result<std::string> Store::CreateWithContent(std::string_view name, Scope scope,
                                                   std::string_view text) const {
  if (!IsValidName(name)) {
    return base::Fail(base::Sprintf("invalid skill name %q — use letters, digits, '_', '-', '.'", name));
  }
  std::string dir;
  // Every scope other than Project writes under the home folder's .penlark/skills.
  if (scope == Scope::Project) {
    if (project_root_.empty()) {
      return base::Fail(
          "project scope requires a workspace — run from a project directory, or use global scope");
    }
    dir = base::path::Join(base::path::Join(project_root_, ".penlark"), "skills");
  } else {
    dir = base::path::Join(base::path::Join(home_dir_, ".penlark"), "skills");
  }
  const std::string file = base::path::Join(dir, std::string(name) + ".md");
  const std::string dir_form = base::path::Join(base::path::Join(dir, name), "SKILL.md");
  // The folder form is checked here; a clash with the flat form is caught by O_EXCL when opening.
  if (base::fs::Exists(dir_form))
    return base::Fail(base::Sprintf("skill %q already exists at %s", name, dir_form));
  PL_RETURN_IF_ERROR(base::fs::MkdirAll(dir, 0755));

  // O_EXCL makes creation fail with EEXIST if the file exists, rather than overwriting it.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) return base::Fail(base::Sprintf("skill %q already exists at %s", name, file));
    return base::Fail(base::ErrnoError("open " + file, err));
  }
  size_t done = 0;
  // Loops over partial writes and retries on EINTR until every byte is written.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError("write " + file, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::Fail(base::ErrnoError("close " + file, errno));
  return file;
}

std::string ApplyIndex(std::string_view prompt, const std::vector<Skill>& skills) {
  // With no skills, the prompt is returned unchanged, without a header.
  if (skills.empty()) return std::string(prompt);
  std::string list;
  for (const auto& s : skills) {
    if (!list.empty()) list += '\n';
    list += indexLine(s);
  }
  // Cuts the list by code points, not bytes: a 4100-code-point list keeps 4000 and notes
  // "truncated 100 chars".
  if (const size_t n = runeCount(list); n > kIndexListCap) {
    list.resize(runePrefix(list, kIndexListCap));
    list += base::Sprintf("\n… (truncated %d chars)", n - kIndexListCap);
  }
  std::string out(prompt);
  out += "\n\n";
  out += kIndexHeader;
  out += "\n\n```\n";
  out += list;
  out += "\n```";
  return out;
}

}  // namespace penlark::skill
