// The read-only classifier for shell commands. The line is read as bash reads it; it counts as
// read-only only when every simple command in it is a program of the read-only lists whose
// options, read as that program reads them, neither write a file nor run another program, and
// when nothing is left for bash to expand into something else: no substitution, no expansion
// or brace form in a program that has a dangerous option, no redirection to a file.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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
      {"npm", {"ls", "list", "view", "info", "outdated", "audit"}},
      // "check" and "doc" are left out: they run the project's build scripts and procedural
      // macros (code from the folder) and write target/.
      {"cargo", {"search"}},
      {"docker", {"ps", "images", "inspect", "logs", "stats", "info", "version"}},
      {"kubectl", {"get", "describe", "logs", "explain", "api-resources", "api-versions"}},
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
};

struct ReadArgs {
  bool Danger = false;
  std::vector<Opt> Opts;
  Args Operands;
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
      } else if (valued && cands.size() == 1) {
        if (i + 1 < words.size()) o.Value = words[++i].Text;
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
          Opt o{std::string("-") + c, a.substr(k + 1)};
          if (k + 1 == a.size() && i + 1 < words.size()) o.Value = words[++i].Text;
          out.Opts.push_back(std::move(o));
          break;
        }
        if (spec.ShortOptional.find(c) != std::string_view::npos) {
          out.Opts.push_back(Opt{std::string("-") + c, a.substr(k + 1)});
          break;
        }
        out.Opts.push_back(Opt{std::string("-") + c, ""});
      }
      continue;
    }
    out.Operands.push_back(a);
  }
  return out;
}

bool hasOpt(const ReadArgs& r, std::string_view name) {
  return std::any_of(r.Opts.begin(), r.Opts.end(), [&](const Opt& o) { return o.Name == name; });
}

// ---- the programs of the read-only set ----

bool sedScriptWrites(std::string_view s, bool brackets);

