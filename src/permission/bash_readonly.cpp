// The read-only classifier for shell commands. The line is read as bash reads it; it counts as
// read-only only when every simple command in it is a program of the read-only lists whose
// options, read as that program reads them, neither write a file nor run another program, and
// when nothing is left for bash to expand into something else: no substitution, no expansion
// or brace form in a program that has a dangerous option, no redirection to a file.

#include <glob.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/path.h"
#include "base/strings.h"
#include "permission/permission.h"
#include "permission/real_path.h"
#include "permission/shell_parse.h"
#include "permission/shell_rules.h"
#include "permission/shell_words.h"

namespace penlark::permission {
namespace {

using internal::Word;
using Args = std::vector<std::string>;

const std::unordered_set<std::string_view>& readOnlyCommands() {
  static const std::unordered_set<std::string_view> kSet = {
      "cat",     "head",   "tail",  "less",  "more",     "ls",       "find",    "locate",   "which",
      "whereis", "type",   "grep",  "egrep", "fgrep",    "rg",       "echo",    "printf",   "pwd",
      "cd",      "whoami", "id",    "uname", "hostname", "date",     "env",     "printenv", "wc",
      "sort",    "uniq",   "cut",   "tr",    "stat",     "file",     "du",      "df",       "ps",
      "top",     "htop",   "diff",  "cmp",   "comm",     "awk",      "sed",     "man",      "info",
      "help",    "true",   "false", "test",  "[",        "basename", "dirname", "realpath", "readlink",
  };
  return kSet;
}

const std::unordered_map<std::string_view, std::unordered_set<std::string_view>>& readOnlySubcommands() {
  static const std::unordered_map<std::string_view, std::unordered_set<std::string_view>> kTable = {
      // "branch", "remote" and "stash" only in their listing forms (checked below).
      {"git",
       {"log",      "status",       "diff",     "show",     "tag",    "blame",    "grep",        "ls-files",
        "ls-tree",  "rev-parse",    "rev-list", "describe", "reflog", "shortlog", "whatchanged", "cherry",
        "cat-file", "for-each-ref", "name-rev", "branch",   "remote", "stash"}},
      {"go", {"vet", "doc", "list", "version", "env"}},
      {"docker", {"ps", "images", "inspect", "logs", "stats", "info", "version"}},
      // Not npm: "view", "info", "outdated" and "audit" ask a registry, and every command,
      // "ls" too, first asks one whether npm is up to date; a project's .npmrc may name that
      // registry, and the token sent there, from the user's environment. Not cargo ("search"
      // asks a registry; "check" and "doc" run the project's build scripts and procedural
      // macros and write target/), and not kubectl (every sub-command asks a cluster over the
      // network with the user's credentials).
  };
  return kTable;
}

// Programs of the lists that have no option or operand that writes a file or runs a program:
// for them a glob or a plain variable cannot turn into a dangerous word.
const std::unordered_set<std::string_view>& harmlessPrograms() {
  static const std::unordered_set<std::string_view> kSet = {
      "cat",   "head",  "tail", "more",   "ls",       "locate",  "which",    "whereis", "type",  "grep",
      "egrep", "fgrep", "echo", "printf", "pwd",      "cd",      "whoami",   "id",      "uname", "wc",
      "cut",   "tr",    "stat", "du",     "df",       "ps",      "diff",     "cmp",     "comm",  "help",
      "true",  "false", "test", "[",      "basename", "dirname", "realpath", "readlink"};
  return kSet;
}

using base::strings::ToLower;

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// ---- options read as the program reads them ----

// What a program's option parser knows. Unknown short options are read as flags (so a value
// letter hidden behind one is still seen); unknown long options as flags without a value.
struct OptSpec {
  std::string_view ShortValued;    // take a value: attached ("-ofile") or the next word
  std::string_view ShortOptional;  // take a value only when attached ("-Iseconds")
  std::string_view ShortDanger;    // write a file or run a program
  std::vector<std::string_view> LongValued;
  std::vector<std::string_view> LongFlags;
  std::vector<std::string_view> LongDanger;
  bool AllowPlus = true;  // "+word" is an operand (less reads it as a command)
};

struct Opt {
  std::string Name;  // "-o" or "--output" (the full name when the abbreviation is unique)
  std::string Value;
  size_t At = 0;          // the word the value was read from; 0 when there is none
  bool Attached = false;  // the value is part of the option's own word ("-ofile", "--out=file")
};

struct ReadArgs {
  bool Danger = false;
  std::vector<Opt> Opts;
  Args Operands;
  std::vector<size_t> OperandAt;  // the word of each operand
};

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

bool contains(const std::vector<std::string_view>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A glob that could expand to a word beginning with "-" (it is read before any "--").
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

// ---- the programs of the read-only set ----

bool sedScriptWrites(std::string_view s, bool brackets, std::vector<std::string>* reads = nullptr);

// sed's arguments: its scripts (every -e/--expression, else the first operand) and the index of
// the first operand that names an input file.
struct SedArgs {
  ReadArgs R;
  std::vector<std::string> Scripts;
  size_t FirstFile = 0;
};

SedArgs sedArgs(const std::vector<Word>& w) {
  static const OptSpec kSpec = {
      "efl",
      "",
      "iIf",
      {"expression", "file", "line-length"},
      {"quiet", "silent", "debug", "posix", "regexp-extended", "separate", "sandbox", "unbuffered",
       "null-data", "zero-terminated", "follow-symlinks", "binary", "help", "version"},
      {"in-place", "file"}};
  SedArgs out;
  out.R = readOptions(kSpec, w, 1);
  for (const auto& o : out.R.Opts) {
    if (o.Name == "-e" || o.Name == "--expression") out.Scripts.push_back(o.Value);
  }
  if (out.Scripts.empty() && !out.R.Operands.empty()) {
    out.Scripts.push_back(out.R.Operands[0]);
    out.FirstFile = 1;
  }
  return out;
}

// sed writes with -i (GNU) or -I (BSD), with a script file it cannot inspect, or with a script
// that holds w, W, e or the w and e flags of s. A script is read twice, with and without
// bracket expressions hiding the delimiter, and must be harmless both ways; --sandbox makes sed
// itself refuse those commands.
bool sedWrites(const std::vector<Word>& w) {
  SedArgs a = sedArgs(w);
  if (a.R.Danger) return true;
  if (a.Scripts.empty()) return false;  // sed without a script only reports a usage error
  if (hasOpt(a.R, "--sandbox")) return false;
  return std::any_of(a.Scripts.begin(), a.Scripts.end(), [](const std::string& s) {
    return sedScriptWrites(s, false) || sedScriptWrites(s, true);
  });
}

bool findWrites(const std::vector<Word>& w) {
  static const std::unordered_set<std::string_view> kActions = {
      "-exec", "-execdir", "-ok", "-okdir", "-delete", "-fprint", "-fprint0", "-fprintf", "-fls"};
  // Every word may be an action: a glob that could expand to one is refused wherever it stands.
  return std::any_of(w.begin() + 1, w.end(),
                     [](const Word& x) { return kActions.contains(x.Text) || couldBeOption(x); });
}

const OptSpec& sortSpec() {
  static const OptSpec kSpec = {
      "kTtSo",
      "",
      "o",
      {"key", "field-separator", "temporary-directory", "buffer-size", "output", "compress-program",
       "parallel", "batch-size", "files0-from", "sort", "random-source"},
      {"check", "debug", "merge", "reverse", "stable", "unique", "zero-terminated", "numeric-sort",
       "general-numeric-sort", "human-numeric-sort", "month-sort", "version-sort", "random-sort",
       "ignore-case", "ignore-leading-blanks", "dictionary-order", "ignore-nonprinting", "help", "version"},
      {"output", "compress-program"}};
  return kSpec;
}

bool sortWrites(const std::vector<Word>& w) { return readOptions(sortSpec(), w, 1).Danger; }

// env and printenv only print; with a command or an assignment they run or set something.
bool envRunsOrSets(const std::vector<Word>& w) {
  return std::any_of(w.begin() + 1, w.end(),
                     [](const Word& a) { return a.Text != "-0" && a.Text != "--null"; });
}
bool printenvSets(const std::vector<Word>& w) {
  return std::any_of(w.begin() + 1, w.end(),
                     [](const Word& a) { return a.Text.find('=') != std::string::npos; });
}

// What an awk program does besides reading its input and printing.
struct AwkScan {
  bool Unsafe = false;
  std::vector<std::string> Reads;  // files it names after "<" (getline reads them)
};

// Reads an awk program as gawk's lexer does. Unsafe: an output redirection (">", ">>") or a
// pipe of a print or printf statement, a pipe into getline ("cmd" | getline), system(), gawk's
// "@" forms (indirect calls that may reach system, @include, @load), a change of ARGV (which
// adds input files), a "/inet" special file (a network connection), and, in a program that uses
// getline, a "<" followed by anything but one plain string (the file getline reads). Strings,
// regular expressions and comments are skipped, and ">" elsewhere is a comparison. A "/" is a
// division after an operand and opens a regular expression elsewhere: after getline (which is
// an operand), ")" and "]" it divides, except after the ")" of the condition of if, while, for
// or switch, where a statement (and so a regular expression) begins, and after "case". A
// program that cannot be read to its end counts as unsafe.
AwkScan scanAwk(std::string_view p) {
  AwkScan out;
  enum class Last { None, Operand, Operator };
  Last last = Last::None;
  // Open brackets, each marked when it holds the condition of a control statement.
  std::vector<bool> open;
  bool control_next = false;  // the last word was if, while, for or switch
  int print_parens = -1;      // the bracket depth of the print statement being read, or -1
  bool continued = false;     // the last token lets the statement go on past a line break
  const bool uses_getline = p.find("getline") != std::string_view::npos;
  size_t i = 0;
  auto is_ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  auto unsafe = [&] {
    out.Unsafe = true;
    return out;
  };
  // Reads a string starting at its opening quote; false when it does not end.
  auto read_string = [&](std::string& text) {
    for (++i; i < p.size() && p[i] != '"'; ++i) {
      if (p[i] == '\\') text.push_back(p[i++]);
      if (i < p.size()) text.push_back(p[i]);
    }
    if (i >= p.size()) return false;
    ++i;
    return true;
  };
  while (i < p.size()) {
    char c = p[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '\\' && i + 1 < p.size() && p[i + 1] == '\n') {
      i += 2;
      continue;
    }
    if (c == '\n' || c == ';' || c == '{' || c == '}') {
      if (c != '\n' || !continued) print_parens = -1;
      if (c != '\n') continued = false;
      last = c == '}' ? Last::None : Last::Operator;
      control_next = false;
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < p.size() && p[i] != '\n') ++i;
      continue;
    }
    continued = false;
    const bool control = control_next;
    control_next = false;
    if (c == '"') {
      std::string text;
      if (!read_string(text) || text.find("/inet") != std::string::npos) return unsafe();
      last = Last::Operand;
      continue;
    }
    if (c == '/' && last != Last::Operand) {
      // A regular expression: "/" inside a bracket expression does not end it.
      bool bracket = false;
      for (++i; i < p.size() && (bracket || p[i] != '/'); ++i) {
        if (p[i] == '\\') {
          ++i;
        } else if (p[i] == '[' && !bracket) {
          bracket = true;
          if (i + 1 < p.size() && p[i + 1] == '^') ++i;
          if (i + 1 < p.size() && p[i + 1] == ']') ++i;
        } else if (p[i] == ']') {
          bracket = false;
        } else if (p[i] == '\n') {
          return unsafe();
        }
      }
      if (i >= p.size()) return unsafe();
      ++i;
      last = Last::Operand;
      continue;
    }
    if (is_ident(c)) {
      size_t start = i;
      while (i < p.size() && is_ident(p[i])) ++i;
      std::string_view word = p.substr(start, i - start);
      if (word == "system" || word == "ARGV") return unsafe();
      if (word == "print" || word == "printf") {
        print_parens = static_cast<int>(open.size());
        last = Last::Operator;
        continue;
      }
      static const std::unordered_set<std::string_view> kControl = {"if", "while", "for", "switch"};
      static const std::unordered_set<std::string_view> kKeywords = {
          "in", "else", "do", "return", "delete", "next", "nextfile", "exit", "case"};
      control_next = kControl.contains(word);
      last = control_next || kKeywords.contains(word) ? Last::Operator : Last::Operand;
      continue;
    }
    if (c == '@') return unsafe();
    if (c == '|') {
      if (i + 1 < p.size() && p[i + 1] == '|') {
        i += 2;
        last = Last::Operator;
        continued = true;
        continue;
      }
      return unsafe();  // a pipe to a command, or from one into getline
    }
    if (c == '>') {
      bool compare = i + 1 < p.size() && p[i + 1] == '=';
      if (!compare &&
          (print_parens == static_cast<int>(open.size()) || (i + 1 < p.size() && p[i + 1] == '>')))
        return unsafe();
      i += compare ? 2 : 1;
      last = Last::Operator;
      continue;
    }
    if (c == '<' && uses_getline && !(i + 1 < p.size() && p[i + 1] == '=')) {
      // The file getline reads: one plain string, not an expression that builds a name.
      ++i;
      while (i < p.size() && (p[i] == ' ' || p[i] == '\t')) ++i;
      std::string name;
      if (i >= p.size() || p[i] != '"' || !read_string(name) || name.empty() ||
          name.find('\\') != std::string::npos || name.find("/inet") != std::string::npos)
        return unsafe();
      size_t k = i;
      while (k < p.size() && (p[k] == ' ' || p[k] == '\t')) ++k;
      if (k < p.size() && std::string_view(");}\n>,|&?:=!<").find(p[k]) == std::string_view::npos)
        return unsafe();
      out.Reads.push_back(std::move(name));
      last = Last::Operand;
      continue;
    }
    if (c == '(' || c == '[') {
      open.push_back(c == '(' && control);
      last = Last::Operator;
    } else if (c == ')' || c == ']') {
      bool was_control = !open.empty() && open.back();
      if (!open.empty()) open.pop_back();
      last = was_control ? Last::Operator : Last::Operand;
    } else if (c == '$') {
      last = Last::Operator;
    } else if ((c == '+' || c == '-') && i + 1 < p.size() && p[i + 1] == c) {
      // "++" and "--" leave an operand before them as one.
      i += 2;
      continue;
    } else {
      last = Last::Operator;
      continued = c == ',' || c == '&';
    }
    ++i;
  }
  return out;
}

// awk's arguments: the program texts (every -e/--source, else the first operand) and the
// operands that name input files ("name=value" operands are assignments).
struct AwkArgs {
  ReadArgs R;
  std::vector<std::string> Programs;
  std::vector<size_t> Files;  // indices into R.Operands
};

AwkArgs awkArgs(const std::vector<Word>& w) {
  static const OptSpec kSpec = {
      "fvFilEWe",
      "opdDL",
      "filEWopdD",
      {"file", "assign", "field-separator", "include", "load", "exec", "source"},
      {"sandbox", "posix", "traditional", "characters-as-bytes", "re-interval", "non-decimal-data", "bignum",
       "optimize", "no-optimize", "use-lc-numeric", "copyright", "version", "help", "lint", "csv", "gen-pot",
       "trace"},
      {"file", "include", "load", "exec", "pretty-print", "profile", "dump-variables", "debug"}};
  AwkArgs out;
  out.R = readOptions(kSpec, w, 1);
  for (const auto& o : out.R.Opts) {
    if (o.Name == "-e" || o.Name == "--source") out.Programs.push_back(o.Value);
  }
  size_t first_file = 0;
  if (out.Programs.empty() && !out.R.Operands.empty()) {
    out.Programs.push_back(out.R.Operands[0]);
    first_file = 1;
  }
  for (size_t k = first_file; k < out.R.Operands.size(); ++k) {
    const std::string& a = out.R.Operands[k];
    size_t eq = a.find('=');
    bool assignment = eq != std::string::npos && eq > 0 && !std::isdigit(static_cast<unsigned char>(a[0])) &&
                      std::all_of(a.begin(), a.begin() + static_cast<long>(eq), [](char c) {
                        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
                      });
    if (!assignment) out.Files.push_back(k);
  }
  return out;
}

// awk: options that load code, write a file or start a debugger; a program that can run a
// command, write, reach the network or call a function by name ("@f()" may call system); an
// input file that is a network connection. --sandbox makes gawk refuse all of that in the
// program, not in its operands.
bool awkRunsOrWrites(const std::vector<Word>& w) {
  AwkArgs a = awkArgs(w);
  if (a.R.Danger) return true;
  if (std::any_of(a.Files.begin(), a.Files.end(),
                  [&](size_t k) { return a.R.Operands[k].find("/inet") != std::string::npos; }))
    return true;
  if (hasOpt(a.R, "--sandbox")) return false;
  return std::any_of(a.Programs.begin(), a.Programs.end(),
                     [](const std::string& p) { return scanAwk(p).Unsafe; });
}

// date prints unless asked to set the clock: -s/--set, or an operand that is not "+FORMAT".
const OptSpec& dateSpec() {
  static const OptSpec kSpec = {
      "dfrs",
      "I",
      "s",
      {"date", "file", "reference", "set", "rfc-3339", "resolution"},
      {"iso-8601", "rfc-email", "rfc-2822", "utc", "universal", "debug", "help", "version"},
      {"set"}};
  return kSpec;
}

bool dateSets(const std::vector<Word>& w) {
  ReadArgs r = readOptions(dateSpec(), w, 1);
  if (r.Danger) return true;
  return std::any_of(r.Operands.begin(), r.Operands.end(),
                     [](const std::string& o) { return !startsWith(o, "+"); });
}

bool hostnameSets(const std::vector<Word>& w) {
  static const OptSpec kSpec = {"F",
                                "",
                                "Fb",
                                {"file"},
                                {"alias", "domain", "fqdn", "long", "all-fqdns", "ip-address",
                                 "all-ip-addresses", "nis", "short", "yp", "help", "version"},
                                {"file", "boot"}};
  ReadArgs r = readOptions(kSpec, w, 1);
  return r.Danger || !r.Operands.empty();
}

// uniq [OPTION]... [INPUT [OUTPUT]]: a second operand is an output file.
bool uniqWrites(const std::vector<Word>& w) {
  static const OptSpec kSpec = {"fsw", "", "", {"skip-fields", "skip-chars", "check-chars"}, {}, {}};
  ReadArgs r = readOptions(kSpec, w, 1);
  return r.Danger || r.Operands.size() >= 2;
}

const OptSpec& rgSpec() {
  static const OptSpec kSpec = {
      "ABCefEgjmMrtTd",
      "",
      "",
      {"pre",     "pre-glob",       "hostname-bin",  "regexp",    "file",        "glob",    "iglob",
       "type",    "type-not",       "type-add",      "max-count", "max-depth",   "replace", "threads",
       "context", "before-context", "after-context", "encoding",  "ignore-file", "sort",    "sortr",
       "colors",  "path-separator", "max-filesize",  "engine"},
      {},
      {"pre", "hostname-bin"}};
  return kSpec;
}

bool rgRuns(const std::vector<Word>& w) { return readOptions(rgSpec(), w, 1).Danger; }

// man: a pager, a browser, a viewer or a configuration file given by option can run a program.
const OptSpec& manSpec() {
  static const OptSpec kSpec = {"CLmMSseEPrRpT",
                                "HX",
                                "CPHX",
                                {"config-file", "locale", "systems", "manpath", "sections", "extension",
                                 "pager", "prompt", "encoding", "recode", "preprocessor", "troff-device"},
                                {"all",
                                 "local-file",
                                 "where",
                                 "path",
                                 "location",
                                 "catman",
                                 "whatis",
                                 "apropos",
                                 "regex",
                                 "wildcard",
                                 "names-only",
                                 "global-apropos",
                                 "ignore-case",
                                 "match-case",
                                 "ascii",
                                 "no-hyphenation",
                                 "no-justification",
                                 "ditroff",
                                 "troff",
                                 "update",
                                 "debug",
                                 "default",
                                 "help",
                                 "usage",
                                 "version"},
                                {"config-file", "pager", "html", "gxditview"}};
  return kSpec;
}

bool manRuns(const std::vector<Word>& w) { return readOptions(manSpec(), w, 1).Danger; }

const OptSpec& infoSpec() {
  static const OptSpec kSpec = {"dfknov",
                                "",
                                "o",
                                {"directory", "dribble", "file", "index-search", "init-file", "apropos",
                                 "node", "output", "restore", "variable", "debug"},
                                {"all", "raw-escapes", "show-options", "usage", "strict-node-location",
                                 "subnodes", "where", "help", "version", "vi-keys"},
                                {"output", "dribble", "restore", "init-file"}};
  return kSpec;
}

bool infoWrites(const std::vector<Word>& w) { return readOptions(infoSpec(), w, 1).Danger; }

// less: "+cmd" runs a command at start; -o/-O write a log; a key file can bind a shell command.
const OptSpec& lessSpec() {
  static const OptSpec kSpec = {
      "bhjkoOpPtTxyz#D",
      "",
      "koO",
      {"log-file",        "LOG-FILE",  "lesskey-file", "lesskey-src", "lesskey-content", "pattern",
       "prompt",          "tag",       "tag-file",     "tabs",        "window",          "max-back-scroll",
       "max-forw-scroll", "shift",     "jump-target",  "buffers",     "color",           "header",
       "rscroll",         "use-color", "wordwrap"},
      {},
      {"log-file", "LOG-FILE", "lesskey-file", "lesskey-src", "lesskey-content"},
      false};
  return kSpec;
}

bool lessRuns(const std::vector<Word>& w) { return readOptions(lessSpec(), w, 1).Danger; }

const OptSpec& fileSpec() {
  static const OptSpec kSpec = {
      "eFfmP", "", "C", {"exclude", "separator", "files-from", "magic-file", "parameter"}, {}, {"compile"}};
  return kSpec;
}

bool fileCompiles(const std::vector<Word>& w) { return readOptions(fileSpec(), w, 1).Danger; }

// bash evaluates the subscript of an array element named as a variable as arithmetic, and
// arithmetic first expands "$(...)", "`...`" and "${...}": "test -v 'a[$(cmd)]'" runs cmd,
// quoted or not.
bool subscriptRuns(std::string_view name) {
  size_t open = name.find('[');
  if (open == std::string_view::npos) return false;
  std::string_view sub = name.substr(open);
  return sub.find("$(") != std::string_view::npos || sub.find('`') != std::string_view::npos ||
         sub.find("${") != std::string_view::npos;
}

// test and "[" take a variable name after -v (and -R), wherever the expression puts it.
bool testRuns(const std::vector<Word>& w) {
  return std::any_of(w.begin() + 1, w.end(), [](const Word& a) { return subscriptRuns(a.Text); });
}

// printf assigns to the variable of each -v before its format.
bool printfRuns(const std::vector<Word>& w) {
  for (size_t i = 1; i < w.size() && startsWith(w[i].Text, "-") && w[i].Text != "--"; ++i) {
    if (subscriptRuns(w[i].Text)) return true;
    if (w[i].Text == "-v" && i + 1 < w.size() && subscriptRuns(w[++i].Text)) return true;
  }
  return false;
}

// ps prints each process's environment with the BSD option "e" ("ps auxe"); "-e" only selects
// every process. A value of an option ("-o user") is no option; an unknown long option is taken
// as a flag, so that a word after it is still looked at.
bool psShowsEnvironment(const std::vector<Word>& w) {
  static const std::unordered_set<std::string_view> kLongValued = {
      "format", "pid",   "ppid", "quick-pid", "sid",     "tty",   "user",  "User",
      "group",  "Group", "sort", "cols",      "columns", "width", "lines", "rows"};
  static const std::string_view kShortValued = "oOpqstuUgGCk";
  static const std::string_view kBsdValued = "oOptUk";
  for (size_t i = 1; i < w.size(); ++i) {
    const std::string& a = w[i].Text;
    if (!w[i].Static) return true;
    if (startsWith(a, "--")) {
      if (a.find('=') == std::string::npos && kLongValued.contains(std::string_view(a).substr(2))) ++i;
      continue;
    }
    const bool dash = startsWith(a, "-");
    if (!dash && a.find('e') != std::string::npos) return true;
    std::string_view valued = dash ? kShortValued : kBsdValued;
    for (size_t k = dash ? 1 : 0; k < a.size(); ++k) {
      if (valued.find(a[k]) == std::string_view::npos) continue;
      if (k + 1 == a.size()) ++i;  // the value is the next word
      break;
    }
  }
  return false;
}

// The argument check for a program of the read-only set; true makes the command not read-only.
bool commandWrites(std::string_view name, const std::vector<Word>& w) {
  if (name == "ps") return psShowsEnvironment(w);
  if (name == "test" || name == "[") return testRuns(w);
  if (name == "printf") return printfRuns(w);
  if (name == "sed") return sedWrites(w);
  if (name == "find") return findWrites(w);
  if (name == "sort") return sortWrites(w);
  if (name == "env") return envRunsOrSets(w);
  if (name == "printenv") return printenvSets(w);
  if (name == "awk") return awkRunsOrWrites(w);
  if (name == "date") return dateSets(w);
  if (name == "hostname") return hostnameSets(w);
  if (name == "uniq") return uniqWrites(w);
  if (name == "rg") return rgRuns(w);
  if (name == "man") return manRuns(w);
  if (name == "info") return infoWrites(w);
  if (name == "less") return lessRuns(w);
  if (name == "file") return fileCompiles(w);
  return false;
}

// ---- git ----

// A long option that names `name` in full or shortened to a prefix (git, npm and getopt_long
// take unique prefixes), with or without "=value".
bool abbreviates(std::string_view arg, std::string_view name) {
  std::string_view opt = arg.substr(0, arg.find('='));
  return startsWith(opt, "--") && opt.size() > 3 && startsWith(name, opt.substr(2));
}

bool anyAbbreviates(const std::vector<Word>& w, size_t from, std::initializer_list<std::string_view> names) {
  for (size_t i = from; i < w.size(); ++i) {
    if (w[i].Text == "--") return false;
    for (auto n : names) {
      if (abbreviates(w[i].Text, n)) return true;
    }
  }
  return false;
}

// git tag lists only without operands, or with patterns after -l/--list, and with no option
// that creates, deletes, signs or edits a tag. git branch the same way.
bool gitListWrites(const std::vector<Word>& w, size_t from, const std::unordered_set<std::string_view>& flags,
                   const std::unordered_set<std::string_view>& valued) {
  bool list = std::any_of(w.begin() + static_cast<long>(from), w.end(),
                          [](const Word& a) { return a.Text == "-l" || a.Text == "--list"; });
  for (size_t i = from; i < w.size(); ++i) {
    const std::string& a = w[i].Text;
    if (flags.contains(a) || startsWith(a, "--color=") || startsWith(a, "--column=") ||
        startsWith(a, "--abbrev=") || startsWith(a, "--sort=") || startsWith(a, "--format=") ||
        (startsWith(a, "-n") && a.size() > 2 && std::all_of(a.begin() + 2, a.end(), [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) != 0;
         }))) {
      continue;
    }
    if (valued.contains(a)) {
      ++i;
      continue;
    }
    auto eq = a.find('=');
    if (eq != std::string::npos && valued.contains(std::string_view(a).substr(0, eq))) continue;
    if (startsWith(a, "-")) return true;
    if (!list) return true;
  }
  return false;
}

bool gitTagWrites(const std::vector<Word>& w, size_t from) {
  static const std::unordered_set<std::string_view> kFlags = {
      "-l",          "--list",       "-i",      "--ignore-case", "--column",
      "--no-column", "--omit-empty", "--color", "--no-color"};
  static const std::unordered_set<std::string_view> kValued = {
      "--contains", "--no-contains", "--points-at", "--merged", "--no-merged", "--sort", "--format"};
  return gitListWrites(w, from, kFlags, kValued);
}

bool gitBranchWrites(const std::vector<Word>& w, size_t from) {
  static const std::unordered_set<std::string_view> kFlags = {
      "-l",       "--list",      "-a",           "--all",          "-r",         "--remotes",
      "-v",       "-vv",         "--verbose",    "--show-current", "-i",         "--ignore-case",
      "--column", "--no-column", "--omit-empty", "--color",        "--no-color", "--no-abbrev",
      "-q",       "--quiet"};
  static const std::unordered_set<std::string_view> kValued = {
      "--contains", "--no-contains", "--points-at", "--merged", "--no-merged", "--sort", "--format"};
  return gitListWrites(w, from, kFlags, kValued);
}

// Options of the diff family that write a file or run a configured program.
bool gitDiffWrites(const std::vector<Word>& w, size_t from) {
  return anyAbbreviates(w, from, {"output", "ext-diff", "textconv"});
}

bool gitSubcommandWrites(std::string_view sub, const std::vector<Word>& w, size_t from) {
  auto first_operand = [&]() -> std::string {
    for (size_t i = from; i < w.size(); ++i) {
      if (!startsWith(w[i].Text, "-")) return w[i].Text;
    }
    return {};
  };
  // Every command of the log and diff families takes these (reflog, rev-list and shortlog too).
  if (gitDiffWrites(w, from)) return true;
  if (sub == "tag") return gitTagWrites(w, from);
  if (sub == "branch") return gitBranchWrites(w, from);
  if (sub == "grep") {
    static const OptSpec kSpec = {
        "efABCm", "O",
        "O",      {"max-depth", "threads", "context", "after-context", "before-context", "max-count"},
        {},       {"open-files-in-pager"}};
    return readOptions(kSpec, w, from).Danger;
  }
  if (sub == "reflog") {
    std::string op = first_operand();
    return op == "expire" || op == "delete" || op == "drop";
  }
  if (sub == "cat-file") return anyAbbreviates(w, from, {"textconv", "filters"});
  if (sub == "remote") {
    if (from >= w.size()) return false;
    if (w[from].Text == "get-url") return false;
    return std::any_of(w.begin() + static_cast<long>(from), w.end(),
                       [](const Word& a) { return a.Text != "-v" && a.Text != "--verbose"; });
  }
  if (sub == "stash") {
    if (from >= w.size()) return true;  // a bare "git stash" stashes
    if (w[from].Text == "list") return gitDiffWrites(w, from + 1);
    if (w[from].Text == "show") return gitDiffWrites(w, from + 1);
    return true;
  }
  return false;
}

// A path taken from the folder `base` (relative to where the line runs; empty: that folder).
std::string below(const std::string& base, const std::string& p) {
  return base.empty() || startsWith(p, "/") ? p : base + "/" + p;
}

// A relative path that stays below the folder it is taken from.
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

// A folder git is pointed at before its sub-command: "-C DIR", "--git-dir[=]DIR" and
// "--work-tree[=]DIR". Sets `value` and the index after the option; false for other words.
bool gitFolderOption(const std::vector<Word>& w, size_t i, std::string& value, size_t& next) {
  const std::string& a = w[i].Text;
  for (std::string_view name : {"-C", "--git-dir", "--work-tree"}) {
    if (a == name) {
      if (i + 1 >= w.size()) return false;
      value = w[i + 1].Text;
      next = i + 2;
      return true;
    }
    if (name != "-C" && startsWith(a, std::string(name) + "=")) {
      value = a.substr(name.size() + 1);
      next = i + 1;
      return true;
    }
  }
  return false;
}

// git's options before the sub-command: a few only change where or how it prints; the others
// (-c, --config-env, --exec-path=, --namespace...) can make it run a program. A folder given
// with -C, --git-dir or --work-tree is another repository, which brings its own configuration:
// only a folder below the working directory is taken here, and the gate checks where it really
// leads (ShellPlace::Outside). Returns the index of the sub-command, or 0 when an option is not
// one of these.
size_t gitSubcommandIndex(const std::vector<Word>& w) {
  static const std::unordered_set<std::string_view> kHarmless = {"--no-pager",
                                                                 "-P",
                                                                 "-p",
                                                                 "--paginate",
                                                                 "--no-replace-objects",
                                                                 "--literal-pathspecs",
                                                                 "--glob-pathspecs",
                                                                 "--noglob-pathspecs",
                                                                 "--icase-pathspecs",
                                                                 "--no-optional-locks",
                                                                 "--no-lazy-fetch",
                                                                 "--no-advice",
                                                                 "--bare"};
  size_t i = 1;
  std::string base;  // where -C has moved git, relative to where the line runs
  while (i < w.size() && startsWith(w[i].Text, "-")) {
    std::string folder;
    size_t next = 0;
    if (gitFolderOption(w, i, folder, next)) {
      folder = below(base, folder);
      if (!insideRelative(folder)) return 0;
      if (w[i].Text == "-C") base = folder;
      i = next;
      continue;
    }
    if (!kHarmless.contains(w[i].Text)) return 0;
    ++i;
  }
  return i < w.size() ? i : 0;
}

// A flag of Go's flag package: one or two dashes, "=value" optional.
std::string_view goFlag(std::string_view a) {
  if (!startsWith(a, "-")) return {};
  a.remove_prefix(startsWith(a, "--") ? 2 : 1);
  return a.substr(0, a.find('='));
}

bool subcommandWrites(std::string_view prog, std::string_view sub, const std::vector<Word>& w, size_t from) {
  auto any = [&](auto pred) {
    return std::any_of(w.begin() + static_cast<long>(from), w.end(),
                       [&](const Word& a) { return pred(a.Text); });
  };
  if (prog == "go") {
    if (sub == "env") return any([](const std::string& a) { return goFlag(a) == "w" || goFlag(a) == "u"; });
    // Module queries ask the module proxy: updates, versions, retractions, "path@version".
    if (sub == "list" && any([](const std::string& a) {
          auto f = goFlag(a);
          return f == "u" || f == "versions" || f == "retracted" || f == "reuse" ||
                 (!startsWith(a, "-") && a.find('@') != std::string::npos);
        })) {
      return true;
    }
    // -vettool, -toolexec and -exec run a program of the caller's choosing; -mod=mod rewrites go.mod.
    return any([](const std::string& a) {
      auto f = goFlag(a);
      return f == "vettool" || f == "toolexec" || f == "exec" || a == "-mod=mod" || a == "--mod=mod" ||
             (f == "mod" && a.find('=') == std::string::npos);
    });
  }
  if (prog == "git") return gitSubcommandWrites(sub, w, from);
  if (prog == "docker") {
    return any([](const std::string& a) {
      return startsWith(a, "-H") || startsWith(a, "--host") || startsWith(a, "--config") ||
             startsWith(a, "--context") || startsWith(a, "--tls");
    });
  }
  return false;
}

// ---- one simple command ----

bool commandReadOnly(const internal::Command& c) {
  if (c.Assignments != 0 || c.Words.empty() || c.Opaque || c.Wrapper) return false;
  const Word& prog = c.Words[0];
  if (!prog.Literal || !prog.Static || prog.Glob || prog.Text.find('/') != std::string::npos) return false;
  std::string name = ToLower(prog.Text);
  bool listed = readOnlyCommands().contains(name);
  auto sub_it = readOnlySubcommands().find(name);
  if (!listed && sub_it == readOnlySubcommands().end()) return false;
  bool harmless = listed && harmlessPrograms().contains(name);
  // Another process's root or working directory reaches past every confinement of paths.
  for (size_t i = 1; i < c.Words.size(); ++i) {
    std::string_view t = c.Words[i].Text;
    if (internal::NamesProcRootOrCwd(t)) return false;
    if (size_t eq = t.find('=');
        eq != std::string_view::npos && internal::NamesProcRootOrCwd(t.substr(eq + 1)))
      return false;
  }
  for (const auto& in : c.Inputs) {
    if (internal::NamesProcRootOrCwd(in)) return false;
  }
  // Every word must be read as written, except that a program without a dangerous option may
  // take a glob or a plain variable.
  for (size_t i = 1; i < c.Words.size(); ++i) {
    const Word& w = c.Words[i];
    if (w.Literal && !w.Glob) continue;
    if (!harmless) {
      if (!w.Literal) return false;
      continue;  // a glob: each program's own check decides where it may stand
    }
    if (!w.Literal && !w.PlainVars) return false;
  }
  if (listed) return !commandWrites(name, c.Words);
  size_t sub_at = name == "git" ? gitSubcommandIndex(c.Words) : (c.Words.size() > 1 ? 1 : 0);
  if (sub_at == 0) return false;
  std::string sub = ToLower(c.Words[sub_at].Text);
  if (!sub_it->second.contains(sub)) return false;
  // Globs that could turn into options are refused for these programs unless after "--".
  bool after_dashdash = false;
  for (size_t i = sub_at + 1; i < c.Words.size(); ++i) {
    if (c.Words[i].Text == "--") after_dashdash = true;
    if (!after_dashdash && couldBeOption(c.Words[i])) return false;
  }
  return !subcommandWrites(name, sub, c.Words, sub_at + 1);
}

// ---- sed scripts ----

// Scans one sed script; true when a command or flag writes a file or runs a command, or when
// the script cannot be read (then it is treated the same way).
bool sedScriptWrites(std::string_view s, bool brackets, std::vector<std::string>* reads) {
  size_t i = 0;
  auto skip_blank = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  auto to_line_end = [&] {
    while (i < s.size() && s[i] != '\n') ++i;
  };
  // Skips a delimited part (regex or replacement) starting after its opening delimiter.
  auto skip_delimited = [&](char delim) -> bool {
    while (i < s.size() && s[i] != delim) {
      if (brackets && s[i] == '[') {
        // A bracket expression: "]" first (or after "^") is a member, "[:name:]" a class.
        size_t j = i + 1;
        if (j < s.size() && s[j] == '^') ++j;
        if (j < s.size() && s[j] == ']') ++j;
        while (j < s.size() && s[j] != ']') {
          if (s[j] == '[' && j + 1 < s.size() && (s[j + 1] == ':' || s[j + 1] == '.' || s[j + 1] == '=')) {
            size_t close = s.find(std::string{s[j + 1], ']'}, j + 2);
            if (close == std::string_view::npos) return false;
            j = close + 2;
            continue;
          }
          ++j;
        }
        if (j >= s.size()) return false;
        i = j + 1;
        continue;
      }
      if (s[i] == '\\') ++i;
      ++i;
    }
    if (i >= s.size()) return false;
    ++i;  // the closing delimiter
    return true;
  };
  auto skip_address = [&]() -> bool {
    if (i >= s.size()) return true;
    if (std::isdigit(static_cast<unsigned char>(s[i]))) {
      while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '~')) ++i;
    } else if (s[i] == '$') {
      ++i;
    } else if (s[i] == '/') {
      ++i;
      if (!skip_delimited('/')) return false;
      while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      char d = s[i + 1];
      i += 2;
      if (!skip_delimited(d)) return false;
      while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
    }
    return true;
  };
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == ';')) ++i;
    if (i >= s.size()) break;
    if (!skip_address()) return true;
    skip_blank();
    if (i < s.size() && s[i] == ',') {
      ++i;
      skip_blank();
      if (i < s.size() && (s[i] == '+' || s[i] == '~')) ++i;
      if (!skip_address()) return true;
    }
    skip_blank();
    while (i < s.size() && s[i] == '!') {
      ++i;
      skip_blank();
    }
    if (i >= s.size()) return true;  // an address without a command
    char cmd = s[i++];
    switch (cmd) {
      case '{':
      case '}':
      case '=':
      case 'd':
      case 'D':
      case 'g':
      case 'G':
      case 'h':
      case 'H':
      case 'n':
      case 'N':
      case 'p':
      case 'P':
      case 'x':
      case 'z':
      case 'F':
        break;
      case 'l':
      case 'L':
      case 'q':
      case 'Q':
        skip_blank();
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        break;
      case '#':
        to_line_end();
        break;
      case ':':
      case 'b':
      case 't':
      case 'T':
      case 'v':
        while (i < s.size() && s[i] != '\n' && s[i] != ';') ++i;
        break;
      case 'a':
      case 'i':
      case 'c':
        to_line_end();  // text
        break;
      case 'r':
      case 'R': {
        // A file that is only read: its name runs to the end of the line.
        skip_blank();
        size_t start = i;
        to_line_end();
        if (reads != nullptr && i > start) reads->emplace_back(s.substr(start, i - start));
        break;
      }
      case 'w':
      case 'W':
      case 'e':
        return true;
      case 'y': {
        if (i >= s.size()) return true;
        char d = s[i++];
        if (!skip_delimited(d) || !skip_delimited(d)) return true;
        break;
      }
      case 's': {
        if (i >= s.size()) return true;
        char d = s[i++];
        if (d == '\n' || d == '\\') return true;
        if (!skip_delimited(d) || !skip_delimited(d)) return true;
        while (i < s.size() && s[i] != ';' && s[i] != '\n' && s[i] != '}') {
          char f = s[i++];
          if (f == 'w' || f == 'W' || f == 'e') return true;
          if (!(f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M' || f == ' ' ||
                f == '\t' || std::isdigit(static_cast<unsigned char>(f)))) {
            return true;
          }
        }
        break;
      }
      default:
        return true;  // unknown command: do not guess
    }
  }
  return false;
}

