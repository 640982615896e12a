/*
 * Turns an old and a new text of one file into a Change that carries both texts, the added and
 * removed line counts, and a unified diff. Build rejects texts holding a NUL byte as binary,
 * splits both texts into lines, and interns each distinct line as an integer. It then runs a Myers
 * search capped at kMaxEditDistance, numbers the resulting entries, and turns equal final lines
 * that differ only in their line feed into a delete and an insert. Last, it counts the changes and
 * renders hunks with kContextLines of context. Past the cap, it counts lines as multisets and
 * writes a one-line summary instead of a diff. ToJSON and FromJSON map a Change to and from an
 * object keyed by the same field names.
 */
#include "diff/diff.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"

namespace penlark::diff {
namespace {

// Follows a removed or added line that was the last line of a text without a final line feed.
constexpr std::string_view kNoNewline = "\\ No newline at end of file\n";

// A text split into lines, without their line feeds.
struct Lines {
  std::vector<std::string_view> Lines;
  // True for empty text, which has no lines.
  bool EndsWithNewline = true;
};

// "a\nb" gives ["a","b"] without a final line feed; "a\n" gives ["a"]; "\n" gives one empty line;
// the views point into text.
Lines splitLines(std::string_view text) {
  Lines out;
  if (text.empty()) return out;
  if (text.back() == '\n') {
    text.remove_suffix(1);
  } else {
    out.EndsWithNewline = false;
  }
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.Lines.push_back(text.substr(start));
      break;
    }
    out.Lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

enum class OpKind { Equal, Delete, Insert };

struct Entry {
  OpKind Op;
  std::string_view Line;
  // Both numbers are filled by numberEntries after the script is built.
  int OldNum = 0;  // 1-based; 0 when the entry has no old line
  int NewNum = 0;
};

// Myers' greedy forward search with one saved copy of V per round, then backtracking. Lines
// are compared through integer ids. Returns false when the edit distance exceeds maxD.
bool editScript(const std::vector<int>& a, const std::vector<int>& b, int max_d, std::vector<Entry>& script,
                const Lines& old_l, const Lines& new_l) {
  const int n = static_cast<int>(a.size());
  const int m = static_cast<int>(b.size());
  script.clear();
  if (n == 0 && m == 0) return true;
  // n + m is the largest distance possible, so V never needs more than 2·d_max+1 diagonals.
  const int d_max = std::min(n + m, max_d);
  const int off = d_max;
  std::vector<int> v(2 * d_max + 1, 0);
  // trace[d] holds V[-d..d] as it was before round d.
  std::vector<std::vector<int>> trace;
  int found = -1;
  for (int d = 0; d <= d_max && found < 0; ++d) {
    // Only diagonals -d..d can have changed before round d, so only that slice is saved.
    trace.emplace_back(v.begin() + (off - d), v.begin() + (off + d + 1));
    for (int k = -d; k <= d; k += 2) {
      int x;
      // Step down (an insert) from diagonal k+1, unless at the upper edge or when k-1 reached
      // further, in which case step right (a delete).
      if (k == -d || (k != d && v[off + k - 1] < v[off + k + 1])) {
        x = v[off + k + 1];
      } else {
        x = v[off + k - 1] + 1;
      }
      int y = x - k;
      // Follow the diagonal while lines match; these become equal entries when tracing back.
      while (x < n && y < m && a[x] == b[y]) {
        ++x;
        ++y;
      }
      v[off + k] = x;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
  }
  if (found < 0) return false;

  std::vector<Entry> rev;
  int x = n, y = m;
  // Each round is undone using V as it was before that round: the diagonal it came from gives the
  // point where this round's single step began.
  for (int d = found; d >= 1; --d) {
    const std::vector<int>& saved = trace[d];
    auto at = [&](int k) { return saved[k + d]; };
    const int k = x - y;
    int prev_k;
    if (k == -d || (k != d && at(k - 1) < at(k + 1))) {
      prev_k = k + 1;
    } else {
      prev_k = k - 1;
    }
    const int px = at(prev_k);
    const int py = px - prev_k;
    // The snake walked in this round is emitted first, backwards, as equal lines.
    while (x > px && y > py) {
      rev.push_back({OpKind::Equal, old_l.Lines[x - 1]});
      --x;
      --y;
    }
    if (x == px) {
      rev.push_back({OpKind::Insert, new_l.Lines[y - 1]});
      --y;
    } else {
      rev.push_back({OpKind::Delete, old_l.Lines[x - 1]});
      --x;
    }
  }
  // What remains is the leading snake of round 0.
  while (x > 0 && y > 0) {
    rev.push_back({OpKind::Equal, old_l.Lines[x - 1]});
    --x;
    --y;
  }
  script.assign(rev.rbegin(), rev.rend());
  return true;
}

// Old and new lines get separate 1-based counters; the side an entry does not have gets 0.
void numberEntries(std::vector<Entry>& script) {
  int o = 0, nn = 0;
  for (Entry& e : script) {
    switch (e.Op) {
      case OpKind::Equal:
        e.OldNum = ++o;
        e.NewNum = ++nn;
        break;
      case OpKind::Delete:
        e.OldNum = ++o;
        e.NewNum = 0;
        break;
      case OpKind::Insert:
        e.OldNum = 0;
        e.NewNum = ++nn;
        break;
    }
  }
}

// An unmarked context line stands for the same line, line feed included, in both texts. The
// last line of a text without a final line feed has no line feed, so an equal entry that pairs
// it with a line that has one (the other text's inner line, or its last line when only that
// text ends with a line feed) is not equal: it becomes a delete and an insert, and the change
// of the final line feed is shown and counted.
void splitFinalLines(std::vector<Entry>& script, int n, int m, bool old_eol, bool new_eol) {
  std::vector<Entry> out;
  out.reserve(script.size() + 2);
  for (const Entry& e : script) {
    const bool old_has_lf = old_eol || e.OldNum != n;
    const bool new_has_lf = new_eol || e.NewNum != m;
    if (e.Op == OpKind::Equal && old_has_lf != new_has_lf) {
      out.push_back({OpKind::Delete, e.Line, e.OldNum, 0});
      out.push_back({OpKind::Insert, e.Line, 0, e.NewNum});
    } else {
      out.push_back(e);
    }
  }
  script = std::move(out);
}

std::string formatRange(const std::vector<Entry>& script, size_t begin, size_t end, bool old_side) {
  int start = 0, count = 0;
  for (size_t i = begin; i < end; ++i) {
    int num = old_side ? script[i].OldNum : script[i].NewNum;
    if (num == 0) continue;
    if (count == 0) start = num;
    ++count;
  }
  if (count == 1) return std::to_string(start);
  return std::to_string(start) + "," + std::to_string(count);
}

std::string unified(std::string_view path, const std::vector<Entry>& script, int n, int m, bool old_eol,
                    bool new_eol) {
  const long total = static_cast<long>(script.size());
  std::vector<std::pair<long, long>> hunks;
  // Each change opens a span kContextLines before it to kContextLines after it; a change whose
  // span starts at or before the previous span's end extends that span instead.
  for (long c = 0; c < total; ++c) {
    if (script[c].Op == OpKind::Equal) continue;
    long end = std::min(c + kContextLines + 1, total);
    if (hunks.empty() || c - kContextLines > hunks.back().second) {
      hunks.emplace_back(std::max(c - kContextLines, 0L), end);
    } else {
      hunks.back().second = end;
    }
  }
  if (hunks.empty()) return "";
  std::string out;
  out.append("--- a/").append(path).append("\n");
  out.append("+++ b/").append(path).append("\n");
  for (auto [b, e] : hunks) {
    out.append("@@ -").append(formatRange(script, b, e, true));
    out.append(" +").append(formatRange(script, b, e, false)).append(" @@\n");
    for (long i = b; i < e; ++i) {
      const Entry& en = script[i];
      out.push_back(en.Op == OpKind::Equal ? ' ' : en.Op == OpKind::Delete ? '-' : '+');
      out.append(en.Line).push_back('\n');
      // Only a deleted or inserted last line carries the marker; the pass that splits final lines
      // has already turned an equal line that differs in its line feed into such a pair.
      if (en.Op == OpKind::Delete && en.OldNum == n && !old_eol) out.append(kNoNewline);
      if (en.Op == OpKind::Insert && en.NewNum == m && !new_eol) out.append(kNoNewline);
    }
  }
  return out;
}

// Beyond the distance cap: lines counted as multisets. A last line without its line feed is
// kept apart from the same bytes with one, as in the full diff.
void countOnly(const Lines& old_l, const Lines& new_l, int64_t& added, int64_t& removed) {
  const bool eol_differs = old_l.EndsWithNewline != new_l.EndsWithNewline;
  auto key = [&](const Lines& l, size_t i) {
    std::string k(l.Lines[i]);
    // The line feed is added to the key only when the two texts differ in their final line feed,
    // so "x" at the end then differs from an inner "x".
    if (eol_differs && i + 1 == l.Lines.size() && !l.EndsWithNewline) k.push_back('\n');
    return k;
  };
  std::unordered_map<std::string, int64_t> counts;
  for (size_t i = 0; i < old_l.Lines.size(); ++i) ++counts[key(old_l, i)];
  added = 0;
  for (size_t i = 0; i < new_l.Lines.size(); ++i) {
    auto it = counts.find(key(new_l, i));
    if (it != counts.end() && it->second > 0) {
      --it->second;
    } else {
      ++added;
    }
  }
  removed = 0;
  for (const auto& [line, c] : counts) removed += c;
}

}  // namespace

Change Build(std::string_view path, std::string_view old_text, std::string_view new_text,
             std::string_view kind) {
  Change c;
  c.Path = std::string(path);
  c.Kind = std::string(kind);
  c.OldText = std::string(old_text);
  c.NewText = std::string(new_text);
  // A NUL byte in either text marks the change as binary with no diff and zero counts.
  if (old_text.find('\0') != std::string_view::npos || new_text.find('\0') != std::string_view::npos) {
    c.Binary = true;
    return c;
  }
  // Identical texts leave the diff empty and both counts at zero.
  if (old_text == new_text) return c;

  const Lines old_l = splitLines(old_text);
  const Lines new_l = splitLines(new_text);
  // Intern lines so that the search compares integers.
  std::unordered_map<std::string_view, int> ids;
  auto intern = [&](const Lines& l) {
    std::vector<int> out;
    out.reserve(l.Lines.size());
    for (std::string_view s : l.Lines)
      out.push_back(ids.emplace(s, static_cast<int>(ids.size())).first->second);
    return out;
  };
  const std::vector<int> a = intern(old_l);
  const std::vector<int> b = intern(new_l);
  const int n = static_cast<int>(a.size());
  const int m = static_cast<int>(b.size());

  std::vector<Entry> script;
  if (!editScript(a, b, kMaxEditDistance, script, old_l, new_l)) {
    countOnly(old_l, new_l, c.Added, c.Removed);
    c.Diff = "(diff omitted: change too large to render \u2014 +" + std::to_string(c.Added) + " / -" +
             std::to_string(c.Removed) + " lines)";
    return c;
  }
  numberEntries(script);
  // Only needed when at least one text lacks its final line feed.
  if (!old_l.EndsWithNewline || !new_l.EndsWithNewline) {
    splitFinalLines(script, n, m, old_l.EndsWithNewline, new_l.EndsWithNewline);
  }
  // Counted after the split so that a change of the final line feed counts as one line added and
  // one removed.
  for (const Entry& e : script) {
    if (e.Op == OpKind::Delete) ++c.Removed;
    if (e.Op == OpKind::Insert) ++c.Added;
  }
  c.Diff = unified(path, script, n, m, old_l.EndsWithNewline, new_l.EndsWithNewline);
  return c;
}

base::json::Value ToJSON(const Change& c) {
  base::json::Value v = base::json::Value::object();
  v["path"] = c.Path;
  v["kind"] = c.Kind;
  v["old_text"] = c.OldText;
  v["new_text"] = c.NewText;
  v["added"] = c.Added;
  v["removed"] = c.Removed;
  v["diff"] = c.Diff;
  v["binary"] = c.Binary;
  return v;
}

base::Result<Change> FromJSON(const base::json::Value& v) {
  // Fields that are missing or null keep their defaults; the first field of the wrong type ends
  // the read with an error naming it.
  if (!v.is_object()) return base::Fail("diff: change is not a JSON object");
  Change c;
  auto str = [&](const char* key, std::string& out) -> base::Status {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return base::Ok();
    if (!it->is_string()) return base::Fail(std::string("diff: field \"") + key + "\" is not a string");
    out = it->get<std::string>();
    return base::Ok();
  };
  auto num = [&](const char* key, int64_t& out) -> base::Status {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return base::Ok();
    if (!it->is_number_integer())
      return base::Fail(std::string("diff: field \"") + key + "\" is not an integer");
    out = it->get<int64_t>();
    return base::Ok();
  };
  PL_RETURN_IF_ERROR(str("path", c.Path));
  PL_RETURN_IF_ERROR(str("kind", c.Kind));
  PL_RETURN_IF_ERROR(str("old_text", c.OldText));
  PL_RETURN_IF_ERROR(str("new_text", c.NewText));
  PL_RETURN_IF_ERROR(num("added", c.Added));
  PL_RETURN_IF_ERROR(num("removed", c.Removed));
  PL_RETURN_IF_ERROR(str("diff", c.Diff));
  if (auto it = v.find("binary"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail("diff: field \"binary\" is not a boolean");
    c.Binary = it->get<bool>();
  }
  return c;
}

}  // namespace penlark::diff
