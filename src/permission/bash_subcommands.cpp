// Programs with sub-commands: git and go, with the tables of their sub-commands' options.

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>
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

namespace {

// ---- what git prints of a repository's files ----

// Options of the log family (log, show, diff, whatchanged, reflog, stash) that print no file's
// content: which commits, how they are told, which files they touched and how much, and what
// changes a patch only where one is shown. Any other option, known or not, may show a patch.
bool showsNoContent(const Opt& o) {
  // clang-format off
  static const std::unordered_set<std::string_view> kLong = {
      // how much changed, and where
      "--stat", "--shortstat", "--numstat", "--summary", "--compact-summary", "--name-only",
      "--name-status", "--dirstat", "--cumulative", "--raw", "--no-patch", "--quiet", "--exit-code",
      "--stat-width", "--stat-name-width", "--stat-count", "--stat-graph-width", "--relative",
      "--no-relative", "--no-renames", "--find-renames", "--find-copies", "--find-copies-harder",
      "--break-rewrites", "--diff-filter", "--ignore-submodules", "--cached", "--staged", "--merge-base",
      // which commits
      "--all", "--branches", "--tags", "--remotes", "--glob", "--exclude", "--not", "--no-merges",
      "--merges", "--min-parents", "--max-parents", "--first-parent", "--reverse", "--topo-order",
      "--date-order", "--author-date-order", "--follow", "--max-count", "--skip", "--since", "--until",
      "--after", "--before", "--author", "--committer", "--grep", "--all-match", "--invert-grep",
      "--regexp-ignore-case", "--basic-regexp", "--extended-regexp", "--fixed-strings", "--perl-regexp",
      "--left-right", "--left-only", "--right-only", "--boundary", "--cherry-pick", "--cherry-mark",
      "--ancestry-path", "--simplify-by-decoration", "--simplify-merges", "--full-history", "--dense",
      "--sparse", "--no-walk", "--do-walk", "--walk-reflogs", "--in-commit-order", "--show-pulls",
      // how they are told
      "--oneline", "--graph", "--decorate", "--no-decorate", "--decorate-refs", "--decorate-refs-exclude",
      "--abbrev-commit", "--no-abbrev-commit", "--abbrev", "--no-abbrev", "--relative-date", "--date",
      "--pretty", "--format", "--source", "--use-mailmap", "--mailmap", "--no-mailmap", "--color",
      "--no-color", "--parents", "--children", "--encoding", "--no-notes", "--no-standard-notes",
      "--expand-tabs", "--no-expand-tabs", "--null", "--count", "--show-linear-break", "--log-size",
      // what changes a patch only where one is shown
      "--no-prefix", "--src-prefix", "--dst-prefix", "--line-prefix", "--diff-algorithm", "--histogram",
      "--patience", "--minimal", "--text", "--ignore-space-change", "--ignore-all-space",
      "--ignore-blank-lines", "--ignore-space-at-eol", "--ignore-cr-at-eol", "--ignore-matching-lines",
      "--no-ext-diff", "--no-textconv", "--inter-hunk-context", "--no-color-moved", "--anchored",
      "--rotate-to", "--skip-to", "--output-indicator-new", "--output-indicator-old",
      "--output-indicator-context"};
  // clang-format on
  // -n and a bare count, the pickaxe (-S, -G), regex kinds (-i -E -F -P), reflogs (-g), renames
  // and copies (-M -C -B -l), no patch (-s), NUL ends (-z), the order and dirstat files (-O -X),
  // lines to ignore (-I), and the patch's own modifiers (-a -b -w -R -D).
  static constexpr std::string_view kShort = "nSGiEFPgMCBlszOXIabwRD0123456789";
  if (startsWith(o.Name, "--")) return kLong.contains(o.Name);
  return o.Name.size() == 2 && kShort.find(o.Name[1]) != std::string_view::npos;
}

// Options of show, diff and "stash show" that leave out the patch they show by default.
bool leavesOutPatch(const Opt& o) {
  static const std::unordered_set<std::string_view> kNames = {
      "--stat",    "--shortstat",       "--numstat", "--name-only", "--name-status", "--summary",
      "--dirstat", "--compact-summary", "--raw",     "-s",          "--no-patch",    "--quiet",
      "-X"};
  return kNames.contains(o.Name);
}

// Options of status, none of which shows a change's content (-v does).
bool statusShowsNoContent(const Opt& o) {
  // clang-format off
  static const std::unordered_set<std::string_view> kNames = {
      "-s", "-b", "-u", "-z", "--short", "--branch", "--porcelain", "--long", "--untracked-files",
      "--ignored", "--null", "--column", "--no-column", "--ahead-behind", "--no-ahead-behind", "--renames",
      "--no-renames", "--find-renames", "--show-stash", "--ignore-submodules", "--no-optional-locks"};
  // clang-format on
  return kNames.contains(o.Name);
}

// A revision that names a commit wherever it stands, never a file's content: HEAD (or "@",
// ORIG_HEAD...) with "~n", "^n" and "@{...}" steps, or a range of two such.
bool commitRevision(std::string_view t) {
  auto one = [](std::string_view s) {
    if (s.empty()) return true;  // an open end of a range is HEAD
    bool named = false;
    for (std::string_view head : {"HEAD", "ORIG_HEAD", "FETCH_HEAD", "MERGE_HEAD", "@"}) {
      if (startsWith(s, head)) {
        s.remove_prefix(head.size());
        named = true;
        break;
      }
    }
    if (!named) return false;
    while (!s.empty()) {
      if (s[0] == '~' || s[0] == '^') {
        s.remove_prefix(1);
        while (!s.empty() && s[0] >= '0' && s[0] <= '9') s.remove_prefix(1);
      } else if (startsWith(s, "@{")) {
        const size_t close = s.find('}');
        if (close == std::string_view::npos) return false;
        s.remove_prefix(close + 1);
      } else {
        return false;
      }
    }
    return true;
  };
  const size_t dots = t.find("..");
  if (dots == std::string_view::npos) return !t.empty() && one(t);
  const size_t after = t.substr(dots).starts_with("...") ? dots + 3 : dots + 2;
  return one(t.substr(0, dots)) && one(t.substr(after));
}

// The ":" of a "revision:path" word, past any "@{...}" of the revision; npos when there is none.
size_t revisionColon(std::string_view t) {
  int depth = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '{') ++depth;
    if (t[i] == '}' && depth > 0) --depth;
    if (t[i] == ':' && depth == 0) return i;
  }
  return std::string_view::npos;
}

