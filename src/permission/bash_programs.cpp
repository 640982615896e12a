// The programs the read-only classifier lets run unasked, one row each: what each reads, and
// what in its words would make it write a file, run a program, connect or set something.

#include "permission/bash_programs.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/strings.h"

namespace penlark::permission::internal {
namespace {

// ---- checks of what no option tells ----

// uniq [OPTION]... [INPUT [OUTPUT]]: a second operand is an output file.
bool uniqWrites(const std::vector<Word>&, const ReadArgs& r) { return r.Operands.size() >= 2; }

// env and printenv only print; with a command or an assignment they run or set something.
bool envRunsOrSets(const std::vector<Word>&, const ReadArgs& r) { return !r.Operands.empty(); }
bool printenvSets(const std::vector<Word>&, const ReadArgs& r) {
  return std::any_of(r.Operands.begin(), r.Operands.end(),
                     [](const std::string& a) { return a.find('=') != std::string::npos; });
}

// date prints unless asked to set the clock: -s/--set, or an operand that is not "+FORMAT".
bool dateSets(const std::vector<Word>&, const ReadArgs& r) {
  return std::any_of(r.Operands.begin(), r.Operands.end(),
                     [](const std::string& o) { return !startsWith(o, "+"); });
}

// hostname with an operand sets the name.
bool hostnameSets(const std::vector<Word>&, const ReadArgs& r) { return !r.Operands.empty(); }

// bash evaluates the subscript of an array element named as a variable as arithmetic, and
// arithmetic first expands "$(...)", "`...`" and "${...}": "test -v 'a[$(cmd)]'" runs cmd,
// quoted or not. A name in the subscript is read as arithmetic too, and so is what that
// variable holds: "test -v 'a[x]'" runs cmd when x holds "b[$(cmd)]". Only a number, "@" or
// "*" is a subscript that evaluates nothing.
bool subscriptRuns(std::string_view name) {
  size_t open = name.find('[');
  if (open == std::string_view::npos) return false;
  std::string_view sub = name.substr(open);
  if (sub.find("$(") != std::string_view::npos || sub.find('`') != std::string_view::npos ||
      sub.find("${") != std::string_view::npos)
    return true;
  // A variable's name: "name[subscript]".
  auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  if (open == 0 || std::isdigit(static_cast<unsigned char>(name[0])) != 0 || !name.ends_with(']') ||
      !std::all_of(name.begin(), name.begin() + static_cast<long>(open), ident))
    return false;
  std::string_view inner = base::strings::TrimSpace(sub.substr(1, sub.size() - 2));
  return !(inner == "@" || inner == "*" ||
           (!inner.empty() && std::all_of(inner.begin(), inner.end(), [](char c) {
             return std::isdigit(static_cast<unsigned char>(c)) != 0;
           })));
}

// test and "[" take a variable name after -v (and -R), wherever the expression puts it.
bool testRuns(const std::vector<Word>& w, const ReadArgs& r) {
  return std::any_of(w.begin() + static_cast<long>(r.From), w.end(),
                     [](const Word& a) { return subscriptRuns(a.Text); });
}

// Inside "[[ ]]" bash evaluates both sides of an arithmetic comparison as arithmetic, where a
// variable's value is read as an expression too (one from the environment may hold "a[$(cmd)]").
bool testKeywordRuns(const std::vector<Word>& w, const ReadArgs& r) {
  static const std::unordered_set<std::string_view> kArithmetic = {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"};
  return testRuns(w, r) || std::any_of(w.begin() + static_cast<long>(r.From), w.end(),
                                       [](const Word& a) { return kArithmetic.contains(a.Text); });
}

// printf assigns to the variable of each -v before its format.
bool printfRuns(const std::vector<Word>&, const ReadArgs& r) {
  return std::any_of(r.Opts.begin(), r.Opts.end(),
                     [](const Opt& o) { return o.Name == "-v" && subscriptRuns(o.Value); });
}

// ---- what they read ----

// find: the starting points (after -H, -L, -P, -D and -O), then the files some tests compare with.
std::vector<Read> findReads(const std::vector<Word>& w, const ReadArgs& r, bool& cwd) {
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
  size_t starts = 0;
  for (; i < w.size(); ++i) {
    const std::string& a = w[i].Text;
    if (startsWith(a, "-") || a == "(" || a == "!" || a == ",") break;
    addWord(out, w[i]);
    ++starts;
  }
  cwd = starts == 0;
  addPathValues(out, w, r);
  return out;
}

// The letters of test's file tests.
constexpr std::string_view kFileTests = "abcdefghkprsuwxGLNOS";

// test and the brackets: an expression, not options. Every file test reads the word after it,
// wherever it stands ("-a" and "-o" are also "and" and "or"), and -nt, -ot and -ef read the words
// on both sides.
std::vector<Read> testReads(const std::vector<Word>& w, const ReadArgs&, bool& cwd) {
  std::vector<Read> out;
  cwd = false;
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

// ---- the tables of their options ----

const OptSpec& sortOptions() {
  static const OptSpec kSpec = {
      .ShortValued = "kStTo",
      .ShortPath = "T",
      .ShortDanger = "o",
      .LongFlags = {"check", "debug", "merge", "reverse", "stable", "unique", "zero-terminated",
                    "numeric-sort", "general-numeric-sort", "human-numeric-sort", "month-sort",
                    "version-sort", "random-sort", "ignore-case", "ignore-leading-blanks", "dictionary-order",
                    "ignore-nonprinting", "help", "version"},
      .LongValued = {"key", "field-separator", "buffer-size", "output", "compress-program", "parallel",
                     "batch-size", "sort"},
      .LongPath = {"files0-from", "temporary-directory", "random-source"},
      .LongDanger = {"output", "compress-program"}};
  return kSpec;
}

const OptSpec& dateOptions() {
  static const OptSpec kSpec = {
      .ShortValued = "ds",
      .ShortOptional = "I",
      .ShortPath = "fr",
      .ShortDanger = "s",
      .LongFlags = {"rfc-email", "rfc-2822", "utc", "universal", "debug", "help", "version"},
      .LongValued = {"date", "set", "rfc-3339", "resolution"},
      .LongOptional = {"iso-8601"},
      .LongPath = {"file", "reference"},
      .LongDanger = {"set"}};
  return kSpec;
}

const OptSpec& hostnameOptions() {
  static const OptSpec kSpec = {.ShortValued = "F",
                                .ShortDanger = "Fb",
                                .LongFlags = {"alias", "domain", "fqdn", "long", "all-fqdns", "ip-address",
                                              "all-ip-addresses", "nis", "short", "yp", "help", "version"},
                                .LongValued = {"file"},
                                .LongDanger = {"file", "boot"}};
  return kSpec;
}

const OptSpec& rgOptions() {
  static const OptSpec kSpec = {
      .ShortValued = "ABCeEgjmMrtTd",
      .ShortPath = "f",
      .LongFlags = {"files", "type-list"},
      .LongValued = {"pre",     "pre-glob", "hostname-bin",   "regexp",        "glob",      "iglob",
                     "type",    "type-not", "type-add",       "max-count",     "max-depth", "replace",
                     "threads", "context",  "before-context", "after-context", "encoding",  "sort",
                     "sortr",   "colors",   "path-separator", "max-filesize",  "engine"},
      .LongPath = {"file", "ignore-file"},
      .LongDanger = {"pre", "hostname-bin"},
      .ShortPattern = "ef",
      .LongPattern = {"regexp", "file", "files", "type-list"}};
  return kSpec;
}

// man: a pager, a browser, a viewer or a configuration file given by option can run a program.
const OptSpec& manOptions() {
  static const OptSpec kSpec = {
      .ShortValued = "CLmSseEPrRpT",
      .ShortOptional = "HX",
      .ShortPath = "M",
      .ShortDanger = "CPHX",
      .LongFlags = {"all",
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
      .LongValued = {"config-file", "locale", "systems", "sections", "extension", "pager", "prompt",
                     "encoding", "recode", "preprocessor", "troff-device"},
      .LongPath = {"manpath"},
      .LongDanger = {"config-file", "pager", "html", "gxditview"}};
  return kSpec;
}

const OptSpec& infoOptions() {
  static const OptSpec kSpec = {
      .ShortValued = "knov",
      .ShortPath = "df",
      .ShortDanger = "o",
      .LongFlags = {"all", "raw-escapes", "show-options", "usage", "strict-node-location", "subnodes",
                    "where", "help", "version", "vi-keys"},
      .LongValued = {"dribble", "index-search", "init-file", "apropos", "node", "output", "restore",
                     "variable", "debug"},
      .LongPath = {"directory", "file"},
      .LongDanger = {"output", "dribble", "restore", "init-file"}};
  return kSpec;
}

// less: "+cmd" runs a command at start; -o/-O write a log; a key file can bind a shell command.
const OptSpec& lessOptions() {
  static const OptSpec kSpec = {
      .ShortValued = "bhjkoOpPtxyz#D",
      .ShortPath = "T",
      .ShortDanger = "koO",
      .LongValued = {"log-file",        "LOG-FILE",        "lesskey-file", "lesskey-src", "lesskey-content",
                     "pattern",         "prompt",          "tag",          "tabs",        "window",
                     "max-back-scroll", "max-forw-scroll", "shift",        "jump-target", "buffers",
                     "color",           "header",          "rscroll",      "use-color",   "wordwrap"},
      .LongPath = {"tag-file"},
      .LongDanger = {"log-file", "LOG-FILE", "lesskey-file", "lesskey-src", "lesskey-content"},
      .AllowPlus = false};
  return kSpec;
}

const OptSpec& fileOptions() {
  static const OptSpec kSpec = {.ShortValued = "eFP",
                                .ShortPath = "fm",
                                .ShortDanger = "C",
                                .LongValued = {"exclude", "separator", "parameter"},
                                .LongPath = {"files-from", "magic-file"},
                                .LongDanger = {"compile"}};
  return kSpec;
}

const OptSpec& grepOptions() {
  static const OptSpec kSpec = {.ShortValued = "emABCdD",
                                .ShortPath = "f",
                                .LongValued = {"regexp", "max-count", "after-context", "before-context",
                                               "context", "directories", "devices", "include", "exclude",
                                               "exclude-dir", "label", "binary-files", "group-separator"},
                                .LongPath = {"file", "exclude-from"},
                                .ShortPattern = "ef",
                                .LongPattern = {"regexp", "file"}};
  return kSpec;
}

// The names find reads a file after: -newer and its -newerXY forms but those comparing with a
// date ("-newermt"), -anewer, -cnewer, -samefile, -files0-from.
const std::vector<std::string_view>& findPathNames() {
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> v = {"newer", "anewer", "cnewer", "samefile", "files0-from"};
    for (char x : std::string_view("aBcm")) {
      for (char y : std::string_view("aBcm")) v.push_back(std::string("newer") + x + y);
    }
    return v;
  }();
  static const std::vector<std::string_view> kViews(kNames.begin(), kNames.end());
  return kViews;
}

const OptSpec& findOptions() {
  static const OptSpec kSpec = [] {
    OptSpec s{
        .Style = OptStyle::SingleDash,
        .LongValued = {"amin",    "atime",    "cmin",     "ctime",     "fstype", "gid",        "group",
                       "ilname",  "iname",    "inum",     "ipath",     "iregex", "iwholename", "links",
                       "lname",   "mmin",     "mtime",    "name",      "path",   "perm",       "regex",
                       "size",    "type",     "uid",      "used",      "user",   "wholename",  "xtype",
                       "context", "maxdepth", "mindepth", "regextype", "printf", "D"},
        .LongDanger = {"exec", "execdir", "ok", "okdir", "delete", "fprint", "fprint0", "fprintf", "fls"}};
    static const std::vector<std::string> kDates = {"newerat", "newerBt", "newerct", "newermt"};
    for (const auto& d : kDates) s.LongValued.push_back(d);
    s.LongPath = findPathNames();
    return s;
  }();
  return kSpec;
}

OptSpec valued(std::string_view shorts, std::vector<std::string_view> longs) {
  return OptSpec{.ShortValued = shorts, .LongValued = std::move(longs)};
}

// ---- the rows ----

// A line run unasked has a process namespace of its own.
constexpr std::string_view kOwnProcesses =
    "it would list the sandbox's own few processes as if they were the machine's";

std::vector<ProgramRow> makeRows() {
  constexpr Danger kNone = Danger::None;
  constexpr Danger kChecked = Danger::Checked;
  const ReadsNothing nothing;
  const ReadSpec operands{};
  return {
      // Files: their contents, names and sizes.
      {.Name = "cat", .Options = kNone, .Reads = operands},
      {.Name = "head", .Opts = valued("nc", {"lines", "bytes"}), .Options = kNone, .Reads = operands},
      {.Name = "tail",
       .Opts = valued("ncs", {"lines", "bytes", "sleep-interval", "pid", "max-unchanged-stats"}),
       .Options = kNone,
       .Reads = operands},
      {.Name = "less", .Opts = lessOptions(), .Options = kChecked, .Reads = operands},
      {.Name = "more", .Opts = valued("n", {"lines"}), .Options = kNone, .Reads = operands},
      {.Name = "wc", .Opts = {.LongPath = {"files0-from"}}, .Options = kNone, .Reads = operands},
      {.Name = "sort", .Opts = sortOptions(), .Options = kChecked, .Reads = operands},
      {.Name = "uniq",
       .Opts = valued("fsw", {"skip-fields", "skip-chars", "check-chars"}),
       .Options = kChecked,
       .Refuses = &uniqWrites,
       .Reads = operands},
      {.Name = "cut",
       .Opts = valued("bcdf", {"bytes", "characters", "delimiter", "fields", "output-delimiter"}),
       .Options = kNone,
       .Reads = operands},
      {.Name = "tr", .Options = kNone, .Reads = nothing},
      {.Name = "diff",
       .Opts = {.ShortValued = "CUFIxSLDW",
                .ShortPath = "X",
                .LongValued = {"context", "unified", "show-function-line", "ignore-matching-lines", "exclude",
                               "starting-file", "label", "ifdef", "width", "tabsize", "line-format",
                               "old-line-format", "new-line-format", "unchanged-line-format",
                               "old-group-format", "new-group-format", "unchanged-group-format",
                               "changed-group-format", "horizon-lines"},
                .LongPath = {"exclude-from", "from-file", "to-file"}},
       .Options = kNone,
       .Reads = operands,
       .Descends = true},
      {.Name = "cmp", .Opts = valued("in", {"ignore-initial", "bytes"}), .Options = kNone, .Reads = operands},
      {.Name = "comm", .Opts = valued("", {"output-delimiter"}), .Options = kNone, .Reads = operands},
      {.Name = "file", .Opts = fileOptions(), .Options = kChecked, .Reads = operands},
      {.Name = "stat", .Opts = valued("c", {"format", "printf"}), .Options = kNone, .Reads = operands},
      {.Name = "du",
       .Opts = {.ShortValued = "Bdt",
                .ShortPath = "X",
                .LongValued = {"block-size", "max-depth", "exclude", "threshold", "time-style"},
                .LongPath = {"exclude-from", "files0-from"}},
       .Options = kNone,
       .Reads = ReadSpec{.Cwd = true}},
      {.Name = "df",
       .Opts = valued("Btx", {"block-size", "type", "exclude-type"}),
       .Options = kNone,
       .Reads = operands},
      {.Name = "readlink", .Options = kNone, .Reads = operands},
      {.Name = "realpath",
       .Opts = {.LongPath = {"relative-to", "relative-base"}},
       .Options = kNone,
       .Reads = operands},
      {.Name = "basename", .Options = kNone, .Reads = nothing},
      {.Name = "dirname", .Options = kNone, .Reads = nothing},

      // Folders and where things are.
      {.Name = "ls",
       .Opts = valued("ITw", {"hide", "ignore", "block-size", "format", "indicator-style", "quoting-style",
                              "sort", "time", "time-style", "tabsize", "width"}),
       .Options = kNone,
       .Reads = ReadSpec{.Cwd = true}},
      {.Name = "find", .Opts = findOptions(), .Options = kChecked, .Reads = &findReads},
      // Operands are patterns; the database is a file.
      {.Name = "locate",
       .Opts = {.ShortValued = "lnr",
                .ShortPath = "d",
                .LongValued = {"limit", "regexp"},
                .LongPath = {"database"}},
       .Options = kNone,
       .Reads = ReadSpec{.Operands = false}},
      // Operands are names, and with -B, -M or -S folders to search (the words after them, not
      // an attached value).
      {.Name = "whereis", .Options = kNone, .Reads = operands},
      {.Name = "which", .Options = kNone, .Reads = nothing},

      // Searching.
      {.Name = "grep",
       .Opts = grepOptions(),
       .Options = kNone,
       .Reads = ReadSpec{.Cwd = true, .PatternFirst = true},
       .Descends = true},
      {.Name = "egrep",
       .Opts = grepOptions(),
       .Options = kNone,
       .Reads = ReadSpec{.Cwd = true, .PatternFirst = true},
       .Descends = true},
      {.Name = "fgrep",
       .Opts = grepOptions(),
       .Options = kNone,
       .Reads = ReadSpec{.Cwd = true, .PatternFirst = true},
       .Descends = true},
      {.Name = "rg",
       .Opts = rgOptions(),
       .Options = kChecked,
       .Reads = ReadSpec{.Cwd = true, .PatternFirst = true},
       .Descends = true},

      // Programs that run a script of their own language (bash_scripts.cpp).
      {.Name = "sed", .Opts = sedOptions(), .Options = kChecked, .Refuses = &sedRefuses, .Reads = &sedReads},
      {.Name = "awk", .Opts = awkOptions(), .Options = kChecked, .Refuses = &awkRefuses, .Reads = &awkReads},

      // The shell's own commands and printing.
      {.Name = "echo", .Options = kNone, .Reads = nothing},
      {.Name = "printf",
       .Opts = {.ShortValued = "v", .StopAtOperand = true},
       .Options = kNone,
       .Refuses = &printfRuns,
       .Reads = nothing},
      {.Name = "pwd", .Options = kNone, .Reads = nothing},
      {.Name = "cd", .Options = kNone, .Reads = nothing},
      {.Name = "type", .Options = kNone, .Reads = nothing},
      {.Name = "help", .Options = kNone, .Reads = nothing},
      {.Name = "true", .Options = kNone, .Reads = nothing},
      {.Name = "false", .Options = kNone, .Reads = nothing},
      {.Name = "test",
       .Opts = {.Style = OptStyle::Exact, .ShortPath = kFileTests},
       .Options = kNone,
       .Refuses = &testRuns,
       .Reads = &testReads},
      {.Name = "[",
       .Opts = {.Style = OptStyle::Exact, .ShortPath = kFileTests},
       .Options = kNone,
       .Refuses = &testRuns,
       .Reads = &testReads},
      {.Name = "[[",
       .Opts = {.Style = OptStyle::Exact, .ShortPath = kFileTests},
       .Options = kNone,
       .Refuses = &testKeywordRuns,
       .Reads = &testReads},
      // Commands that run another: the command they run is judged as itself; "command -v" and
      // "command -V" only say what a name is.
      {.Name = "command",
       .Opts = {.ShortFlags = "pvV", .StopAtOperand = true},
       .Options = kNone,
       .Reads = nothing,
       .Wraps = true},
      {.Name = "timeout",
       .Opts = {.ShortFlags = "v",
                .ShortValued = "ks",
                .LongFlags = {"foreground", "preserve-status", "verbose"},
                .LongValued = {"kill-after", "signal"},
                .StopAtOperand = true},
       .Options = kNone,
       .Reads = nothing,
       .Wraps = true},
      {.Name = "nice",
       .Opts = {.ShortValued = "n", .LongValued = {"adjustment"}, .StopAtOperand = true},
       .Options = kNone,
       .Reads = nothing,
       .Wraps = true},

      // The user, the machine and its processes.
      {.Name = "whoami", .Options = kNone, .Reads = nothing},
      {.Name = "id", .Options = kNone, .Reads = nothing},
      {.Name = "uname", .Options = kNone, .Reads = nothing},
      {.Name = "hostname",
       .Opts = hostnameOptions(),
       .Options = kChecked,
       .Refuses = &hostnameSets,
       .Reads = nothing},
      {.Name = "date",
       .Opts = dateOptions(),
       .Options = kChecked,
       .Refuses = &dateSets,
       .Reads = ReadSpec{.Operands = false}},
      {.Name = "env",
       .Opts = {.ShortFlags = "0", .LongFlags = {"null"}, .Closed = true},
       .Options = kChecked,
       .Refuses = &envRunsOrSets,
       .Reads = nothing},
      {.Name = "printenv",
       .Opts = {.ShortFlags = "0", .LongFlags = {"null", "help", "version"}},
       .Options = kChecked,
       .Refuses = &printenvSets,
       .Reads = nothing},
      {.Name = "ps", .Asks = kOwnProcesses},
      {.Name = "top", .Asks = kOwnProcesses},
      {.Name = "htop", .Asks = kOwnProcesses},

      // Manuals: operands are page names; one with a "/" (or any, with -l) is a file.
      {.Name = "man",
       .Opts = manOptions(),
       .Options = kChecked,
       .Reads = ReadSpec{.Operands = false, .PageNames = true}},
      {.Name = "info",
       .Opts = infoOptions(),
       .Options = kChecked,
       .Reads = ReadSpec{.Operands = false, .PageNames = true}},

      // Programs with sub-commands (bash_subcommands.cpp). "branch", "remote" and "stash" of git
      // only in their listing forms.
      {.Name = "git",
       .Opts = gitOptions(),
       .SubCommands = gitSubCommands(),
       .SubCommandAt = &gitSubcommandIndex,
       .Options = kChecked,
       .Refuses = &gitRefuses,
       .Reads = &gitReads},
      {.Name = "go",
       .SubCommands = goSubCommands(),
       .Options = kChecked,
       .Refuses = &goRefuses,
       .Reads = &goReads},
      {.Name = "docker",
       .Asks = "every sub-command talks to the daemon through its socket, which gives root on the machine "
               "and which a line run unasked does not see"},
      {.Name = "npm",
       .Asks =
           "\"view\", \"info\", \"outdated\" and \"audit\" ask a registry, and every command, \"ls\" too, "
           "first asks one whether npm is up to date; a project's .npmrc may name that registry, and the "
           "token sent there, from the user's environment"},
      {.Name = "cargo",
       .Asks = "\"search\" asks a registry; \"check\" and \"doc\" run the project's build scripts and "
               "procedural macros and write target/"},
      {.Name = "kubectl",
       .Asks = "every sub-command asks a cluster over the network with the user's credentials"},
  };
}

}  // namespace

bool Complete(const ProgramRow& row) {
  if (!row.Asks.empty()) return true;
  if (row.Options == Danger::Unstated || std::holds_alternative<std::monostate>(row.Reads)) return false;
  if (row.Options != Danger::Checked) return true;
  // Checked options need a check: a table that lists dangerous options or refuses unlisted ones,
  // or a check of the row's own.
  auto checks = [](const OptSpec& s) { return listsDanger(s) || s.Closed; };
  return row.Refuses != nullptr || checks(row.Opts) ||
         std::any_of(row.SubCommands.begin(), row.SubCommands.end(),
                     [&](const SubCommand& s) { return checks(s.Opts); });
}

const std::vector<ProgramRow>& ProgramRows() {
  static const std::vector<ProgramRow> kRows = makeRows();
  return kRows;
}

const ProgramRow* FindProgram(std::string_view name) {
  static const std::unordered_map<std::string_view, const ProgramRow*> kByName = [] {
    std::unordered_map<std::string_view, const ProgramRow*> m;
    for (const auto& r : ProgramRows()) m.emplace(r.Name, &r);
    return m;
  }();
  auto it = kByName.find(name);
  return it == kByName.end() ? nullptr : it->second;
}

const SubCommand* FindSubCommand(const ProgramRow& row, std::string_view name) {
  const std::string lower = base::strings::ToLower(name);
  for (const auto& s : row.SubCommands) {
    if (s.Name == lower) return &s;
  }
  return nullptr;
}

}  // namespace penlark::permission::internal
