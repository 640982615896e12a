// Where a repository's folders are: the ".git" entry that makes a folder a repository's top, the
// git folder a ".git" file names, the common folder a "commondir" names, the git folders of
// submodules and worktrees, and the files of a git folder that make git run programs.
#include <sys/stat.h>

#include <filesystem>

#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "gitrepo/gitrepo.h"

namespace penlark::gitrepo {

namespace {

namespace stdfs = std::filesystem;

// Whether p is there and neither a folder nor a link (looked at without following one).
bool isFile(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode);
}

// The first line of a small regular file (a ".git" file, a "commondir"), trimmed; empty when none.
std::string firstLineOf(const std::string& p) {
  if (!isFile(p)) return "";
  auto text = base::fs::ReadRegularFile(p, 4096);
  if (!text) return "";
  std::string_view t = *text;
  return std::string(base::strings::TrimSpace(t.substr(0, t.find('\n'))));
}

// A path a git file names, relative to the folder that holds the file.
std::string gitPathFrom(const std::string& dir, std::string_view named) {
  if (named.empty()) return "";
  return base::path::Clean(named.front() == '/' ? std::string(named) : dir + "/" + std::string(named));
}

}  // namespace

std::string GitDirNamedBy(const std::string& dot_git_file) {
  const std::string line = firstLineOf(dot_git_file);
  if (!line.starts_with("gitdir:")) return "";
  return gitPathFrom(base::path::DirOf(dot_git_file),
                     base::strings::TrimSpace(std::string_view(line).substr(7)));
}

std::string CommonDirNamedBy(const std::string& git_dir) {
  return gitPathFrom(git_dir, firstLineOf(git_dir + "/commondir"));
}

std::string CommonDirOf(const std::string& git_dir) {
  std::string common = CommonDirNamedBy(git_dir);
  return common.empty() ? git_dir : common;
}

std::optional<GitPlaces> FindRepository(const std::string& dir) {
  std::error_code ec;
  stdfs::path at = stdfs::absolute(dir.empty() ? "." : dir, ec);
  if (ec) return std::nullopt;
  for (std::string cur = base::path::Clean(at.string());; cur = base::path::DirOf(cur)) {
    const std::string dot_git = base::path::Join(cur, ".git");
    std::string git;
    if (base::fs::IsDir(dot_git)) {
      git = dot_git;
    } else if (base::fs::Exists(dot_git)) {
      git = GitDirNamedBy(dot_git);
    }
    if (!git.empty()) return GitPlaces{cur, git, CommonDirOf(git)};
    if (cur == "/" || cur.empty()) return std::nullopt;
  }
}

void GitFoldersBelow(const std::string& dir, int depth, std::vector<std::string>& out) {
  if (depth <= 0) return;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end && out.size() < kMaxGitFolders;
       it.increment(ec)) {
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    const std::string child = it->path().string();
    if (isFile(child + "/HEAD")) {
      out.push_back(child);
    } else {
      GitFoldersBelow(child, depth - 1, out);
    }
  }
}

bool IsGitFolder(const std::string& dir) {
  if (!isFile(dir + "/" + std::string(kGitFolderMark))) return false;
  const std::string common = CommonDirOf(dir);
  struct stat st {};
  for (const char* sub : {"/objects", "/refs"}) {
    if (::lstat((common + sub).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

std::vector<GitFile> GitFilesOf(const std::string& git_dir, const std::string& common_dir) {
  std::vector<GitFile> out;
  for (const auto& f : kGitFolderFiles) {
    out.push_back({(f.PerWorktree ? git_dir : common_dir) + "/" + std::string(f.Rel), f.Kind});
  }
  return out;
}

}  // namespace penlark::gitrepo