// ---- what a read-only command reads ----

// One file or folder a command reads, as the program gets it.
struct Read {
  std::string
      Text;  // the path; for an Unknown one its shape ("*" for each part known only when the line runs)
  std::string Pattern;  // for a glob, the pattern bash matches: the names it matches are read instead
  std::string Raw;      // as written
  bool Unknown = false;
  bool Listing = false;  // the folder bash lists to expand a glob
};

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

// The value of an option that names a file or folder.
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

// Where a program of the read-only lists finds the files and folders it reads.
struct ReadSpec {
  OptSpec Opts{};
  std::string_view PathShort{};  // options whose value is a file or folder it reads
  std::vector<std::string_view> PathLong{};
  bool Operands = true;  // its operands are files or folders
  bool Cwd = false;      // with no path operand it reads the folder it runs in
  // Its first operand is a pattern, unless one of these options gives it.
  bool PatternFirst = false;
  std::string_view PatternShort{};
  std::vector<std::string_view> PatternLong{};
};

// Programs missing here read no file they are told of: echo, printf, pwd, cd, which, env, ps...
// (find, sed, awk, test and the programs with sub-commands are read by their own functions).
const std::unordered_map<std::string_view, ReadSpec>& readSpecs() {
  auto valued = [](std::string_view shorts, std::vector<std::string_view> longs) {
    return OptSpec{shorts, "", "", std::move(longs), {}, {}};
  };
  static const OptSpec kGrep =
      valued("efmABCdD", {"regexp", "file", "max-count", "after-context", "before-context", "context",
                          "directories", "devices", "include", "exclude", "exclude-from", "exclude-dir",
                          "label", "binary-files", "group-separator"});
  static const ReadSpec kGrepReads = {.Opts = kGrep,
                                      .PathShort = "f",
                                      .PathLong = {"file", "exclude-from"},
                                      .Cwd = true,
                                      .PatternFirst = true,
                                      .PatternShort = "ef",
                                      .PatternLong = {"regexp", "file"}};
  static const std::unordered_map<std::string_view, ReadSpec> kSpecs = {
      {"cat", {}},
      {"head", {.Opts = valued("nc", {"lines", "bytes"})}},
      {"tail", {.Opts = valued("ncs", {"lines", "bytes", "sleep-interval", "pid", "max-unchanged-stats"})}},
      {"less", {.Opts = lessSpec(), .PathShort = "T", .PathLong = {"tag-file"}}},
      {"more", {.Opts = valued("n", {"lines"})}},
      {"ls",
       {.Opts = valued("ITw", {"hide", "ignore", "block-size", "format", "indicator-style", "quoting-style",
                               "sort", "time", "time-style", "tabsize", "width"}),
        .Cwd = true}},
      {"wc", {.Opts = valued("", {"files0-from"}), .PathLong = {"files0-from"}}},
      {"sort",
       {.Opts = sortSpec(),
        .PathShort = "T",
        .PathLong = {"files0-from", "temporary-directory", "random-source"}}},
      {"uniq", {.Opts = valued("fsw", {"skip-fields", "skip-chars", "check-chars"})}},
      {"cut", {.Opts = valued("bcdf", {"bytes", "characters", "delimiter", "fields", "output-delimiter"})}},
      {"stat", {.Opts = valued("c", {"format", "printf"})}},
      {"file", {.Opts = fileSpec(), .PathShort = "fm", .PathLong = {"files-from", "magic-file"}}},
      {"du",
       {.Opts = valued("BdXt", {"block-size", "max-depth", "exclude", "exclude-from", "files0-from",
                                "threshold", "time-style"}),
        .PathShort = "X",
        .PathLong = {"exclude-from", "files0-from"},
        .Cwd = true}},
      {"df", {.Opts = valued("Btx", {"block-size", "type", "exclude-type"})}},
      {"diff",
       {.Opts = valued("CUFIxXSLDW", {"context",
                                      "unified",
                                      "show-function-line",
                                      "ignore-matching-lines",
                                      "exclude",
                                      "exclude-from",
                                      "starting-file",
                                      "label",
                                      "ifdef",
                                      "width",
                                      "tabsize",
                                      "line-format",
                                      "old-line-format",
                                      "new-line-format",
                                      "unchanged-line-format",
                                      "old-group-format",
                                      "new-group-format",
                                      "unchanged-group-format",
                                      "changed-group-format",
                                      "horizon-lines",
                                      "from-file",
                                      "to-file"}),
        .PathShort = "X",
        .PathLong = {"exclude-from", "from-file", "to-file"}}},
      {"cmp", {.Opts = valued("in", {"ignore-initial", "bytes"})}},
      {"comm", {.Opts = valued("", {"output-delimiter"})}},
      {"realpath",
       {.Opts = valued("", {"relative-to", "relative-base"}), .PathLong = {"relative-to", "relative-base"}}},
      {"readlink", {}},
      {"date", {.Opts = dateSpec(), .PathShort = "fr", .PathLong = {"file", "reference"}, .Operands = false}},
      {"grep", kGrepReads},
      {"egrep", kGrepReads},
      {"fgrep", kGrepReads},
      {"rg",
       {.Opts = rgSpec(),
        .PathShort = "f",
        .PathLong = {"file", "ignore-file"},
        .Cwd = true,
        .PatternFirst = true,
        .PatternShort = "ef",
        .PatternLong = {"regexp", "file", "files", "type-list"}}},
      // Operands are patterns; the database is a file.
      {"locate",
       {.Opts = valued("dlnr", {"database", "limit", "regexp"}),
        .PathShort = "d",
        .PathLong = {"database"},
        .Operands = false}},
      // Operands are names, and with -B, -M or -S folders to search.
      {"whereis", {}},
      // Operands are page names; one with a "/" (or any, with -l) is a file.
      {"man", {.Opts = manSpec(), .PathShort = "M", .PathLong = {"manpath"}, .Operands = false}},
      {"info", {.Opts = infoSpec(), .PathShort = "fd", .PathLong = {"file", "directory"}, .Operands = false}},
  };
  return kSpecs;
}

