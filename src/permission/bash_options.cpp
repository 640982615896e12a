// Options and operands read as a program reads them, and the files they name.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "permission/bash_programs.h"

namespace penlark::permission::internal {
namespace {

bool letter(std::string_view letters, char c) { return letters.find(c) != std::string_view::npos; }

// What a table says of one option.
struct Known {
  // One option's traits, merged from whichever lists name it.
  bool Listed = false, Valued = false, Optional = false, Path = false, Danger = false, Pattern = false;
};

// What a table says of an option, given which of its lists (flags, valued, optional, path,
// danger, pattern: all letters or all names) hold it.
template <typename In, typename List>
Known knownIn(In in, const List& flags, const List& valued, const List& optional, const List& path,
              const List& danger, const List& pattern) {
  Known k;
  // A path option always takes a value, and an option in any special list counts as listed, so the
  // flags list needs only the plain flags.
  k.Path = in(path);
  k.Valued = k.Path || in(valued);
  k.Optional = in(optional);
  k.Danger = in(danger);
  k.Pattern = in(pattern);
  k.Listed = k.Valued || k.Optional || k.Danger || k.Pattern || in(flags);
  return k;
}

Known shortKnown(const OptSpec& s, char c) {
  return knownIn([c](std::string_view l) { return letter(l, c); }, s.ShortFlags, s.ShortValued,
                 s.ShortOptional, s.ShortPath, s.ShortDanger, s.ShortPattern);
}

Known longKnown(const OptSpec& s, std::string_view name) {
  return knownIn([name](const std::vector<std::string_view>& l) { return contains(l, name); }, s.LongFlags,
                 s.LongValued, s.LongOptional, s.LongPath, s.LongDanger, s.LongPattern);
}

template <typename Fn>
void eachLong(const OptSpec& s, Fn fn) {
  for (const auto* list :
       {&s.LongFlags, &s.LongValued, &s.LongOptional, &s.LongPath, &s.LongDanger, &s.LongPattern}) {
    // A name held by several lists is visited once per list; longCandidates drops the repeats.
    for (std::string_view l : *list) fn(l);
  }
}

// The long names a typed name can stand for: the exact name; else, where the program takes a
// long name shortened, every known name it abbreviates (an ambiguous prefix is refused by the
// program; counting all is conservative).
std::vector<std::string_view> longCandidates(const OptSpec& spec, std::string_view name) {
  std::vector<std::string_view> exact, prefix;
  eachLong(spec, [&](std::string_view l) {
    auto add = [](std::vector<std::string_view>& v, std::string_view x) {
      if (!contains(v, x)) v.push_back(x);
    };
    if (l == name) add(exact, l);
    // An empty typed name abbreviates nothing. Example: with --verbose and --version, "ver" gives
    // both and "verb" gives only --verbose.
    if (!name.empty() && startsWith(l, name)) add(prefix, l);
  });
  // An exact match always wins; only Getopt tables accept a shortened long name, so other styles
  // return the exact match or nothing.
  if (!exact.empty() || spec.Style != OptStyle::Getopt) return exact;
  return prefix;
}

// The letters of a table's short options, each once.
std::string shortLetters(const OptSpec& s) {
  std::string out;
  for (std::string_view l :
       {s.ShortFlags, s.ShortValued, s.ShortOptional, s.ShortPath, s.ShortDanger, s.ShortPattern}) {
    for (char c : l) {
      if (out.find(c) == std::string::npos) out.push_back(c);
    }
  }
  return out;
}

// Reads the words of a program's options and operands.
class OptionReader {
 public:
  OptionReader(const OptSpec& spec, const std::vector<Word>& words) : spec_(spec), words_(words) {}

