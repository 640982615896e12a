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

// ---- each program's checks ----

bool findWrites(const std::vector<Word>& w, size_t from) {
  static const std::unordered_set<std::string_view> kActions = {
      "-exec", "-execdir", "-ok", "-okdir", "-delete", "-fprint", "-fprint0", "-fprintf", "-fls"};
  // Every word may be an action: a glob that could expand to one is refused wherever it stands.
  return std::any_of(w.begin() + static_cast<long>(from), w.end(),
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

bool sortWrites(const std::vector<Word>& w, size_t from) { return readOptions(sortSpec(), w, from).Danger; }

// env and printenv only print; with a command or an assignment they run or set something.
bool envRunsOrSets(const std::vector<Word>& w, size_t from) {
  return std::any_of(w.begin() + static_cast<long>(from), w.end(),
                     [](const Word& a) { return a.Text != "-0" && a.Text != "--null"; });
}
bool printenvSets(const std::vector<Word>& w, size_t from) {
  return std::any_of(w.begin() + static_cast<long>(from), w.end(),
                     [](const Word& a) { return a.Text.find('=') != std::string::npos; });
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

bool dateSets(const std::vector<Word>& w, size_t from) {
  ReadArgs r = readOptions(dateSpec(), w, from);
  if (r.Danger) return true;
  return std::any_of(r.Operands.begin(), r.Operands.end(),
                     [](const std::string& o) { return !startsWith(o, "+"); });
}

bool hostnameSets(const std::vector<Word>& w, size_t from) {
  static const OptSpec kSpec = {"F",
                                "",
                                "Fb",
                                {"file"},
                                {"alias", "domain", "fqdn", "long", "all-fqdns", "ip-address",
                                 "all-ip-addresses", "nis", "short", "yp", "help", "version"},
                                {"file", "boot"}};
  ReadArgs r = readOptions(kSpec, w, from);
  return r.Danger || !r.Operands.empty();
}

// uniq [OPTION]... [INPUT [OUTPUT]]: a second operand is an output file.
bool uniqWrites(const std::vector<Word>& w, size_t from) {
  static const OptSpec kSpec = {"fsw", "", "", {"skip-fields", "skip-chars", "check-chars"}, {}, {}};
  ReadArgs r = readOptions(kSpec, w, from);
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

bool rgRuns(const std::vector<Word>& w, size_t from) { return readOptions(rgSpec(), w, from).Danger; }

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

bool manRuns(const std::vector<Word>& w, size_t from) { return readOptions(manSpec(), w, from).Danger; }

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

bool infoWrites(const std::vector<Word>& w, size_t from) { return readOptions(infoSpec(), w, from).Danger; }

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

bool lessRuns(const std::vector<Word>& w, size_t from) { return readOptions(lessSpec(), w, from).Danger; }

const OptSpec& fileSpec() {
  static const OptSpec kSpec = {
      "eFfmP", "", "C", {"exclude", "separator", "files-from", "magic-file", "parameter"}, {}, {"compile"}};
  return kSpec;
}

bool fileCompiles(const std::vector<Word>& w, size_t from) { return readOptions(fileSpec(), w, from).Danger; }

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
bool testRuns(const std::vector<Word>& w, size_t from) {
  return std::any_of(w.begin() + static_cast<long>(from), w.end(),
                     [](const Word& a) { return subscriptRuns(a.Text); });
}

// Inside "[[ ]]" bash evaluates both sides of an arithmetic comparison as arithmetic, where a
// variable's value is read as an expression too (one from the environment may hold "a[$(cmd)]").
bool testKeywordRuns(const std::vector<Word>& w, size_t from) {
  static const std::unordered_set<std::string_view> kArithmetic = {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"};
  return testRuns(w, from) || std::any_of(w.begin() + static_cast<long>(from), w.end(),
                                          [](const Word& a) { return kArithmetic.contains(a.Text); });
}

// printf assigns to the variable of each -v before its format.
bool printfRuns(const std::vector<Word>& w, size_t from) {
  for (size_t i = from; i < w.size() && startsWith(w[i].Text, "-") && w[i].Text != "--"; ++i) {
    if (subscriptRuns(w[i].Text)) return true;
    if (w[i].Text == "-v" && i + 1 < w.size() && subscriptRuns(w[++i].Text)) return true;
  }
  return false;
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
std::vector<Read> testReads(const std::vector<Word>& w, bool& cwd) {
  static const std::string_view kFileTests = "abcdefghkprsuwxGLNOS";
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

// A path below the folder a program was moved to ("git -C sub"); a glob there is expanded by

// ---- what they read ----

OptSpec valued(std::string_view shorts, std::vector<std::string_view> longs) {
  return OptSpec{shorts, "", "", std::move(longs), {}, {}};
}

const ReadSpec& grepReads() {
  static const ReadSpec kSpec = {
      .Opts = valued("efmABCdD", {"regexp", "file", "max-count", "after-context", "before-context", "context",
                                  "directories", "devices", "include", "exclude", "exclude-from",
                                  "exclude-dir", "label", "binary-files", "group-separator"}),
      .PathShort = "f",
      .PathLong = {"file", "exclude-from"},
      .Cwd = true,
      .PatternFirst = true,
      .PatternShort = "ef",
      .PatternLong = {"regexp", "file"}};
  return kSpec;
}

// ---- the rows ----

// A line run unasked has a process namespace of its own.
constexpr std::string_view kOwnProcesses =
    "it would list the sandbox's own few processes as if they were the machine's";

std::vector<ProgramRow> makeRows() {
  constexpr Danger kNone = Danger::None;
  constexpr Danger kChecked = Danger::Checked;
  const ReadsNothing nothing;
  return {
      // Files: their contents, names and sizes.
      {.Name = "cat", .Options = kNone, .Reads = ReadSpec{}},
      {.Name = "head", .Options = kNone, .Reads = ReadSpec{.Opts = valued("nc", {"lines", "bytes"})}},
      {.Name = "tail",
       .Options = kNone,
       .Reads = ReadSpec{.Opts = valued("ncs",
                                        {"lines", "bytes", "sleep-interval", "pid", "max-unchanged-stats"})}},
      {.Name = "less",
       .Options = kChecked,
       .Refuses = &lessRuns,
       .Reads = ReadSpec{.Opts = lessSpec(), .PathShort = "T", .PathLong = {"tag-file"}}},
      {.Name = "more", .Options = kNone, .Reads = ReadSpec{.Opts = valued("n", {"lines"})}},
      {.Name = "wc",
       .Options = kNone,
       .Reads = ReadSpec{.Opts = valued("", {"files0-from"}), .PathLong = {"files0-from"}}},
      {.Name = "sort",
       .Options = kChecked,
       .Refuses = &sortWrites,
       .Reads = ReadSpec{.Opts = sortSpec(),
                         .PathShort = "T",
                         .PathLong = {"files0-from", "temporary-directory", "random-source"}}},
      {.Name = "uniq",
       .Options = kChecked,
       .Refuses = &uniqWrites,
       .Reads = ReadSpec{.Opts = valued("fsw", {"skip-fields", "skip-chars", "check-chars"})}},
      {.Name = "cut",
       .Options = kNone,
       .Reads = ReadSpec{.Opts = valued("bcdf",
                                        {"bytes", "characters", "delimiter", "fields", "output-delimiter"})}},
      {.Name = "tr", .Options = kNone, .Reads = nothing},
      {.Name = "diff",
       .Options = kNone,
       .Reads = ReadSpec{.Opts = valued("CUFIxXSLDW", {"context",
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
                         .PathLong = {"exclude-from", "from-file", "to-file"}},
       .Descends = true},
      {.Name = "cmp", .Options = kNone, .Reads = ReadSpec{.Opts = valued("in", {"ignore-initial", "bytes"})}},
      {.Name = "comm", .Options = kNone, .Reads = ReadSpec{.Opts = valued("", {"output-delimiter"})}},
      {.Name = "file",
       .Options = kChecked,
       .Refuses = &fileCompiles,
       .Reads = ReadSpec{.Opts = fileSpec(), .PathShort = "fm", .PathLong = {"files-from", "magic-file"}}},
      {.Name = "stat", .Options = kNone, .Reads = ReadSpec{.Opts = valued("c", {"format", "printf"})}},
      {.Name = "du",
       .Options = kNone,
       .Reads = ReadSpec{.Opts = valued("BdXt", {"block-size", "max-depth", "exclude", "exclude-from",
                                                 "files0-from", "threshold", "time-style"}),
                         .PathShort = "X",
                         .PathLong = {"exclude-from", "files0-from"},
                         .Cwd = true}},
      {.Name = "df",
       .Options = kNone,
       .Reads = ReadSpec{.Opts = valued("Btx", {"block-size", "type", "exclude-type"})}},
      {.Name = "readlink", .Options = kNone, .Reads = ReadSpec{}},
      {.Name = "realpath",
       .Options = kNone,
       .Reads = ReadSpec{.Opts = valued("", {"relative-to", "relative-base"}),
                         .PathLong = {"relative-to", "relative-base"}}},
      {.Name = "basename", .Options = kNone, .Reads = nothing},
      {.Name = "dirname", .Options = kNone, .Reads = nothing},

      // Folders and where things are.
      {.Name = "ls",
       .Options = kNone,
       .Reads = ReadSpec{.Opts = valued("ITw",
                                        {"hide", "ignore", "block-size", "format", "indicator-style",
                                         "quoting-style", "sort", "time", "time-style", "tabsize", "width"}),
                         .Cwd = true}},
      {.Name = "find", .Options = kChecked, .Refuses = &findWrites, .Reads = &findReads},
      // Operands are patterns; the database is a file.
      {.Name = "locate",
       .Options = kNone,
       .Reads = ReadSpec{.Opts = valued("dlnr", {"database", "limit", "regexp"}),
                         .PathShort = "d",
                         .PathLong = {"database"},
                         .Operands = false}},
      // Operands are names, and with -B, -M or -S folders to search.
      {.Name = "whereis", .Options = kNone, .Reads = ReadSpec{}},
      {.Name = "which", .Options = kNone, .Reads = nothing},

      // Searching.
      {.Name = "grep", .Options = kNone, .Reads = grepReads(), .Descends = true},
      {.Name = "egrep", .Options = kNone, .Reads = grepReads(), .Descends = true},
      {.Name = "fgrep", .Options = kNone, .Reads = grepReads(), .Descends = true},
      {.Name = "rg",
       .Options = kChecked,
       .Refuses = &rgRuns,
       .Reads = ReadSpec{.Opts = rgSpec(),
                         .PathShort = "f",
                         .PathLong = {"file", "ignore-file"},
                         .Cwd = true,
                         .PatternFirst = true,
                         .PatternShort = "ef",
                         .PatternLong = {"regexp", "file", "files", "type-list"}},
       .Descends = true},

      // Programs that run a script of their own language (bash_scripts.cpp).
      {.Name = "sed", .Options = kChecked, .Refuses = &sedRefuses, .Reads = &sedReads},
      {.Name = "awk", .Options = kChecked, .Refuses = &awkRefuses, .Reads = &awkReads},

      // The shell's own commands and printing.
      {.Name = "echo", .Options = kNone, .Reads = nothing},
      {.Name = "printf", .Options = kNone, .Refuses = &printfRuns, .Reads = nothing},
      {.Name = "pwd", .Options = kNone, .Reads = nothing},
      {.Name = "cd", .Options = kNone, .Reads = nothing},
      {.Name = "type", .Options = kNone, .Reads = nothing},
      {.Name = "help", .Options = kNone, .Reads = nothing},
      {.Name = "true", .Options = kNone, .Reads = nothing},
      {.Name = "false", .Options = kNone, .Reads = nothing},
      {.Name = "test", .Options = kNone, .Refuses = &testRuns, .Reads = &testReads},
      {.Name = "[", .Options = kNone, .Refuses = &testRuns, .Reads = &testReads},
      {.Name = "[[", .Options = kNone, .Refuses = &testKeywordRuns, .Reads = &testReads},

      // The user, the machine and its processes.
      {.Name = "whoami", .Options = kNone, .Reads = nothing},
      {.Name = "id", .Options = kNone, .Reads = nothing},
      {.Name = "uname", .Options = kNone, .Reads = nothing},
      {.Name = "hostname", .Options = kChecked, .Refuses = &hostnameSets, .Reads = nothing},
      {.Name = "date",
       .Options = kChecked,
       .Refuses = &dateSets,
       .Reads =
           ReadSpec{
               .Opts = dateSpec(), .PathShort = "fr", .PathLong = {"file", "reference"}, .Operands = false}},
      {.Name = "env", .Options = kChecked, .Refuses = &envRunsOrSets, .Reads = nothing},
      {.Name = "printenv", .Options = kChecked, .Refuses = &printenvSets, .Reads = nothing},
      {.Name = "ps", .Asks = kOwnProcesses},
      {.Name = "top", .Asks = kOwnProcesses},
      {.Name = "htop", .Asks = kOwnProcesses},

      // Manuals: operands are page names; one with a "/" (or any, with -l) is a file.
      {.Name = "man",
       .Options = kChecked,
       .Refuses = &manRuns,
       .Reads = ReadSpec{.Opts = manSpec(),
                         .PathShort = "M",
                         .PathLong = {"manpath"},
                         .Operands = false,
                         .PageNames = true}},
      {.Name = "info",
       .Options = kChecked,
       .Refuses = &infoWrites,
       .Reads = ReadSpec{.Opts = infoSpec(),
                         .PathShort = "fd",
                         .PathLong = {"file", "directory"},
                         .Operands = false,
                         .PageNames = true}},

      // Programs with sub-commands (bash_subcommands.cpp). "branch", "remote" and "stash" of git
      // only in their listing forms.
      {.Name = "git",
       .SubCommands = {"log",      "status",   "diff",        "show",      "tag",      "blame",
                       "grep",     "ls-files", "ls-tree",     "rev-parse", "rev-list", "describe",
                       "reflog",   "shortlog", "whatchanged", "cherry",    "cat-file", "for-each-ref",
                       "name-rev", "branch",   "remote",      "stash"},
       .SubCommandAt = &gitSubcommandIndex,
       .Options = kChecked,
       .Refuses = &gitRefuses,
       .Reads = &gitReads},
      {.Name = "go",
       .SubCommands = {"vet", "doc", "list", "version", "env"},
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
  return row.Options != Danger::Unstated && !std::holds_alternative<std::monostate>(row.Reads);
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

}  // namespace penlark::permission::internal
