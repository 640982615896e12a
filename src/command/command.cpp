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

std::string realOr(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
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

// Collects the Markdown files below dir, following links; visited holds the resolved folders
// already walked, so a folder reached twice is read once and a link to an ancestor ends.
void walkCommands(const std::string& dir, const std::string& rel, std::set<std::string>& visited,
                  std::vector<Found>& out) {
  bool ok = false;
  auto names = sortedNames(dir, ok);
  if (!ok) return;
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    const std::string child_rel = rel.empty() ? name : rel + "/" + name;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) continue;  // a link that cannot be followed
    if (S_ISDIR(st.st_mode)) {
      if (!visited.insert(realOr(path)).second) continue;
      walkCommands(path, child_rel, visited, out);
    } else if (S_ISREG(st.st_mode)) {
      auto dot = name.rfind('.');
      if (dot != std::string::npos && base::strings::EqualFold(std::string_view(name).substr(dot), ".md")) {
        out.push_back({path, child_rel});
      }
    }
  }
}

base::Result<Command> parseFile(const Found& f) {
  PL_ASSIGN_OR_RETURN(std::string raw, base::fs::ReadRegularFile(f.Path, kCommandFileCap));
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

Loaded Load(const std::vector<std::string>& dirs) {
  std::map<std::string, Command> by_name;
  std::vector<std::string> errors;
  for (const auto& d : dirs) {
    const std::string top = base::fs::AbsClean(d);
    // Most of the conventional folders do not exist: one look, before resolving the path.
    struct stat top_st {};
    if (::stat(top.c_str(), &top_st) != 0 || !S_ISDIR(top_st.st_mode)) continue;
    std::set<std::string> visited{realOr(top)};
    std::vector<Found> files;
    walkCommands(top, "", visited, files);
    for (const auto& f : files) {
      auto c = parseFile(f);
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
