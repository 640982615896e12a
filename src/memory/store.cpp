/*
 * Keeps facts under Dir as one Markdown file per slug with a front matter header, plus an index
 * file of one link line per fact. Save writes the fact file and then rebuilds the index; Delete
 * unlinks the fact file and then rebuilds the index. rebuildIndex keeps the link lines already in
 * the index, keyed by the name each links to, so the index holds at most one line per name, sorted
 * by name. Fact files and the index are written through ReplaceText. StoreFor derives a
 * per-project directory from the working directory.
 */
#include "memory/store.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <map>
#include <optional>

#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "frontmatter/frontmatter.h"
#include "memory/text.h"

namespace penlark::memory {

namespace {

namespace fs = base::fs;

// A function-local static gives every caller the same error object.
const base::Error& errNoStore() {
  static const base::Error kErr("memory store unavailable (no user config dir)");
  return kErr;
}

// A blank title falls back to the slug with dashes as spaces: "prefers-tabs" gives "prefers tabs".
std::string displayTitle(std::string_view title, std::string_view slug) {
  std::string t = CollapseSpace(title);
  if (!t.empty()) return t;
  std::string s(slug);
  std::replace(s.begin(), s.end(), '-', ' ');
  return s;
}

std::string indexLine(const Memory& m, std::string_view slug) {
  // For title "Tabs", slug "tabs" and description "prefers tabs" this gives "- [Tabs](tabs.md) —
  // prefers tabs".
  return base::Sprintf("- [%s](%s.md) — %s", displayTitle(m.Title, slug), slug, CollapseSpace(m.Description));
}

// The name an index line links to: the first "](<name>.md)" in it, or nothing.
std::optional<std::string> linkedName(std::string_view line) {
  // Searching again one past "](" skips links that do not end in ".md" or are just ".md": in
  // "[a](x) [b](y.md)" the first target fails and "y" is returned.
  size_t from = 0;
  for (;;) {
    size_t open = line.find("](", from);
    if (open == std::string_view::npos) return std::nullopt;
    size_t start = open + 2;
    size_t close = line.find(')', start);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view target = line.substr(start, close - start);
    if (target.size() > 3 && target.ends_with(".md")) return std::string(target.substr(0, target.size() - 3));
    from = open + 1;
  }
}

// Rewrites the index from the link lines already in it, without `drop`, plus `add` when given.
base::Status rebuildIndex(const std::string& dir, std::string_view drop, const std::string* add_key,
                          const std::string* add_line) {
  const std::string path = dir + "/" + std::string(kIndexName);
  // Keyed by linked name: a name seen twice keeps its last line, and the map writes them out
  // sorted.
  std::map<std::string, std::string> lines;
  auto old = fs::ReadRegularFile(path, fs::kConfigFileCap);
  // An index that exists but cannot be read is not rewritten: that would drop every other fact's line.
  if (!old && !old.error().Is(base::ErrNotExist)) return base::Fail(old.error());
  if (old) {
    std::string_view rest = *old;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto name = linkedName(line);
      // Lines without a link, such as the heading and blank lines, are dropped; the heading is
      // written anew below.
      if (!name || *name == drop) continue;
      lines[*name] = std::string(line);
    }
  }
  // Save passes its slug both as drop and as key, so its new line takes the old line's place.
  if (add_key != nullptr) lines[*add_key] = *add_line;
  std::string out = "# Memory\n\n";
  for (const auto& [key, line] : lines) {
    out += line;
    out += '\n';
  }
  return fileutil::ReplaceText(path, out, 0644);
}

// Front matter of name (the slug), title only when not blank, description and metadata type, then
// the trimmed body ending in one newline.
std::string factText(const Memory& m, std::string_view slug) {
  std::string out = "---\nname: ";
  out.append(slug);
  out += '\n';
  if (std::string title = CollapseSpace(m.Title); !title.empty()) out += "title: " + title + "\n";
  out += "description: " + CollapseSpace(m.Description) + "\n";
  out += "metadata:\n  type: " + NormalizeType(m.Type) + "\n---\n\n";
  out.append(base::strings::TrimSpace(m.Body));
  out += '\n';
  return out;
}

}  // namespace

Type NormalizeType(std::string_view s) {
  // Trimmed and lowercased first, so " User " gives "user"; anything else, empty included, gives
  // "project".
  std::string t = base::strings::ToLower(base::strings::TrimSpace(s));
  if (t == "user" || t == "feedback" || t == "project" || t == "reference") return t;
  return "project";
}

