// Raw input: Submit's dispatch, the memory-note forms, "!" shell commands, custom commands,
// skills and MCP prompts, manual compaction and the reference turn.
#include <limits>

#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "control/branch.h"
#include "control/control.h"
#include "control/internal.h"
#include "control/refs.h"
#include "i18n/i18n.h"
#include "skill/tools.h"
#include "tool/builtin/bash.h"
#include "tool/builtin/shell_env.h"

namespace penlark::control {

namespace internal {

// Routes one raw input line to the right action. The memory-note forms come first, then "!" shell
// commands, then /compact and /new, which are spawned in the background. After those come /mcp__
// prompts, plain text or file-reference lines sent as turns through runRefTurn, the branch
// commands, the management notices, custom commands and skills. Anything left over gets an
// "unknown command" notice. Work that starts a turn or a shell command goes through runGuarded,
// while Compact takes the guard itself. Fields, FirstRunes and IsDecimal are shared helpers, and
// slash.cpp also uses Fields.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && base::strings::IsAsciiSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !base::strings::IsAsciiSpace(s[j])) ++j;
    // The j > i check keeps trailing whitespace from producing an empty field.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string FirstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  // The index advances by each decoded UTF-8 width, so the cut never splits a multibyte character.
  // If the string has fewer than n characters, all of it is returned.
  for (size_t k = 0; k < n && i < s.size(); ++k) i += base::utf8::Decode(s.substr(i)).Width;
  return std::string(s.substr(0, i));
}

bool IsDecimal(std::string_view s) {
  // At most one leading sign is allowed, and at least one ASCII digit must follow it. So "-12"
  // passes, while "", "+" and "1.5" fail. Only the characters are checked, not the numeric range.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace internal

namespace {

using internal::Fields;

// The rest of t after its first word, trimmed.
std::string restAfter(std::string_view t, std::string_view word) {
  // This relies on t beginning with word, because it simply drops word.size() bytes from the
  // front.
  return std::string(base::strings::TrimSpace(t.substr(word.size())));
}

// The words are joined with single spaces, so the user's original spacing between arguments is
// lost.
std::string joinWords(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

std::pair<std::string, bool> MemoryQuickAddNote(std::string_view line) {
  std::string_view t = base::strings::TrimSpace(line);
  // The second character must be a space or a tab, so "#note" and "##" are not notes. Because t
  // has been trimmed, a match always has text after the blank, so the note is never empty.
  if (t.size() < 2 || t[0] != '#' || (t[1] != ' ' && t[1] != '\t')) return {"", false};
  return {std::string(base::strings::TrimSpace(t.substr(1))), true};
}

std::pair<std::string, bool> RememberCommandNote(std::string_view line) {
  constexpr std::string_view kCmd = "/remember";
  std::string_view t = base::strings::TrimSpace(line);
  // A bare "/remember" counts as the command with an empty note, which rememberProjectNote reports
  // as "nothing to remember". The index check only runs once t is known to be longer than kCmd, so
  // "/rememberx" is rejected safely.
  if (t == kCmd) return {"", true};
  if (!t.starts_with(kCmd) || (t[kCmd.size()] != ' ' && t[kCmd.size()] != '\t')) return {"", false};
  return {std::string(base::strings::TrimSpace(t.substr(kCmd.size()))), true};
}

bool Controller::Submit(const std::string& line) {
  const std::string t(base::strings::TrimSpace(line));
  // The note forms are checked first, so a line starting with "/remember " never reaches command
  // lookup.
  if (auto [note, ok] = MemoryQuickAddNote(t); ok) {
    rememberProjectNote(note);
    return true;
  }
  if (auto [note, ok] = RememberCommandNote(t); ok) {
    rememberProjectNote(note);
    return true;
  }
  // The command text after the "!" is trimmed again in RunShell. A line that is only "!" produces
  // the localized empty-command notice.
  if (t.starts_with("!")) return RunShell(t.substr(1));
  // "/compact" matches only exactly or when followed by a space, so "/compactx" falls through.
  // substr(8) skips the length of "/compact", which leaves an empty focus when none was given.
  // Submit returns at once, and the outcome arrives later as a notice. A snapshot failure after
  // compacting is only logged.
  if (t == "/compact" || t.starts_with("/compact ")) {
    std::string focus(base::strings::TrimSpace(std::string_view(t).substr(8)));
    spawn([this, focus] {
      if (auto st = Compact(base::Context::Background(), focus); !st) {
        notice("compaction failed: " + st.error().Message());
        return;
      }
      notice("compacted");
      if (auto st = Snapshot(); !st) base::log::Warn("controller: snapshot after compact", {{"err", st.error().Message()}});
    });
    return true;
  }
  if (t == "/new") {
    spawn([this] {
      if (auto st = NewSession(); !st) {
        notice("new session failed: " + st.error().Message());
        return;
      }
      notice("new session");
    });
    return true;
  }
  // An unknown /mcp__ prompt produces a notice and an Ok status, so it is not reported as a failed
  // turn.
  if (t.starts_with("/mcp__")) {
    return runGuarded([this, t](const base::Context& ctx) -> base::Status {
      PL_ASSIGN_OR_RETURN(PromptLookup p, MCPPrompt(ctx, t));
      if (!p.Found) {
        notice("unknown command: " + t);
        return base::Ok();
      }
      return runTurnWithRaw(ctx, p.Text, p.Text);
    });
  }
  if (t.empty() || !t.starts_with("/")) {
    // The untrimmed line is passed on here, so the turn keeps the user's original leading and
    // trailing whitespace.
    return runGuarded([this, line](const base::Context& ctx) { return runRefTurn(ctx, line); });
  }
  if (auto [ref, ok] = FileRefLine(t); ok) {
    return runGuarded([this, ref](const base::Context& ctx) { return runRefTurn(ctx, ref); });
  }
  // t starts with "/", so words always has at least one element.
  const std::vector<std::string> words = Fields(t);
  const std::string& first = words.front();
  if (first == "/tree") {
    notice(BranchTreeText());
    return true;
  }
  if (first == "/branch") {
    auto target = ParseBranchTarget(restAfter(t, first));
    if (!target) {
      notice(target.error().Message());
    } else if (target->HasTurn) {
      (void)ForkNamed(target->Turn - 1, target->Name);
    } else {
      (void)Branch(target->Name);
    }
    return true;
  }
  if (first == "/rewind") {
    // Any input that ParseRewind rejects against the current checkpoints gets the usage notice.
    auto parsed = ParseRewind(restAfter(t, first), Checkpoints());
    if (!parsed) {
      notice("usage: /rewind [turn] [code|conversation|both]");
    } else {
      (void)Rewind(parsed->Turn, parsed->Scope);
    }
    return true;
  }
  if (first == "/switch") {
    (void)SwitchBranch(restAfter(t, first));
    return true;
  }
  // This check runs before custom commands and skills, so a custom command or skill named mcp,
  // hooks, model, skill, skills or memory is never reached. The same holds for the branch commands
  // handled above.
  if (managementNotice(t)) return true;
  if (auto [prompt, ok] = CustomCommand(t); ok) {
    return runGuarded([this, prompt](const base::Context& ctx) { return runTurnWithRaw(ctx, prompt, prompt); });
  }
  if (auto [prompt, ok] = RunSkill(t); ok) {
    return runGuarded([this, prompt](const base::Context& ctx) { return runTurnWithRaw(ctx, prompt, prompt); });
  }
  notice("unknown command: " + t);
  return true;
}

base::Status Controller::runRefTurn(const base::Context& ctx, const std::string& text) {
  ResolvedRefs refs = ResolveRefs(ctx, text);
  for (const auto& n : refs.Notes) notice(n);
  // Notes from resolving the references are shown first. When blocks were found, the model
  // receives them ahead of the text, while the raw text passed as the second argument stays the
  // user's own line.
  if (refs.Blocks.empty()) return runTurnWithRaw(ctx, text, text);
  return runTurnWithRaw(ctx, "Referenced context:\n\n" + refs.Blocks + "\n\n" + text, text);
}

void Controller::rememberProjectNote(const std::string& note) {
  if (note.empty()) {
    notice("nothing to remember");
    return;
  }
  // There are three outcomes: an error, an empty path meaning nothing was written, or the path of
  // the file that was written.
  auto path = QuickAdd(std::string(memory::kScopeProject), note);
  if (!path) {
    notice("memory: " + path.error().Message());
  } else if (path->empty()) {
    // Without a memory set nothing was written; saying "remembered" would be untrue.
    notice("memory: this session has no memory to write to");
  } else {
    notice("remembered → " + *path);
  }
}

// ---- custom commands, skills, MCP prompts ------------------------------------------------------------

std::pair<std::string, bool> Controller::CustomCommand(const std::string& line) const {
  // The command name matches with or without the leading slash, and the first command with that
  // name wins. The remaining words are passed to Render as separate arguments.
  const auto words = Fields(line);
  if (words.empty()) return {"", false};
  std::string_view name = words.front();
  if (name.starts_with("/")) name.remove_prefix(1);
  for (const auto& c : commands_) {
    if (c.Name != name) continue;
    return {c.Render(std::vector<std::string>(words.begin() + 1, words.end())), true};
  }
  return {"", false};
}

std::pair<std::string, bool> Controller::RunSkill(const std::string& line) const {
  const auto words = Fields(line);
  if (words.empty()) return {"", false};
  std::string_view name = words.front();
  if (name.starts_with("/")) name.remove_prefix(1);
  for (const auto& s : skills_) {
    // Unlike custom commands, a skill receives its arguments joined with single spaces into one
    // string.
    if (s.Name == name) return {skill::Render(s, joinWords(words, 1)), true};
  }
  return {"", false};
}

// Returns not-found when there is no host or the line is empty. Words after the name are mapped by
// position to the prompt's declared argument names. Extra words are ignored, and any trailing
// arguments without a word are left out of the map. For example, with declared arguments [a,b],
// the line "/mcp__x 1" gives {a:"1"}. An error from Get is passed up to the caller.
base::Result<PromptLookup> Controller::MCPPrompt(const base::Context& ctx, const std::string& line) {
  auto host = Host();
  const auto words = Fields(line);
  if (!host || words.empty()) return PromptLookup{};
  std::string_view name = words.front();
  if (name.starts_with("/")) name.remove_prefix(1);
  for (const auto& p : host->Prompts()) {
    if (p.Name != name) continue;
    std::map<std::string, std::string> args;
    for (size_t i = 0; i < p.Args.size() && i + 1 < words.size(); ++i) args[p.Args[i].Name] = words[i + 1];
    PL_ASSIGN_OR_RETURN(std::string text, p.Get(ctx, args));
    return PromptLookup{.Text = std::move(text), .Found = true};
  }
  return PromptLookup{};
}

// ---- compaction ---------------------------------------------------------------------------------------

base::Status Controller::Compact(const base::Context& ctx, const std::string& focus) {
  // Without an executor, Compact returns Ok and does nothing. The rewrite version is read before
  // compacting so that afterRewrite can compare it with the session's state afterwards. The guard
  // is released whether or not CompactNow succeeded.
  if (!executor_) return base::Ok();
  if (!takeGuard()) return base::Fail(ErrBusy);
  auto session = executor_->Session();
  const int64_t before = session->RewriteVersion();
  base::Status st = executor_->CompactNow(ctx, focus);
  afterRewrite(session, before);
  releaseGuard();
  return st;
}

// ---- "!" shell commands ---------------------------------------------------------------------------------

bool Controller::RunShell(const std::string& command) {
  // An empty command is answered with a localized notice instead of a shell run, and still counts
  // as handled.
  const std::string cmd(base::strings::TrimSpace(command));
  if (cmd.empty()) {
    notice(std::string(i18n::Active().ShellExecEmpty));
    return true;
  }
  return runShell(cmd);
}

bool Controller::runShell(const std::string& cmd) {
  return runGuarded([this, cmd](const base::Context& ctx) {
    event::Tool rec;
    // The shell run is shown to the front end as a bash tool call. Its ID is "shell-" followed by
    // the first 32 characters of the command, and the progress and result events below reuse that
    // ID.
    rec.ID = "shell-" + internal::FirstRunes(cmd, 32);
    rec.Name = "bash";
    base::json::Value args = base::json::Value::object();
    args["command"] = cmd;
    rec.Args = base::json::Marshal(args);
    event::Event dispatch;
    dispatch.Kind = event::Kind::ToolDispatch;
    dispatch.Tool = rec;
    emit(dispatch);

    // Every run is bounded by shell_limit_ on top of the caller's context.
    auto [limited, cancel] = ctx.WithTimeout(shell_limit_);
    tool::builtin::ShellCommand sc;
    sc.Command = cmd;
    sc.Dir = cp_root_;
    // The user's own line: the user's whole environment, the tokens they keep there included.
    sc.Env = tool::builtin::BashCommandEnv(limited, base::env::WholeEnviron());
    sc.OnOutput = [this, id = rec.ID](std::string_view chunk) {
      event::Event e;
      e.Kind = event::Kind::ToolProgress;
      e.Tool.ID = id;
      e.Tool.Output = std::string(chunk);
      emit(e);
    };
    tool::builtin::ShellOutcome out = tool::builtin::RunShell(limited, sc);
    // The run counts as a timeout only when the outer context is still fine and the limited one
    // hit its deadline, so a cancellation by the user is not reported as a timeout. The check is
    // made before cancel() releases the limited context.
    const bool timed_out = !ctx.Err() && limited.Err() && limited.Err()->Is(base::ErrDeadlineExceeded);
    cancel();

    event::Event result;
    result.Kind = event::Kind::ToolResult;
    result.Tool = rec;
    result.Tool.Output = std::move(out.Output);
    const auto& texts = i18n::Active();
    // A timeout message takes precedence over any error the shell run itself reported.
    if (timed_out) {
      result.Tool.Err = base::Sprintf(texts.ShellExecTimeoutFmt, base::Duration(shell_limit_));
    } else if (out.Err) {
      result.Tool.Err = base::Sprintf(texts.ShellExecFailedFmt, *out.Err);
    }
    emit(result);
    // Returns Ok even when the command failed, because the failure travels in the ToolResult
    // event's Err field.
    return base::Ok();
  });
}

}  // namespace penlark::control
