#include "permission/shell_rules.h"

#include <fnmatch.h>
#include <glob.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/path.h"
#include "permission/real_path.h"
#include "permission/shell_words.h"

namespace penlark::permission::internal {
namespace {

// A line's commands give at most this many forms each (globs expanded, paths cleaned...).
constexpr size_t kMaxForms = 64;
// Forms with parts known only when the line runs are compared by intersecting globs, which costs
// more: a command gives at most this many.
constexpr size_t kMaxUnknownForms = 8;
// A glob operand is expanded to at most this many names, and only when at most this many of
// its folder levels hold glob characters.
constexpr size_t kMaxGlobNames = 32;
constexpr size_t kMaxGlobLevels = 2;

std::string join(const std::vector<std::string>& words, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

bool hasGlobChar(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

bool hasDotDot(std::string_view p) {
  std::string s = "/" + std::string(p) + "/";
  return s.find("/../") != std::string::npos;
}

std::string absolute(const std::string& dir, const std::string& p) {
  if (!p.empty() && p[0] == '/') return base::path::Clean(p);
  if (dir.empty()) return base::path::Clean(p);
  return base::path::Clean(dir + "/" + p);
}

// The same place relative to the working directory when it lies inside it, else absolute.
std::string relative(const std::string& wd, const std::string& abs) {
  if (wd.empty()) return abs;
  if (abs == wd) return ".";
  if (wd == "/") return abs.substr(1);
  if (abs.starts_with(wd + "/")) return abs.substr(wd.size() + 1);
  return abs;
}

// "~" and "$HOME" at the start of a rule word, as the command's words have them resolved.
std::string expandHome(std::string_view w, const std::string& home) {
  if (home.empty()) return std::string(w);
  if (w == "~" || w.starts_with("~/")) return home + std::string(w.substr(1));
  if (w == "$HOME" || w.starts_with("$HOME/")) return home + std::string(w.substr(5));
  if (w == "${HOME}" || w.starts_with("${HOME}/")) return home + std::string(w.substr(7));
  return std::string(w);
}

// ---- options as each program reads them ----

// A program's long options (every one it takes, so that an abbreviation is read as the program
// reads it), each with the short option it is the same as, and the short options that stand for
// others.
struct OptionTable {
  std::vector<std::pair<std::string_view, std::string_view>> Long;
  std::vector<std::pair<char, std::string_view>> Short;  // "-D" is "-d -f"
};

// Keyed by the program, or "git <sub-command>". These programs read options with GNU
// getopt_long or git's parse-options: a long option may be shortened to any prefix that names
// one option only.
const std::unordered_map<std::string_view, OptionTable>& optionTables() {
  static const std::unordered_map<std::string_view, OptionTable> kTables = {
      {"rm",
       {{{"force", "-f"},
         {"interactive", ""},
         {"one-file-system", ""},
         {"no-preserve-root", ""},
         {"preserve-root", ""},
         {"recursive", "-r"},
         {"dir", "-d"},
         {"verbose", "-v"},
         {"help", ""},
         {"version", ""}},
        {{'R', "-r"}}}},
      {"cp",
       {{{"archive", "-a"},
         {"attributes-only", ""},
         {"backup", "-b"},
         {"copy-contents", ""},
         {"dereference", "-L"},
         {"force", "-f"},
         {"interactive", "-i"},
         {"link", "-l"},
         {"no-dereference", "-P"},
         {"no-clobber", "-n"},
         {"preserve", ""},
         {"no-preserve", ""},
         {"parents", ""},
         {"recursive", "-r"},
         {"reflink", ""},
         {"remove-destination", ""},
         {"sparse", ""},
         {"strip-trailing-slashes", ""},
         {"symbolic-link", "-s"},
         {"suffix", "-S"},
         {"target-directory", "-t"},
         {"no-target-directory", "-T"},
         {"update", "-u"},
         {"verbose", "-v"},
         {"one-file-system", "-x"},
         {"context", "-Z"},
         {"help", ""},
         {"version", ""}},
        {{'R', "-r"}}}},
      {"mv",
       {{{"backup", "-b"},
         {"force", "-f"},
         {"interactive", "-i"},
         {"no-clobber", "-n"},
         {"no-copy", ""},
         {"strip-trailing-slashes", ""},
         {"suffix", "-S"},
         {"target-directory", "-t"},
         {"no-target-directory", "-T"},
         {"update", "-u"},
         {"verbose", "-v"},
         {"context", "-Z"},
         {"exchange", ""},
         {"help", ""},
         {"version", ""}},
        {}}},
      {"chmod",
       {{{"changes", "-c"},
         {"no-preserve-root", ""},
         {"preserve-root", ""},
         {"quiet", "-f"},
         {"silent", "-f"},
         {"reference", ""},
         {"recursive", "-R"},
         {"verbose", "-v"},
         {"help", ""},
         {"version", ""}},
        {}}},
      {"chown",
       {{{"changes", "-c"},
         {"dereference", ""},
         {"no-dereference", "-h"},
         {"from", ""},
         {"no-preserve-root", ""},
         {"preserve-root", ""},
         {"quiet", "-f"},
         {"silent", "-f"},
         {"reference", ""},
         {"recursive", "-R"},
         {"verbose", "-v"},
         {"help", ""},
         {"version", ""}},
        {}}},
      {"chgrp",
       {{{"changes", "-c"},
         {"dereference", ""},
         {"no-dereference", "-h"},
         {"no-preserve-root", ""},
         {"preserve-root", ""},
         {"quiet", "-f"},
         {"silent", "-f"},
         {"reference", ""},
         {"recursive", "-R"},
         {"verbose", "-v"},
         {"help", ""},
         {"version", ""}},
        {}}},
      {"shred",
       {{{"force", "-f"},
         {"iterations", "-n"},
         {"random-source", ""},
         {"size", "-s"},
         {"remove", "-u"},
         {"verbose", "-v"},
         {"exact", "-x"},
         {"zero", "-z"},
         {"help", ""},
         {"version", ""}},
        {}}},
      {"ln",
       {{{"backup", "-b"},
         {"directory", "-d"},
         {"force", "-f"},
         {"interactive", "-i"},
         {"logical", "-L"},
         {"no-dereference", "-n"},
         {"physical", "-P"},
         {"relative", "-r"},
         {"symbolic", "-s"},
         {"suffix", "-S"},
         {"target-directory", "-t"},
         {"no-target-directory", "-T"},
         {"verbose", "-v"},
         {"help", ""},
         {"version", ""}},
        {}}},
      {"truncate",
       {{{"no-create", "-c"},
         {"io-blocks", "-o"},
         {"reference", "-r"},
         {"size", "-s"},
         {"help", ""},
         {"version", ""}},
        {}}},
      {"tee",
       {{{"append", "-a"}, {"ignore-interrupts", "-i"}, {"output-error", ""}, {"help", ""}, {"version", ""}},
        {}}},
      {"sed",
       {{{"in-place", "-i"},
         {"expression", "-e"},
         {"file", "-f"},
         {"quiet", "-n"},
         {"silent", "-n"},
         {"debug", ""},
         {"follow-symlinks", ""},
         {"line-length", "-l"},
         {"null-data", "-z"},
         {"zero-terminated", "-z"},
         {"posix", ""},
         {"regexp-extended", "-E"},
         {"separate", "-s"},
         {"sandbox", ""},
         {"unbuffered", "-u"},
         {"binary", "-b"},
         {"help", ""},
         {"version", ""}},
        {}}},
      {"git push",
       {{{"all", ""},
         {"branches", ""},
         {"mirror", ""},
         {"delete", "-d"},
         {"tags", ""},
         {"dry-run", "-n"},
         {"porcelain", ""},
         {"force", "-f"},
         {"force-with-lease", ""},
         {"force-if-includes", ""},
         {"no-force-if-includes", ""},
         {"repo", ""},
         {"set-upstream", "-u"},
         {"thin", ""},
         {"no-thin", ""},
         {"quiet", "-q"},
         {"verbose", "-v"},
         {"progress", ""},
         {"no-progress", ""},
         {"prune", ""},
         {"no-verify", ""},
         {"verify", ""},
         {"follow-tags", ""},
         {"no-follow-tags", ""},
         {"signed", ""},
         {"no-signed", ""},
         {"atomic", ""},
         {"no-atomic", ""},
         {"push-option", "-o"},
         {"receive-pack", ""},
         {"exec", ""},
         {"ipv4", "-4"},
         {"ipv6", "-6"},
         {"recurse-submodules", ""},
         {"no-recurse-submodules", ""}},
        {}}},
      {"git clean",
       {{{"dry-run", "-n"}, {"force", "-f"}, {"interactive", "-i"}, {"quiet", "-q"}, {"exclude", "-e"}}, {}}},
      {"git branch",
       {{{"delete", "-d"},
         {"force", "-f"},
         {"move", "-m"},
         {"copy", "-c"},
         {"list", "-l"},
         {"all", "-a"},
         {"remotes", "-r"},
         {"verbose", "-v"},
         {"quiet", "-q"},
         {"set-upstream-to", "-u"},
         {"unset-upstream", ""},
         {"track", "-t"},
         {"no-track", ""},
         {"create-reflog", ""},
         {"edit-description", ""},
         {"contains", ""},
         {"no-contains", ""},
         {"merged", ""},
         {"no-merged", ""},
         {"points-at", ""},
         {"sort", ""},
         {"format", ""},
         {"column", ""},
         {"no-column", ""},
         {"color", ""},
         {"no-color", ""},
         {"abbrev", ""},
         {"no-abbrev", ""},
         {"show-current", ""},
         {"ignore-case", "-i"},
         {"recurse-submodules", ""},
         {"omit-empty", ""}},
        {{'D', "-d -f"}, {'M', "-m -f"}, {'C', "-c -f"}}}},
      {"git tag",
       {{{"annotate", "-a"},  {"sign", "-s"},        {"no-sign", ""},       {"local-user", "-u"},
         {"force", "-f"},     {"delete", "-d"},      {"verify", "-v"},      {"message", "-m"},
         {"file", "-F"},      {"list", "-l"},        {"sort", ""},          {"contains", ""},
         {"no-contains", ""}, {"merged", ""},        {"no-merged", ""},     {"points-at", ""},
         {"column", ""},      {"no-column", ""},     {"create-reflog", ""}, {"format", ""},
         {"color", ""},       {"ignore-case", "-i"}, {"cleanup", ""},       {"edit", "-e"},
         {"trailer", ""},     {"omit-empty", ""}},
        {}}},
      {"git reset",
       {{{"hard", ""},
         {"soft", ""},
         {"mixed", ""},
         {"keep", ""},
         {"merge", ""},
         {"quiet", "-q"},
         {"no-quiet", ""},
         {"patch", "-p"},
         {"intent-to-add", "-N"},
         {"pathspec-from-file", ""},
         {"pathspec-file-nul", ""},
         {"recurse-submodules", ""},
         {"no-recurse-submodules", ""},
         {"refresh", ""},
         {"no-refresh", ""}},
        {}}},
      {"git checkout",
       {{{"force", "-f"},
         {"quiet", "-q"},
         {"ours", ""},
         {"theirs", ""},
         {"track", "-t"},
         {"no-track", ""},
         {"detach", ""},
         {"orphan", ""},
         {"ignore-skip-worktree-bits", ""},
         {"merge", "-m"},
         {"conflict", ""},
         {"patch", "-p"},
         {"ignore-other-worktrees", ""},
         {"overwrite-ignore", ""},
         {"no-overwrite-ignore", ""},
         {"recurse-submodules", ""},
         {"no-recurse-submodules", ""},
         {"progress", ""},
         {"no-progress", ""},
         {"pathspec-from-file", ""},
         {"pathspec-file-nul", ""},
         {"guess", ""},
         {"no-guess", ""},
         {"overlay", ""},
         {"no-overlay", ""}},
        {}}},
      {"git rm",
       {{{"force", "-f"},
         {"dry-run", "-n"},
         {"cached", ""},
         {"ignore-unmatch", ""},
         {"quiet", "-q"},
         {"sparse", ""},
         {"pathspec-from-file", ""},
         {"pathspec-file-nul", ""}},
        {}}},
  };
  return kTables;
}

// Programs whose option parser takes no abbreviation: a long option is exactly what it says.
bool takesNoAbbreviation(std::string_view prog) {
  static const std::unordered_set<std::string_view> kSet = {
      "kubectl", "docker", "podman", "go", "rg", "cargo", "curl", "helm", "gh", "terraform", "npx"};
  return kSet.contains(prog);
}

// Splits words into options (short groups split, "--opt=value" split, long names and their
// abbreviations mapped to the option they name, an ambiguous abbreviation to every option it
// could name) and the rest. Words after "--" are operands. `key` is the program, or
// "git <sub-command>".
void splitOptions(std::string_view key, const std::vector<std::string>& words, size_t from,
                  std::vector<std::string>& options, std::vector<std::string>& operands) {
  const auto& tables = optionTables();
  auto it = tables.find(key);
  const OptionTable* table = it == tables.end() ? nullptr : &it->second;
  bool only_operands = false;
  auto add_short = [&](char c) {
    if (table != nullptr) {
      for (const auto& [letter, means] : table->Short) {
        if (letter != c) continue;
        for (auto f : Fields(means)) options.emplace_back(f);
        return;
      }
    }
    options.push_back(std::string{'-', c});
  };
  for (size_t i = from; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (only_operands || w.size() < 2 || w[0] != '-') {
      // git's force push without an option: a refspec that starts with "+".
      if (key == "git push" && w.size() > 1 && w[0] == '+') {
        options.emplace_back("-f");
        operands.push_back(w.substr(1));
        continue;
      }
      operands.push_back(w);
      continue;
    }
    if (w == "--") {
      only_operands = true;
      continue;
    }
    if (w.starts_with("--")) {
      std::string_view body = std::string_view(w).substr(2);
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      bool mapped = false;
      if (table != nullptr && !name.empty() && !hasGlobChar(name)) {
        auto exact = std::find_if(table->Long.begin(), table->Long.end(),
                                  [&](const auto& o) { return o.first == name; });
        if (exact != table->Long.end()) {
          options.push_back(exact->second.empty() ? "--" + std::string(exact->first)
                                                  : std::string(exact->second));
          mapped = true;
        } else {
          for (const auto& o : table->Long) {
            if (!o.first.starts_with(name)) continue;
            options.push_back(o.second.empty() ? "--" + std::string(o.first) : std::string(o.second));
            mapped = true;
          }
        }
      }
      if (!mapped) options.push_back("--" + std::string(name));
      if (eq != std::string_view::npos) operands.emplace_back(body.substr(eq + 1));
      continue;
    }
    bool letters = std::all_of(w.begin() + 1, w.end(),
                               [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
    if (letters) {
      for (size_t k = 1; k < w.size(); ++k) add_short(w[k]);
    } else {
      options.push_back(w);
    }
  }
  std::sort(options.begin(), options.end());
  options.erase(std::unique(options.begin(), options.end()), options.end());
}

// git's options before its sub-command say where and how it runs, not what: left out of the
// canonical form so that "git -C x push -f" is "git push -f".
size_t gitSubcommandStart(const std::vector<std::string>& w) {
  size_t i = 1;
  while (i < w.size() && w[i].starts_with("-")) {
    const std::string& a = w[i];
    if ((a == "-C" || a == "-c" || a == "--git-dir" || a == "--work-tree" || a == "--namespace" ||
         a == "--config-env") &&
        i + 1 < w.size()) {
      i += 2;
    } else {
      ++i;
    }
  }
  return i;
}

// docker's (and podman's) sub-commands in their group spellings and aliases, each mapped to one
// form: "container exec" is "exec", "image rm" is "rmi", "network remove" is "network rm".
// Options before the sub-command (which daemon, which configuration) are left out, as for git.
std::vector<std::string> canonicalContainerWords(const std::vector<std::string>& w,
                                                 std::vector<size_t>& origin) {
  static const std::unordered_set<std::string_view> kValued = {
      "-H",          "--host",      "-c",        "--context", "--config", "-l",
      "--log-level", "--tlscacert", "--tlscert", "--tlskey",  "--url",    "--connection"};
  size_t i = 1;
  while (i < w.size() && w[i].starts_with("-")) {
    i += kValued.contains(w[i]) && i + 1 < w.size() ? 2 : 1;
  }
  std::vector<std::string> out{w[0]};
  origin = {0};
  auto rest = [&](size_t from) {
    for (size_t k = from; k < w.size(); ++k) {
      out.push_back(w[k]);
      origin.push_back(k);
    }
  };
  if (i >= w.size()) return out;
  static const std::unordered_map<std::string_view, std::unordered_map<std::string_view, std::string_view>>
      kGroups = {
          {"container",
           {{"ls", "ps"},           {"list", "ps"},       {"ps", "ps"},           {"rm", "rm"},
            {"remove", "rm"},       {"attach", "attach"}, {"commit", "commit"},   {"cp", "cp"},
            {"create", "create"},   {"diff", "diff"},     {"exec", "exec"},       {"export", "export"},
            {"inspect", "inspect"}, {"kill", "kill"},     {"logs", "logs"},       {"pause", "pause"},
            {"port", "port"},       {"rename", "rename"}, {"restart", "restart"}, {"run", "run"},
            {"start", "start"},     {"stats", "stats"},   {"stop", "stop"},       {"top", "top"},
            {"unpause", "unpause"}, {"update", "update"}, {"wait", "wait"}}},
          {"image",
           {{"ls", "images"},
            {"list", "images"},
            {"rm", "rmi"},
            {"remove", "rmi"},
            {"build", "build"},
            {"history", "history"},
            {"import", "import"},
            {"inspect", "inspect"},
            {"load", "load"},
            {"pull", "pull"},
            {"push", "push"},
            {"save", "save"},
            {"tag", "tag"}}},
          {"builder", {{"build", "build"}}},
      };
  static const std::unordered_map<std::string_view, std::string_view> kAliases = {
      {"remove", "rm"}, {"list", "ls"}, {"container-ls", "ps"}};
  std::string_view sub = w[i];
  if (auto g = kGroups.find(sub); g != kGroups.end() && i + 1 < w.size()) {
    if (auto m = g->second.find(w[i + 1]); m != g->second.end()) {
      out.emplace_back(m->second);
      origin.push_back(i + 1);
      rest(i + 2);
      return out;
    }
  }
  static const std::unordered_set<std::string_view> kOtherGroups = {
      "network", "volume", "container", "image", "plugin",  "secret",
      "config",  "node",   "service",   "stack", "context", "system"};
  if (kOtherGroups.contains(sub) && i + 1 < w.size()) {
    out.emplace_back(sub);
    auto a = kAliases.find(w[i + 1]);
    out.emplace_back(a != kAliases.end() ? a->second : std::string_view(w[i + 1]));
    origin.push_back(i);
    origin.push_back(i + 1);
    rest(i + 2);
    return out;
  }
  rest(i);
  return out;
}

// The words of a command in their canonical spelling, where the index at which options and
// operands start, and the key of its option table.
struct Canonical {
  std::vector<std::string> Words;
  std::vector<size_t> Origin;  // for each word, the index of the word it came from
  size_t From = 1;
  std::string Key;
};

Canonical canonical(const std::vector<std::string>& words) {
  Canonical c;
  std::string_view prog = words.empty() ? std::string_view() : std::string_view(words[0]);
  if (prog == "docker" || prog == "podman") {
    c.Words = canonicalContainerWords(words, c.Origin);
  } else {
    c.Words = words;
    for (size_t i = 0; i < words.size(); ++i) c.Origin.push_back(i);
  }
  c.Key = std::string(prog);
  if (prog == "git") {
    c.From = gitSubcommandStart(c.Words);
    if (c.From < c.Words.size()) c.Key = "git " + c.Words[c.From];
  }
  return c;
}

// A rule's words in canonical spelling. A word that ends in a glob ("rm*") is looked up without
// it, and the glob is put back on the word it maps to: "docker container rm*" is "docker rm*",
// "docker image remove*" is "docker rmi*".
Canonical canonicalRule(const std::vector<std::string>& words) {
  std::vector<std::string> bare = words;
  std::vector<std::string> globs(words.size());
  for (size_t i = 1; i < bare.size(); ++i) {
    size_t end = bare[i].find_last_not_of('*');
    if (end != std::string::npos && end + 1 < bare[i].size()) {
      globs[i] = bare[i].substr(end + 1);
      bare[i].resize(end + 1);
    }
  }
  Canonical c = canonical(bare);
  for (size_t i = 0; i < c.Words.size(); ++i) c.Words[i] += globs[c.Origin[i]];
  return c;
}

bool matchText(const Rule& r, std::string_view pattern, std::string_view text) {
  return r.Literal ? pattern == text : GlobMatch(pattern, text);
}

// As matchText, for a text in which "*" stands for a part known only when the line runs: the
// rule matches when it could match what the line turns out to hold.
bool couldMatch(const Rule& r, std::string_view pattern, std::string_view shape) {
  return r.Literal ? GlobMatch(shape, pattern) : GlobsIntersect(pattern, shape);
}

}  // namespace

ShellView::ShellView(const Line& line, const ShellPlace& place) : understood_(line.Ok), place_(place) {
  // A "cd DIR" earlier in the line moves where later relative names point; every place a
  // command could run in is tried.
  std::vector<std::string> dirs;
  if (!place.WorkDir.empty()) dirs.push_back(place.WorkDir);
  LinkCache links;
  for (const Command* c : Flatten(line)) {
    if (c->Words.empty()) continue;
    Cmd out;
    const Word& prog = c->Words[0];
    out.Opaque = c->Opaque;
    out.ArgsUnknown = c->OpenTail;
    if (!prog.Static) {
      out.ProgramUnknown = true;
    } else if (prog.Glob) {
      out.ProgramPattern = BareName(prog.Pattern);
    }
    out.Program = BareName(prog.Text);
    // The words as bash passes them: brace forms expanded, empty results dropped. Beside them,
    // the words with each part known only when the line runs as "*" (their shapes).
    std::vector<std::string> words{out.Program};
    std::vector<std::string> shapes{out.Program};
    std::vector<const Word*> origin{&prog};
    for (size_t i = 1; i < c->Words.size(); ++i) {
      const Word& w = c->Words[i];
      if (!w.Static) out.ArgsUnknown = true;
      if (!w.Braces.empty()) {
        for (const auto& b : w.Braces) {
          if (b.empty()) continue;
          words.push_back(b);
          shapes.push_back(b);
          origin.push_back(&w);
        }
      } else {
        words.push_back(w.Text);
        shapes.push_back(w.Static ? w.Text : w.Shape);
        origin.push_back(&w);
      }
    }
    if (!prog.Braces.empty()) out.ProgramUnknown = true;
    // A file read through "<" is read as if named: "cat < .env" is "cat .env".
    std::vector<std::string> with_inputs = words;
    for (const auto& in : c->Inputs) {
      with_inputs.push_back(in);
      shapes.push_back(in);
    }

    // Forms: as typed; with operands cleaned; with operands absolute and resolved for real (for
    // each place the command may run in); with each glob operand replaced by each name it
    // expands to. Forms with parts known only when the line runs are matched for what they
    // could turn out to be.
    std::vector<std::vector<std::string>> variants{words};
    std::vector<std::vector<std::string>> unknown_variants;
    const std::vector<std::string> typed = words;
    if (out.ArgsUnknown && shapes != words) unknown_variants.push_back(shapes);
    if (!c->Inputs.empty()) {
      variants.push_back(with_inputs);
      static const Word kInput;
      words = std::move(with_inputs);
      origin.resize(words.size(), &kInput);
    }
    auto is_operand = [&](size_t i) { return i > 0 && !words[i].starts_with("-"); };
    auto add_variant = [&](std::vector<std::string> v) {
      if (variants.size() < kMaxForms && std::find(variants.begin(), variants.end(), v) == variants.end()) {
        variants.push_back(std::move(v));
      }
    };
    // A path as the kernel will resolve it (from the written path: ".." after a link is taken
    // from where the link leads) when it differs from the cleaned one. A place known only when
    // the line runs ("/dev/fd/7") stands in for the operand as written, without the inputs.
    auto add_real = [&](const std::vector<std::string>& base_words, size_t i, const std::string& written,
                        const std::string& dir) {
      std::string abs = absolute(dir, written);
      RealPath r = ResolveReal(written.starts_with("/") ? written : dir + "/" + written, dir, &links);
      if (r.Unknown) {
        std::vector<std::string> v = i < typed.size() ? typed : base_words;
        v[i] = r.Path;
        if (unknown_variants.size() < kMaxUnknownForms) unknown_variants.push_back(std::move(v));
        return;
      }
      if (r.Path == abs) return;
      std::vector<std::string> v = base_words;
      v[i] = relative(place.WorkDir, r.Path);
      add_variant(v);
      v[i] = r.Path;
      add_variant(std::move(v));
    };
    for (const auto& dir : dirs) {
      std::vector<std::string> clean = words, abs = words;
      for (size_t i = 1; i < words.size(); ++i) {
        if (!is_operand(i) || !origin[i]->Static) continue;
        std::string a = absolute(dir, words[i]);
        abs[i] = a;
        clean[i] = relative(place.WorkDir, a);
      }
      add_variant(clean);
      add_variant(abs);
      for (size_t i = 1; i < words.size(); ++i) {
        if (is_operand(i) && origin[i]->Static) add_real(abs, i, words[i], dir);
      }
    }
    for (size_t i = 1; i < words.size(); ++i) {
      if (!origin[i]->Glob || !origin[i]->Static || !is_operand(i)) continue;
      // A pattern with globs in many folder levels could walk a large tree; it is not expanded
      // and counts as unknown instead.
      size_t levels = 0;
      {
        std::string_view pat = origin[i]->Pattern;
        size_t start = 0;
        while (start <= pat.size()) {
          size_t end = pat.find('/', start);
          if (end == std::string_view::npos) end = pat.size();
          if (hasGlobChar(pat.substr(start, end - start))) ++levels;
          start = end + 1;
        }
      }
      if (levels > kMaxGlobLevels) {
        out.ArgsUnknown = true;
        continue;
      }
      for (const auto& dir : dirs) {
        std::string pattern = origin[i]->Pattern;
        bool rooted = !pattern.empty() && pattern[0] == '/';
        std::string full = rooted ? pattern : dir + "/" + pattern;
        glob_t g{};
        if (::glob(full.c_str(), 0, nullptr, &g) == 0) {
          for (size_t k = 0; k < g.gl_pathc && k < kMaxGlobNames; ++k) {
            std::string abs = base::path::Clean(g.gl_pathv[k]);
            std::vector<std::string> v = words;
            v[i] = relative(place.WorkDir, abs);
            add_variant(v);
            v[i] = abs;
            add_variant(v);
            add_real(v, i, g.gl_pathv[k], dir);
          }
        }
        ::globfree(&g);
      }
    }
    auto add_form = [&](const std::vector<std::string>& v, bool unknown) {
      Form f;
      f.Text = join(v);
      Canonical cv = canonical(v);
      f.CanonText = join(cv.Words);
      f.Unknown = unknown;
      f.Abbrev = !optionTables().contains(cv.Key) && !takesNoAbbreviation(out.Program);
      std::vector<std::string> operands;
      splitOptions(cv.Key, cv.Words, cv.From, f.Options, operands);
      f.Operands = join(operands);
      out.Forms.push_back(std::move(f));
    };
    for (const auto& v : variants) add_form(v, false);
    for (const auto& v : unknown_variants) add_form(v, true);
    bool cd = out.Program == "cd";
    cmds_.push_back(std::move(out));
    if (cd && c->Words.size() == 2 && c->Words[1].Static) {
      std::vector<std::string> next;
      for (const auto& dir : dirs) {
        next.push_back(absolute(dir, c->Words[1].Text));
        RealPath r = ResolveReal(next.back(), dir, &links);
        if (!r.Unknown) next.push_back(r.Path);
      }
      for (auto& d : next) {
        if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(std::move(d));
      }
    }
  }
}

bool ShellView::Matches(const Rule& rule, bool deny) const {
  std::vector<std::string> rw = SplitBlank(rule.Subject);
  if (rw.empty()) return false;
  std::string rprog = BareName(rw[0]);
  if (deny) {
    // Parts that cannot be read before they run: any program could be there.
    if (!understood_) return true;
    for (const auto& c : cmds_) {
      if (c.ProgramUnknown || c.Opaque) return true;
      if (!c.ProgramPattern.empty() &&
          (hasGlobChar(rprog) || ::fnmatch(c.ProgramPattern.c_str(), rprog.c_str(), 0) == 0)) {
        return true;
      }
      if (c.ArgsUnknown && matchText(rule, rprog, c.Program)) return true;
    }
  }
  // The rule in the same canonical form: sub-commands in one spelling, options split,
  // abbreviations read and order-free, "~" resolved, paths cleaned.
  // An option word ending in "*" ("--force*") is the option followed by anything.
  std::vector<std::string> rwords{rprog};
  bool open_end = false;
  for (size_t i = 1; i < rw.size(); ++i) {
    std::string w = rw[i];
    if (!rule.Literal && w.size() > 2 && w[0] == '-' && w.back() == '*' &&
        !hasGlobChar(w.substr(0, w.size() - 1))) {
      w.pop_back();
      open_end = true;
    }
    rwords.push_back(std::move(w));
  }
  Canonical rc = canonicalRule(rwords);
  std::vector<std::string> ropts, roperands;
  splitOptions(rc.Key, rc.Words, rc.From, ropts, roperands);
  std::vector<std::string> rop_forms{join(roperands)};
  {
    std::vector<std::string> clean = roperands;
    for (auto& w : clean) {
      std::string e = expandHome(w, place_.Home);
      if (e.find('/') != std::string::npos || e.starts_with(".")) {
        e = base::path::Clean(e);
        if (!e.starts_with("/") && !place_.WorkDir.empty() && !hasGlobChar(e)) {
          // A relative rule path is the same file seen from the working directory.
          e = relative(place_.WorkDir, absolute(place_.WorkDir, e));
        }
      }
      w = std::move(e);
    }
    rop_forms.push_back(join(clean));
    // And absolute, for a path that could be anywhere ("/proc/123/cwd/.env" is "*/.env").
    for (auto& w : clean) {
      if (!place_.WorkDir.empty() && !w.starts_with("/") &&
          (w.find('/') != std::string::npos || w.starts_with("."))) {
        w = absolute(place_.WorkDir, w);
      }
    }
    rop_forms.push_back(join(clean));
  }
  if (open_end) {
    for (auto& f : rop_forms) f += "*";
  }
  std::vector<std::string> rw_canon = rw;
  rw_canon[0] = rprog;
  const std::string rtext_canon = join(canonicalRule(rw_canon).Words);
  std::string rtext_home;
  for (const auto& w : rw) rtext_home += (rtext_home.empty() ? "" : " ") + expandHome(w, place_.Home);
  for (const auto& c : cmds_) {
    for (const auto& f : c.Forms) {
      auto m = [&](std::string_view pattern, std::string_view text) {
        return f.Unknown ? couldMatch(rule, pattern, text) : matchText(rule, pattern, text);
      };
      if (m(rule.Subject, f.Text) || m(rtext_canon, f.CanonText)) return true;
      if (f.Unknown && m(rtext_home, f.Text)) return true;
      if (!matchText(rule, rprog, c.Program)) continue;
      bool opts_ok = std::all_of(ropts.begin(), ropts.end(), [&](const std::string& o) {
        return std::any_of(f.Options.begin(), f.Options.end(), [&](const std::string& co) {
          // A long option the program may take shortened: "--forc" can be "--force".
          return m(o, co) || (f.Abbrev && co.size() > 2 && co.starts_with("--") && o.starts_with(co));
        });
      });
      if (!opts_ok) continue;
      for (const auto& ro : rop_forms) {
        if (m(ro, f.Operands)) return true;
      }
    }
  }
  return false;
}

namespace {

// A word of a command is a path when it holds "/", begins with "~" or ".", or names an entry
// of the working directory.
bool pathLike(const std::string& w) { return w.find('/') != std::string::npos || w.starts_with("."); }

// One operand against a path word of a rule: after cleaning, never across "..".
bool pathMatches(const std::string& rule_word, const std::string& w, const ShellPlace& place) {
  if (hasDotDot(w)) return false;
  std::string r = expandHome(rule_word, place.Home);
  std::string abs = absolute(place.WorkDir, w);
  if (!r.empty() && r[0] == '/') return GlobMatch(base::path::Clean(r), abs);
  std::string rel = relative(place.WorkDir, abs);
  if (rel.starts_with("/")) return false;
  return GlobMatch(r.starts_with("./") ? r.substr(2) : r, rel);
}

bool wordMatches(const std::string& rule_word, const std::string& w, const ShellPlace& place) {
  if (rule_word.find('/') != std::string::npos) return pathMatches(rule_word, w, place);
  if (GlobMatch(rule_word, w)) return true;
  return pathLike(w) && !hasDotDot(w) && GlobMatch(rule_word, base::path::Clean(w));
}

bool wordsMatch(const std::vector<std::string>& rw, size_t i, const std::vector<std::string>& cw, size_t j,
                const ShellPlace& place) {
  if (i == rw.size()) return j == cw.size();
  const std::string& r = rw[i];
  bool path_word = r.find('/') != std::string::npos;
  if (!path_word && r.ends_with("*")) {
    // A "*" at the end of a rule word may take further words.
    for (size_t k = j + 1; k <= cw.size(); ++k) {
      std::vector<std::string> taken(cw.begin() + static_cast<long>(j), cw.begin() + static_cast<long>(k));
      if (GlobMatch(r, join(taken)) && wordsMatch(rw, i + 1, cw, k, place)) return true;
    }
    return false;
  }
  if (j >= cw.size() || !wordMatches(r, cw[j], place)) return false;
  return wordsMatch(rw, i + 1, cw, j + 1, place);
}

bool commandAllowed(const Rule& r, const Command& c, const ShellPlace& place) {
  if (c.Assignments != 0 || c.Words.empty()) return false;
  std::vector<std::string> cw;
  for (const auto& w : c.Words) {
    if (!w.Static || !w.Braces.empty()) return false;
    cw.push_back(w.Text);
  }
  if (r.Literal) return join(cw) == r.Subject;
  std::vector<std::string> rw = SplitBlank(r.Subject);
  if (rw.empty()) return false;
  return wordsMatch(rw, 0, cw, 0, place);
}

// A command that is read-only and reads nothing outside the workspace, and so is every command
// it runs (the one a wrapper runs).
bool readsInside(const LineReads& reads, const Command& c, const ShellPlace& place) {
  if (!reads.ReadOnly(c) || !reads.Outside(c, place).empty()) return false;
  return std::all_of(c.Nested.begin(), c.Nested.end(),
                     [&](const Command& n) { return readsInside(reads, n, place); });
}

}  // namespace

bool ShellAllowed(const std::vector<Rule>& allow, const Line& line, const ShellPlace& place) {
  if (!line.Ok || line.Control || line.Background || line.Substitution || line.ProcessSubst ||
      line.FileRedirect() || line.Commands.empty()) {
    return false;
  }
  bool any_rule = std::any_of(allow.begin(), allow.end(), [](const Rule& r) { return r.Tool == "bash"; });
  if (!any_rule) return false;
  bool by_rule = false;
  // A command no rule allows must be read-only and read nothing outside the workspace.
  for (const auto& c : line.Commands) {
    bool ok = std::any_of(allow.begin(), allow.end(), [&](const Rule& r) {
      return r.Tool == "bash" && !r.Subject.empty() && commandAllowed(r, c, place);
    });
    by_rule = by_rule || ok;
    if (ok) continue;
    if (!readsInside(ReadsOf(line, place), c, place)) return false;
  }
  return by_rule;
}

}  // namespace penlark::permission::internal
