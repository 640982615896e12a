#include "tool/builtin/leftovers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cctype>

#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "sandbox/sandbox.h"

namespace penlark::tool::builtin {

namespace {

// Configuration and .gitmodules files larger than this are no one's settings; an index larger
// than this is not read (its submodules are then not looked at).
constexpr size_t kConfigCap = 4u << 20;
constexpr size_t kIndexCap = 512u << 20;
// A folder changed this close to the moment it was looked at may change again within the same
// tick of its file system's clock: it is read again at the next check.
constexpr int64_t kRacyNanos = 2'000'000'000;

int64_t nanosOf(const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

int64_t nowNanos() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanosOf(t);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---- git configuration text ---------------------------------------------------------------------

struct ConfigEntry {
  std::string Section;  // lower case
  std::string Sub;      // as written (the old "[section.sub]" form: lower case, as git reads it)
  std::string Key;      // lower case
  std::string Value;
  bool HasValue = false;  // "key" alone means true
};

// The entries of a git configuration text, as git reads them: "[section]", "[section \"sub\"]" and
// "[section.sub]" headers, "key = value" with quotes, escapes, comments and lines continued by a
// backslash. A line git would refuse is passed over.
std::vector<ConfigEntry> parseConfig(std::string_view t) {
  std::vector<ConfigEntry> out;
  std::string section;
  std::string sub;
  size_t i = 0;
  const size_t n = t.size();
  auto blank = [&](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  auto skip_blank = [&] {
    while (i < n && blank(t[i])) ++i;
  };
  auto skip_line = [&] {
    while (i < n && t[i] != '\n') ++i;
    if (i < n) ++i;
  };
  while (i < n) {
    skip_blank();
    if (i >= n) break;
    const char c = t[i];
    if (c == '\n') {
      ++i;
      continue;
    }
    if (c == '#' || c == ';') {
      skip_line();
      continue;
    }
    if (c == '[') {
      ++i;
      section.clear();
      sub.clear();
      while (i < n && t[i] != ']' && t[i] != '\n' && !blank(t[i]) && t[i] != '"') {
        section += static_cast<char>(std::tolower(static_cast<unsigned char>(t[i++])));
      }
      skip_blank();
      if (i < n && t[i] == '"') {
        ++i;
        while (i < n && t[i] != '"' && t[i] != '\n') {
          if (t[i] == '\\' && i + 1 < n) ++i;
          sub += t[i++];
        }
        if (i < n && t[i] == '"') ++i;
      } else if (const size_t dot = section.find('.'); dot != std::string::npos) {
        sub = section.substr(dot + 1);
        section.resize(dot);
      }
      while (i < n && t[i] != ']' && t[i] != '\n') ++i;
      if (i < n && t[i] == ']') {
        ++i;  // an entry may follow on the same line
      } else {
        section.clear();
      }
      continue;
    }
    if (!std::isalpha(static_cast<unsigned char>(c))) {
      skip_line();
      continue;
    }
    ConfigEntry e{.Section = section, .Sub = sub, .Key = {}, .Value = {}, .HasValue = false};
    while (i < n && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '-')) {
      e.Key += static_cast<char>(std::tolower(static_cast<unsigned char>(t[i++])));
    }
    skip_blank();
    if (i >= n || t[i] == '\n' || t[i] == '#' || t[i] == ';') {
      if (!section.empty()) out.push_back(std::move(e));
      skip_line();
      continue;
    }
    if (t[i] != '=') {
      skip_line();
      continue;
    }
    ++i;
    skip_blank();
    e.HasValue = true;
    bool quoted = false;
    size_t keep = 0;  // the value's length without trailing blanks outside quotes
    while (i < n) {
      const char ch = t[i];
      if (ch == '\n') break;
      if (!quoted && (ch == '#' || ch == ';')) {
        while (i < n && t[i] != '\n') ++i;
        break;
      }
      if (ch == '"') {
        quoted = !quoted;
        ++i;
        continue;
      }
      if (ch == '\\' && i + 1 < n) {
        const char esc = t[i + 1];
        if (esc == '\n') {
          i += 2;
          continue;
        }
        if (esc == '\r' && i + 2 < n && t[i + 2] == '\n') {
          i += 3;
          continue;
        }
        e.Value += esc == 'n' ? '\n' : esc == 't' ? '\t' : esc == 'b' ? '\b' : esc;
        keep = e.Value.size();
        i += 2;
        continue;
      }
      e.Value += ch;
      if (quoted || !blank(ch)) keep = e.Value.size();
      ++i;
    }
    e.Value.resize(keep);
    if (i < n) ++i;  // the line feed
    if (!section.empty()) out.push_back(std::move(e));
  }
  return out;
}

bool isBool(std::string_view v) {
  const std::string l = lower(base::strings::TrimSpace(v));
  return l.empty() || l == "true" || l == "false" || l == "yes" || l == "no" || l == "on" || l == "off" ||
         l == "1" || l == "0";
}

// Whether the entry makes git run a program (or read settings from elsewhere).
bool runsProgram(const ConfigEntry& e) {
  const std::string_view s = e.Section;
  const std::string_view k = e.Key;
  const bool sub = !e.Sub.empty();
  const std::string_view v = base::strings::TrimSpace(e.Value);
  const bool named = e.HasValue && !v.empty();
  auto in = [&](std::initializer_list<std::string_view> keys) {
    return std::find(keys.begin(), keys.end(), k) != keys.end();
  };
  if (s == "core" && !sub) {
    if (k == "fsmonitor") return e.HasValue && !isBool(v);  // true: git's own watcher
    return named && in({"hookspath", "sshcommand", "editor", "pager", "askpass", "gitproxy",
                        "alternaterefscommand"});
  }
  if (!named) return false;
  if (s == "sequence" || s == "web") return !sub && in({"editor", "browser"});
  if (s == "gpg") return k == "program";
  if (s == "diff") return sub ? in({"textconv", "command"}) : k == "external";
  if (s == "merge") return sub && k == "driver";
  if (s == "filter") return sub && in({"clean", "smudge", "process"});
  if (s == "credential") return k == "helper";
  if (s == "alias") return v.starts_with('!');
  if (s == "pager") return !sub && !isBool(v);
  if (s == "interactive") return k == "difffilter";
  if (s == "uploadpack") return k == "packobjectshook";
  if (s == "remote") return sub && (in({"uploadpack", "receivepack", "vcs"}) || (k == "url" && v.starts_with("ext::")));
  if (s == "browser" || s == "difftool" || s == "mergetool" || s == "man") return sub && in({"cmd", "path"});
  if (s == "include" || s == "includeif") return k == "path";
  if (s == "submodule") return sub && ((k == "update" && v.starts_with('!')) || (k == "url" && v.starts_with("ext::")));
  if (s == "protocol") return k == "allow" && lower(v) != "never" && (!sub || e.Sub == "ext");
  if (s == "url") return sub && e.Sub.starts_with("ext::");
  if (s == "sendemail") return k.ends_with("cmd");
  if (s == "trailer") return sub && in({"command", "cmd"});
  if (s == "hook") return sub && k == "command";
  return false;
}

// A value as one line: control characters shown as "\n", "\t", "\xNN".
std::string oneLine(std::string_view v) {
  std::string out;
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// ---- the index --------------------------------------------------------------------------------

uint32_t be32(std::string_view b, size_t at) {
  return (uint32_t{static_cast<unsigned char>(b[at])} << 24) | (uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) | uint32_t{static_cast<unsigned char>(b[at + 3])};
}

}  // namespace

std::vector<std::string> ProgramSettings(std::string_view config_text) {
  std::vector<std::string> out;
  for (const auto& e : parseConfig(config_text)) {
    if (!runsProgram(e)) continue;
    std::string key = e.Section;
    if (!e.Sub.empty()) key += "." + e.Sub;
    key += "." + e.Key;
    out.push_back(oneLine(key) + (e.HasValue ? " = " + oneLine(e.Value) : std::string()));
  }
  return out;
}

std::optional<std::set<std::string>> GitlinksIn(std::string_view b, size_t hash_size) {
  if (b.size() < 12 || b.substr(0, 4) != "DIRC") return std::nullopt;
  const uint32_t version = be32(b, 4);
  if (version < 2 || version > 4) return std::nullopt;
  const uint32_t count = be32(b, 8);
  std::set<std::string> out;
  std::string name;  // the previous entry's path (version 4 compresses against it)
  size_t at = 12;
  const size_t fixed = 40 + hash_size + 2;  // stat data, mode, ids, size, object name, flags
  for (uint32_t e = 0; e < count; ++e) {
    const size_t start = at;
    if (at + fixed > b.size()) return std::nullopt;
    const uint32_t mode = be32(b, at + 24);
    const auto flags = static_cast<uint16_t>((static_cast<unsigned char>(b[at + 40 + hash_size]) << 8) |
                                             static_cast<unsigned char>(b[at + 41 + hash_size]));
    at += fixed;
    if ((flags & 0x4000) != 0) {  // extended flags
      if (version < 3) return std::nullopt;
      at += 2;
    }
    if (version == 4) {
      uint64_t strip = 0;
      for (;;) {  // git's offset encoding
        if (at >= b.size()) return std::nullopt;
        const auto c = static_cast<unsigned char>(b[at++]);
        strip = (strip << 7) | (c & 0x7f);
        if ((c & 0x80) == 0) break;
        ++strip;
        if (strip > name.size()) return std::nullopt;
      }
      if (strip > name.size()) return std::nullopt;
      const size_t end = b.find('\0', at);
      if (end == std::string_view::npos) return std::nullopt;
      name.resize(name.size() - strip);
      name.append(b.substr(at, end - at));
      at = end + 1;
    } else {
      const size_t end = b.find('\0', at);
      if (end == std::string_view::npos) return std::nullopt;
      name.assign(b.substr(at, end - at));
      at = start + ((end - start + 8) & ~size_t{7});  // padded with NULs to a multiple of 8
    }
    if ((mode & 0170000) == 0160000) out.insert(name);
  }
  return out;
}

// ---- the watch ----------------------------------------------------------------------------------

namespace {

using FileStamp = LeftoverWatch::Stamp;

FileStamp lstamp(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {true, st.st_mode, st.st_ino, st.st_size, nanosOf(st.st_mtim), nanosOf(st.st_ctim)};
}

// The git folder of folder/.git: the folder itself, the one a ".git" file names, or, for a link
// (git follows one), what it leads to; empty when none.
std::string gitDirOf(const std::string& dot_git, const FileStamp& st) {
  mode_t mode = st.Mode;
  if (S_ISLNK(mode)) {
    struct stat target {};
    if (::stat(dot_git.c_str(), &target) != 0) return "";
    mode = target.st_mode;
  }
  if (S_ISDIR(mode)) return S_ISLNK(st.Mode) ? base::fs::RealPath(dot_git).value_or(dot_git) : dot_git;
  if (S_ISREG(mode)) return sandbox::GitDirNamedBy(dot_git);
  return "";
}

bool racy(const std::vector<FileStamp>& files, int64_t now) {
  return std::any_of(files.begin(), files.end(),
                     [&](const FileStamp& f) { return f.Exists && now - f.Mtime < kRacyNanos; });
}

std::string commonOf(const std::string& git_dir) {
  std::string common = sandbox::CommonDirNamedBy(git_dir);
  return common.empty() ? git_dir : common;
}

}  // namespace

LeftoverWatch::LeftoverWatch(std::string root) {
  const std::string clean = base::fs::AbsClean(root.empty() ? "." : root);
  root_ = base::fs::RealPath(clean).value_or(clean);
}

std::string LeftoverWatch::abs(const std::string& rel) const { return rel == "." ? root_ : root_ + "/" + rel; }

void LeftoverWatch::Prime() {
  std::lock_guard lock(mu_);
  if (!primed_) scanLocked();
}

void LeftoverWatch::scanLocked() {
  dirs_.clear();
  gits_.clear();
  walk(".", nowNanos());
  findTop();
  const int64_t now = nowNanos();
  for (auto& [rel, g] : gits_) {
    g.Files = stampsOf(rel);
    g.Racy = racy(g.Files, now);
    g.Found = settingsOf(rel);
  }
  lookAtIndex(gitlinks_, index_, modules_, module_found_);
  primed_ = true;
}

void LeftoverWatch::walk(const std::string& rel, int64_t now) {
  const FileStamp st = lstamp(abs(rel));
  if (!st.Exists || !S_ISDIR(st.Mode)) return;
  dirs_[rel] = DirState{.At = st, .Racy = now - st.Mtime < kRacyNanos};
  readDir(rel, now);
}

void LeftoverWatch::readDir(const std::string& rel, int64_t now) {
  DIR* d = ::opendir(abs(rel).c_str());
  if (d == nullptr) return;
  std::vector<std::string> below;
  bool has_git = false;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name == ".git") {  // never walked into: only its settings matter
      has_git = true;
      continue;
    }
    const std::string child = rel == "." ? std::string(name) : rel + "/" + std::string(name);
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      const FileStamp st = lstamp(abs(child));
      dir = st.Exists && S_ISDIR(st.Mode);
    }
    if (dir && !dirs_.contains(child)) below.push_back(child);
  }
  ::closedir(d);
  if (has_git && !gits_.contains(rel)) gits_.emplace(rel, GitState{});
  for (const auto& child : below) walk(child, now);
}

