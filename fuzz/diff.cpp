// The text diff: the unified text it produces, applied to the old text by the small patch
// applier below, gives the new text; the added and removed counts match the text's lines.
#include "diff/diff.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

// Lines with their line feed (the last one may lack it).
std::vector<std::string> splitKeep(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    size_t n = nl == std::string_view::npos ? text.size() : nl + 1;
    out.emplace_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

// "start[,count]" of a hunk header.
bool parseRange(std::string_view s, long& start, long& count) {
  size_t comma = s.find(',');
  std::string a(s.substr(0, comma));
  if (a.empty()) return false;
  start = std::stol(a);
  count = comma == std::string_view::npos ? 1 : std::stol(std::string(s.substr(comma + 1)));
  return true;
}

// Applies a unified diff with exact context; nullopt when it does not fit the old text.
std::optional<std::string> apply(std::string_view old_text, std::string_view patch, int64_t& added,
                                 int64_t& removed) {
  std::vector<std::string> old_lines = splitKeep(old_text);
  std::vector<std::string> body = splitKeep(patch);
  if (body.size() < 2 || !body[0].starts_with("--- ") || !body[1].starts_with("+++ ")) return std::nullopt;
  std::string out;
  size_t next_old = 0;  // index of the first old line not yet copied
  size_t i = 2;
  while (i < body.size()) {
    std::string_view h = body[i];
    if (!h.starts_with("@@ -") || !h.ends_with(" @@\n")) return std::nullopt;
    h = h.substr(4, h.size() - 4 - 4);
    size_t plus = h.find(" +");
    if (plus == std::string_view::npos) return std::nullopt;
    long old_start = 0, old_count = 0, new_start = 0, new_count = 0;
    if (!parseRange(h.substr(0, plus), old_start, old_count) ||
        !parseRange(h.substr(plus + 2), new_start, new_count)) {
      return std::nullopt;
    }
    // An empty old range names the line after which the new lines go.
    size_t first = old_count == 0 ? static_cast<size_t>(old_start) : static_cast<size_t>(old_start - 1);
    if (first < next_old || first > old_lines.size()) return std::nullopt;
    for (; next_old < first; ++next_old) out += old_lines[next_old];
    ++i;
    long seen_old = 0, seen_new = 0;
    while (i < body.size() && !body[i].starts_with("@@")) {
      std::string line = body[i].substr(1);
      char op = body[i][0];
      ++i;
      if (i < body.size() && body[i] == "\\ No newline at end of file\n") {
        line.pop_back();
        ++i;
      }
      if (op == ' ' || op == '-') {
        if (next_old >= old_lines.size()) return std::nullopt;
        // The old text's last line, when it lacks a line feed and is unchanged, is written as
        // plain context (the line feed missing on both sides needs no marker).
        if (op == ' ' && next_old + 1 == old_lines.size() && !old_lines[next_old].ends_with('\n') &&
            line == old_lines[next_old] + "\n") {
          line = old_lines[next_old];
        }
        if (old_lines[next_old] != line) return std::nullopt;
        ++next_old;
        ++seen_old;
        if (op == ' ') {
          out += line;
          ++seen_new;
        } else {
          ++removed;
        }
      } else if (op == '+') {
        out += line;
        ++seen_new;
        ++added;
      } else {
        return std::nullopt;
      }
    }
    if (seen_old != old_count || seen_new != new_count) return std::nullopt;
  }
  for (; next_old < old_lines.size(); ++next_old) out += old_lines[next_old];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using penlark::fuzz::Check;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The old and the new text, separated by the first 0x01 byte (or all new text without one).
  size_t sep = in.find('\x01');
  std::string_view old_text = sep == std::string_view::npos ? std::string_view() : in.substr(0, sep);
  std::string_view new_text = sep == std::string_view::npos ? in : in.substr(sep + 1);
  auto c = penlark::diff::Build("f.txt", old_text, new_text, penlark::diff::kKindModify);
  Check(c.OldText == old_text && c.NewText == new_text, "the texts are kept");
  if (c.Binary) {
    Check(c.Diff.empty(), "no diff for binary texts");
    return 0;
  }
  if (old_text == new_text) {
    Check(c.Diff.empty() && c.Added == 0 && c.Removed == 0, "equal texts give no diff");
    return 0;
  }
  if (c.Diff.starts_with("(diff omitted")) return 0;
  int64_t added = 0, removed = 0;
  auto patched = apply(old_text, c.Diff, added, removed);
  Check(patched.has_value(), "the unified text applies to the old text");
  Check(*patched == new_text, "applying the unified text gives the new text");
  Check(added == c.Added && removed == c.Removed, "the counts match the unified text");
  return 0;
}
