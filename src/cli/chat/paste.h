// What a paste is: its line count, the images it names, the file it names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace penlark::cli {

// Terminals send a pasted line break as a carriage return: every "\r\n" and lone "\r" becomes
// "\n", so that what is stored, shown and sent has one kind of line break.
std::string UnixLineEnds(std::string_view text);
// 0 for an empty text; else the lines, "\r\n" and a lone "\r" each counting as one break.
int PastedLineCount(std::string_view text);
// The trimmed text begins with "data:image/" (any case).
bool IsDataImage(std::string_view s);
// The local path a pasted text names: one leading "@" and surrounding quotes removed, "~/"
// joined to the home directory, "file://" addresses decoded, cleaned. None for web addresses and
// for unquoted text holding blanks.
std::optional<std::string> PastedImagePath(std::string_view s);
// A data image, or a path with an image extension (.png, .jpg, .jpeg, .gif, .webp, any case).
bool LooksLikeImageSource(std::string_view s);
// The images a paste names: one data image; the targets of Markdown images that make up the whole
// text; lines that all look like images; two or more blank-separated fields that all do. Else none.
std::vector<std::string> PastedImageSources(std::string_view text);
// Saves one source as an attachment (links refused, 10 MB cap); the saved path.
base::Result<std::string> SavePastedImageSource(std::string_view source);
// "@" and the path when the text names an existing file (not a folder) by a path holding a slash.
std::optional<std::string> PastedFileRef(std::string_view text);

}  // namespace penlark::cli
