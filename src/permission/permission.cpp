#include "permission/permission.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "permission/real_path.h"
#include "permission/shell_parse.h"
#include "permission/shell_rules.h"
#include "permission/shell_words.h"

namespace penlark::permission {
namespace {

using internal::TrimSpace;

using base::strings::ToLower;

// The subject of a call and the argument key it came from.
struct CallSubject {
  std::string Text;
  std::string_view Key;
};

CallSubject subjectOf(std::string_view args_json) {
  if (args_json.empty()) return {};
  auto parsed = base::json::Parse(args_json);
  if (!parsed || !parsed->is_object()) return {};
  for (std::string_view key : {"command", "file_path", "path", "pattern"}) {
    auto it = parsed->find(std::string(key));
    if (it != parsed->end() && it->is_string()) {
      const auto& s = it->get_ref<const std::string&>();
      if (!s.empty()) return {s, key};
    }
  }
  return {};
}

std::string workDir(const Policy& p) {
  if (!p.WorkDir.empty()) return base::path::Clean(p.WorkDir);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : base::path::Clean(cwd.string());
}

std::string homeDir(const Policy& p) {
  if (!p.Home.empty()) return base::path::Clean(p.Home);
  auto home = base::fs::HomeDir();
  return home ? base::path::Clean(*home) : std::string();
}

void addUnique(std::vector<std::string>& out, std::string s) {
  if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
}

// The spellings a deny or ask rule is matched against: the subject as given, plus the
// normalised forms, so that "./chapters/x", "/bin/rm -rf x" or "a && rm -rf x" cannot slip
// past a rule written for the plain form. A path is also taken where it really leads (links,
// /proc/self/cwd...); where that is known only when the call runs, `shapes` gets the path with
// "*" for the unknown part.
std::vector<std::string> candidates(const Policy& policy, std::string_view tool, const CallSubject& subj,
                                    const internal::Line* line, std::vector<std::string>& shapes) {
  std::vector<std::string> out;
  if (subj.Text.empty()) return out;
  out.push_back(subj.Text);
  if (subj.Key == "command") {
    auto trimmed = std::string(TrimSpace(subj.Text));
    addUnique(out, trimmed);
    if (tool == "bash") {
      addUnique(out, internal::BareProgram(trimmed));
      // The parsed line gives the real commands; a line the parser could not read is also
      // split at every separator character, quoted or not.
      if (line != nullptr && line->Ok) return out;
      for (auto& part : internal::SplitSimpleCommands(trimmed)) {
        addUnique(out, internal::BareProgram(part));
        addUnique(out, std::move(part));
      }
    }
  } else if (subj.Key == "file_path" || subj.Key == "path") {
    std::string clean = base::path::Clean(subj.Text);
    addUnique(out, clean);
    std::string wd = workDir(policy);
    if (!wd.empty()) {
      std::string abs = clean.front() == '/' ? clean : base::path::Clean(wd + "/" + clean);
      internal::RealPath real = internal::ResolveReal(abs, wd);
      if (real.Unknown) shapes.push_back(real.Path);
      for (const std::string& p : {abs, real.Unknown ? abs : real.Path}) {
        addUnique(out, p);
        if (p == wd) {
          addUnique(out, ".");
        } else if (wd == "/" || p.starts_with(wd + "/")) {
          addUnique(out, p.substr(wd == "/" ? 1 : wd.size() + 1));
        }
      }
    }
  }
  return out;
}

bool ruleMatches(const Rule& r, std::string_view subject) {
  if (r.Subject.empty()) return true;
  if (subject.empty()) return false;
  return r.Literal ? subject == r.Subject : GlobMatch(r.Subject, subject);
}

bool listMatches(const std::vector<Rule>& rules, std::string_view tool,
                 const std::vector<std::string>& subjects, const std::vector<std::string>& shapes,
                 const internal::ShellView* view, bool deny) {
  for (const auto& r : rules) {
    if (r.Tool != tool) continue;
    if (r.Subject.empty()) return true;
    for (const auto& s : subjects) {
      if (ruleMatches(r, s)) return true;
    }
    for (const auto& s : shapes) {
      if (r.Literal ? GlobMatch(s, r.Subject) : internal::GlobsIntersect(r.Subject, s)) return true;
    }
    if (view != nullptr && view->Matches(r, deny)) return true;
  }
  return false;
}

// Allow rules: a bare rule allows every call and a literal rule the exact text. A glob rule
// allows a shell line only command by command (each simple command allowed by a rule or
// read-only, no redirection to a file, no substitution), so "npm run *" does not allow
// "npm run build > ~/.bashrc"; for other tools it is matched against the whole subject.
bool allowMatches(const std::vector<Rule>& rules, std::string_view tool, const CallSubject& subj,
                  const internal::Line* line, const internal::ShellPlace& place) {
  std::string_view text = subj.Text;
  for (const auto& r : rules) {
    if (r.Tool != tool) continue;
    if (r.Subject.empty()) return true;
    if (text.empty()) continue;
    if (r.Literal) {
      if (text == r.Subject) return true;
      continue;
    }
    if (line == nullptr && GlobMatch(r.Subject, text)) return true;
  }
  return line != nullptr && internal::ShellAllowed(rules, *line, place);
}

}  // namespace

std::string_view String(Decision d) {
  switch (d) {
    case Decision::Allow:
      return "allow";
    case Decision::Ask:
      return "ask";
    case Decision::Deny:
      return "deny";
  }
  return "unknown";
}

Decision ParseDecision(std::string_view mode) {
  auto m = ToLower(TrimSpace(mode));
  if (m == "deny") return Decision::Deny;
  if (m == "allow") return Decision::Allow;
  return Decision::Ask;
}

std::pair<Rule, bool> ParseRule(std::string_view text) {
  auto t = TrimSpace(text);
  if (t.empty()) return {{}, false};
  size_t eq = t.find('=');
  size_t paren = t.find('(');
  if (eq != std::string_view::npos && eq > 0 && (paren == std::string_view::npos || paren > eq)) {
    Rule r{std::string(TrimSpace(t.substr(0, eq))), std::string(t.substr(eq + 1)), true};
    if (r.Tool.empty()) return {{}, false};
    return {r, true};
  }
  if (paren == std::string_view::npos || t.back() != ')') return {Rule{std::string(t), "", false}, true};
  Rule r{std::string(TrimSpace(t.substr(0, paren))), std::string(t.substr(paren + 1, t.size() - paren - 2)),
         false};
  if (r.Tool.empty()) return {{}, false};
  return {r, true};
}

Policy New(std::string_view mode, const std::vector<std::string>& allow, const std::vector<std::string>& ask,
           const std::vector<std::string>& deny) {
  auto parse = [](const std::vector<std::string>& texts) {
    std::vector<Rule> out;
    for (const auto& t : texts) {
      if (auto [r, ok] = ParseRule(t); ok) out.push_back(std::move(r));
    }
    return out;
  };
  Policy p;
  p.Mode = ParseDecision(mode);
  p.Allow = parse(allow);
  p.Ask = parse(ask);
  p.Deny = parse(deny);
  return p;
}

std::string Subject(std::string_view args_json) { return subjectOf(args_json).Text; }

bool GlobMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

// A bash command read once, as bash would read it, for the classifier and every rule.
struct ShellCall {
  std::optional<internal::Line> Line;
  internal::ShellPlace Place;
  // Set when an allow rule granted one of the line's reads outside the workspace: the line must
  // then run where what the rule grants is visible.
  std::shared_ptr<bool> RuleGranted = std::make_shared<bool>(false);
};

// Where a shell line's reads lie outside the workspace: what the read tools find for the real
// path a command reads, unless an allow rule grants reading that path (the rule an approval of
// such a read remembers).
// The path, unless an allow rule grants reading it.
std::string unlessGranted(const Policy& policy, std::string out, bool& granted) {
  if (out.empty()) return "";
  if (allowMatches(policy.Allow, "bash", CallSubject{out, "path"}, nullptr, {})) {
    granted = true;
    return "";
  }
  return out;
}

std::function<std::string(const std::string&)> shellOutside(const Policy& policy,
                                                            std::shared_ptr<bool> granted) {
  if (!policy.OutsideRead) return {};
  return [&policy, granted = std::move(granted)](const std::string& real) -> std::string {
    // A command reads the path the way read_file would.
    std::string args = "{\"path\":";
    base::json::AppendQuoted(args, real);
    return unlessGranted(policy, policy.OutsideRead("read_file", args + "}"), *granted);
  };
}

// Where git may print a place of secrets from a repository's history, unless a rule grants it.
std::function<std::string(const std::string&)> shellSecretBelow(const Policy& policy,
                                                                std::shared_ptr<bool> granted) {
  if (!policy.SecretBelow) return {};
  return [&policy, granted = std::move(granted)](const std::string& real) -> std::string {
    return unlessGranted(policy, policy.SecretBelow(real), *granted);
  };
}

ShellCall readShell(const base::Context& ctx, const Policy& policy, std::string_view tool,
                    const CallSubject& subj) {
  ShellCall out;
  if (tool == "bash" && subj.Key == "command") {
    out.Place = {workDir(policy), homeDir(policy), shellOutside(policy, out.RuleGranted),
                 shellSecretBelow(policy, out.RuleGranted)};
    out.Line = internal::ParseLine(ctx, TrimSpace(subj.Text), out.Place.Home);
  }
  return out;
}

bool hasSubjectRule(const std::vector<Rule>& rules, std::string_view tool) {
  return std::any_of(rules.begin(), rules.end(),
                     [&](const Rule& r) { return r.Tool == tool && !r.Subject.empty(); });
}

// The decision for a call; by_read_only, when given, is set when an allow comes from the read-only
// allowance alone.
Decision decide(const Policy& policy, std::string_view tool, bool read_only, const CallSubject& subj,
                const ShellCall& shell, bool* by_read_only = nullptr) {
  const internal::Line* parsed = shell.Line ? &*shell.Line : nullptr;
  // The canonical forms (globs expanded, paths cleaned) are only worked out for rules to see.
  std::optional<internal::ShellView> view;
  if (parsed != nullptr && (hasSubjectRule(policy.Deny, tool) || hasSubjectRule(policy.Ask, tool))) {
    view.emplace(*parsed, shell.Place);
  }
  const internal::ShellView* v = view ? &*view : nullptr;
  std::vector<std::string> shapes;
  auto subjects = candidates(policy, tool, subj, parsed, shapes);
  if (listMatches(policy.Deny, tool, subjects, shapes, v, true)) return Decision::Deny;
  if (listMatches(policy.Ask, tool, subjects, shapes, v, false)) return Decision::Ask;
  if (allowMatches(policy.Allow, tool, subj, parsed, shell.Place)) return Decision::Allow;
  if (read_only) {
    if (by_read_only != nullptr) *by_read_only = true;
    return Decision::Allow;
  }
  return policy.Mode;
}

// A read of the real path `path` outside the workspace. Deny and ask rules see the call's own
// spellings and that path; allow rules the path alone, so a glob written for a folder of the
// workspace cannot match "folder/../../elsewhere". Then the mode, as for a call that changes
// something.
Decision decideOutsideRead(const Policy& policy, std::string_view tool, const CallSubject& subj,
                           const std::string& path, const ShellCall& shell) {
  // A shell line loses its read-only allowance; its rules decide as for any other line.
  if (shell.Line) return decide(policy, tool, false, subj, shell);
  std::vector<std::string> shapes;
  auto subjects = candidates(policy, tool, subj, nullptr, shapes);
  addUnique(subjects, path);
  if (listMatches(policy.Deny, tool, subjects, shapes, nullptr, true)) return Decision::Deny;
  if (listMatches(policy.Ask, tool, subjects, shapes, nullptr, false)) return Decision::Ask;
  if (allowMatches(policy.Allow, tool, CallSubject{path, "path"}, nullptr, {})) return Decision::Allow;
  return policy.Mode;
}

// The real paths a read-only call reads outside the workspace; empty for every other call. A
// shell line of reading commands reads what they name, and a process's environment counts as
// outside wherever the roots are.
std::vector<std::string> outsideReads(const Policy& policy, std::string_view tool, bool read_only,
                                      std::string_view args_json, const ShellCall& shell) {
  if (shell.Line) return internal::OutsideRead(*shell.Line, shell.Place);
  if (!read_only || !policy.OutsideRead) return {};
  std::string path = policy.OutsideRead(tool, args_json);
  if (path.empty()) return {};
  return {std::move(path)};
}

// A path as a single-quoted shell word.
std::string shellQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The subject of a question about reads: the one path as it is, or every path quoted, so that no
// list of paths reads as another (nor as one path).
std::string readsSubject(const std::vector<std::string>& paths) {
  if (paths.size() == 1) return paths[0];
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += ' ';
    out += shellQuoted(p);
  }
  return out;
}

