#include "command/command.h"

#include <dirent.h>
#include <limits.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "frontmatter/frontmatter.h"

namespace penlark::command {

namespace {

// Command files are prompt templates; anything larger is not one.
constexpr size_t kCommandFileCap = 4u << 20;

const RE2& substitutionPattern() {
  static const RE2 kPattern(R"(\$(\$|ARGUMENTS|[0-9]+))");
  return kPattern;
}

std::string leavesText(const std::string& path, const std::string& folder) {
  return base::Sprintf("%s is a link to a folder outside %s; not read", path, folder);
}

std::vector<std::string> sortedNames(const std::string& dir, bool& ok) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  ok = d != nullptr;
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

struct Found {
  std::string Path;
  std::string Rel;  // below the top-level folder
};

// One command folder: its path as given and as resolved, the identity of what was resolved, and
// whether it is the user's own (outside the project) rather than one the project brings.
struct Folder {
  std::string Path;
  std::string Real;
  std::optional<base::fs::FileId> Id;
  bool Own = false;
};

// Collects the Markdown files below dir. In a project's folder links are followed while they stay
// inside the folder, and a link to a folder outside it is refused (its name joins refused); in the
// user's own folder links may lead anywhere the user put them (a dotfiles folder). visited holds
// the resolved folders already walked, so a folder reached twice is read once and a link to an
// ancestor ends.
void walkCommands(const Folder& top, const std::string& dir, const std::string& rel,
                  std::set<std::string>& visited, std::vector<Found>& out,
                  std::vector<std::string>& refused) {
  bool ok = false;
  auto names = sortedNames(dir, ok);
  if (!ok) return;
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    const std::string child_rel = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;  // a link that cannot be followed
    if (S_ISDIR(st.st_mode)) {
      const std::string real = base::fs::RealPath(path).value_or(path);
      if (!top.Own && !base::path::Within(top.Real, real)) {
        refused.push_back(leavesText(path, top.Real));
        continue;
      }
      if (!visited.insert(real).second) continue;
      walkCommands(top, path, child_rel, visited, out, refused);
    } else if (S_ISREG(st.st_mode)) {
      auto dot = name.rfind('.');
      if (dot != std::string::npos && base::strings::EqualFold(std::string_view(name).substr(dot), ".md")) {
        out.push_back({path, child_rel});
      }
    }
  }
}

// Reads a project's file beneath its folder: a link that leads outside the folder, planted there
// or swapped in since the walk, is refused. The user's own file is read where its links lead.
base::Result<Command> parseFile(const Folder& top, const Found& f) {
  PL_ASSIGN_OR_RETURN(std::string raw,
                      top.Own ? base::fs::ReadRegularFile(f.Path, kCommandFileCap)
                              : base::fs::ReadRegularFileBeneath(base::fs::BeneathRoot(top.Real, top.Id), f.Rel,
                                                                 kCommandFileCap));
  Command c;
  c.Name = f.Rel;
  if (c.Name.ends_with(".md")) c.Name.resize(c.Name.size() - 3);
  std::replace(c.Name.begin(), c.Name.end(), '/', ':');
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  auto doc = frontmatter::Split(text);
  if (auto it = doc.Header.find("description"); it != doc.Header.end()) c.Description = it->second;
  if (auto it = doc.Header.find("argument-hint"); it != doc.Header.end()) c.ArgHint = it->second;
  c.Body = std::string(base::strings::TrimSpace(doc.Body));
  c.Source = f.Path;
  return c;
}

}  // namespace

std::string Command::Render(const std::vector<std::string>& args) const {
  const RE2& re = substitutionPattern();
  std::string out;
  re2::StringPiece input(Body);
  re2::StringPiece m[2];
  size_t pos = 0;
  while (pos <= Body.size() && re.Match(input, pos, Body.size(), RE2::UNANCHORED, m, 2)) {
    const size_t start = static_cast<size_t>(m[0].data() - Body.data());
    out.append(Body, pos, start - pos);
    const std::string_view what(m[1].data(), m[1].size());
    if (what == "$") {
      out += '$';
    } else if (what == "ARGUMENTS") {
      for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ' ';
        out += args[i];
      }
    } else {
      size_t n = 0;
      auto [p, ec] = std::from_chars(what.data(), what.data() + what.size(), n);
      if (ec == std::errc() && n >= 1 && n <= args.size()) out += args[n - 1];
    }
    pos = start + m[0].size();
  }
  if (pos < Body.size()) out.append(Body, pos);
  return out;
}

Loaded Load(const std::vector<std::string>& dirs, std::string_view project) {
  std::map<std::string, Command> by_name;
  std::vector<std::string> errors;
  const std::string project_dir = project.empty() ? std::string() : base::fs::AbsClean(project);
  const std::string project_real =
      project_dir.empty() ? std::string() : base::fs::RealPath(project_dir).value_or(project_dir);
  const std::string user_config = base::fs::UserConfigDir().value_or("");
  for (const auto& d : dirs) {
    Folder top{.Path = base::fs::AbsClean(d), .Real = {}, .Id = std::nullopt, .Own = false};
    // Most of the conventional folders do not exist: one look, before resolving the path.
    struct stat top_st {};
    if (::stat(top.Path.c_str(), &top_st) != 0 || !S_ISDIR(top_st.st_mode)) continue;
    top.Real = base::fs::RealPath(top.Path).value_or(top.Path);
    top.Id = base::fs::DirIdOf(top.Real);
    // A folder of the project is the project's only while it resolves inside the project; the
    // user's own folders, and the links in them, may lead anywhere the user put them.
    // The user's configuration folder stays the user's when the project holds it (penlark run
    // in the home folder).
    const bool in_project = !project_dir.empty() && base::path::Within(project_dir, top.Path) &&
                            !(!user_config.empty() && base::path::Within(user_config, top.Path));
    top.Own = !in_project;
    if (in_project && !base::path::Within(project_real, top.Real)) {
      errors.push_back(
          base::Sprintf("%s leads outside the project %s through a link; not read", top.Path, project_real));
      continue;
    }
    std::set<std::string> visited{top.Real};
    std::vector<Found> files;
    walkCommands(top, top.Path, "", visited, files, errors);
    for (const auto& f : files) {
      auto c = parseFile(top, f);
      if (!c) {
        errors.push_back(c.error().Message());
        continue;
      }
      std::string name = c->Name;
      by_name.insert_or_assign(std::move(name), std::move(*c));
    }
  }
  Loaded out;
  for (auto& [_, c] : by_name) out.Commands.push_back(std::move(c));
  if (!errors.empty()) {
    std::string joined;
    for (const auto& e : errors) {
      if (!joined.empty()) joined += "; ";
      joined += e;
    }
    out.Err = base::Error(base::Sprintf("command load: %s", joined));
  }
  return out;
}

}  // namespace penlark::command