// Runs of anything but ASCII letters and digits become one dash, with none at either end: "
// Prefers Tabs!! v2 " gives "prefers-tabs-v2". A name with no letters or digits gives an empty
// slug, which Save and Delete refuse.
std::string Slug(std::string_view name) {
  std::string lower = base::strings::ToLower(base::strings::TrimSpace(name));
  std::string out;
  bool gap = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !out.empty()) out += '-';
      gap = false;
      out += c;
    } else {
      gap = true;
    }
  }
  return out;
}

// Every "/", "\" and ":" of the absolute, cleaned path becomes "-": user_dir "/u" with cwd "/w"
// gives "/u/projects/-w/memory". An empty user_dir gives a Store with empty Dir.
Store StoreFor(std::string_view user_dir, std::string_view cwd) {
  if (user_dir.empty()) return {};
  std::string key = fs::AbsClean(cwd.empty() ? std::string_view(".") : cwd);
  for (char& c : key) {
    if (c == '/' || c == '\\' || c == ':') c = '-';
  }
  return {std::string(user_dir) + "/projects/" + key + "/memory"};
}

std::string Store::FactPath(std::string_view name) const {
  std::string slug = Slug(name);
  if (Dir.empty() || slug.empty()) return {};
  return Dir + "/" + slug + ".md";
}

std::string Store::Index() const {
  // A store without Dir, or an index that cannot be read, gives an empty index.
  if (Dir.empty()) return {};
  auto text = fs::ReadRegularFile(Dir + "/" + std::string(kIndexName), fs::kConfigFileCap);
  if (!text) return {};
  return std::string(base::strings::TrimSpace(*text));
}

base::Result<std::string> Store::Save(const Memory& m) const {
  if (Dir.empty()) return base::Fail(errNoStore());
  std::string slug = Slug(m.Name);
  if (slug.empty()) return base::Fail("memory needs a name");
  // The directory is created on the first save.
  PL_RETURN_IF_ERROR(fs::MkdirAll(Dir, 0755));
  std::string path = Dir + "/" + slug + ".md";
  // Fact and index by replacement, as every user file is written: a kill leaves each whole.
  PL_RETURN_IF_ERROR(fileutil::ReplaceText(path, factText(m, slug), 0644));
  std::string line = indexLine(m, slug);
  // The fact file is already written when rebuilding the index fails; the error is returned all
  // the same.
  if (auto st = rebuildIndex(Dir, slug, &slug, &line); !st) return base::Fail(st.error());
  return path;
}

base::Status Store::Delete(std::string_view name) const {
  if (Dir.empty()) return base::Fail(errNoStore());
  std::string slug = Slug(name);
  if (slug.empty()) return base::Fail("memory needs a name");
  std::string path = Dir + "/" + slug + ".md";
  // ENOENT is not an error, so the index line is still dropped for a fact whose file is gone.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::ErrnoError("remove " + path, errno));
  return rebuildIndex(Dir, slug, nullptr, nullptr);
}

// Reads every fact file in Dir; files that cannot be read are skipped, and the result is sorted by
// name because readdir's order is not fixed.
std::vector<Memory> Store::List() const {
  std::vector<Memory> out;
  if (Dir.empty()) return out;
  DIR* d = ::opendir(Dir.c_str());
  if (d == nullptr) return out;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // The index itself and names not ending in ".md" are not facts.
    if (n == kIndexName || !n.ends_with(".md")) continue;
    names.push_back(std::move(n));
  }
  ::closedir(d);
  for (const auto& n : names) {
    std::string path = Dir + "/" + n;
    auto text = fs::ReadRegularFile(path, fs::kConfigFileCap);
    if (!text) continue;
    auto doc = frontmatter::Split(*text);
    auto get = [&](const char* key) {
      auto it = doc.Header.find(key);
      return it == doc.Header.end() ? std::string() : it->second;
    };
    Memory m;
    m.Name = get("name");
    // A header without a name falls back to the file name without ".md".
    if (m.Name.empty()) m.Name = n.substr(0, n.size() - 3);
    m.Title = get("title");
    m.Description = get("description");
    m.Type = NormalizeType(get("type"));
    m.Body = std::string(base::strings::TrimSpace(doc.Body));
    out.push_back(std::move(m));
  }
  std::sort(out.begin(), out.end(), [](const Memory& a, const Memory& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace penlark::memory