// Whether a bash call reads only, by the classifier.
bool shellReadOnly(const CallSubject& subj, const ShellCall& shell) {
  if (!shell.Line) return IsReadOnlyCommand(subj.Text);
  return !TrimSpace(subj.Text).empty() && internal::IsReadOnlyLine(*shell.Line, shell.Place);
}

}  // namespace

Policy::Verdict Policy::Judge(std::string_view tool, bool read_only, std::string_view args_json) const {
  return judge(base::Context::Background(), tool, read_only, args_json);
}

Policy::Verdict Policy::judge(const base::Context& ctx, std::string_view tool, bool read_only,
                              std::string_view args_json) const {
  CallSubject subj = subjectOf(args_json);
  ShellCall shell = readShell(ctx, *this, tool, subj);
  Verdict v;
  if (shell.Line && shell.Line->Canceled) {
    v.Canceled = true;
    return v;
  }
  v.TooComplex = shell.Line && shell.Line->TooComplex;
  if (tool == "bash" && !read_only) read_only = shellReadOnly(subj, shell);
  v.Reads = outsideReads(*this, tool, read_only, args_json, shell);
  if (!v.Reads.empty()) {
    v.Read = readsSubject(v.Reads);
    v.Decision = decideOutsideRead(*this, tool, subj, v.Reads.front(), shell);
    for (const auto& path : v.Reads) {
      if (!v.Why.empty()) v.Why += "; ";
      v.Why += ReadReason(path, HoldsSecrets && HoldsSecrets(path), homeDir(*this));
    }
    const bool hidden = PrivateTmp && std::any_of(v.Reads.begin(), v.Reads.end(),
                                                  [&](const std::string& p) { return PrivateTmp(p); });
    if (tool == "bash" && hidden) v.Why += std::string(kPrivateTmpNote);
  } else {
    v.Decision = decide(*this, tool, read_only, subj, shell, &v.ReadOnlyAllowance);
    // A line whose reads an allow rule granted runs where the rule's path is visible.
    if (v.ReadOnlyAllowance && *shell.RuleGranted) v.ReadOnlyAllowance = false;
    // Without the strict sandbox a reading line is a line like any other.
    if (v.ReadOnlyAllowance && tool == "bash" && StrictShellWorks && !StrictShellWorks()) {
      v.ReadOnlyAllowance = false;
      v.Decision = decide(*this, tool, false, subj, shell);
      v.Why = NoStrictReason.empty() ? std::string(kNoSandboxReason) : NoStrictReason;
    }
  }
  // A line given up as too complex asks as any line not understood, and the question says why.
  if (v.TooComplex && v.Why.empty() && v.Decision == Decision::Ask) v.Why = kTooComplexReason;
  if (tool == "bash" && v.Decision == Decision::Ask && ShellSandboxed && !ShellSandboxed())
    v.Why += std::string(v.Why.empty() ? "" : "; ") + std::string(kUnsandboxedReason);
  v.Subject = std::move(subj.Text);
  return v;
}