std::vector<Read> findReads(const std::vector<Word>& w, bool& cwd) {
  std::vector<Read> out;
  size_t i = 1;
  while (i < w.size()) {
    const std::string& a = w[i].Text;
    if (a == "-H" || a == "-L" || a == "-P" || startsWith(a, "-O")) {
      ++i;
    } else if (a == "-D") {
      i += 2;
    } else {
      break;
    }
  }
  // The starting points, then the expression; a few tests compare with another file.
  size_t starts = 0;
  for (; i < w.size(); ++i) {
    const std::string& a = w[i].Text;
    if (startsWith(a, "-") || a == "(" || a == "!" || a == ",") break;
    addWord(out, w[i]);
    ++starts;
  }
  cwd = starts == 0;
  for (; i + 1 < w.size(); ++i) {
    const std::string& a = w[i].Text;
    bool newer = startsWith(a, "-newer") && a.back() != 't';  // "-newerXt" compares with a date
    if (newer || a == "-anewer" || a == "-cnewer" || a == "-samefile" || a == "-files0-from")
      addWord(out, w[++i]);
  }
  return out;
}

// The operands of test's file tests.
std::vector<Read> testReads(const std::vector<Word>& w) {
  static const std::string_view kFileTests = "abcdefghkprsuwxGLNOS";
  std::vector<Read> out;
  for (size_t i = 1; i + 1 < w.size(); ++i) {
    const std::string& a = w[i].Text;
    if (a.size() == 2 && a[0] == '-' && kFileTests.find(a[1]) != std::string_view::npos)
      addWord(out, w[i + 1]);
    if ((a == "-nt" || a == "-ot" || a == "-ef") && i > 1) {
      addWord(out, w[i - 1]);
      addWord(out, w[i + 1]);
    }
  }
  return out;
}