  // i_ is a member so that value readers can consume the following word; the loop then resumes
  // after it.
  ReadArgs Read(size_t from) {
    out_.From = from;
    bool only_operands = false;
    for (i_ = from; i_ < words_.size(); ++i_) {
      const Word& w = words_[i_];
      const std::string& a = w.Text;
      if (only_operands) {
        operand();
        continue;
      }
      // Checked before "--", so a glob after "--" never marks the result unsure: it can only
      // become operands.
      if (couldBeOption(w)) out_.Unsure = true;
      if (a == "--") {
        only_operands = true;
        continue;
      }
      // A leading "+" is flagged even for words that are later read as operands.
      if (!spec_.AllowPlus && startsWith(a, "+")) out_.Danger = true;
      // A lone "-" and any word not starting with '-' are operands; with StopAtOperand every word
      // after the first operand is an operand too.
      if (a.size() < 2 || a[0] != '-') {
        operand();
        only_operands = spec_.StopAtOperand;
        continue;
      }
      const std::string_view body = std::string_view(a).substr(startsWith(a, "--") ? 2 : 1);
      // Getopt takes long options and grouped short letters; Exact takes only two-character short
      // words; SingleDash reads "-name" as a long name with no "=" form and rejects "--"; GoFlag
      // takes one or two dashes.
      switch (spec_.Style) {
        case OptStyle::Getopt:
          if (startsWith(a, "--")) {
            longOption(body, "--", true);
          } else {
            shortGroup(a);
          }
          break;
        case OptStyle::Exact:
          if (startsWith(a, "--")) {
            longOption(body, "--", true);
          } else if (a.size() == 2) {
            shortGroup(a);
          } else {
            unknown(a);
          }
          break;
        case OptStyle::SingleDash:
          if (startsWith(a, "--")) {
            unknown(a);
          } else {
            longOption(body, "-", false);
          }
          break;
        case OptStyle::GoFlag:
          longOption(body, startsWith(a, "--") ? "--" : "-", true);
          break;
      }
    }
    return std::move(out_);
  }

 private:
  void operand() {
    out_.Operands.push_back(words_[i_].Text);
    out_.OperandAt.push_back(i_);
  }

  void unknown(const std::string& a) {
    // A closed table lists every option the program has, so any option outside it is treated as
    // dangerous.
    if (spec_.Closed) out_.Danger = true;
    Opt o{a, ""};
    o.Listed = false;
    out_.Opts.push_back(std::move(o));
  }

  // The value in the next word, when there is one. A glob there may expand to several words, of
  // which the second would be read as an option.
  void nextValue(Opt& o) {
    // At the last word no value is taken and At stays 0; addValue reads At 0 as no value, because
    // a value word is never at index 0.
    if (i_ + 1 < words_.size()) {
      o.At = ++i_;
      o.Value = words_[i_].Text;
      if (couldBeOption(words_[i_])) out_.Unsure = true;
    }
  }

  // "--name", "--name=value" (with_eq), or a SingleDash "-name".
  void longOption(std::string_view body, std::string_view dashes, bool with_eq) {
    const size_t eq = with_eq ? body.find('=') : std::string_view::npos;
    const std::string_view name = body.substr(0, eq);
    const auto cands = longCandidates(spec_, name);
    // An unknown "--name=value" is kept under its bare name, with the value marked as attached.
    if (cands.empty()) {
      unknown(words_[i_].Text);
      if (eq != std::string_view::npos) {
        Opt& o = out_.Opts.back();
        o.Name = std::string(dashes) + std::string(name);
        o.Value = std::string(body.substr(eq + 1));
        o.At = i_;
        o.Attached = true;
      }
      return;
    }
    Known k;
    // For an ambiguous prefix the option takes every trait that any candidate has.
    for (std::string_view c : cands) {
      Known one = longKnown(spec_, c);
      k.Valued = k.Valued || one.Valued;
      k.Optional = k.Optional || one.Optional;
      k.Path = k.Path || one.Path;
      k.Danger = k.Danger || one.Danger;
      k.Pattern = k.Pattern || one.Pattern;
    }
    if (k.Danger) out_.Danger = true;
    Opt o{std::string(dashes) + std::string(cands.size() == 1 ? cands[0] : name), ""};
    o.Path = k.Path;
    o.Pattern = k.Pattern;
    if (eq != std::string_view::npos) {
      o.Value = std::string(body.substr(eq + 1));
      o.At = i_;
      o.Attached = true;
    } else if (k.Valued && cands.size() == 1) {
      nextValue(o);
    } else if (k.Valued) {
      out_.Danger = true;  // ambiguous between a flag and an option with a value
    }
    out_.Opts.push_back(std::move(o));
  }