Decision Policy::Decide(std::string_view tool, bool read_only, std::string_view args_json) const {
  return Judge(tool, read_only, args_json).Decision;
}

std::string ReadReason(std::string_view path, bool secret, std::string_view home) {
  std::string shown(path);
  // The path is real; the home is taken as given and as its real path.
  if (!home.empty()) {
    std::vector<std::string> homes = {base::path::Clean(std::string(home))};
    if (auto real = base::fs::RealPath(std::string(home))) homes.push_back(*real);
    for (const auto& h : homes) {
      if (h == "/" || !base::path::Within(h, shown)) continue;
      shown = "~" + shown.substr(h.size());
      break;
    }
  }
  return secret ? base::Sprintf("reads %s, which holds credentials", shown)
                : base::Sprintf("reads %s, outside the project", shown);
}

std::string OutsideReadRefusal(std::string_view tool, std::string_view path, std::string_view rules_file) {
  return OutsideReadRefusal(tool, std::vector<std::string>{std::string(path)}, rules_file);
}

std::string OutsideReadRefusal(std::string_view tool, const std::vector<std::string>& paths,
                               std::string_view rules_file) {
  const std::string where =
      rules_file.empty() ? std::string("the user's own config.toml") : std::string(rules_file);
  const std::string t(tool);
  auto folder_rule = [&](const std::string& p) {
    return t + "(" + base::path::Join(base::path::DirOf(p), "*") + ")";
  };
  if (paths.size() == 1) {
    return base::Sprintf(
        "%s of %s refused: the path lies outside the workspace or holds credentials, and reading it needs the "
        "user's approval, which cannot be asked for here. To allow it, the user adds the rule %q (or %q for the "
        "whole folder) to the allow list under [permissions] in %s (a project's penlark.toml counts only in a "
        "trusted project).",
        tool, paths[0], t + "=" + paths[0], folder_rule(paths[0]), where);
  }
  std::string shown, rules, folders;
  std::vector<std::string> seen;
  for (const auto& p : paths) {
    shown += (shown.empty() ? "" : ", ") + p;
    rules += (rules.empty() ? "" : ", ") + base::Sprintf("%q", t + "=" + p);
    const std::string f = folder_rule(p);
    if (std::find(seen.begin(), seen.end(), f) != seen.end()) continue;
    seen.push_back(f);
    folders += (folders.empty() ? "" : ", ") + base::Sprintf("%q", f);
  }
  return base::Sprintf(
      "%s of %s refused: the paths lie outside the workspace or hold credentials, and reading them needs the "
      "user's approval, which cannot be asked for here. To allow it, the user adds the rules %s (or %s for the "
      "whole folders) to the allow list under [permissions] in %s (a project's penlark.toml counts only in a "
      "trusted project).",
      tool, shown, rules, folders, where);
}