// A path below the folder a program was moved to ("git -C sub"); a glob there is expanded by
// bash where the line runs, so what the program reads is not known.
void addBelow(std::vector<Read>& out, const std::string& base, const Word& w) {
  if (base.empty()) {
    addWord(out, w);
  } else if (!w.Static || w.Glob || !w.Braces.empty()) {
    out.push_back({"*", "", w.Raw, true});
  } else {
    out.push_back({startsWith(w.Text, "/") ? w.Text : base + "/" + w.Text, "", w.Raw, false});
  }
}

// git reads the repository of the folder it runs in (or that -C, --git-dir and --work-tree
// name), the paths among its operands and files named by options ("--contents=f",
// "--exclude-from=f", "-Oorderfile"...). Other operands (revisions, values of options) are
// taken as paths too: below the folder, they are read nowhere else.
std::vector<Read> gitReads(const std::vector<Word>& w) {
  std::vector<Read> out;
  size_t sub_at = gitSubcommandIndex(w);
  if (sub_at == 0) return out;
  std::string base;
  std::vector<std::pair<std::string, std::string>> repos;  // --git-dir and --work-tree, with their words
  for (size_t i = 1; i < sub_at;) {
    std::string folder;
    size_t next = i + 1;
    if (gitFolderOption(w, i, folder, next)) {
      if (w[i].Text == "-C") {
        base = below(base, folder);
      } else {
        repos.emplace_back(folder, w[i].Raw);
      }
    }
    i = next;
  }
  out.push_back({base.empty() ? "." : base, "", ".", false});
  for (const auto& [folder, raw] : repos) out.push_back({below(base, folder), "", raw, false});
  bool operands_only = false;
  for (size_t i = sub_at + 1; i < w.size(); ++i) {
    const Word& x = w[i];
    const std::string& a = x.Text;
    if (!operands_only && a == "--") {
      operands_only = true;
    } else if (operands_only || !startsWith(a, "-")) {
      addBelow(out, base, x);
    } else if (size_t eq = a.find('='); startsWith(a, "--") && eq != std::string::npos) {
      std::string_view name = std::string_view(a).substr(2, eq - 2);
      if (name.find("file") != std::string_view::npos || name.find("from") != std::string_view::npos ||
          name == "contents") {
        out.push_back(x.Static ? Read{below(base, a.substr(eq + 1)), "", x.Raw, false}
                               : Read{"*", "", x.Raw, true});
      }
    } else if (startsWith(a, "-O") && a.size() > 2) {
      out.push_back(x.Static ? Read{below(base, a.substr(2)), "", x.Raw, false} : Read{"*", "", x.Raw, true});
    }
  }
  return out;
}