  // "-abc": flags, up to one that takes the rest of the word (or the next word) as its value.
  void shortGroup(const std::string& a) {
    // Example, with -x a flag and -f valued: "-xfout" gives -x, then -f with value "out". An
    // optional value is only ever the rest of the word, never the next word.
    for (size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      const Known known = shortKnown(spec_, c);
      if (known.Danger || (spec_.Closed && !known.Listed)) out_.Danger = true;
      Opt o{std::string("-") + c, ""};
      o.Listed = known.Listed;
      o.Path = known.Path;
      o.Pattern = known.Pattern;
      const bool rest = k + 1 < a.size();
      if (known.Valued) {
        if (rest) {
          o.Value = a.substr(k + 1);
          o.At = i_;
          o.Attached = true;
        } else {
          nextValue(o);
        }
        out_.Opts.push_back(std::move(o));
        return;
      }
      if (known.Optional) {
        if (rest) {
          o.Value = a.substr(k + 1);
          o.At = i_;
          o.Attached = true;
        }
        out_.Opts.push_back(std::move(o));
        return;
      }
      out_.Opts.push_back(std::move(o));
    }
  }

  // References only: the reader must not outlive the spec or the words it was given.
  const OptSpec& spec_;
  const std::vector<Word>& words_;
  size_t i_ = 0;
  ReadArgs out_;
};

}  // namespace

bool contains(const std::vector<std::string_view>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

bool couldBeOption(const Word& w) {
  // Only glob words can expand into something else; a pattern starting with *, ?, [ or - may
  // expand to a word that begins with '-'.
  if (!w.Glob) return false;
  char c = w.Pattern.empty() ? 0 : w.Pattern[0];
  return c == '*' || c == '?' || c == '[' || c == '-';
}

ReadArgs readOptions(const OptSpec& spec, const std::vector<Word>& words, size_t from) {
  return OptionReader(spec, words).Read(from);
}

bool listsDanger(const OptSpec& spec) { return !spec.ShortDanger.empty() || !spec.LongDanger.empty(); }

// Each inner vector is one complete way of spelling option name (given without dashes) with value,
// as the table's style allows.
std::vector<std::vector<std::string>> Spellings(const OptSpec& spec, std::string_view name,
                                                std::string_view value) {
  using Words = std::vector<std::string>;
  const std::string n(name), v(value);
  std::vector<Words> out;
  // A single letter that the table does not hold as a short option is handled as a long name.
  const bool is_short = name.size() == 1 &&
                        (spec.Style == OptStyle::Getopt || spec.Style == OptStyle::Exact) &&
                        shortLetters(spec).find(name[0]) != std::string::npos;
  if (is_short) {
    const Known k = shortKnown(spec, name[0]);
    if (spec.Style == OptStyle::Exact) {
      out.push_back(k.Valued ? Words{"-" + n, v} : Words{"-" + n});
      return out;
    }
    // Grouped behind a flag: one of the table's own where it is closed, else one it does not know.
    std::string other;
    const std::string known = shortLetters(spec);
    // A closed table gets one of its own plain flags as the leading letter, so that the group
    // itself is not dangerous; otherwise the first letter from this set that the table does not
    // know is used. If none fits, only the bare spelling is produced.
    for (char c : spec.Closed ? spec.ShortFlags : std::string_view("zqjZQJyY")) {
      if (c != name[0] && (spec.Closed || known.find(c) == std::string::npos)) {
        other = std::string(1, c);
        break;
      }
    }
    std::vector<std::string> heads = {"-" + n};
    if (!other.empty()) heads.push_back("-" + other + n);
    for (const auto& h : heads) {
      // Example: Getopt, open, valued o, value "f": "-of", "-o f", "-zof", "-zo f".
      if (k.Valued || k.Optional) out.push_back({h + v});
      if (k.Valued) out.push_back({h, v});
      if (!k.Valued) out.push_back({h});
    }
    return out;
  }
  const Known k = longKnown(spec, name);
  std::vector<std::string> heads;
  switch (spec.Style) {
    case OptStyle::Getopt:
    case OptStyle::Exact:
      heads.push_back("--" + n);
      if (spec.Style == OptStyle::Getopt) {
        // The shortest prefix that names it alone.
        for (size_t len = 1; len < name.size(); ++len) {
          auto cands = longCandidates(spec, name.substr(0, len));
          if (cands.size() == 1 && cands[0] == name) {
            heads.push_back("--" + std::string(name.substr(0, len)));
            break;
          }
        }
      }
      break;
    case OptStyle::SingleDash:
      heads.push_back("-" + n);
      break;
    case OptStyle::GoFlag:
      heads = {"-" + n, "--" + n};
      break;
  }
  // SingleDash never takes "name=value".
  const bool with_eq = spec.Style != OptStyle::SingleDash;
  for (const auto& h : heads) {
    if ((k.Valued || k.Optional) && with_eq) out.push_back({h + "=" + v});
    if (k.Valued) out.push_back({h, v});
    if (!k.Valued) out.push_back({h});
  }
  return out;
}

bool hasOpt(const ReadArgs& r, std::string_view name) { return findOpt(r, name) != nullptr; }

const Opt* findOpt(const ReadArgs& r, std::string_view name) {
  // Searches from the end, so the last occurrence of a repeated option is returned.
  for (auto it = r.Opts.rbegin(); it != r.Opts.rend(); ++it) {
    if (it->Name == name) return &*it;
  }
  return nullptr;
}

void addWord(std::vector<Read>& out, const Word& w) {
  // A word known only at run time yields its shape with the fourth field true; brace alternatives
  // yield one entry each, empties skipped; a glob keeps its pattern.
  if (w.ProcessInput) {
    out.push_back({"", "", w.Raw, false, false, true});
  } else if (!w.Static) {
    out.push_back({w.Shape, "", w.Raw, true});
  } else if (!w.Braces.empty()) {
    for (const auto& b : w.Braces) {
      if (!b.empty()) out.push_back({b, w.Glob ? b : "", w.Raw, false});
    }
  } else {
    out.push_back({w.Text, w.Glob ? w.Pattern : "", w.Raw, false});
  }
}

void addValue(std::vector<Read>& out, const std::vector<Word>& w, const Opt& o, const std::string& base) {
  // An attached static value is joined to base; an attached value that is dynamic or braced cannot
  // be resolved and becomes "*".
  if (o.At == 0) return;
  const Word& x = w[o.At];
  if (!o.Attached) {
    addBelow(out, base, x);
  } else if (x.Static && x.Braces.empty()) {
    out.push_back({below(base, o.Value), "", x.Raw, false});
  } else {
    out.push_back({"*", "", x.Raw, true});
  }
}

void addPathValues(std::vector<Read>& out, const std::vector<Word>& w, const ReadArgs& r,
                   const std::string& base) {
  for (const auto& o : r.Opts) {
    if (o.Path) addValue(out, w, o, base);
  }
}

std::string below(const std::string& base, const std::string& p) {
  // Example: base "src" with "a.txt" gives "src/a.txt"; "/etc/x", or any path under an empty base,
  // is returned unchanged.
  return base.empty() || startsWith(p, "/") ? p : base + "/" + p;
}

// Counts depth segment by segment; "." and empty segments count nothing. Example: "a/../.." goes
// 1, 0, -1 and is refused; "a/./b/.." ends at 1 and is accepted. Empty, absolute and "~" paths are
// refused.
bool insideRelative(std::string_view p) {
  if (p.empty() || p[0] == '/' || p[0] == '~') return false;
  int depth = 0;
  size_t start = 0;
  // The <= lets the segment after the last slash be checked; a trailing slash only adds an empty
  // segment.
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
  if (base.empty() || w.ProcessInput) {
    addWord(out, w);
  } else if (!w.Static || w.Glob || !w.Braces.empty()) {
    out.push_back({"*", "", w.Raw, true});
  } else {
    out.push_back({startsWith(w.Text, "/") ? w.Text : base + "/" + w.Text, "", w.Raw, false});
  }
}

// Path option values come first, then the operands that name files; cwd is set when the program
// reads its working directory because no operand named a path.
std::vector<Read> specReads(const ReadSpec& spec, const std::vector<Word>& w, const ReadArgs& r, bool& cwd) {
  std::vector<Read> out;
  addPathValues(out, w, r);
  const bool pattern_given =
      std::any_of(r.Opts.begin(), r.Opts.end(), [](const Opt& o) { return o.Pattern; });
  const bool local = hasOpt(r, "-l") || hasOpt(r, "--local-file");
  size_t paths = 0;
  // When the first operand is the pattern, it is skipped unless an option has already supplied the
  // pattern.
  for (size_t k = spec.PatternFirst && !pattern_given ? 1 : 0; k < r.OperandAt.size(); ++k) {
    const Word& x = w[r.OperandAt[k]];
    // For page names, only an operand with a slash, or any operand under -l or --local-file, is a
    // file.
    if (spec.Operands || (spec.PageNames && (local || x.Text.find('/') != std::string::npos))) {
      addWord(out, x);
      ++paths;
    }
  }
  cwd = spec.Cwd && paths == 0;
  return out;
}

}  // namespace penlark::permission::internal
