// Files read and written in their own text encoding, for the edit tools.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "fileutil/encoding/encoding.h"

namespace penlark::tool::builtin {

// Largest file the edit tools read whole.
inline constexpr size_t kEditFileCap = size_t{256} << 20;

struct EncodedText {
  std::string Text;  // UTF-8
  fileutil::encoding::Kind Kind = fileutil::encoding::Kind::UTF8;
};

// The whole file (a regular file, at most kEditFileCap bytes) decoded in its detected encoding.
base::Result<EncodedText> ReadFileEncoded(const std::string& path);

// The same for a file to be edited: refused when it looks binary (a NUL byte in a file detected
// as UTF-8, GB18030 or undecodable; UTF-16 files are full of them) or when encoding the decoded
// text again would not give back the file's bytes, so that an edit cannot change any byte
// outside the edited text.
base::Result<EncodedText> ReadFileForEdit(const std::string& path);

// text in the given encoding (with its byte-order mark where it has one).
std::string EncodeText(std::string_view text, fileutil::encoding::Kind kind);

// old and new adapted to a text with CR LF line endings when old only matches that way.
std::pair<std::string, std::string> MatchLineEndings(std::string_view text, std::string_view old_s,
                                                     std::string_view new_s);

// text with every occurrence of from (left to right, without overlap) replaced by to.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// Occurrences of needle in text, left to right without overlap; the position of the first.
struct Occurrences {
  size_t Count = 0;
  size_t First = 0;
};
Occurrences CountOccurrences(std::string_view text, std::string_view needle);

}  // namespace penlark::tool::builtin