// go reads the module of the folder it runs in (or of -C), the packages among its operands and
// files named by flags.
std::vector<Read> goReads(const std::vector<Word>& w) {
  static const std::unordered_set<std::string_view> kValued = {
      "f",        "tags",       "mod",      "modfile",   "overlay", "pgo",           "C",
      "compiler", "gccgoflags", "gcflags",  "asmflags",  "ldflags", "installsuffix", "p",
      "pkgdir",   "covermode",  "coverpkg", "buildmode", "o",       "reuse"};
  static const std::unordered_set<std::string_view> kPath = {"C",   "modfile", "overlay",
                                                             "pgo", "pkgdir",  "reuse"};
  std::vector<Read> out;
  if (w.size() < 2) return out;
  // go env's operands are variable names.
  const bool operands = ToLower(w[1].Text) != "env";
  std::string base;
  std::vector<const Word*> args;
  std::vector<std::pair<std::string, std::string>> files;  // files named by flags, with their words
  bool operands_only = false;
  for (size_t i = 2; i < w.size(); ++i) {
    const std::string& a = w[i].Text;
    if (operands_only || !startsWith(a, "-")) {
      if (operands) args.push_back(&w[i]);
      continue;
    }
    if (a == "--") {
      operands_only = true;
      continue;
    }
    std::string_view flag = goFlag(a);
    size_t eq = a.find('=');
    const Word* value = nullptr;
    std::string text;
    if (eq != std::string::npos) {
      text = a.substr(eq + 1);
      value = &w[i];
    } else if (kValued.contains(flag) && i + 1 < w.size()) {
      value = &w[++i];
      text = value->Text;
    }
    if (value == nullptr || !kPath.contains(flag)) continue;
    if (!value->Static) {
      out.push_back({"*", "", value->Raw, true});
    } else if (flag == "C") {
      base = below(base, text);
    } else {
      files.emplace_back(std::move(text), value->Raw);
    }
  }
  // Every path is taken from the folder -C names.
  out.push_back({base.empty() ? "." : base, "", ".", false});
  for (const auto& [text, raw] : files) out.push_back({below(base, text), "", raw, false});
  for (const Word* a : args) addBelow(out, base, *a);
  return out;
}

