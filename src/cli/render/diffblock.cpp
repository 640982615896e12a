#include "cli/render/diffblock.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/json.h"
#include "base/term.h"
#include "cli/render/highlight.h"
#include "cli/render/textfit.h"
#include "cli/render/theme.h"
#include "cli/render/view.h"
#include "i18n/i18n.h"
#include "textwidth/textwidth.h"
#include "tui/text.h"

namespace penlark::cli {
namespace {

struct Hunk {
  long long OldStart = 0, OldCount = 1, NewStart = 0, NewCount = 1;
};

// "@@ -a[,b] +c[,d] @@" at the start of line.
std::optional<Hunk> parseHunk(std::string_view line) {
  size_t i = 0;
  auto lit = [&](std::string_view s) {
    if (line.substr(i, s.size()) != s) return false;
    i += s.size();
    return true;
  };
  auto num = [&](long long& out) {
    const size_t start = i;
    long long v = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
      if (v < 1'000'000'000'000LL) v = v * 10 + (line[i] - '0');
      ++i;
    }
    out = v;
    return i > start;
  };
  Hunk h;
  if (!lit("@@ -") || !num(h.OldStart)) return std::nullopt;
  if (lit(",") && !num(h.OldCount)) return std::nullopt;
  if (!lit(" +") || !num(h.NewStart)) return std::nullopt;
  if (lit(",") && !num(h.NewCount)) return std::nullopt;
  if (!lit(" @@")) return std::nullopt;
  return h;
}

std::string numberCell(long long n, int g) {
  std::string s = std::to_string(n);
  if (static_cast<int>(s.size()) < g) s.insert(0, static_cast<size_t>(g) - s.size(), ' ');
  return Dim(s);
}

// The code of one diff line as the rows it takes: tabs expanded, then wrapped at limit columns
// between words (a word longer than a row is broken). Nothing is cut: a row of prose in an
// approval shows all of what it changes.
std::vector<std::string> codeRows(std::string_view text, int limit) {
  const std::string plain = textwidth::ExpandTabs(text, kToolTabStop);
  limit = std::max(limit, 1);
  if (VisibleWidth(plain) <= limit) return {plain};
  return tui::SplitLines(tui::WordWrap(plain, limit));
}

// The columns the code of a diff row takes: the width less two blanks, the gutter and the sign's
// three columns (at least 2). Changed and unchanged lines alike, so that every row fits the width
// and the further rows of a long line stay under the code of its first.
int codeColumns(int width, int g) { return std::max(width - g - 3, 4) - 2; }

std::string highlighted(std::string_view path, const std::string& code) {
  return UseColor() ? HighlightCode(path, code) : code;
}

// An added or removed line: its first row carries the number and the sign, each further row
// only the bar, under the code of the first.
std::vector<std::string> diffBar(char sign, std::string_view text, std::string_view path, int width,
                                 const CliColor& bg, const CliColor& sign_colour, long long number, int g) {
  const int columns = codeColumns(width, g);
  std::vector<std::string> rows;
  for (const std::string& code : codeRows(text, columns)) {
    const bool first = rows.empty();
    const std::string cell = first ? numberCell(number, g) : std::string(static_cast<size_t>(g), ' ');
    const char mark = first ? sign : ' ';
    if (!UseColor()) {
      rows.push_back("  " + cell + " " + std::string(1, mark) + " " + code);
      continue;
    }
    const std::string bg_sgr = BgSgr(bg);
    const std::string hl = HighlightCode(path, code);
    // Keep the bar's background through any full reset inside the code.
    std::string body;
    for (size_t at = 0;;) {
      const size_t r = hl.find("\x1b[0m", at);
      body.append(hl, at, r == std::string::npos ? std::string::npos : r - at);
      if (r == std::string::npos) break;
      body += "\x1b[0m" + bg_sgr;
      at = r + 4;
    }
    const int pad = std::max(columns - VisibleWidth(code), 0);
    rows.push_back("  " + cell + " " + bg_sgr + FgSgr(sign_colour) + std::string(1, mark) + "\x1b[0m" +
                   bg_sgr + " " + body + std::string(static_cast<size_t>(pad), ' ') + "\x1b[0m");
  }
  return rows;
}

// An unchanged line: its first row carries the number, each further row blanks in its place.
std::vector<std::string> diffContext(std::string_view text, std::string_view path, int width,
                                     long long number, int g) {
  std::vector<std::string> rows;
  for (const std::string& code : codeRows(text, codeColumns(width, g))) {
    const std::string cell = rows.empty() ? numberCell(number, g) : std::string(static_cast<size_t>(g), ' ');
    rows.push_back("  " + cell + "   " + highlighted(path, code));
  }
  return rows;
}

std::vector<std::string> splitDiff(std::string_view diff) {
  while (!diff.empty() && diff.back() == '\n') diff.remove_suffix(1);
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = diff.find('\n', start);
    lines.emplace_back(diff.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (lines.size() >= 2 && lines[0].starts_with("--- ") && lines[1].starts_with("+++ ")) {
    lines.erase(lines.begin(), lines.begin() + 2);
  }
  // git's per-file headers ("diff --git", "index", modes, renames, "---"/"+++") are not rows: every
  // line from such a header up to the next hunk goes. Body lines never start with "d", so the
  // test cannot take a line of the change itself.
  bool in_header = false;
  std::erase_if(lines, [&](const std::string& line) {
    if (line.starts_with("diff --git ")) in_header = true;
    if (in_header && line.starts_with("@@")) in_header = false;
    return in_header;
  });
  return lines;
}

}  // namespace

int GutterWidth(const std::vector<std::string>& lines) {
  long long largest = 0;
  for (const auto& line : lines) {
    if (auto h = parseHunk(line)) largest = std::max({largest, h->OldStart + h->OldCount, h->NewStart + h->NewCount});
  }
  return std::max(static_cast<int>(std::to_string(largest).size()), 2);
}

std::string DiffStat(const event::FileDiff& d) {
  std::string out;
  if (d.Added > 0) out += Green(base::Sprintf("+%d", d.Added));
  if (d.Removed > 0) {
    if (!out.empty()) out += " ";
    out += Red(base::Sprintf("-%d", d.Removed));
  }
  return out;
}

std::vector<std::string> DiffBody(std::string_view diff, std::string_view path, int width, int max_rows) {
  // Diff text is outside text: made safe before it is measured, cut or coloured.
  const std::vector<std::string> lines = splitDiff(base::SanitizeTerminal(diff));
  const int g = GutterWidth(lines);
  const Palette& p = CurrentTheme();
  long long old_n = 0, new_n = 0;
  int hunks = 0;
  // One entry per diff line (a separator, a marker): the screen rows it takes.
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    const std::string_view rest = std::string_view(line).substr(1);
    switch (line[0]) {
      case '@':
        if (auto h = parseHunk(line)) {
          old_n = h->OldStart;
          new_n = h->NewStart;
        }
        if (hunks > 0) rows.push_back({"  " + Dim("⋮")});
        ++hunks;
        break;
      case '-':
        rows.push_back(diffBar('-', rest, path, width, p.DiffDelBg, p.Err, old_n, g));
        ++old_n;
        break;
      case '+':
        rows.push_back(diffBar('+', rest, path, width, p.DiffAddBg, p.Success, new_n, g));
        ++new_n;
        break;
      case '\\':
        rows.push_back({"  " + Dim(ClampPlain(line, width - 2))});
        break;
      case ' ':
        rows.push_back(diffContext(rest, path, width, new_n, g));
        ++old_n;
        ++new_n;
        break;
      default:
        rows.push_back(diffContext(line, path, width, new_n, g));
        ++old_n;
        ++new_n;
    }
  }
  // The fold counts diff lines, not the screen rows a long line wraps into.
  if (max_rows > 0 && static_cast<int>(rows.size()) > max_rows) {
    const int hidden = static_cast<int>(rows.size()) - max_rows + 1;
    rows.resize(static_cast<size_t>(max_rows));
    rows.back() = {"  " + Dim(base::Sprintf(i18n::Active().DiffFoldedFmt, hidden))};
  }
  std::vector<std::string> out;
  for (auto& r : rows) {
    for (auto& row : r) out.push_back(std::move(row));
  }
  return out;
}

std::vector<std::string> DiffBlock(std::string_view tool, std::string_view args_json, const event::FileDiff& d,
                                   int width, int max_rows) {
  if (d.Diff.empty()) return {};
  std::string path;
  if (auto v = base::json::Parse(args_json); v && v->is_object() && v->contains("path") && (*v)["path"].is_string()) {
    path = (*v)["path"].get<std::string>();
  }
  std::string head = "  " + ToolDot(tool) + " " + ToolHead(tool, path, width);
  const std::string stat = DiffStat(d);
  if (!stat.empty()) head += "  " + stat;
  std::vector<std::string> out{head};
  for (auto& row : DiffBody(d.Diff, path, width, max_rows)) out.push_back(std::move(row));
  return out;
}

}  // namespace penlark::cli
