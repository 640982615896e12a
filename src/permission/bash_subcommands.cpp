// Programs with sub-commands: git and go, with the tables of their sub-commands' options.

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "permission/bash_programs.h"

namespace penlark::permission::internal {
namespace {

using base::strings::ToLower;

// ---- git ----

// Every sub-command takes these: they write a file or run a configured program.
const std::vector<std::string_view> kGitDanger = {"output", "ext-diff", "textconv"};

// A sub-command with no option of its own worth telling apart.
OptSpec gitPlain() { return {.LongDanger = kGitDanger}; }

// The log and diff family (log, show, diff, whatchanged, reflog, rev-list, "stash show"...):
// revision and diff options. -O names the file that orders the paths of a diff.
const OptSpec& gitLogOptions() {
  static const OptSpec kSpec = {
      .ShortValued = "SGnLI",
      .ShortOptional = "MCBXU",
      .ShortPath = "O",
      .LongFlags = {"text"},
      .LongValued = {"grep",
                     "author",
                     "committer",
                     "since",
                     "until",
                     "after",
                     "before",
                     "max-count",
                     "skip",
                     "min-parents",
                     "max-parents",
                     "encoding",
                     "date",
                     "decorate-refs",
                     "decorate-refs-exclude",
                     "exclude",
                     "diff-filter",
                     "diff-algorithm",
                     "src-prefix",
                     "dst-prefix",
                     "line-prefix",
                     "word-diff-regex",
                     "anchored",
                     "rotate-to",
                     "skip-to",
                     "output-indicator-new",
                     "output-indicator-old",
                     "output-indicator-context",
                     "ignore-matching-lines",
                     "inter-hunk-context"},
      .LongOptional = {"pretty", "stat", "abbrev", "color", "word-diff", "relative", "notes", "submodule",
                       "find-renames", "find-copies", "dirstat", "unified", "decorate", "break-rewrites",
                       "ignore-submodules", "color-moved"},
      .LongDanger = kGitDanger};
  return kSpec;
}

// shortlog takes the revision options, but -n is its own flag (sort by count) and -w wraps.
OptSpec gitShortlogOptions() {
  OptSpec s = gitLogOptions();
  s.ShortValued = "SGLI";
  s.ShortOptional = "MCBXUw";
  s.LongValued.push_back("group");
  s.LongOptional.push_back("format");
  return s;
}

// tag and branch list only with these (closed: every other option creates, deletes, signs or
// edits), and take operands only as patterns after -l/--list.
OptSpec gitListOptions(std::string_view flags, std::vector<std::string_view> long_flags) {
  return {.ShortFlags = flags,
          .ShortOptional = "n",
          .LongFlags = std::move(long_flags),
          .LongValued = {"contains", "no-contains", "points-at", "merged", "no-merged", "sort", "format"},
          .LongOptional = {"column", "color", "abbrev"},
          .Closed = true};
}

bool firstIs(const ReadArgs& r, std::initializer_list<std::string_view> names) {
  return !r.Operands.empty() && std::find(names.begin(), names.end(), r.Operands[0]) != names.end();
}

// The words after git's sub-command as its table reads them; for "stash list" and "stash show",
// the words after those, which git reads as log and diff read theirs.
ReadArgs gitArgs(const std::vector<Word>& w, const ReadArgs& r) {
  if (ToLower(w[r.From - 1].Text) == "stash" && firstIs(r, {"list", "show"}))
    return readOptions(gitLogOptions(), w, r.OperandAt[0] + 1);
  return r;
}

}  // namespace

// git's options before the sub-command, each a word of its own: a few only change where or how
// it prints; the others (-c, --config-env, --exec-path=, --namespace...) can make it run a
// program. A folder given with -C, --git-dir or --work-tree may be another repository, which
// brings its own configuration: it is read (gitReads).
const OptSpec& gitOptions() {
  static const OptSpec kSpec = {
      .Style = OptStyle::Exact,
      .ShortFlags = "pP",
      .ShortPath = "C",
      .LongFlags = {"no-pager", "paginate", "no-replace-objects", "literal-pathspecs", "glob-pathspecs",
                    "noglob-pathspecs", "icase-pathspecs", "no-optional-locks", "no-lazy-fetch", "no-advice",
                    "bare"},
      .LongPath = {"git-dir", "work-tree"},
      .Closed = true,
      .StopAtOperand = true};
  return kSpec;
}

std::vector<SubCommand> gitSubCommands() {
  const OptSpec plain = gitPlain();
  const OptSpec& log = gitLogOptions();
  return {
      {"log", log},
      {"status", plain},
      {"diff", log},
      {"show", log},
      {"tag", gitListOptions("li", {"list", "ignore-case", "omit-empty", "no-column", "no-color"})},
      {"blame",
       {.ShortValued = "L",
        .ShortOptional = "MC",
        .ShortPath = "S",
        .LongValued = {"ignore-rev"},
        .LongOptional = {"abbrev"},
        .LongPath = {"contents", "ignore-revs-file"},
        .LongDanger = kGitDanger}},
      {"grep",
       {.ShortValued = "eABCm",
        .ShortOptional = "O",
        .ShortPath = "f",
        .ShortDanger = "O",
        .LongValued = {"max-depth", "threads", "context", "after-context", "before-context", "max-count"},
        .LongOptional = {"open-files-in-pager", "color"},
        .LongDanger = {"output", "ext-diff", "textconv", "open-files-in-pager"},
        .ShortPattern = "ef"}},
      {"ls-files",
       {.ShortValued = "x",
        .ShortPath = "X",
        .LongValued = {"exclude", "exclude-per-directory", "with-tree", "format"},
        .LongOptional = {"abbrev"},
        .LongPath = {"exclude-from"},
        .LongDanger = kGitDanger}},
      {"ls-tree", plain},
      {"rev-parse", plain},
      {"rev-list", log},
      {"describe", plain},
      {"reflog", log},
      {"shortlog", gitShortlogOptions()},
      {"whatchanged", log},
      {"cherry", plain},
      {"cat-file", {.LongValued = {"path"}, .LongDanger = {"output", "ext-diff", "textconv", "filters"}}},
      {"for-each-ref", plain},
      {"name-rev", plain},
      {"branch", gitListOptions("larviq", {"list", "all", "remotes", "verbose", "show-current", "ignore-case",
                                           "omit-empty", "no-column", "no-color", "no-abbrev", "quiet"})},
      {"remote", {.ShortFlags = "v", .LongFlags = {"verbose"}, .Closed = true, .StopAtOperand = true}},
      {"stash", {.Closed = true, .StopAtOperand = true}},
  };
}

// Where reads are not looked up on the file system, only a folder given by a relative path that
// stays below is taken; where they are, the gate asks about one that leads outside the workspace
// (ShellPlace::Outside), however it is spelled. Returns the index of the sub-command, or 0 when
// an option is not one of git's harmless ones.
size_t gitSubcommandIndex(const std::vector<Word>& w, bool reads_checked) {
  const ReadArgs r = readOptions(gitOptions(), w, 1);
  if (r.Danger || r.Unsure || r.Operands.empty()) return 0;
  std::string base;  // where -C has moved git, relative to where the line runs
  for (const auto& o : r.Opts) {
    if (!o.Path) continue;
    if (o.At == 0) return 0;
    const std::string folder = below(base, o.Value);
    if (!reads_checked && !insideRelative(folder)) return 0;
    if (o.Name == "-C") base = folder;
  }
  return r.OperandAt[0];
}

// What a listing sub-command would change with its operands: tag and branch create without
// -l/--list, reflog expires or deletes, remote does all but "get-url", a bare "stash" stashes.
bool gitRefuses(const std::vector<Word>& w, const ReadArgs& r) {
  const std::string sub = ToLower(w[r.From - 1].Text);
  if (sub == "tag" || sub == "branch") return !r.Operands.empty() && !hasOpt(r, "-l") && !hasOpt(r, "--list");
  if (sub == "reflog") return firstIs(r, {"expire", "delete", "drop"});
  if (sub == "remote") return !r.Operands.empty() && r.Operands[0] != "get-url";
  if (sub == "stash") {
    if (!firstIs(r, {"list", "show"})) return true;
    const ReadArgs a = gitArgs(w, r);
    return a.Danger || a.Unsure;
  }
  return false;
}

// git reads the repository of the folder it runs in (or that -C, --git-dir and --work-tree
// name), the paths among its operands and the files its options name ("--contents=f",
// "-Oorderfile", "-S revs"...). Other operands (revisions) and the values of options its tables
// do not know are taken as paths too: below the folder, they are read nowhere else.
std::vector<Read> gitReads(const std::vector<Word>& w, const ReadArgs& r, bool& cwd) {
  std::vector<Read> out;
  cwd = false;
  std::string base;
  std::vector<const Opt*> repos;  // --git-dir and --work-tree, taken from where -C ends
  const ReadArgs g = readOptions(gitOptions(), w, 1);
  for (const auto& o : g.Opts) {
    if (!o.Path || o.At == 0) continue;
    if (o.Name == "-C") {
      base = below(base, o.Value);
    } else {
      repos.push_back(&o);
    }
  }
  out.push_back({base.empty() ? "." : base, "", ".", false});
  for (const Opt* o : repos) addValue(out, w, *o, base);
  const ReadArgs a = gitArgs(w, r);
  for (const auto& o : a.Opts) {
    if (o.Path || (!o.Listed && !o.Value.empty())) addValue(out, w, o, base);
  }
  for (size_t at : a.OperandAt) addBelow(out, base, w[at]);
  return out;
}

// ---- go ----

namespace {

// The flags of the go command's builds, which vet and list take too. -C moves it to another
// folder first; -vettool, -toolexec and -exec run a program of the caller's choosing.
OptSpec goBuildOptions() {
  return {.Style = OptStyle::GoFlag,
          .LongValued = {"asmflags", "buildmode", "compiler", "gccgoflags", "gcflags", "installsuffix",
                         "ldflags", "mod", "tags", "p", "covermode", "coverpkg", "o", "f"},
          .LongPath = {"C", "modfile", "overlay", "pgo", "pkgdir"},
          .LongDanger = {"vettool", "toolexec", "exec"}};
}

// A flag's name without its dashes.
std::string_view goName(const Opt& o) {
  std::string_view n = o.Name;
  n.remove_prefix(startsWith(n, "--") ? 2 : 1);
  return n;
}

}  // namespace

std::vector<SubCommand> goSubCommands() {
  OptSpec list = goBuildOptions();
  // Module queries ask the module proxy: updates, versions, retractions.
  for (std::string_view d : {"u", "versions", "retracted", "reuse"}) list.LongDanger.push_back(d);
  return {
      {"vet", goBuildOptions()},
      {"doc", {.Style = OptStyle::GoFlag}},
      {"list", list},
      {"version", {.Style = OptStyle::GoFlag}},
      {"env", {.Style = OptStyle::GoFlag, .LongDanger = {"w", "u"}}},
  };
}

// -mod=mod rewrites go.mod; "path@version" asks the module proxy.
bool goRefuses(const std::vector<Word>& w, const ReadArgs& r) {
  if (std::any_of(r.Opts.begin(), r.Opts.end(),
                  [](const Opt& o) { return goName(o) == "mod" && o.Value == "mod"; }))
    return true;
  return ToLower(w[r.From - 1].Text) == "list" &&
         std::any_of(r.Operands.begin(), r.Operands.end(),
                     [](const std::string& a) { return a.find('@') != std::string::npos; });
}

// go reads the module of the folder it runs in (or of -C), the packages among its operands and
// the files named by flags.
std::vector<Read> goReads(const std::vector<Word>& w, const ReadArgs& r, bool& cwd) {
  std::vector<Read> out;
  cwd = false;
  std::string base;
  std::vector<const Opt*> files;
  for (const auto& o : r.Opts) {
    if (!o.Path || o.At == 0) continue;
    if (goName(o) != "C") {
      files.push_back(&o);
    } else if (w[o.At].Static && !w[o.At].Glob && w[o.At].Braces.empty()) {
      base = below(base, o.Value);
    } else {
      out.push_back({"*", "", w[o.At].Raw, true});
    }
  }
  // Every path is taken from the folder -C names.
  out.push_back({base.empty() ? "." : base, "", ".", false});
  for (const Opt* o : files) addValue(out, w, *o, base);
  // go env's operands are variable names.
  if (ToLower(w[r.From - 1].Text) != "env") {
    for (size_t at : r.OperandAt) addBelow(out, base, w[at]);
  }
  return out;
}

}  // namespace penlark::permission::internal