// The files and folders a command of the read-only lists reads, as written (globs not yet
// expanded, "<" inputs left to the caller); `cwd` is set when it reads the folder it runs in.
std::vector<Read> commandReads(const internal::Command& c, bool& cwd) {
  std::vector<Read> out;
  cwd = false;
  const auto& w = c.Words;
  const std::string name = ToLower(w[0].Text);
  if (name == "sed") {
    SedArgs a = sedArgs(w);
    for (size_t k = a.FirstFile; k < a.R.OperandAt.size(); ++k) addWord(out, w[a.R.OperandAt[k]]);
    for (const auto& script : a.Scripts) {
      std::vector<std::string> names;
      sedScriptWrites(script, false, &names);
      sedScriptWrites(script, true, &names);
      for (auto& n : names) out.push_back({n, "", n, false});
    }
    return out;
  }
  if (name == "awk") {
    AwkArgs a = awkArgs(w);
    for (size_t k : a.Files) addWord(out, w[a.R.OperandAt[k]]);
    for (const auto& program : a.Programs) {
      for (auto& n : scanAwk(program).Reads) out.push_back({n, "", n, false});
    }
    return out;
  }
  if (name == "find") return findReads(w, cwd);
  if (name == "test" || name == "[") return testReads(w);
  if (name == "git") return gitReads(w);
  if (name == "go") return goReads(w);
  auto it = readSpecs().find(name);
  if (it == readSpecs().end()) return out;
  const ReadSpec& spec = it->second;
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
  const bool pages = name == "man" || name == "info";
  const bool local = hasOpt(r, "-l") || hasOpt(r, "--local-file");
  size_t paths = 0;
  for (size_t k = spec.PatternFirst && !pattern_given ? 1 : 0; k < r.OperandAt.size(); ++k) {
    const Word& x = w[r.OperandAt[k]];
    if (spec.Operands || (pages && (local || x.Text.find('/') != std::string::npos))) {
      addWord(out, x);
      ++paths;
    }
  }
  cwd = spec.Cwd && paths == 0;
  return out;
}

}  // namespace