std::vector<LeftoverWatch::Stamp> LeftoverWatch::stampsOf(const std::string& rel) const {
  const std::string dot_git = abs(rel) + "/.git";
  const FileStamp st = lstamp(dot_git);
  std::vector<Stamp> out{st};
  const std::string git = gitDirOf(dot_git, st);
  if (git.empty()) return out;
  const std::string common = commonOf(git);
  for (const std::string& p : {git, git + "/config", git + "/config.worktree", git + "/commondir",
                               common + "/config", common + "/hooks"}) {
    out.push_back(lstamp(p));
  }
  return out;
}

std::set<Leftover> LeftoverWatch::settingsOf(const std::string& rel) const {
  std::set<Leftover> found;
  const std::string dot_git = abs(rel) + "/.git";
  const FileStamp st = lstamp(dot_git);
  const std::string git = gitDirOf(dot_git, st);
  if (S_ISLNK(st.Mode)) {
    const std::string to = base::fs::RealPath(dot_git).value_or("");
    if (!to.empty()) found.insert({rel, ".git links to " + oneLine(to), dot_git, false});
  }
  if (S_ISREG(st.Mode) && !git.empty()) found.insert({rel, "gitdir: " + oneLine(git), dot_git, false});
  if (git.empty()) return found;
  const std::string common = commonOf(git);
  std::vector<std::string> configs = {git + "/config", git + "/config.worktree"};
  if (common != git) configs.push_back(common + "/config");
  for (const auto& file : configs) {
    auto text = base::fs::ReadRegularFile(file, kConfigCap);
    if (!text) continue;
    for (auto& s : ProgramSettings(*text)) found.insert({rel, std::move(s), file, false});
  }
  // Hooks that git would run: executable files of the hooks folder, its samples aside.
  const std::string hooks = common + "/hooks";
  if (DIR* d = ::opendir(hooks.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.starts_with('.') || name.ends_with(".sample")) continue;
      struct stat hs {};
      const std::string path = hooks + "/" + name;
      if (::stat(path.c_str(), &hs) != 0 || !S_ISREG(hs.st_mode) || (hs.st_mode & 0111) == 0) continue;
      found.insert({rel, "hook " + oneLine(name), path, false});
    }
    ::closedir(d);
  }
  return found;
}

