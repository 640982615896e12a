// Options and operands read as a program reads them, and the files they name.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "permission/bash_programs.h"

namespace penlark::permission::internal {
namespace {

// The long names a typed "--name" can stand for: the exact name, else every known name it
// abbreviates (an ambiguous prefix is refused by the program; counting all is conservative).
std::vector<std::string_view> longCandidates(const OptSpec& spec, std::string_view name) {
  std::vector<std::string_view> exact, prefix;
  for (const auto* list : {&spec.LongValued, &spec.LongFlags, &spec.LongDanger}) {
    for (std::string_view l : *list) {
      if (l == name) exact.push_back(l);
      if (!name.empty() && startsWith(l, name)) prefix.push_back(l);
    }
  }
  return exact.empty() ? prefix : exact;
}

}  // namespace

bool contains(const std::vector<std::string_view>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

bool couldBeOption(const Word& w) {
  if (!w.Glob) return false;
  char c = w.Pattern.empty() ? 0 : w.Pattern[0];
  return c == '*' || c == '?' || c == '[' || c == '-';
}

ReadArgs readOptions(const OptSpec& spec, const std::vector<Word>& words, size_t from) {
  ReadArgs out;
  bool only_operands = false;
  for (size_t i = from; i < words.size(); ++i) {
    const Word& w = words[i];
    const std::string& a = w.Text;
    if (only_operands) {
      out.Operands.push_back(a);
      out.OperandAt.push_back(i);
      continue;
    }
    if (couldBeOption(w)) out.Danger = true;
    if (a == "--") {
      only_operands = true;
      continue;
    }
    if (!spec.AllowPlus && startsWith(a, "+")) out.Danger = true;
    if (startsWith(a, "--")) {
      std::string_view body = std::string_view(a).substr(2);
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      auto cands = longCandidates(spec, name);
      bool valued = false;
      for (std::string_view c : cands) {
        if (contains(spec.LongDanger, c)) out.Danger = true;
        if (contains(spec.LongValued, c)) valued = true;
      }
      Opt o{"--" + std::string(cands.size() == 1 ? cands[0] : name), ""};
      if (eq != std::string_view::npos) {
        o.Value = std::string(body.substr(eq + 1));
        o.At = i;
        o.Attached = true;
      } else if (valued && cands.size() == 1) {
        if (i + 1 < words.size()) {
          o.At = ++i;
          o.Value = words[i].Text;
        }
      } else if (valued) {
        out.Danger = true;  // ambiguous between a flag and an option with a value
      }
      out.Opts.push_back(std::move(o));
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      for (size_t k = 1; k < a.size(); ++k) {
        char c = a[k];
        if (spec.ShortDanger.find(c) != std::string_view::npos) out.Danger = true;
        if (spec.ShortValued.find(c) != std::string_view::npos) {
          Opt o{std::string("-") + c, a.substr(k + 1), i, true};
          if (k + 1 == a.size()) {
            o.At = 0;
            o.Attached = false;
            if (i + 1 < words.size()) {
              o.At = ++i;
              o.Value = words[i].Text;
            }
          }
          out.Opts.push_back(std::move(o));
          break;
        }
        if (spec.ShortOptional.find(c) != std::string_view::npos) {
          out.Opts.push_back(
              Opt{std::string("-") + c, a.substr(k + 1), k + 1 < a.size() ? i : 0, k + 1 < a.size()});
          break;
        }
        out.Opts.push_back(Opt{std::string("-") + c, ""});
      }
      continue;
    }
    out.Operands.push_back(a);
    out.OperandAt.push_back(i);
  }
  return out;
}

bool hasOpt(const ReadArgs& r, std::string_view name) {
  return std::any_of(r.Opts.begin(), r.Opts.end(), [&](const Opt& o) { return o.Name == name; });
}

void addWord(std::vector<Read>& out, const Word& w) {
  if (!w.Static) {
    out.push_back({w.Shape, "", w.Raw, true});
  } else if (!w.Braces.empty()) {
    for (const auto& b : w.Braces) {
      if (!b.empty()) out.push_back({b, w.Glob ? b : "", w.Raw, false});
    }
  } else {
    out.push_back({w.Text, w.Glob ? w.Pattern : "", w.Raw, false});
  }
}

void addValue(std::vector<Read>& out, const std::vector<Word>& w, const Opt& o) {
  if (o.At == 0) return;
  if (!o.Attached) {
    addWord(out, w[o.At]);
  } else if (w[o.At].Static && w[o.At].Braces.empty()) {
    out.push_back({o.Value, "", w[o.At].Raw, false});
  } else {
    out.push_back({"*", "", w[o.At].Raw, true});
  }
}

std::string below(const std::string& base, const std::string& p) {
  return base.empty() || startsWith(p, "/") ? p : base + "/" + p;
}

bool insideRelative(std::string_view p) {
  if (p.empty() || p[0] == '/' || p[0] == '~') return false;
  int depth = 0;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg == "..") {
      if (--depth < 0) return false;
    } else if (!seg.empty() && seg != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

void addBelow(std::vector<Read>& out, const std::string& base, const Word& w) {
  if (base.empty()) {
    addWord(out, w);
  } else if (!w.Static || w.Glob || !w.Braces.empty()) {
    out.push_back({"*", "", w.Raw, true});
  } else {
    out.push_back({startsWith(w.Text, "/") ? w.Text : base + "/" + w.Text, "", w.Raw, false});
  }
}

std::vector<Read> specReads(const ReadSpec& spec, const std::vector<Word>& w, bool& cwd) {
  std::vector<Read> out;
  ReadArgs r = readOptions(spec.Opts, w, 1);
  bool pattern_given = false;
  for (const auto& o : r.Opts) {
    const bool is_long = startsWith(o.Name, "--");
    std::string_view bare = std::string_view(o.Name).substr(is_long ? 2 : 1);
    auto named = [&](std::string_view shorts, const std::vector<std::string_view>& longs) {
      return is_long ? contains(longs, bare)
                     : bare.size() == 1 && shorts.find(bare[0]) != std::string_view::npos;
    };
    if (named(spec.PathShort, spec.PathLong)) addValue(out, w, o);
    if (named(spec.PatternShort, spec.PatternLong)) pattern_given = true;
  }
  const bool local = hasOpt(r, "-l") || hasOpt(r, "--local-file");
  size_t paths = 0;
  for (size_t k = spec.PatternFirst && !pattern_given ? 1 : 0; k < r.OperandAt.size(); ++k) {
    const Word& x = w[r.OperandAt[k]];
    if (spec.Operands || (spec.PageNames && (local || x.Text.find('/') != std::string::npos))) {
      addWord(out, x);
      ++paths;
    }
  }
  cwd = spec.Cwd && paths == 0;
  return out;
}

}  // namespace penlark::permission::internal
