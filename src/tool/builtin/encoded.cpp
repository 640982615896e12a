/*
 * Reads files decoded from their detected text encoding and provides the string helpers the edit
 * tools use on decoded text. ReadFileForEdit adds refusals that ReadFileEncoded does not have.
 * Because of them, writing the edited text back with EncodeText and the same Kind changes only the
 * replaced bytes. MatchLineEndings and CountOccurrences let an edit find its old string exactly
 * once, and ReplaceAll is the rewrite step behind the CR LF conversion.
 */
#include "tool/builtin/encoded.h"

#include "base/format.h"
#include "base/fs.h"

namespace penlark::tool::builtin {

namespace encoding = fileutil::encoding;

base::Result<EncodedText> ReadFileEncoded(const std::string& path) {
  // Only a regular file of at most kEditFileCap bytes is read; larger or special files fail here.
  PL_ASSIGN_OR_RETURN(std::string data, base::fs::ReadRegularFile(path, kEditFileCap));
  EncodedText out;
  out.Kind = encoding::Detect(data);
  out.Text = encoding::Decode(data, out.Kind);
  return out;
}

base::Result<EncodedText> ReadFileForEdit(const std::string& path) {
  PL_ASSIGN_OR_RETURN(std::string data, base::fs::ReadRegularFile(path, kEditFileCap));
  EncodedText out;
  out.Kind = encoding::Detect(data);
  // UTF-16 text has zero bytes in nearly every ASCII character, so only the other encodings treat
  // a NUL as a sign of binary data.
  const bool utf16 = out.Kind == encoding::Kind::UTF16LEBOM || out.Kind == encoding::Kind::UTF16BEBOM ||
                     out.Kind == encoding::Kind::UTF16LE || out.Kind == encoding::Kind::UTF16BE;
  if (!utf16 && data.find('\0') != std::string::npos) {
    return base::Fail(
        base::Error(base::Sprintf("binary file %s (NUL byte detected); it is not edited", path)));
  }
  if (out.Kind == encoding::Kind::Unknown) {
    return base::Fail(
        base::Error(base::Sprintf("%s is not in a text encoding that can be written back (UTF-8, UTF-16 or "
                                  "GB18030); it is not edited — "
                                  "use write_file to replace it whole",
                                  path)));
  }
  out.Text = encoding::Decode(data, out.Kind);
  // Decoding then encoding again must reproduce the exact bytes. Otherwise writing an edit back
  // could alter bytes far from the edit.
  if (encoding::Encode(out.Text, out.Kind) != data) {
    return base::Fail(
        base::Error(base::Sprintf("%s does not round-trip through its detected encoding, so an edit could "
                                  "change bytes outside it; it is "
                                  "not edited — use write_file to replace it whole",
                                  path)));
  }
  return out;
}

std::string EncodeText(std::string_view text, encoding::Kind kind) { return encoding::Encode(text, kind); }

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t at = s.find(from, pos);
    // Scanning resumes after each match, so the replacement text is never searched again and
    // matches cannot overlap.
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

namespace {

// CR LF pairs are first folded to LF, so existing pairs are not doubled. For example, "a\r\nb\n"
// becomes "a\nb\n" and then "a\r\nb\r\n".
std::string toCRLF(std::string_view s) { return ReplaceAll(ReplaceAll(s, "\r\n", "\n"), "\n", "\r\n"); }

}  // namespace

std::pair<std::string, std::string> MatchLineEndings(std::string_view text, std::string_view old_s,
                                                     std::string_view new_s) {
  auto unchanged = std::pair{std::string(old_s), std::string(new_s)};
  // Three early exits keep the strings unchanged: old already matches as given, the text has no CR
  // LF at all, or even the converted old does not match.
  if (text.find(old_s) != std::string_view::npos) return unchanged;
  if (text.find("\r\n") == std::string_view::npos) return unchanged;
  std::string conv = toCRLF(old_s);
  if (text.find(conv) == std::string_view::npos) return unchanged;
  return {std::move(conv), toCRLF(new_s)};
}

Occurrences CountOccurrences(std::string_view text, std::string_view needle) {
  Occurrences o;
  // An empty needle reports zero occurrences instead of matching at every position.
  if (needle.empty()) return o;
  size_t pos = 0;
  for (;;) {
    size_t at = text.find(needle, pos);
    if (at == std::string_view::npos) break;
    // First records only the earliest match; later matches only raise Count.
    if (o.Count == 0) o.First = at;
    ++o.Count;
    pos = at + needle.size();
  }
  return o;
}

}  // namespace penlark::tool::builtin