// sed writes with -i (GNU) or -I (BSD), with a script file it cannot inspect, or with a script
// that holds w, W, e, r, R or the w and e flags of s. A script is read twice, with and without
// bracket expressions hiding the delimiter, and must be harmless both ways; --sandbox makes sed
// itself refuse those commands.
bool sedWrites(const std::vector<Word>& w) {
  static const OptSpec kSpec = {
      "efl",
      "",
      "iIf",
      {"expression", "file", "line-length"},
      {"quiet", "silent", "debug", "posix", "regexp-extended", "separate", "sandbox", "unbuffered",
       "null-data", "zero-terminated", "follow-symlinks", "binary", "help", "version"},
      {"in-place", "file"}};
  ReadArgs r = readOptions(kSpec, w, 1);
  if (r.Danger) return true;
  std::vector<std::string> scripts;
  for (const auto& o : r.Opts) {
    if (o.Name == "-e" || o.Name == "--expression") scripts.push_back(o.Value);
  }
  if (scripts.empty()) {
    if (r.Operands.empty()) return false;  // sed without a script only reports a usage error
    scripts.push_back(r.Operands[0]);
  }
  if (hasOpt(r, "--sandbox")) return false;
  return std::any_of(scripts.begin(), scripts.end(), [](const std::string& s) {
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

bool sortWrites(const std::vector<Word>& w) {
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
  return readOptions(kSpec, w, 1).Danger;
}

// env and printenv only print; with a command or an assignment they run or set something.
bool envRunsOrSets(const std::vector<Word>& w) {
  return std::any_of(w.begin() + 1, w.end(),
                     [](const Word& a) { return a.Text != "-0" && a.Text != "--null"; });
}
bool printenvSets(const std::vector<Word>& w) {
  return std::any_of(w.begin() + 1, w.end(),
                     [](const Word& a) { return a.Text.find('=') != std::string::npos; });
}

// Whether an awk program can write a file or run a command: an output redirection (">", ">>")
// or a pipe of a print or printf statement, a pipe into getline ("cmd" | getline), system(),
// and gawk's "@" forms (indirect calls that may reach system, @include, @load). Strings,
// regular expressions and comments are skipped, and ">" elsewhere is a comparison. A program
// that cannot be read to its end counts as unsafe.
bool awkProgramUnsafe(std::string_view p) {
  enum class Last { None, Operand, Operator };
  Last last = Last::None;
  int parens = 0;
  int print_parens = -1;   // the parenthesis depth of the print statement being read, or -1
  bool continued = false;  // the last token lets the statement go on past a line break
  size_t i = 0;
  auto is_ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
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
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < p.size() && p[i] != '\n') ++i;
      continue;
    }
    continued = false;
    if (c == '"') {
      for (++i; i < p.size() && p[i] != '"'; ++i) {
        if (p[i] == '\\') ++i;
      }
      if (i >= p.size()) return true;
      ++i;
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
          return true;
        }
      }
      if (i >= p.size()) return true;
      ++i;
      last = Last::Operand;
      continue;
    }
    if (is_ident(c)) {
      size_t start = i;
      while (i < p.size() && is_ident(p[i])) ++i;
      std::string_view word = p.substr(start, i - start);
      if (word == "system") return true;
      if (word == "print" || word == "printf") {
        print_parens = parens;
        last = Last::Operator;
        continue;
      }
      static const std::unordered_set<std::string_view> kKeywords = {
          "in", "if", "else", "while", "for", "do", "return", "delete", "getline", "next", "exit"};
      last = kKeywords.contains(word) ? Last::Operator : Last::Operand;
      continue;
    }
    if (c == '@') return true;
    if (c == '|') {
      if (i + 1 < p.size() && p[i + 1] == '|') {
        i += 2;
        last = Last::Operator;
        continued = true;
        continue;
      }
      return true;  // a pipe to a command, or from one into getline
    }
    if (c == '>') {
      bool compare = i + 1 < p.size() && p[i + 1] == '=';
      if (!compare && (print_parens == parens || (i + 1 < p.size() && p[i + 1] == '>'))) return true;
      i += compare ? 2 : 1;
      last = Last::Operator;
      continue;
    }
    if (c == '(' || c == '[') {
      ++parens;
      last = Last::Operator;
    } else if (c == ')' || c == ']') {
      --parens;
      last = Last::Operand;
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
  return false;
}

// awk: options that load code, write a file or start a debugger; a program that can run a
// command, write, read other files or call a function by name ("@f()" may call system).
// --sandbox makes gawk refuse all of that in the program.
bool awkRunsOrWrites(const std::vector<Word>& w) {
  static const OptSpec kSpec = {
      "fvFilEW",
      "opdDL",
      "filEWopdD",
      {"file", "assign", "field-separator", "include", "load", "exec", "source"},
      {"sandbox", "posix", "traditional", "characters-as-bytes", "re-interval", "non-decimal-data", "bignum",
       "optimize", "no-optimize", "use-lc-numeric", "copyright", "version", "help", "lint", "csv", "gen-pot",
       "trace"},
      {"file", "include", "load", "exec", "pretty-print", "profile", "dump-variables", "debug", "source"}};
  ReadArgs r = readOptions(kSpec, w, 1);
  if (r.Danger) return true;
  if (hasOpt(r, "--sandbox")) return false;
  if (r.Operands.empty()) return false;
  return awkProgramUnsafe(r.Operands[0]);
}

