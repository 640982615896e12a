// @-references in a prompt: detection, the file and directory reader and the image sniffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace penlark::control {

// The reference tokens of a text: every "@" followed by non-blank characters, trailing ".,;!?)]}"
// removed, empty and repeated tokens dropped, in order of first appearance.
std::vector<std::string> ParseRefTokens(std::string_view text);

// "@" and the path when the line (trimmed, then stripped of surrounding quotation marks) names an
// existing path that is not a directory.
std::pair<std::string, bool> FileRefLine(std::string_view line);

// A referenced file or directory as the model sees it: a directory listing (at most 100 entries,
// tool folders skipped), an image or binary note, or the text (at most 65536 bytes). Only regular
// files are opened, without blocking.
struct FileRef {
  std::string Content{};
  bool Dir = false;
};
base::Result<FileRef> ReadFileRef(const std::string& path);

// The image type content sniffing gives the first 512 bytes of data ("image/png", "image/jpeg",
// "image/gif", "image/webp", "image/bmp", "image/x-icon"), else empty.
std::string SniffImageType(std::string_view data);

// The sniffed image type, else the type of the path's extension, else empty.
std::string ImageMime(std::string_view data, std::string_view path);

}  // namespace penlark::control