void LeftoverWatch::findTop() {
  for (std::string dir = root_;; dir = base::path::DirOf(dir)) {
    const std::string dot_git = dir + "/.git";
    const FileStamp st = lstamp(dot_git);
    if (st.Exists) {
      const std::string git = gitDirOf(dot_git, st);
      if (git.empty()) return;
      top_ = dir;
      index_path_ = git + "/index";
      hash_size_ = 20;
      if (auto text = base::fs::ReadRegularFile(commonOf(git) + "/config", kConfigCap)) {
        for (const auto& e : parseConfig(*text)) {
          if (e.Section == "extensions" && e.Sub.empty() && e.Key == "objectformat" &&
              lower(base::strings::TrimSpace(e.Value)) == "sha256") {
            hash_size_ = 32;
          }
        }
      }
      return;
    }
    if (dir == "/" || dir.empty()) return;
  }
}

void LeftoverWatch::lookAtIndex(std::set<std::string>& gitlinks, Stamp& index, Stamp& modules,
                                std::set<Leftover>& module_found) const {
  if (top_.empty()) return;
  const Stamp now_index = lstamp(index_path_);
  if (!(now_index == index)) {
    index = now_index;
    std::set<std::string> links;
    if (auto text = base::fs::ReadRegularFile(index_path_, kIndexCap)) {
      if (auto got = GitlinksIn(*text, hash_size_)) links = std::move(*got);
    }
    gitlinks = std::move(links);
  }
  const std::string file = top_ + "/.gitmodules";
  const Stamp now_modules = lstamp(file);
  if (!(now_modules == modules)) {
    modules = now_modules;
    module_found.clear();
    if (auto text = base::fs::ReadRegularFile(file, kConfigCap)) {
      std::string folder = top_ == root_ ? "." : base::path::Within(root_, top_) ? top_.substr(root_.size() + 1) : top_;
      for (auto& s : ProgramSettings(*text)) module_found.insert({folder, std::move(s), file, false});
    }
  }
}

