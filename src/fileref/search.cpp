#include "fileref/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/strings.h"

namespace penlark::fileref {

namespace {

constexpr std::array<std::string_view, 4> kSkipped = {".git", "node_modules", "dist", "build"};

struct Walk {
  std::string Root;
  std::string Query;
  bool Dots = false;
  size_t Limit = 0;
  int Visited = 0;
  bool Done = false;
  std::vector<std::string> Found;

  // An entry of a folder with its type as the listing gives it (DT_UNKNOWN where the file
  // system does not say).
  struct Entry {
    std::string Name;
    unsigned char Type = DT_UNKNOWN;
  };

  // The entries of dir (relative to Root; "" for Root itself) in byte order of their names;
  // nothing when it cannot be read.
  std::vector<Entry> entries(const std::string& rel) const {
    std::vector<Entry> out;
    const std::string path = rel.empty() ? Root : Root + "/" + rel;
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return out;
    while (const dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      out.push_back(Entry{std::string(n), e->d_type});
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
    return out;
  }

  // The entry's own type (a link is a link, never what it points to): the listing's, else
  // lstat's; DT_UNKNOWN when neither can tell.
  unsigned char typeOf(const std::string& child, unsigned char listed) const {
    if (listed != DT_UNKNOWN) return listed;
    struct stat st {};
    if (::lstat((Root + "/" + child).c_str(), &st) != 0) return DT_UNKNOWN;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    if (S_ISREG(st.st_mode)) return DT_REG;
    return S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
  }

  void dir(const std::string& rel) {
    for (const Entry& e : entries(rel)) {
      if (Done) return;
      if (++Visited > kMaxVisited) {
        Done = true;
        return;
      }
      const std::string& name = e.Name;
      const std::string child = rel.empty() ? name : rel + "/" + name;
      // Links are examined as links: a link to a directory is neither entered nor a result. The
      // listing's type saves a stat per entry on a large tree.
      const unsigned char type = typeOf(child, e.Type);
      if (type == DT_DIR) {
        if (SkippedDir(name) || (!Dots && name.starts_with("."))) continue;
        dir(child);
        continue;
      }
      if (Found.size() >= Limit) {
        Done = true;
        return;
      }
      if (!Dots && name.starts_with(".")) continue;
      if (type != DT_REG) continue;
      if (base::strings::ToLowerUnicode(name).find(Query) == std::string::npos) continue;
      Found.push_back(child);
    }
  }
};

}  // namespace

bool SkippedDir(std::string_view name) {
  return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
}

std::vector<std::string> Search(const std::string& root, std::string_view query, int limit) {
  const std::string q = base::strings::ToLowerUnicode(base::strings::TrimSpace(query));
  if (q.size() < 2 || q.find_first_of("/\\") != std::string::npos || limit <= 0) return {};
  Walk w;
  w.Root = root.empty() ? "." : root;
  while (w.Root.size() > 1 && w.Root.back() == '/') w.Root.pop_back();
  w.Query = q;
  w.Dots = q.starts_with(".");
  w.Limit = static_cast<size_t>(limit);
  w.dir("");
  std::sort(w.Found.begin(), w.Found.end());
  return std::move(w.Found);
}

}  // namespace penlark::fileref
