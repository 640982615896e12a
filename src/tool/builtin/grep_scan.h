// The native engine of grep: a pattern matched against the lines of a file, one file read and
// scanned, and the walk over a tree with the layered ignore rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tool/builtin/search.h"
#include "tool/output.h"

namespace re2 {
class RE2;
}

namespace penlark::tool::builtin {

// The longest line grep examines, line feed included; a longer one ends the search of its file
// (the native engine) or is left out (ripgrep), and the result names the file.
inline constexpr size_t kGrepMaxLineBytes = size_t{1} << 20;

// The most bytes of entries one call keeps: what the model is shown whole (a longer tool output
// is cut to its head and tail). Past it the search stops, so that neither memory nor time grows
// with matches nobody would see.
inline constexpr size_t kGrepMaxResultBytes = 2 * tool::kHeadTailBytes;

// The matches of one call: "path:line:text" entries, at most Limit of them and MaxBytes bytes.
struct Matches {
  std::vector<std::string> Lines{};
  int Limit = kGrepMaxMatches;
  size_t MaxBytes = kGrepMaxResultBytes;
  size_t Bytes = 0;           // of the entries kept, a line feed after each counted
  bool LimitReached = false;  // the result is full (Limit entries, or MaxBytes): the search stops
  bool BytesFull = false;     // it was MaxBytes that filled it
  // The files in which a line longer than kGrepMaxLineBytes went unsearched, in the order met
  // (each once): the result says so, so that "no matches" is not taken for "no such text".
  std::vector<std::string> LongLineFiles{};

  void NoteLongLine(std::string_view path);

  // Keeps the entry head + text; one that passes MaxBytes is cut there (at a character's start)
  // and fills the result. False once the result is full.
  bool Add(std::string_view head, std::string_view text);
};

// A regular expression (RE2 syntax) asked of each line on its own. Where the pattern allows it,
// a block of lines is searched in one pass and only the lines that hold a match are checked
// alone; block_search false keeps to one line at a time.
class LinePattern {
 public:
  static base::Result<std::shared_ptr<const LinePattern>> Compile(std::string_view pattern,
                                                                  bool block_search = true);
  ~LinePattern();
  LinePattern(const LinePattern&) = delete;
  LinePattern& operator=(const LinePattern&) = delete;

  bool MatchLine(std::string_view line) const;

 private:
  LinePattern() = default;
  friend class LineScanner;
  std::unique_ptr<re2::RE2> line_;
  std::unique_ptr<re2::RE2> block_;  // null when lines are matched one by one
};

// Splits a text stream into lines (line feeds end them; a carriage return before one is dropped),
// numbers them from 1 and records each matching line. A line holding a zero byte or longer than
// kGrepMaxLineBytes ends the scan before it.
class LineScanner {
 public:
  LineScanner(const LinePattern& pattern, std::string_view path, Matches& out);
  // The next piece of text; false once the scan has ended (the limit, a zero byte, a long line).
  bool Feed(std::string_view text);
  // The end of the text: scans an unfinished last line. False when the limit was reached.
  bool Finish();

 private:
  void scanBlock(std::string_view block);  // complete lines, the last one ending in "\n"
  void lineByLine(std::string_view block);
  void emit(std::string_view line);

  const LinePattern& pattern_;
  std::string_view path_;
  Matches& out_;
  std::string pending_;  // the start of a line whose end has not come yet
  int64_t line_no_ = 0;
  bool stopped_ = false;
};

// Searches one file as the native engine reads it: regular files only (opened without blocking),
// a file whose first 8192 bytes hold a zero byte and no byte-order mark is passed over, UTF-16
// with a byte-order mark and GB18030 are converted to UTF-8 as they are read. Entries are
// reported under path. follow_link false passes over a path that is a link. False when the limit
// was reached.
bool SearchFile(const std::string& path, const LinePattern& pattern, Matches& out, bool follow_link);

// Walks root with the layered ignore rules and searches every file not passed over, until the
// limit or the end of ctx. Links below root are passed over (files and folders alike), as
// ripgrep passes them over; root itself is taken as named. The places of secrets below root
// (SecretFence, secret_paths the user's own) are neither entered nor searched.
void SearchTree(const base::Context& ctx, const std::string& root, const LinePattern& pattern, Matches& out,
                const std::vector<std::string>& secret_paths);

// "(no matches)", or the entries one a line with the truncation note when the limit was reached;
// then, when lines were too long to search, a line naming their files.
std::string FormatMatches(const Matches& m);

}  // namespace penlark::tool::builtin
