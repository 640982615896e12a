// Programs with sub-commands: git and go.

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/strings.h"
#include "permission/bash_programs.h"

namespace penlark::permission::internal {
namespace {

using base::strings::ToLower;

// Whether a word from `from` on satisfies `pred` (given its text).
template <typename Pred>
bool anyWordFrom(const std::vector<Word>& w, size_t from, Pred pred) {
  return std::any_of(w.begin() + static_cast<long>(from), w.end(),
                     [&](const Word& a) { return pred(a.Text); });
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

}  // namespace

// git's options before the sub-command: a few only change where or how it prints; the others
// (-c, --config-env, --exec-path=, --namespace...) can make it run a program. A folder given
// with -C, --git-dir or --work-tree may be another repository, which brings its own
// configuration: it is read (gitReads), and where the reads are looked up on the file system
// the gate asks about one that leads outside the workspace (ShellPlace::Outside), however it is
// spelled; where they are not, only a relative folder that stays below is taken. Returns the
// index of the sub-command, or 0 when an option is not one of these.
size_t gitSubcommandIndex(const std::vector<Word>& w, bool reads_checked) {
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
      if (!reads_checked && !insideRelative(folder)) return 0;
      if (w[i].Text == "-C") base = folder;
      i = next;
      continue;
    }
    if (!kHarmless.contains(w[i].Text)) return 0;
    ++i;
  }
  return i < w.size() ? i : 0;
}

bool gitRefuses(const std::vector<Word>& w, size_t from) {
  return gitSubcommandWrites(ToLower(w[from - 1].Text), w, from);
}

// git reads the repository of the folder it runs in (or that -C, --git-dir and --work-tree
// name), the paths among its operands and files named by options ("--contents=f",
// "--exclude-from=f", "-Oorderfile"...). Other operands (revisions, values of options) are
// taken as paths too: below the folder, they are read nowhere else.
std::vector<Read> gitReads(const std::vector<Word>& w, bool& cwd) {
  std::vector<Read> out;
  cwd = false;
  size_t sub_at = gitSubcommandIndex(w, true);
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

// ---- go ----

namespace {

// A flag of Go's flag package: one or two dashes, "=value" optional.
std::string_view goFlag(std::string_view a) {
  if (!startsWith(a, "-")) return {};
  a.remove_prefix(startsWith(a, "--") ? 2 : 1);
  return a.substr(0, a.find('='));
}

}  // namespace

bool goRefuses(const std::vector<Word>& w, size_t from) {
  auto any = [&](auto pred) {
    return std::any_of(w.begin() + static_cast<long>(from), w.end(),
                       [&](const Word& a) { return pred(a.Text); });
  };
  const std::string sub = ToLower(w[from - 1].Text);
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

// go reads the module of the folder it runs in (or of -C), the packages among its operands and
// files named by flags.
std::vector<Read> goReads(const std::vector<Word>& w, bool& cwd) {
  static const std::unordered_set<std::string_view> kValued = {
      "f",        "tags",       "mod",      "modfile",   "overlay", "pgo",           "C",
      "compiler", "gccgoflags", "gcflags",  "asmflags",  "ldflags", "installsuffix", "p",
      "pkgdir",   "covermode",  "coverpkg", "buildmode", "o",       "reuse"};
  static const std::unordered_set<std::string_view> kPath = {"C",   "modfile", "overlay",
                                                             "pgo", "pkgdir",  "reuse"};
  std::vector<Read> out;
  cwd = false;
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

}  // namespace penlark::permission::internal