// What a sub-command may print of the files of its repository, from its words.
struct GitShows {
  bool Diffs = false;    // patches, of the whole repository unless its paths limit them
  bool Objects = false;  // a revision it is given may name a file's content
  bool Paths = false;    // it prints the content of the paths it is given
  bool Whole = false;    // any file of the repository, whatever paths it is given
  bool Pattern = false;  // its first operand is a pattern
  bool Here = false;     // given no path, it prints the files below the folder it runs in
  bool Any() const { return Diffs || Objects || Paths || Whole; }
};

GitShows gitShows(const std::vector<Word>& w, const ReadArgs& r, const ReadArgs& a) {
  const std::string sub = ToLower(w[r.From - 1].Text);
  auto all = [&](bool (*fn)(const Opt&)) { return std::all_of(a.Opts.begin(), a.Opts.end(), fn); };
  auto any = [&](bool (*fn)(const Opt&)) { return std::any_of(a.Opts.begin(), a.Opts.end(), fn); };
  GitShows s;
  const bool show = sub == "show" || sub == "diff" || (sub == "stash" && firstIs(r, {"show"}));
  if (show) {
    s.Diffs = !(all(&showsNoContent) && any(&leavesOutPatch));
    s.Objects = sub != "stash" && !hasOpt(a, "--no-index");
  } else if (sub == "log" || sub == "whatchanged" || sub == "reflog" || sub == "stash") {
    s.Diffs = !all(&showsNoContent);
  } else if (sub == "status") {
    s.Diffs = !all(&statusShowsNoContent);
  } else if (sub == "grep") {
    s.Paths = true;
    s.Objects = !hasOpt(a, "--no-index");
    s.Pattern = std::none_of(a.Opts.begin(), a.Opts.end(), [](const Opt& o) { return o.Pattern; });
    s.Here = true;
  } else if (sub == "blame") {
    s.Paths = true;
  } else if (sub == "cat-file") {
    s.Whole = true;
  }
  // A patch of the whole commit, whatever paths select the commits; and the history of lines.
  if (s.Diffs && (hasOpt(a, "--full-diff") || hasOpt(a, "-L"))) s.Whole = true;
  return s;
}