Gate NewGate(permission::Policy policy) { return Gate{std::move(policy), nullptr, {}}; }

CheckResult Gate::Check(const base::Context& ctx, std::string_view tool, std::string_view args_json,
                        bool read_only) const {
  const Policy::Verdict v = Policy.judge(ctx, tool, read_only, args_json);
  // The caller gave up while the line was being read.
  if (v.Canceled) return {false, std::string(kAbortedReason), ctx.Err()};
  switch (v.Decision) {
    case Decision::Deny:
      return {false, std::string(kDeniedReason), std::nullopt};
    case Decision::Allow:
      return {true, "", std::nullopt, v.ReadOnlyAllowance};
    case Decision::Ask:
      break;
  }
  // A read outside the workspace never passes unasked.
  if (!v.Reads.empty() && (!Approver || !Approver->Reachable(tool, v.Read))) {
    std::string refusal = OutsideReadRefusal(tool, v.Reads, Policy.RulesFile);
    return {false, refusal, std::nullopt, false, refusal};
  }
  if (!Approver) return {true, "", std::nullopt};
  const std::string& subject = v.Read.empty() ? v.Subject : v.Read;
  auto answer = Approver->Approve(ctx, tool, subject, args_json, v.Why);
  if (!answer) return {false, std::string(kAbortedReason), answer.error()};
  if (!answer->Approved) {
    // A line given up as too complex asks as any line not understood; a refusal says why.
    std::string reason(kDeclinedReason);
    if (v.TooComplex) reason += std::string(" ") + std::string(kTooComplexNote);
    return {false, std::move(reason), std::nullopt};
  }
  if (answer->Remember && OnRemember) {
    // A rule for each path read outside the workspace, each of which the next session judges on
    // its own.
    if (!v.Reads.empty()) {
      for (const auto& path : v.Reads) OnRemember(std::string(tool) + "=" + path);
    } else {
      OnRemember(subject.empty() ? std::string(tool) : std::string(tool) + "=" + subject);
    }
  }
  return {true, "", std::nullopt};
}

}  // namespace penlark::permission