// date prints unless asked to set the clock: -s/--set, or an operand that is not "+FORMAT".
bool dateSets(const std::vector<Word>& w) {
  static const OptSpec kSpec = {
      "dfrs",
      "I",
      "s",
      {"date", "file", "reference", "set", "rfc-3339", "resolution"},
      {"iso-8601", "rfc-email", "rfc-2822", "utc", "universal", "debug", "help", "version"},
      {"set"}};
  ReadArgs r = readOptions(kSpec, w, 1);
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

bool rgRuns(const std::vector<Word>& w) {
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
  return readOptions(kSpec, w, 1).Danger;
}

// man: a pager, a browser, a viewer or a configuration file given by option can run a program.
bool manRuns(const std::vector<Word>& w) {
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
  return readOptions(kSpec, w, 1).Danger;
}

bool infoWrites(const std::vector<Word>& w) {
  static const OptSpec kSpec = {"dfknov",
                                "",
                                "o",
                                {"directory", "dribble", "file", "index-search", "init-file", "apropos",
                                 "node", "output", "restore", "variable", "debug"},
                                {"all", "raw-escapes", "show-options", "usage", "strict-node-location",
                                 "subnodes", "where", "help", "version", "vi-keys"},
                                {"output", "dribble", "restore", "init-file"}};
  return readOptions(kSpec, w, 1).Danger;
}

// less: "+cmd" runs a command at start; -o/-O write a log; a key file can bind a shell command.
bool lessRuns(const std::vector<Word>& w) {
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
  return readOptions(kSpec, w, 1).Danger;
}

bool fileCompiles(const std::vector<Word>& w) {
  static const OptSpec kSpec = {
      "eFfmP", "", "C", {"exclude", "separator", "files-from", "magic-file", "parameter"}, {}, {"compile"}};
  return readOptions(kSpec, w, 1).Danger;
}

// The argument check for a program of the read-only set; true makes the command not read-only.
bool commandWrites(std::string_view name, const std::vector<Word>& w) {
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

// git's options before the sub-command: a few only change where or how it prints; the others
// (-c, --config-env, --exec-path=, --git-dir, --work-tree...) can make it run a program.
// Returns the index of the sub-command, or 0 when an option is not one of the harmless ones.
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
  while (i < w.size() && startsWith(w[i].Text, "-")) {
    if (w[i].Text == "-C") {
      // Another repository brings its own configuration, which can run programs: only a folder
      // below the working directory is read as written.
      if (i + 1 >= w.size() || !insideRelative(w[i + 1].Text)) return 0;
      i += 2;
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

// kubectl options that point it at another cluster or identity, hand it a credential, turn off
// the server's certificate check, or write files (pflag takes "--name value", "--name=value",
// "-s value", "-svalue" and "-s=value"; it does not take abbreviations). A manifest named by an
// address is fetched from there.
bool kubectlReachesElsewhere(const std::vector<Word>& w, size_t from) {
  static const std::unordered_set<std::string_view> kLong = {"server",
                                                             "token",
                                                             "insecure-skip-tls-verify",
                                                             "as",
                                                             "as-group",
                                                             "as-uid",
                                                             "kubeconfig",
                                                             "context",
                                                             "cluster",
                                                             "user",
                                                             "username",
                                                             "password",
                                                             "client-certificate",
                                                             "client-key",
                                                             "certificate-authority",
                                                             "tls-server-name",
                                                             "cache-dir",
                                                             "log-file",
                                                             "log-dir",
                                                             "profile-output",
                                                             "enable-alpha-plugins",
                                                             "disable-compression"};
  // Short options that take a value: the rest of the word is that value.
  static const std::string_view kShortValued = "olnfcLpk";
  for (size_t i = from; i < w.size(); ++i) {
    const std::string& a = w[i].Text;
    if (a == "--") break;
    if (startsWith(a, "--")) {
      std::string_view name = std::string_view(a).substr(
          2, a.find('=') == std::string::npos ? std::string::npos : a.find('=') - 2);
      if (kLong.contains(name)) return true;
      if ((name == "filename" || name == "kustomize" || name == "raw") && i + 1 < w.size() &&
          w[i + 1].Text.find("://") != std::string::npos) {
        return true;
      }
      if (a.find("://") != std::string::npos && !startsWith(name, "selector")) return true;
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      for (size_t k = 1; k < a.size(); ++k) {
        if (a[k] == 's') return true;
        if (kShortValued.find(a[k]) != std::string_view::npos) {
          std::string_view value = std::string_view(a).substr(k + 1);
          if (value.empty() && i + 1 < w.size()) value = w[i + 1].Text;
          if (a[k] == 'f' && value.find("://") != std::string_view::npos) return true;
          break;
        }
      }
    }
  }
  return false;
}

bool subcommandWrites(std::string_view prog, std::string_view sub, const std::vector<Word>& w, size_t from) {
  auto any = [&](auto pred) {
    return std::any_of(w.begin() + static_cast<long>(from), w.end(),
                       [&](const Word& a) { return pred(a.Text); });
  };
  if (prog == "go") {
    if (sub == "env") return any([](const std::string& a) { return goFlag(a) == "w" || goFlag(a) == "u"; });
    // -vettool, -toolexec and -exec run a program of the caller's choosing; -mod=mod rewrites go.mod.
    return any([](const std::string& a) {
      auto f = goFlag(a);
      return f == "vettool" || f == "toolexec" || f == "exec" || a == "-mod=mod" || a == "--mod=mod" ||
             (f == "mod" && a.find('=') == std::string::npos);
    });
  }
  if (prog == "git") return gitSubcommandWrites(sub, w, from);
  if (prog == "npm") {
    if (sub == "audit" && any([](const std::string& a) { return a == "fix"; })) return true;
    // A configuration file or a program named by option, or a folder npm writes its logs and
    // cache into.
    if (anyAbbreviates(w, from,
                       {"userconfig", "globalconfig", "script-shell", "node-options", "editor", "browser",
                        "viewer", "shell", "git", "onload-script", "logs-dir", "cache"})) {
      return true;
    }
    // Another registry or proxy, or a credential handed over on the command line
    // ("--registry=...", "--//host/:_authToken=...", "--_auth=...").
    return anyAbbreviates(w, from,
                          {"registry", "proxy", "https-proxy", "strict-ssl", "cafile", "ca", "cert", "key",
                           "otp", "auth-type"}) ||
           any([](const std::string& a) {
             return startsWith(a, "--") && a.find("_auth") != std::string::npos;
           }) ||
           any([](const std::string& a) { return startsWith(a, "--//") || startsWith(a, "--@"); });
  }
  if (prog == "cargo") {
    // Another registry or index is another server to talk to.
    return any([](const std::string& a) { return startsWith(a, "-Z") || startsWith(a, "--config"); }) ||
           anyAbbreviates(w, from, {"registry", "index", "token"});
  }
  if (prog == "docker") {
    return any([](const std::string& a) {
      return startsWith(a, "-H") || startsWith(a, "--host") || startsWith(a, "--config") ||
             startsWith(a, "--context") || startsWith(a, "--tls");
    });
  }
  if (prog == "kubectl") return kubectlReachesElsewhere(w, from);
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
bool sedScriptWrites(std::string_view s, bool brackets) {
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
      case 'r':
      case 'R':
        to_line_end();  // text or a file that is only read
        break;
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

}  // namespace

namespace internal {

bool IsReadOnlySimple(const Command& c) { return commandReadOnly(c); }

bool IsReadOnlyLine(const Line& line) {
  if (!line.Ok || line.Control || line.Background || line.ProcessSubst || line.Substitution ||
      line.InlineInput || line.FileRedirect() || line.Commands.empty()) {
    return false;
  }
  auto all = Flatten(line);
  return std::all_of(all.begin(), all.end(), [](const Command* c) { return commandReadOnly(*c); });
}

}  // namespace internal

bool IsReadOnlyCommand(std::string_view command) {
  auto cmd = internal::TrimSpace(command);
  if (cmd.empty()) return false;
  return internal::IsReadOnlyLine(internal::ParseLine(cmd));
}

}  // namespace penlark::permission
