#include "outputstyle/outputstyle.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <map>
#include <system_error>

#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "frontmatter/frontmatter.h"

namespace penlark::outputstyle {
namespace {

namespace stdfs = std::filesystem;

using base::strings::ToLower;
using base::strings::ToLowerUnicode;
using base::strings::TrimSpace;

// Convention directories from lowest to highest precedence.
constexpr std::array<std::string_view, 4> kConventionDirs = {".claude", ".agent", ".agents", ".penlark"};

std::vector<OutputStyle> builtins() {
  return {
      {.Name = "explanatory",
       .Description = "Explain non-obvious implementation choices as you go",
       .Body =
           "Communication style — Explanatory: as you work, surface the reasoning behind non-obvious choices. "
           "After a substantive change, add a short \"## Insight\" note covering the key trade-off or why an alternative was rejected. "
           "Teach the why, not just the what; keep it brief.",
       .KeepCoding = true,
       .Builtin = true,
       .Path = ""},
      {.Name = "learning",
       .Description = "Collaborate and leave TODO(human) stubs for the user to complete",
       .Body = "Communication style — Learning: work collaboratively rather than doing everything. When a "
               "meaningful implementation decision comes up, pause and ask the user to make the call. For "
               "the most instructive pieces, write the surrounding code but leave a small, clearly-marked "
               "`TODO(human)` stub with a one-line description for the user to implement themselves.",
       .KeepCoding = true,
       .Builtin = true,
       .Path = ""},
      {.Name = "concise",
       .Description = "Terse replies: minimal prose, code and bullets only",
       .Body = "Communication style — Concise: keep replies terse. No preamble or postamble, no restating "
               "the request. Prefer code and short bullet points over paragraphs; answer in the fewest "
               "words that are still clear.",
       .KeepCoding = true,
       .Builtin = true,
       .Path = ""},
  };
}

// The folder style files of dir are opened beneath: its real path, and whether it is the user's
// own (outside the working directory) rather than the project's. A folder in the working
// directory (the project's) that resolves outside it is not read: its styles would come from
// elsewhere, with no one having chosen them.
struct StyleFolder {
  base::fs::BeneathRoot Root;
  bool Own = false;
};

std::optional<StyleFolder> styleFolder(const std::string& dir) {
  const auto real = base::fs::RealPath(dir);
  if (!real) return std::nullopt;
  std::error_code ec;
  const stdfs::path cwd = stdfs::current_path(ec);
  const bool in_project = !ec && base::path::Within(cwd.string(), base::fs::AbsClean(dir));
  if (in_project && !base::path::Within(cwd.string(), *real)) return std::nullopt;
  return StyleFolder{.Root = base::fs::BeneathRoot(*real, base::fs::DirIdOf(*real)), .Own = !in_project};
}

// Reads one style file: a project's beneath its folder (a link swapped in since the listing is not
// followed out of it), the user's own where its link leads; nullopt when it cannot be read or has
// no body.
std::optional<OutputStyle> parseFile(const StyleFolder& folder, const stdfs::path& path) {
  auto text = folder.Own ? base::fs::ReadRegularFile(path.string(), base::fs::kConfigFileCap)
                         : base::fs::ReadRegularFileBeneath(folder.Root, path.filename().string(),
                                                            base::fs::kConfigFileCap);
  if (!text) return std::nullopt;
  const auto doc = frontmatter::Split(*text);
  const std::string body(TrimSpace(doc.Body));
  if (body.empty()) return std::nullopt;

  const auto field = [&](const std::string& key) -> std::optional<std::string> {
    const auto it = doc.Header.find(key);
    if (it == doc.Header.end()) return std::nullopt;
    return it->second;
  };
  OutputStyle style;
  style.Name = field("name").value_or(path.stem().string());
  style.Description = field("description").value_or("");
  style.Body = body;
  if (const auto keep = field("keep-coding-instructions")) {
    const std::string v = ToLower(TrimSpace(*keep));
    style.KeepCoding = !(v == "0" || v == "no" || v == "off" || v == "false");
  }
  style.Builtin = false;
  style.Path = path.string();
  return style;
}

}  // namespace

std::vector<std::string> Dirs() {
  std::vector<std::string> dirs;
  const auto add_group = [&](const stdfs::path& base) {
    for (const auto conv : kConventionDirs) dirs.push_back((base / conv / "output-styles").string());
  };
  if (const auto home = base::fs::HomeDir(); home && !home->empty()) add_group(*home);
  std::error_code ec;
  const stdfs::path cwd = stdfs::current_path(ec);
  add_group(ec ? stdfs::path() : cwd);
  return dirs;
}

std::vector<OutputStyle> List(const std::vector<std::string>& dirs) {
  // Keyed by the name lowered with Unicode case mapping, so that "Éclat" and "éclat" are one style.
  std::map<std::string, OutputStyle> by_name;
  for (auto& s : builtins()) by_name[ToLowerUnicode(s.Name)] = std::move(s);

  for (const auto& dir : dirs) {
    const auto folder = styleFolder(dir);
    if (!folder) continue;
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    if (ec) continue;
    std::vector<stdfs::path> files;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // Only regular files: a directory named *.md is not a style, nor is a link in the project's
      // folder. The user's own style may be a link (into a dotfiles folder, say).
      if (!it->is_regular_file(ec) || (!folder->Own && it->is_symlink(ec))) continue;
      if (it->path().filename().string().ends_with(".md")) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end(),
              [](const stdfs::path& a, const stdfs::path& b) { return a.filename() < b.filename(); });
    for (const auto& file : files) {
      if (auto style = parseFile(*folder, file)) by_name[ToLowerUnicode(style->Name)] = std::move(*style);
    }
  }

  std::vector<OutputStyle> out;
  out.reserve(by_name.size());
  for (auto& [key, style] : by_name) out.push_back(std::move(style));
  std::sort(out.begin(), out.end(),
            [](const OutputStyle& a, const OutputStyle& b) { return a.Name < b.Name; });
  return out;
}

std::optional<OutputStyle> Resolve(std::string_view name, const std::vector<std::string>& dirs) {
  const std::string key = ToLowerUnicode(TrimSpace(name));
  if (key.empty() || key == "default") return std::nullopt;
  for (auto& style : List(dirs)) {
    if (ToLowerUnicode(style.Name) == key) return std::move(style);
  }
  return std::nullopt;
}

std::string Apply(std::string_view system_prompt, const OutputStyle& style) {
  if (TrimSpace(style.Body).empty()) return std::string(system_prompt);
  if (!style.KeepCoding || TrimSpace(system_prompt).empty()) return style.Body;
  std::string out(system_prompt);
  out += "\n\n";
  out += style.Body;
  return out;
}

}  // namespace penlark::outputstyle