namespace internal {
namespace {

// A glob pattern expanded to at most this many names, and only when at most this many of its
// folder levels hold glob characters; past that what it reads is not known before it runs.
constexpr size_t kMaxGlobNames = 64;
constexpr size_t kMaxGlobLevels = 2;
// A line has at most this many globs expanded; the others are not known before it runs.
constexpr size_t kMaxGlobs = 32;

// Whether a path ("*" any run of bytes) could be a process's environment, or, for a program that
// descends into folders, a folder above one.
// Whether the text of a path before its first "*" or "?" agrees with "/proc/" as far as both go.
bool mayLeadToProc(std::string_view path) {
  constexpr std::string_view kProc = "/proc/";
  const size_t n = std::min({path.find_first_of("*?"), kProc.size(), path.size()});
  return path.substr(0, n) == kProc.substr(0, n);
}

bool couldBeEnviron(std::string_view path) {
  if (!mayLeadToProc(path)) return false;
  if (path.find_first_of("*?") == std::string_view::npos) {
    // A known path: "/proc/X/environ" or "/proc/X/task/Y/environ".
    if (!path.starts_with("/proc/") || !path.ends_with("/environ")) return false;
    size_t slashes = std::count(path.begin(), path.end(), '/');
    return slashes == 3 || (slashes == 5 && path.find("/task/", 6) != std::string_view::npos);
  }
  return GlobsIntersect(path, "/proc/*/environ") || GlobsIntersect(path, "/proc/*/task/*/environ");
}
bool couldHoldEnviron(std::string_view path) {
  if (!mayLeadToProc(path)) return false;
  std::string p(path);
  if (!p.ends_with("/")) p += '/';
  return couldBeEnviron(p + "*");
}

// A glob pattern as a path of GlobsIntersect: escapes removed, a bracket expression one "?".
std::string globShape(std::string_view pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      out.push_back(pattern[++i]);
      continue;
    }
    if (c == '[') {
      size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;
      size_t close = pattern.find(']', j);
      if (close != std::string_view::npos) {
        out.push_back('?');
        i = close;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

// The folder a glob lists (the part before the slash ahead of its first glob character), or
// nullopt when a ".." after a glob character climbs from wherever the glob matched.
std::optional<std::string> globFolder(std::string_view pattern) {
  size_t first = std::string_view::npos;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;
    } else if (pattern[i] == '*' || pattern[i] == '?' || pattern[i] == '[') {
      first = i;
      break;
    }
  }
  if (first == std::string_view::npos) return std::nullopt;
  std::string rest = "/" + std::string(pattern.substr(first)) + "/";
  if (rest.find("/../") != std::string::npos) return std::nullopt;
  size_t slash = pattern.rfind('/', first);
  if (slash == std::string_view::npos) return std::string(".");
  return slash == 0 ? std::string("/") : globShape(pattern.substr(0, slash));
}

size_t globLevels(std::string_view pattern) {
  size_t levels = 0, start = 0;
  while (start <= pattern.size()) {
    size_t end = pattern.find('/', start);
    if (end == std::string_view::npos) end = pattern.size();
    if (pattern.substr(start, end - start).find_first_of("*?[") != std::string_view::npos) ++levels;
    start = end + 1;
  }
  return levels;
}

// Devices every command may read: they hold nothing of the user's.
bool harmlessDevice(std::string_view p) {
  static const std::unordered_set<std::string_view> kSet = {"/dev/null",   "/dev/zero",   "/dev/stdin",
                                                            "/dev/stdout", "/dev/stderr", "/dev/fd/0",
                                                            "/dev/fd/1",   "/dev/fd/2"};
  return kSet.contains(p);
}

// Programs that descend into the folders they are given and read the files there.
bool descends(std::string_view name) {
  return name == "grep" || name == "egrep" || name == "fgrep" || name == "rg" || name == "diff";
}

// Where a line runs when no working directory is given: an ordinary folder below the root,
// known by name only, so that ".." leads to the root and an absolute path is read as written.
constexpr std::string_view kSomeFolder = "/~folder";

// The real path of `abs` from `dir`, as the kernel will find it; without the file system
// (`links` null) the path as written, cleaned.
RealPath realOf(const std::string& abs, const std::string& dir, LinkCache* links) {
  if (links == nullptr) return {base::path::Clean(abs), false};
  return ResolveReal(abs, dir, links);
}

void addDir(std::vector<std::string>& dirs, std::string d) {
  if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(std::move(d));
}

// The folders a "cd" may move to, from each folder it may run in ("" for one known only when
// the line runs): the logical and the physical reading of the name, both kept.
void moveDirs(const Command& c, std::vector<std::string>& dirs, const ShellPlace& place, LinkCache* links) {
  const auto& w = c.Words;
  if (w.empty() || !w[0].Static || ToLower(w[0].Text) != "cd") return;
  const Word* target = nullptr;
  bool operands_only = false;
  for (size_t i = 1; i < w.size() && target == nullptr; ++i) {
    if (!operands_only && w[i].Text == "--") {
      operands_only = true;
    } else if (operands_only || !startsWith(w[i].Text, "-") || w[i].Text == "-") {
      target = &w[i];
    }
  }
  std::vector<std::string> next;
  if (target == nullptr) {
    next.push_back(place.Home);
  } else if (!target->Static || target->Glob || !target->Braces.empty() || target->Text == "-") {
    next.emplace_back();
  } else {
    const std::string& t = target->Text;
    for (const auto& d : dirs) {
      if (!startsWith(t, "/") && d.empty()) {
        next.emplace_back();
        continue;
      }
      std::string abs = startsWith(t, "/") ? t : d + "/" + t;
      next.push_back(base::path::Clean(abs));
      RealPath r = realOf(abs, d, links);
      next.push_back(r.Unknown ? std::string() : r.Path);
    }
  }
  for (auto& d : next) addDir(dirs, std::move(d));
}

}  // namespace

LineReads::LineReads(const Line& line, const ShellPlace& place)
    : line_(&line), work_dir_(place.WorkDir), home_(place.Home) {
  // Without a working directory nothing is looked up on the file system: paths are taken as
  // written and globs by their pattern alone.
  const bool on_disk = !place.WorkDir.empty();
  std::vector<std::string> dirs{on_disk ? place.WorkDir : std::string(kSomeFolder)};
  LinkCache cache;
  LinkCache* links = on_disk ? &cache : nullptr;
  size_t globs_left = kMaxGlobs;
  for (const Command* c : Flatten(line)) {
    Verdict& v = verdicts_[c];
    v.Program = commandReadOnly(*c);
    if (v.Program) {
      // bash lists the folder of every glob, whatever the program does with the names; those
      // come first, so that a glob whose folder does not exist is known to match nothing.
      std::vector<Read> reads;
      for (size_t i = 1; i < c->Words.size(); ++i) {
        const Word& w = c->Words[i];
        if (!w.Glob || !w.Static) continue;
        if (auto folder = globFolder(w.Pattern)) {
          reads.push_back({*folder, "", w.Raw, false, true});
        } else {
          reads.push_back({"*", "", w.Raw, true});
        }
      }
      bool cwd = false;
      for (auto& r : commandReads(*c, cwd)) reads.push_back(std::move(r));
      if (cwd) reads.push_back({".", "", ".", false});
      for (const auto& in : c->Inputs) reads.push_back({in, "", in, false});
      const bool descending = descends(ToLower(c->Words[0].Text));
      // `shown` is the path as the user is told of it.
      auto note_environ = [&](std::string_view path, const std::string& shown) {
        if (v.Environ.empty() && (couldBeEnviron(path) || (descending && couldHoldEnviron(path))))
          v.Environ = shown;
      };
      auto unknown = [&](const Read& r, const std::string& shape) {
        note_environ(shape, r.Raw);
        if (v.Unchecked.empty()) v.Unchecked = r.Raw;
      };
      auto known = [&](const Read& r, const std::string& abs, const std::string& dir) {
        RealPath real = realOf(abs, dir, links);
        if (real.Unknown) {
          unknown(r, real.Path);
          return;
        }
        note_environ(real.Path, real.Path);
        if (!harmlessDevice(real.Path)) addDir(r.Listing ? v.Listings : v.Reals, real.Path);
      };
      for (const auto& r : reads) {
        for (const auto& d : dirs) {
          const bool rooted = startsWith(r.Text, "/") || (r.Unknown && startsWith(r.Text, "*"));
          if (r.Unknown || (!rooted && d.empty())) {
            unknown(r, rooted ? r.Text : (d.empty() ? "*" : d) + "/" + r.Text);
            continue;
          }
          const std::string abs = rooted ? r.Text : d + "/" + r.Text;
          if (r.Pattern.empty()) {
            known(r, abs, d);
            continue;
          }
          const std::string pattern = startsWith(r.Pattern, "/") ? r.Pattern : d + "/" + r.Pattern;
          note_environ(globShape(pattern), r.Raw);
          if (links == nullptr) continue;
          // A folder that does not exist (its own read came first) holds nothing to read.
          if (auto folder = globFolder(pattern); folder && links->KnownMissing(*folder)) continue;
          if (globLevels(r.Pattern) > kMaxGlobLevels || globs_left == 0) {
            unknown(r, globShape(pattern));
            continue;
          }
          --globs_left;
          glob_t g{};
          if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) != 0) {
            known(r, abs, d);  // no name matches: bash passes the word as written
          } else if (g.gl_pathc > kMaxGlobNames) {
            unknown(r, globShape(pattern));
          } else {
            for (size_t k = 0; k < g.gl_pathc; ++k) known(r, g.gl_pathv[k], d);
          }
          ::globfree(&g);
        }
      }
    }
    moveDirs(*c, dirs, place, links);
  }
}

