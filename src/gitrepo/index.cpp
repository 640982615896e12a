// The submodules a git index records, and the length of the object names it is written with.
#include <cstdint>

#include "base/strings.h"
#include "gitrepo/gitrepo.h"

namespace penlark::gitrepo {

namespace {

// Reads four bytes at the given offset as one big-endian number; callers have checked that they
// lie inside b.
uint32_t be32(std::string_view b, size_t at) {
  return (uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) |
         uint32_t{static_cast<unsigned char>(b[at + 3])};
}

}  // namespace

// Starts at 20, and each extensions.objectformat entry without a subsection can set it, so the
// last one written wins; the value is trimmed and lower-cased, so " SHA256" also gives 32.
size_t ObjectNameSize(std::string_view config_text) {
  size_t size = 20;
  for (const auto& e : ParseConfig(config_text)) {
    if (e.Section != "extensions" || !e.Sub.empty() || e.Key != "objectformat") continue;
    if (base::strings::ToLower(base::strings::TrimSpace(e.Value)) == "sha256") size = 32;
  }
  return size;
}

// A bad version, an entry that runs past the end, or extended flags before version 3 reject the
// whole text with nullopt.
std::optional<std::set<std::string>> GitlinksIn(std::string_view b, size_t hash_size) {
  if (b.size() < 12 || b.substr(0, 4) != "DIRC") return std::nullopt;
  const uint32_t version = be32(b, 4);
  if (version < 2 || version > 4) return std::nullopt;
  const uint32_t count = be32(b, 8);
  std::set<std::string> out;
  std::string name;  // the previous entry's path (version 4 compresses against it)
  size_t at = 12;
  // With 20-byte names this is 62 bytes.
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
      // Each byte adds seven bits, and a set high bit means another byte follows and adds one
      // first: 0x80 0x00 gives (0+1)<<7 = 128.
      for (;;) {  // git's offset encoding
        if (at >= b.size()) return std::nullopt;
        const auto c = static_cast<unsigned char>(b[at++]);
        strip = (strip << 7) | (c & 0x7f);
        if ((c & 0x80) == 0) break;
        ++strip;
        if (strip > name.size()) return std::nullopt;
      }
      // A path can't drop more characters than the previous path holds.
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
      // For a 62-byte fixed part and a 5-character path, end-start is 67, and (67+8)&~7 is 72: the
      // path, its NUL and padding to 8.
      at = start + ((end - start + 8) & ~size_t{7});  // padded with NULs to a multiple of 8
    }
    // Keeps only mode type 0160000, a gitlink; the set drops duplicates and keeps the paths
    // sorted.
    if ((mode & 0170000) == 0160000) out.insert(name);
  }
  return out;
}

}  // namespace penlark::gitrepo
