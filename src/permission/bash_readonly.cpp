// The read-only classifier for shell commands. The line is read as bash reads it; it counts as
// read-only only when every simple command in it is a program with a complete row
// (bash_programs.h) whose options, read as that program reads them, neither write a file nor
// run another program, and when nothing is left for bash to expand into something else: no
// substitution, no expansion or brace form in a program that has a dangerous option, no
// redirection to a file. What each command reads is then looked up on the file system.

#include <glob.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/path.h"
#include "base/strings.h"
#include "gitrepo/gitrepo.h"
#include "permission/bash_programs.h"
#include "permission/permission.h"
#include "permission/real_path.h"
#include "permission/shell_parse.h"
#include "permission/shell_rules.h"
#include "permission/shell_words.h"

namespace penlark::permission {
namespace {

using base::strings::ToLower;
using internal::Word;

// The row of the program a simple command runs: a bare name, as written.
const internal::ProgramRow* rowOf(const internal::Command& c) {
  if (c.Words.empty()) return nullptr;
  const Word& prog = c.Words[0];
  if (!prog.Literal || !prog.Static || prog.Glob || prog.Text.find('/') != std::string::npos) return nullptr;
  return internal::FindProgram(ToLower(prog.Text));
}

// ---- one simple command ----

// A simple command as the row of its program reads it: the words after the program (or after
// its sub-command) read with the table of its options.
struct Parsed {
  const internal::ProgramRow* Row = nullptr;
  internal::ReadArgs Args;
};

std::optional<Parsed> parseCommand(const internal::Command& c, bool reads_checked) {
  const internal::ProgramRow* row = rowOf(c);
  if (row == nullptr) return std::nullopt;
  if (row->SubCommands.empty()) return Parsed{row, internal::readOptions(row->Opts, c.Words, 1)};
  size_t sub_at =
      row->SubCommandAt != nullptr ? row->SubCommandAt(c.Words, reads_checked) : (c.Words.size() > 1 ? 1 : 0);
  if (sub_at == 0) return std::nullopt;
  const internal::SubCommand* sub = internal::FindSubCommand(*row, c.Words[sub_at].Text);
  if (sub == nullptr) return std::nullopt;
  return Parsed{row, internal::readOptions(sub->Opts, c.Words, sub_at + 1)};
}

// `reads_checked`: what it reads is looked up on the file system where the line runs.
std::optional<Parsed> readOnlyCommand(const internal::Command& c, bool reads_checked) {
  if (c.Assignments != 0 || c.Words.empty() || c.Opaque) return std::nullopt;
  const internal::ProgramRow* row = rowOf(c);
  if (row == nullptr || !internal::Complete(*row) || !row->Asks.empty()) return std::nullopt;
  // A command that runs another is judged by that one, nested in it.
  if (c.Wrapper && !row->Wraps) return std::nullopt;
  const bool harmless = row->Options == internal::Danger::None;
  // Another process's root or working directory reaches past every confinement of paths.
  for (size_t i = 1; i < c.Words.size(); ++i) {
    std::string_view t = c.Words[i].Text;
    if (internal::NamesProcRootOrCwd(t)) return std::nullopt;
    if (size_t eq = t.find('=');
        eq != std::string_view::npos && internal::NamesProcRootOrCwd(t.substr(eq + 1)))
      return std::nullopt;
  }
  for (const auto& in : c.Inputs) {
    if (internal::NamesProcRootOrCwd(in)) return std::nullopt;
  }
  // Every word must be read as written, except that a program without a dangerous option may
  // take a glob or a plain variable. The pipe of a "<(...)" is a file to read (its commands are
  // judged on their own).
  for (size_t i = 1; i < c.Words.size(); ++i) {
    const Word& w = c.Words[i];
    if (w.ProcessInput || (w.Literal && !w.Glob)) continue;
    if (!harmless) {
      if (!w.Literal) return std::nullopt;
      continue;  // a glob: the reader of options decides where it may stand
    }
    if (!w.Literal && !w.PlainVars) return std::nullopt;
  }
  std::optional<Parsed> p = parseCommand(c, reads_checked);
  if (!p) return std::nullopt;
  if (p->Args.Danger || (!harmless && p->Args.Unsure)) return std::nullopt;
  if (row->Refuses != nullptr && row->Refuses(c.Words, p->Args)) return std::nullopt;
  return p;
}

// The files and folders a command of a reading program reads, as written (globs not yet
// expanded, "<" inputs left to the caller); `cwd` is set when it reads the folder it runs in.
std::vector<internal::Read> commandReads(const internal::Command& c, const Parsed& p, bool& cwd) {
  cwd = false;
  const internal::Reading& reads = p.Row->Reads;
  if (const auto* spec = std::get_if<internal::ReadSpec>(&reads))
    return internal::specReads(*spec, c.Words, p.Args, cwd);
  if (const auto* fn = std::get_if<internal::ReadsFn>(&reads)) return (*fn)(c.Words, p.Args, cwd);
  return {};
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
    const std::optional<Parsed> parsed = readOnlyCommand(*c, on_disk);
    v.Program = parsed.has_value();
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
      for (auto& r : commandReads(*c, *parsed, cwd)) reads.push_back(std::move(r));
      // A "<(...)" the program does not read as a file (a script, a pattern) is not one to take.
      for (size_t i = 1; i < c->Words.size(); ++i) {
        const Word& w = c->Words[i];
        if (w.ProcessInput &&
            std::none_of(reads.begin(), reads.end(), [&](const Read& r) { return r.Pipe && r.Raw == w.Raw; }))
          v.Program = false;
      }
      if (cwd) reads.push_back({".", "", ".", false});
      for (const auto& in : c->Inputs) reads.push_back({in, "", in, false});
      const bool descending = rowOf(*c)->Descends;
      // `shown` is the path as the user is told of it.
      auto note_environ = [&](std::string_view path, const std::string& shown) {
        if (v.Environ.empty() && (couldBeEnviron(path) || (descending && couldHoldEnviron(path))))
          v.Environ = shown;
      };
      auto unknown = [&](const Read& r, const std::string& shape) {
        note_environ(shape, r.Raw);
        addDir(v.Unchecked, r.Raw);
      };
      // A path git reads through the repository's history: every place of secrets below counts.
      auto history = [&](const Read& r, const std::string& real) {
        if (r.Git != GitRead::None) addDir(v.Histories, real);
      };
      auto known = [&](const Read& r, const std::string& abs, const std::string& dir) {
        RealPath real = realOf(abs, dir, links);
        if (real.Unknown) {
          unknown(r, real.Path);
          return;
        }
        note_environ(real.Path, real.Path);
        if (!harmlessDevice(real.Path)) addDir(r.Listing ? v.Listings : v.Reals, real.Path);
        history(r, real.Path);
      };
      // Per folder the command may run in: whether a path limits what git shows there.
      std::vector<bool> git_limited(dirs.size(), false);
      // The top of the repository around the folder git runs in (the folder itself outside any);
      // empty when the folder is known only when the line runs.
      auto top_of = [&](const Read& r, const std::string& d) {
        const std::string folder = startsWith(r.Repo, "/") ? r.Repo : d + "/" + r.Repo;
        RealPath real = realOf(folder, d, links);
        if (real.Unknown) {
          unknown(r, real.Path);
          return std::string();
        }
        auto repo = gitrepo::FindRepository(real.Path);
        return repo ? repo->Top : real.Path;
      };
      auto whole = [&](const Read& r, const std::string& d) {
        if (const std::string top = top_of(r, d); !top.empty()) {
          addDir(v.Reals, top);
          addDir(v.Histories, top);
        }
      };
      // A read through git, where the file system is looked at; false for one read as any other.
      auto git = [&](const Read& r, const std::string& d, size_t di, const std::string& abs) {
        switch (r.Git) {
          case GitRead::None:
          case GitRead::Shown:
            return false;
          case GitRead::Path:
            git_limited[di] = true;
            return false;
          case GitRead::PathOrRevision:
          case GitRead::PathOrObject: {
            RealPath real = realOf(abs, d, links);
            if (!real.Unknown && !links->KnownMissing(real.Path)) {
              git_limited[di] = true;
              return false;
            }
            if (r.Git == GitRead::PathOrObject) whole(r, d);
            return true;
          }
          case GitRead::FromTop:
            if (const std::string top = top_of(r, d); !top.empty()) {
              Read at_top = r;
              at_top.Git = GitRead::Shown;
              known(at_top, top + "/" + r.Text, top);
            }
            return true;
          case GitRead::Whole:
            whole(r, d);
            return true;
          case GitRead::WholeUnlessPaths:
            if (!git_limited[di]) whole(r, d);
            return true;
        }
        return false;
      };
      for (const auto& r : reads) {
        if (r.Pipe) continue;
        for (size_t di = 0; di < dirs.size(); ++di) {
          const std::string& d = dirs[di];
          const bool rooted = startsWith(r.Text, "/") || (r.Unknown && startsWith(r.Text, "*"));
          if (r.Unknown || (!rooted && d.empty())) {
            unknown(r, rooted ? r.Text : (d.empty() ? "*" : d) + "/" + r.Text);
            continue;
          }
          const std::string abs = rooted ? r.Text : d + "/" + r.Text;
          // Without the file system, git's repository is not looked for.
          if (links != nullptr && git(r, d, di, abs)) continue;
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

std::vector<std::string> LineReads::Outside(const Command& c, const ShellPlace& place) const {
  std::vector<std::string> out;
  auto it = verdicts_.find(&c);
  if (it == verdicts_.end() || !it->second.Program) return out;
  const Verdict& v = it->second;
  if (!v.Environ.empty()) out.push_back(v.Environ);
  if (!place.Outside) return out;
  for (const auto& u : v.Unchecked) addDir(out, u);
  // The files a command names before the folders its globs list; an environment is told once.
  for (const auto* reals : {&v.Reals, &v.Listings}) {
    for (const auto& real : *reals) {
      if (!v.Environ.empty() && couldBeEnviron(real)) continue;
      if (auto o = place.Outside(real); !o.empty()) addDir(out, std::move(o));
    }
  }
  if (place.SecretBelow) {
    for (const auto& h : v.Histories) {
      if (auto o = place.SecretBelow(h); !o.empty()) addDir(out, std::move(o));
    }
  }
  return out;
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

// A "<(...)" stands as a word of its own, which a program reads as a file: every one of the line
// is such a word (a line read in a parse worker does not count them, and has none).
bool processInputsOnly(const Line& line) {
  if (!line.ProcessSubst) return true;
  size_t words = 0;
  for (const Command* c : Flatten(line)) {
    words += static_cast<size_t>(
        std::count_if(c->Words.begin(), c->Words.end(), [](const Word& w) { return w.ProcessInput; }));
  }
  return line.ProcessSubsts > 0 && words == line.ProcessSubsts;
}

// A line that can be read-only: understood, with no command substitution, background job,
// output process substitution or redirection to a file.
bool readOnlyShape(const Line& line) {
  return line.Ok && !line.Control && !line.Background && processInputsOnly(line) && !line.Substitution &&
         !line.InlineInput && !line.FileRedirect() && !line.Commands.empty();
}

}  // namespace

bool IsReadOnlyLine(const Line& line, const ShellPlace& place) {
  if (!readOnlyShape(line)) return false;
  const LineReads& reads = ReadsOf(line, place);
  auto all = Flatten(line);
  return std::all_of(all.begin(), all.end(), [&](const Command* c) { return reads.ReadOnly(*c); });
}

std::vector<std::string> OutsideRead(const Line& line, const ShellPlace& place) {
  std::vector<std::string> out;
  if (!readOnlyShape(line)) return out;
  const LineReads& reads = ReadsOf(line, place);
  auto all = Flatten(line);
  if (!std::all_of(all.begin(), all.end(), [&](const Command* c) { return reads.ReadingProgram(*c); }))
    return out;
  for (const Command* c : all) {
    for (auto& o : reads.Outside(*c, place)) addDir(out, std::move(o));
  }
  return out;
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