std::vector<Leftover> LeftoverWatch::Check() {
  std::lock_guard lock(mu_);
  if (!primed_) {
    scanLocked();
    return {};
  }
  const int64_t now = nowNanos();

  // Folders: those that changed are read again, new ones walked whole, gone ones forgotten.
  std::vector<std::string> changed;
  std::vector<std::string> gone;
  for (const auto& [rel, d] : dirs_) {
    const FileStamp st = lstamp(abs(rel));
    if (!st.Exists || !S_ISDIR(st.Mode)) {
      gone.push_back(rel);
      continue;
    }
    if (!(st == d.At) || d.Racy) changed.push_back(rel);
  }
  for (const auto& rel : gone) {
    dirs_.erase(rel);
    gits_.erase(rel);
  }
  for (const auto& rel : changed) {
    const FileStamp st = lstamp(abs(rel));
    dirs_[rel] = DirState{.At = st, .Racy = now - st.Mtime < kRacyNanos};
    readDir(rel, now);
  }

  // Git folders whose settings files changed are read again; what they hold now and did not
  // before is what the command left.
  std::set<Leftover> found;
  for (auto it = gits_.begin(); it != gits_.end();) {
    auto files = stampsOf(it->first);
    if (!files.front().Exists) {
      it = gits_.erase(it);
      continue;
    }
    if (!(files == it->second.Files) || it->second.Racy) {
      it->second.Racy = racy(files, now);
      std::set<Leftover> now_found = settingsOf(it->first);
      for (const auto& l : now_found) {
        if (!it->second.Found.contains(l)) found.insert(l);
      }
      it->second.Found = std::move(now_found);
      it->second.Files = std::move(files);
    }
    ++it;
  }

  // The repository the workspace lies in: a submodule newly recorded in its index makes a plain
  // `git status` there run what that folder's settings name, new or not.
  if (top_.empty()) findTop();
  std::set<std::string> links = gitlinks_;
  std::set<Leftover> modules_before = module_found_;
  lookAtIndex(links, index_, modules_, module_found_);
  for (const auto& l : module_found_) {
    if (!modules_before.contains(l)) found.insert(l);
  }
  for (const auto& link : links) {
    if (gitlinks_.contains(link)) continue;
    const std::string folder = top_ + "/" + link;
    if (!base::path::Within(root_, folder) || folder == root_) continue;
    const std::string rel = folder.substr(root_.size() + 1);
    auto it = gits_.find(rel);
    if (it == gits_.end()) continue;
    for (Leftover l : it->second.Found) {
      found.erase(l);
      l.InIndex = true;
      found.insert(std::move(l));
    }
  }
  gitlinks_ = std::move(links);
  return {found.begin(), found.end()};
}

std::string LeftoverReport(const std::vector<Leftover>& found) {
  if (found.empty()) return "";
  std::string out =
      "A command left git settings below the workspace that run a program (or lead git to other settings). "
      "Nothing has run them yet; git runs them, outside any sandbox, when it is next used there:";
  for (const auto& l : found) {
    out += "\n  - " + (l.Folder == "." ? std::string("the workspace") : l.Folder) + ": " + l.Setting + " (in " +
           l.File + ")";
    if (l.InIndex) out += "; the folder is recorded as a submodule, so a plain `git status` above it runs this";
  }
  out += "\nLook at them before using git in those folders, and remove what was not asked for.";
  return out;
}

std::string TellLeftovers(LeftoverWatch& watch, const std::optional<tool::NoticeFunc>& tell) {
  std::string report = LeftoverReport(watch.Check());
  if (!report.empty() && tell) (*tell)(report);
  return report;
}

}  // namespace penlark::tool::builtin