bool LineReads::ReadingProgram(const Command& c) const {
  auto it = verdicts_.find(&c);
  return it != verdicts_.end() && it->second.Program;
}

bool LineReads::ReadOnly(const Command& c) const {
  auto it = verdicts_.find(&c);
  return it != verdicts_.end() && it->second.Program && it->second.Environ.empty();
}

std::string LineReads::Outside(const Command& c, const ShellPlace& place) const {
  auto it = verdicts_.find(&c);
  if (it == verdicts_.end() || !it->second.Program) return "";
  const Verdict& v = it->second;
  if (!v.Environ.empty()) return v.Environ;
  if (!place.Outside) return "";
  if (!v.Unchecked.empty()) return v.Unchecked;
  // The files a command names before the folders its globs list.
  for (const auto* reals : {&v.Reals, &v.Listings}) {
    for (const auto& real : *reals) {
      if (auto out = place.Outside(real); !out.empty()) return out;
    }
  }
  return "";
}

const LineReads& ReadsOf(const Line& line, const ShellPlace& place) {
  const LineReads* kept = line.Reads.get();
  if (kept == nullptr || kept->line_ != &line || kept->work_dir_ != place.WorkDir ||
      kept->home_ != place.Home) {
    line.Reads = std::make_shared<const LineReads>(line, place);
  }
  return *line.Reads;
}

namespace {

// A line that can be read-only: understood, with no substitution, background job or
// redirection to a file.
bool readOnlyShape(const Line& line) {
  return line.Ok && !line.Control && !line.Background && !line.ProcessSubst && !line.Substitution &&
         !line.InlineInput && !line.FileRedirect() && !line.Commands.empty();
}

}  // namespace

bool IsReadOnlyLine(const Line& line, const ShellPlace& place) {
  if (!readOnlyShape(line)) return false;
  const LineReads& reads = ReadsOf(line, place);
  auto all = Flatten(line);
  return std::all_of(all.begin(), all.end(), [&](const Command* c) { return reads.ReadOnly(*c); });
}

std::string OutsideRead(const Line& line, const ShellPlace& place) {
  if (!readOnlyShape(line)) return "";
  const LineReads& reads = ReadsOf(line, place);
  auto all = Flatten(line);
  if (!std::all_of(all.begin(), all.end(), [&](const Command* c) { return reads.ReadingProgram(*c); }))
    return "";
  for (const Command* c : all) {
    if (auto out = reads.Outside(*c, place); !out.empty()) return out;
  }
  return "";
}

}  // namespace internal

// Where the line will run is not known here: its paths are read as written, from an ordinary
// folder (the gate gives the workspace and looks them up for real).
bool IsReadOnlyCommand(std::string_view command) {
  auto cmd = internal::TrimSpace(command);
  if (cmd.empty()) return false;
  return internal::IsReadOnlyLine(internal::ParseLine(cmd), {});
}

}  // namespace penlark::permission
