/*
 * Scans instruction documents line by line for verify bullets under a heading titled "penlark host
 * checks", matched without regard to case, and stores the resulting checks on a context. Any other
 * heading closes the section again. headingTitle and verifyCommand each classify one trimmed line,
 * while ExtractHostChecks drives them, counts lines and drops repeated commands. WithChecks and
 * FromContext share one private key, so the list is written by one and read by the other.
 */
#include "instruction/instruction.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <unordered_set>

#include "base/strings.h"

namespace penlark::instruction {
namespace {

const base::ContextKey<std::vector<VerifyCheck>> kChecksKey;

constexpr std::string_view kSectionTitle = "penlark host checks";

using base::strings::EqualFold;
using base::strings::TrimSpace;

// The title of a Markdown heading line ("## Title ##" gives "Title"), or nullopt when the line
// is not a heading: one or more "#", one space, and a title that is not empty.
std::optional<std::string_view> headingTitle(std::string_view line) {
  line = TrimSpace(line);
  const auto hashes = line.find_first_not_of('#');
  // hashes == 0 means the line does not start with '#', and npos means it holds only hashes, as in
  // "###"; a tab after the hashes also fails the space test.
  if (hashes == 0 || hashes == std::string_view::npos || line[hashes] != ' ') return std::nullopt;
  std::string_view title = TrimSpace(line.substr(hashes + 1));
  while (!title.empty() && title.back() == '#') title.remove_suffix(1);
  title = TrimSpace(title);
  if (title.empty()) return std::nullopt;
  return title;
}

// The command of a "- verify: <command>" or "* verify: <command>" bullet, or empty.
std::string_view verifyCommand(std::string_view line) {
  line = TrimSpace(line);
  if (!line.starts_with("- ") && !line.starts_with("* ")) return {};
  std::string_view rest = TrimSpace(line.substr(2));
  constexpr std::string_view kPrefix = "verify:";
  if (rest.size() < kPrefix.size() || !EqualFold(rest.substr(0, kPrefix.size()), kPrefix)) return {};
  return TrimSpace(rest.substr(kPrefix.size()));
}

}  // namespace

std::vector<VerifyCheck> ExtractHostChecks(std::span<const Document> docs) {
  std::vector<VerifyCheck> checks;
  std::unordered_set<std::string> seen;
  for (const Document& doc : docs) {
    bool open = false;
    int64_t line_no = 0;
    std::string_view body = doc.Body;
    while (!body.empty()) {
      const auto nl = body.find('\n');
      std::string_view line = body.substr(0, nl);
      // The last line needs no trailing newline: an empty body then ends the loop, so a final
      // newline adds no extra line to the count.
      body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
      ++line_no;
      if (line.ends_with('\r')) line.remove_suffix(1);

      if (const auto title = headingTitle(line)) {
        // Every heading sets the state, matching or not, so "## Style" after the section closes it
        // and later bullets are ignored.
        open = EqualFold(*title, kSectionTitle);
        continue;
      }
      if (!open) continue;
      const std::string_view command = verifyCommand(line);
      // Deduplication compares the trimmed command text exactly, so a command named twice keeps
      // only its first document and line.
      if (command.empty() || !seen.emplace(command).second) continue;
      checks.push_back(VerifyCheck{std::string(command), std::string(doc.Path), line_no});
    }
  }
  return checks;
}

base::Context WithChecks(const base::Context& ctx, std::vector<VerifyCheck> checks) {
  return ctx.WithValue(kChecksKey, std::move(checks));
}

std::vector<VerifyCheck> FromContext(const base::Context& ctx) {
  const auto* checks = ctx.Value(kChecksKey);
  return checks != nullptr ? *checks : std::vector<VerifyCheck>{};
}

}  // namespace penlark::instruction
