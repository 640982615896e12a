/*
 * Finds the `language` that the project's penlark.toml, or failing that the user's config.toml,
 * sets, by decoding each file alone over a fresh configuration whose language holds a sentinel no
 * file can write.
 */
#include "config/language.h"

#include "base/fs.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/internal.h"

namespace penlark::config {

std::string FileLanguage(std::string_view root) {
  // A value no file writes, so that a file setting `language` (to anything, "" included) shows.
  constexpr std::string_view kUnset = "\x01unset";
  const std::pair<std::string, LayerKind> files[] = {{internal::ProjectFilePath(root), LayerKind::ProjectFile},
                                                      {UserConfigPath(), LayerKind::UserFile}};
  for (const auto& [path, layer] : files) {
    if (path.empty()) continue;
    auto text = base::fs::ReadRegularFile(path, base::fs::kConfigFileCap);
    if (!text) continue;
    Config c;
    c.Language = kUnset;
    // When a file cannot be read or decoded, or leaves the sentinel untouched, the next file is
    // tried.
    if (!internal::DecodeLayer(*text, path, c, layer, nullptr) || c.Language == kUnset) continue;
    const std::string_view l = base::strings::TrimSpace(c.Language);
    // "auto" in any letter case gives "", the same as an unset language.
    return base::strings::EqualFold(l, "auto") ? "" : std::string(l);
  }
  return "";
}

}  // namespace penlark::config
