// git's on-disk layout as penlark reads it, without running git in a repository: where a
// repository's folders are (a ".git" file's "gitdir:", a git folder's "commondir"), the files of a
// git folder that make git run a program or read settings from elsewhere, git's configuration
// text and the settings in it that run programs, the submodules an index records, and the user's
// own git settings with the environment penlark's git reads run under. The sandbox protects what
// this names, the leftover watch looks at it, and the status read finds its repository here.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace penlark::gitrepo {

// ---- where a repository's folders are ----------------------------------------------------------

// The git folder a ".git" file names ("gitdir: " and a path, relative to the file's folder); empty
// when the file names none.
std::string GitDirNamedBy(const std::string& dot_git_file);
// The folder a git folder's "commondir" names (relative to the git folder); empty when it has none.
std::string CommonDirNamedBy(const std::string& git_dir);
// The common folder of a git folder: the one its "commondir" names, else the git folder itself.
std::string CommonDirOf(const std::string& git_dir);

// The folders git reads for the repository that holds dir: the top of its working tree, its git
// folder (a ".git" file names it) and the common folder that names in turn; nullopt outside a
// repository. Found without running git.
struct GitPlaces {
  std::string Top{}, GitDir{}, CommonDir{};
};
std::optional<GitPlaces> FindRepository(const std::string& dir);

// The git folders below dir (a repository's "modules" or "worktrees" folder): folders that hold a
// HEAD, looked for at most depth levels down (a submodule's name may hold slashes); links are not
// followed. At most kMaxGitFolders in all are added to out.
inline constexpr size_t kMaxGitFolders = 64;
void GitFoldersBelow(const std::string& dir, int depth, std::vector<std::string>& out);

// The file every git folder holds: a folder with one may be a git folder (IsGitFolder).
inline constexpr std::string_view kGitFolderMark = "HEAD";
// Whether dir is a git folder itself, as git tells one while it looks for a repository (so that a
// folder with no ".git" in it is one, as a bare repository is): a HEAD file, and "objects" and
// "refs" folders there or in the folder its "commondir" names. Links are not followed.
bool IsGitFolder(const std::string& dir);

// ---- the files of a git folder that make git run a program -------------------------------------

enum class GitFileKind {
  Settings,    // configuration text (ProgramSettings reads what runs)
  Hooks,       // a folder of programs git runs at its events
  Link,        // names the folder the repository's own files are in
  Attributes,  // names the filter and diff drivers that the settings define
};

// One file or folder of a git folder that git reads as configuration or attributes, runs, or
// follows to another repository. A per-worktree one lies in each worktree's git folder; the
// others in the repository's common folder.
struct GitFolderFile {
  std::string_view Rel;  // below the git folder
  GitFileKind Kind;
  bool PerWorktree;
};
inline constexpr GitFolderFile kGitFolderFiles[] = {
    {"config", GitFileKind::Settings, false},
    {"hooks", GitFileKind::Hooks, false},
    {"commondir", GitFileKind::Link, true},
    {"config.worktree", GitFileKind::Settings, true},
    {"info/attributes", GitFileKind::Attributes, false},
};

// Where those are for one worktree's git folder, whose common folder is common_dir (the git
// folder itself outside a linked worktree), in the order of kGitFolderFiles.
struct GitFile {
  std::string Path;
  GitFileKind Kind;
};
std::vector<GitFile> GitFilesOf(const std::string& git_dir, const std::string& common_dir);

// What a "commondir" says that names the repository it belongs to: the folder itself (".") in the
// common folder, the repository two levels up ("../..") in a linked worktree's git folder
// (common/worktrees/NAME), as git writes it.
inline constexpr std::string_view kOwnCommonDir = ".\n";
inline constexpr std::string_view kWorktreeCommonDir = "../..\n";

// ---- git's configuration text ------------------------------------------------------------------

// One entry of a configuration text.
struct ConfigEntry {
  std::string Section;  // lower case
  std::string Sub;      // as written (the old "[section.sub]" form: lower case, as git reads it)
  std::string Key;      // lower case
  std::string Value;
  bool HasValue = false;  // "key" alone means true
};

// The entries of a git configuration text, as git reads them: "[section]", "[section \"sub\"]" and
// "[section.sub]" headers, "key = value" with quotes, escapes, comments and lines continued by a
// backslash. A line git would refuse is passed over. Read by hand, not by git: the text may be one
// a sandboxed command just wrote, and it is read after every command.
std::vector<ConfigEntry> ParseConfig(std::string_view text);

// The settings of one git configuration text that run a program or lead to another file: each as
// "key = value", key in git's spelling (section and key lower case, a subsection as written).
std::vector<std::string> ProgramSettings(std::string_view config_text);
// The files a configuration text at config_path includes (include.path, includeIf.<cond>.path,
// whatever the condition), as git finds them: "~/" below home, a relative path from the folder of
// config_path; in the order written.
std::vector<std::string> IncludedFiles(std::string_view config_text, const std::string& config_path,
                                       const std::string& home);
// A value of git's as one line, as ProgramSettings shows it: control characters as "\n", "\t", "\xNN".
std::string OneLine(std::string_view value);

// ---- the index ---------------------------------------------------------------------------------

// The length of an object name in a repository with this configuration (its common folder's
// "config"): 32 for SHA-256, else 20.
size_t ObjectNameSize(std::string_view config_text);

// The paths of the submodules (entries of mode 160000) that a git index file records, relative to
// its work tree; hash_size is the object name's length (ObjectNameSize). nullopt when the text is
// no index git understands.
std::optional<std::set<std::string>> GitlinksIn(std::string_view index, size_t hash_size);

// ---- the user's own git settings and the environment of penlark's reads ------------------------

// What git in the strict sandbox needs of the user's own git settings, which it cannot read there
// (the home is emptied, and the user's configuration files may hold credentials): the directories
// the user trusts (safe.directory) and the global excludes file (core.excludesFile, else git's
// default place), as an absolute path to an existing file. Read from the user's system and global
// configuration by git itself, outside any repository (so includes and conditions are read as git
// reads them); kept until the environment or those files change.
struct GitUserSettings {
  std::vector<std::string> SafeDirectories{};
  std::string ExcludesFile{};
};
GitUserSettings UserGitSettings();
// The settings out of the output of "git config --show-scope --null --get-regexp" (scope NUL key
// LF value NUL): only the system and global scopes count; a "~/" path is made absolute with home.
GitUserSettings ParseGitUserSettings(std::string_view out, const std::string& home);
// env with UserGitSettings given to git as GIT_CONFIG_KEY_n / GIT_CONFIG_VALUE_n after the entries
// env already counts in GIT_CONFIG_COUNT.
std::vector<std::string> GitUserSettingsEnv(std::vector<std::string> env);

// env with git told to run nothing a repository's configuration names on its own and to take no
// optional locks: GIT_OPTIONAL_LOCKS=0, and core.fsmonitor=false and core.hooksPath=/dev/null
// given as GIT_CONFIG_KEY_n / GIT_CONFIG_VALUE_n after the entries env already counts in
// GIT_CONFIG_COUNT (those given on git's own command line still come later and win).
std::vector<std::string> GitReadEnv(std::vector<std::string> env);

}  // namespace penlark::gitrepo