// The word "--" after which every word is a path, or the end of the words.
size_t pathsFrom(const std::vector<Word>& w, const ReadArgs& a) {
  for (size_t i = a.From; i < w.size(); ++i) {
    if (w[i].Text != "--") continue;
    const bool value =
        std::any_of(a.Opts.begin(), a.Opts.end(), [&](const Opt& o) { return o.At == i && !o.Attached; });
    if (!value) return i;
  }
  return w.size();
}

// The reads of a sub-command that prints files of its repository, for its operands.
void gitContentReads(std::vector<Read>& out, const std::vector<Word>& w, const ReadArgs& a, const GitShows& s,
                     const std::string& base) {
  const std::string repo = base.empty() ? "." : base;
  const size_t paths_from = pathsFrom(w, a);
  auto add = [&](std::string text, GitRead how, const Word& x) {
    out.push_back({std::move(text), "", x.Raw, false, false, false, how, repo});
  };
  // Whether a commit is shown (HEAD when no revision is named): only "rev:path" words name none.
  bool commits = false, named = false;
  for (size_t k = 0; k < a.OperandAt.size(); ++k) {
    const size_t at = a.OperandAt[k];
    const Word& x = w[at];
    if (s.Pattern && k == 0 && at < paths_from) continue;  // the pattern
    if (!x.Static || x.Glob || !x.Braces.empty() || x.ProcessInput) {
      const size_t first = out.size();
      addBelow(out, base, x);
      for (size_t i = first; i < out.size(); ++i) {
        out[i].Git = GitRead::Path;
        out[i].Repo = repo;
      }
      continue;
    }
    const std::string& t = x.Text;
    if (at > paths_from) {
      // A path; one with magic (":/", ":(top)", ":!x"...) may reach the whole repository.
      if (startsWith(t, ":")) {
        add(".", GitRead::Whole, x);
      } else {
        add(below(base, t), GitRead::Path, x);
      }
      continue;
    }
    named = true;
    if (startsWith(t, ":/")) {
      // The newest commit whose message matches.
      if (s.Objects) add(".", GitRead::Whole, x);
      commits = true;
      continue;
    }
    if (const size_t colon = revisionColon(t); colon != std::string::npos) {
      // "rev:path" and ":path" (":n:path" a stage of the index): a path from the top, or from
      // the folder git runs in when it starts with "./" or "../".
      std::string p = t.substr(colon + 1);
      if (colon == 0 && p.size() >= 2 && p[1] == ':' && p[0] >= '0' && p[0] <= '3') p = p.substr(2);
      if (startsWith(p, "./") || startsWith(p, "../") || p == "." || p == "..") {
        add(below(base, p), GitRead::Shown, x);
      } else {
        add(p, GitRead::FromTop, x);
      }
      continue;
    }
    commits = true;
    if (commitRevision(t)) continue;
    add(below(base, t), s.Objects ? GitRead::PathOrObject : GitRead::PathOrRevision, x);
  }
  const bool paths = std::any_of(out.begin(), out.end(), [](const Read& x) {
    return x.Git == GitRead::Path || x.Git == GitRead::PathOrRevision || x.Git == GitRead::PathOrObject;
  });
  if (s.Here && !paths) add(repo, GitRead::Path, w[a.From - 1]);
  if (s.Whole) add(".", GitRead::Whole, w[a.From - 1]);
  if (s.Diffs && (commits || !named)) add(".", GitRead::WholeUnlessPaths, w[a.From - 1]);
}

}  // namespace

// git reads the repository of the folder it runs in (or that -C, --git-dir and --work-tree
// name), the paths among its operands and the files its options name ("--contents=f",
// "-Oorderfile", "-S revs"...). Other operands (revisions) and the values of options its tables
// do not know are taken as paths too: below the folder, they are read nowhere else. A
// sub-command that prints files of the repository reads them from its history too, where it may
// reach past the folder and past what the sandbox hides (GitRead).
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
  if (const GitShows shows = gitShows(w, r, a); shows.Any()) {
    gitContentReads(out, w, a, shows, base);
  } else {
    for (size_t at : a.OperandAt) addBelow(out, base, w[at]);
  }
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
