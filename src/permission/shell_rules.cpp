#include "permission/shell_rules.h"

#include <fnmatch.h>
#include <glob.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/path.h"

namespace penlark::permission::internal {
namespace {

// A line's commands give at most this many forms each (globs expanded, paths cleaned...).
constexpr size_t kMaxForms = 64;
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

// Long options that mean the same as a short one, for the programs whose spelling rules are
// most often written about. A typed long option may be shortened to a unique prefix.
const std::unordered_map<std::string_view, std::map<std::string_view, std::string_view>>& longToShort() {
  static const std::unordered_map<std::string_view, std::map<std::string_view, std::string_view>> kTable = {
      {"rm", {{"recursive", "-r"}, {"force", "-f"}, {"dir", "-d"}, {"verbose", "-v"}}},
      {"cp", {{"recursive", "-r"}, {"force", "-f"}, {"archive", "-a"}, {"verbose", "-v"}}},
      {"mv", {{"force", "-f"}, {"verbose", "-v"}}},
      {"chmod", {{"recursive", "-R"}, {"verbose", "-v"}}},
      {"chown", {{"recursive", "-R"}, {"verbose", "-v"}}},
      {"chgrp", {{"recursive", "-R"}, {"verbose", "-v"}}},
      {"git", {{"force", "-f"}}},
      {"shred", {{"force", "-f"}, {"remove", "-u"}, {"zero", "-z"}}},
  };
  return kTable;
}

// Short options that mean the same as another short one.
std::string_view shortAlias(std::string_view prog, std::string_view opt) {
  if ((prog == "rm" || prog == "cp") && opt == "-R") return "-r";
  return opt;
}

// Splits words into options (short groups split, "--opt=value" split, long names mapped to
// the short ones they mean) and the rest. Words after "--" are operands.
void splitOptions(std::string_view prog, const std::vector<std::string>& words, size_t from,
                  std::vector<std::string>& options, std::vector<std::string>& operands) {
  const auto& table = longToShort();
  auto it = table.find(prog);
  bool only_operands = false;
  for (size_t i = from; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (only_operands || w.size() < 2 || w[0] != '-') {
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
      std::string mapped = "--" + std::string(name);
      if (it != table.end() && !name.empty() && !hasGlobChar(name)) {
        std::string_view hit;
        int count = 0;
        for (const auto& [l, s] : it->second) {
          if (l == name) {
            hit = s;
            count = 1;
            break;
          }
          if (l.starts_with(name)) {
            hit = s;
            ++count;
          }
        }
        if (count == 1) mapped = std::string(hit);
      }
      options.push_back(mapped);
      if (eq != std::string_view::npos) operands.emplace_back(body.substr(eq + 1));
      continue;
    }
    bool letters = std::all_of(w.begin() + 1, w.end(),
                               [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
    if (letters) {
      for (size_t k = 1; k < w.size(); ++k) options.emplace_back(shortAlias(prog, std::string{'-', w[k]}));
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

bool matchText(const Rule& r, std::string_view pattern, std::string_view text) {
  return r.Literal ? pattern == text : GlobMatch(pattern, text);
}

}  // namespace

ShellView::ShellView(const Line& line, const ShellPlace& place) : understood_(line.Ok), place_(place) {
  // A "cd DIR" earlier in the line moves where later relative names point; every place a
  // command could run in is tried.
  std::vector<std::string> dirs;
  if (!place.WorkDir.empty()) dirs.push_back(place.WorkDir);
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
    // The words as bash passes them: brace forms expanded, empty results dropped.
    std::vector<std::string> words{out.Program};
    std::vector<const Word*> origin{&prog};
    for (size_t i = 1; i < c->Words.size(); ++i) {
      const Word& w = c->Words[i];
      if (!w.Static) out.ArgsUnknown = true;
      if (!w.Braces.empty()) {
        for (const auto& b : w.Braces) {
          if (b.empty()) continue;
          words.push_back(b);
          origin.push_back(&w);
        }
      } else {
        words.push_back(w.Text);
        origin.push_back(&w);
      }
    }
    if (!prog.Braces.empty()) out.ProgramUnknown = true;
    // A file read through "<" is read as if named: "cat < .env" is "cat .env".
    std::vector<std::string> with_inputs = words;
    for (const auto& in : c->Inputs) with_inputs.push_back(in);

    // Forms: as typed; with operands cleaned; with operands absolute (for each place the
    // command may run in); with each glob operand replaced by each name it expands to.
    std::vector<std::vector<std::string>> variants{words};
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
            add_variant(std::move(v));
          }
        }
        ::globfree(&g);
      }
    }
    for (const auto& v : variants) {
      Form f;
      f.Text = join(v);
      std::vector<std::string> operands;
      size_t from = out.Program == "git" ? gitSubcommandStart(v) : 1;
      splitOptions(out.Program, v, from, f.Options, operands);
      f.Operands = join(operands);
      out.Forms.push_back(std::move(f));
    }
    bool cd = out.Program == "cd";
    cmds_.push_back(std::move(out));
    if (cd && c->Words.size() == 2 && c->Words[1].Static) {
      std::vector<std::string> next;
      for (const auto& dir : dirs) next.push_back(absolute(dir, c->Words[1].Text));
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
  // The rule in the same canonical form: options split and order-free, "~" resolved, paths
  // cleaned.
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
  std::vector<std::string> ropts, roperands;
  size_t from = rprog == "git" ? gitSubcommandStart(rwords) : 1;
  splitOptions(rprog, rwords, from, ropts, roperands);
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
  }
  if (open_end) {
    for (auto& f : rop_forms) f += "*";
  }
  for (const auto& c : cmds_) {
    for (const auto& f : c.Forms) {
      if (matchText(rule, rule.Subject, f.Text)) return true;
      if (!matchText(rule, rprog, c.Program)) continue;
      bool opts_ok = std::all_of(ropts.begin(), ropts.end(), [&](const std::string& o) {
        return std::any_of(f.Options.begin(), f.Options.end(),
                           [&](const std::string& co) { return matchText(rule, o, co); });
      });
      if (!opts_ok) continue;
      for (const auto& ro : rop_forms) {
        if (matchText(rule, ro, f.Operands)) return true;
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

}  // namespace

bool ShellAllowed(const std::vector<Rule>& allow, const Line& line, const ShellPlace& place) {
  if (!line.Ok || line.Control || line.Background || line.Substitution || line.ProcessSubst ||
      line.FileRedirect() || line.Commands.empty()) {
    return false;
  }
  bool any_rule = std::any_of(allow.begin(), allow.end(), [](const Rule& r) { return r.Tool == "bash"; });
  if (!any_rule) return false;
  bool by_rule = false;
  for (const auto& c : line.Commands) {
    bool ok = std::any_of(allow.begin(), allow.end(), [&](const Rule& r) {
      return r.Tool == "bash" && !r.Subject.empty() && commandAllowed(r, c, place);
    });
    by_rule = by_rule || ok;
    if (!ok && !IsReadOnlySimple(c)) return false;
  }
  return by_rule;
}

}  // namespace penlark::permission::internal
