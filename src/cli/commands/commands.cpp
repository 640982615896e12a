/*
 * Registers the chat's built-in slash words and dispatches each submitted "/" line.
 * RunSlashCommand takes the word up to the first space and sends "/mcp__" words to a background
 * MCP prompt lookup. Other words are looked up in the slash table, with the line echoed unless the
 * word is silent. Anything else tries a custom command, then a skill, then the unknown-command
 * notice. Handlers receive the text after the first space; most rebuild the whole line with
 * wholeLine and re-split it themselves. Work that can wait on the Controller (compaction, prompt
 * lookup, a rebuilt session) is returned as a tui::Cmd whose result arrives later as a message.
 */
#include "cli/commands/commands.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/branch.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/term.h"
#include "cli/commands/args.h"
#include "cli/commands/effort.h"
#include "cli/commands/git_status.h"
#include "cli/commands/help_view.h"
#include "cli/commands/rag_command.h"
#include "cli/commands/settings.h"
#include "cli/render/markdown.h"
#include "cli/render/theme.h"
#include "config/config.h"
#include "control/branch.h"
#include "i18n/i18n.h"
#include "tui/text.h"

namespace penlark::cli {

namespace {

// Words the dispatcher does not echo (they echo nothing, or show their own output).
constexpr std::string_view kSilentWords[] = {"/exit",   "/quit",    "/effort",   "/forget",
                                             "/resume", "/verbose", "/remember", "/paste-image"};

// The rest of the line after its first word, trimmed.
std::string restOfLine(std::string_view line) {
  // Only a space ends the word, matching SlashCommandWord. For "/compact  focus" this yields
  // "focus"; a bare "/compact" yields an empty string.
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return "";
  return std::string(base::strings::TrimSpace(line.substr(sp + 1)));
}

// The whole line again from the word and the text after it.
std::string wholeLine(std::string_view word, std::string_view args) {
  // The subcommand parsers expect the command word at index 0. Word "/mcp" with args "add x" gives
  // "/mcp add x"; empty args give just "/mcp" with no trailing space.
  std::string line(word);
  if (!args.empty()) {
    line += ' ';
    line += args;
  }
  return line;
}

// Whether the user has trusted the project (the working folder) since the chat's session began
// under no trust: then a new session is built under that trust.
bool trustedSince(const ChatTUI& chat) {
  // Trust already in force means nothing changed. Without a trusted builder there is no way to
  // rebuild, so false sends /new down the ordinary NewSession path.
  if (chat.ProjectTrusted() || !chat.BuildControllerTrusted) return false;
  // The error_code overload keeps a failure to read the working folder from throwing; such a
  // failure counts as not trusted.
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  return !ec && config::IsProjectTrusted(cwd.string(), "");
}

// A new session built afresh under the project's trust, as a restart would build it (its hooks
// and settings loaded): on the same model, with no history and a session file of its own.
tui::Cmd newTrustedSession(ChatTUI& chat) {
  // A running turn still holds the current Controller, so the rebuild is refused with a notice
  // instead.
  if (chat.Ctrl->Running()) {
    chat.Notice(base::Sprintf("%s: %s", i18n::Active().SlashNewFailed, "a turn is running"));
    return {};
  }
  // A failed snapshot is only logged; the new session still goes ahead.
  if (auto st = chat.Ctrl->Snapshot(); !st) {
    base::log::Warn("new session: snapshot failed", {{"err", st.error().Message()}});
  }
  // The trusted builder is stored on the chat, and ModelSwitchPending marks that a ModelSwitchMsg
  // is on its way.
  chat.BuildController = chat.BuildControllerTrusted(true);
  chat.ModelSwitchPending = true;
  // The builder, model ref and old Controller are captured by value, so the command stays valid
  // whenever it runs. Take receives the new Controller together with the old one, and New marks
  // the message as a fresh session rather than a model change.
  return
      [build = chat.BuildController, ref = chat.ModelRef, old = chat.Ctrl](const base::Context&) -> tui::Msg {
        ModelSwitchMsg msg;
        msg.Ref = ref;
        msg.Refresh = true;
        msg.New = true;
        msg.Take(build(ref, {}, ""), old);
        return msg;
      };
}

// Either rebuilds under newly granted trust or asks the Controller for a fresh session, then
// clears the chat's panels and draws the banner.
tui::Cmd runNew(ChatTUI& chat) {
  if (!chat.Ctrl) {
    chat.Notice(base::Sprintf("%s: %s", i18n::Active().SlashNewFailed, "no session"));
    return {};
  }
  tui::Cmd rebuild;
  if (trustedSince(chat)) {
    rebuild = newTrustedSession(chat);
    // An empty Cmd means newTrustedSession refused and has already posted its notice.
    if (!rebuild) return {};
  } else if (auto st = chat.Ctrl->NewSession(); !st) {
    chat.Notice(
        base::Sprintf("%s: %v", i18n::Active().SlashNewFailed, base::SanitizeTerminal(st.error().Message())));
    return {};
  }
  chat.FinalizeStreamed();
  chat.TodoArgs.clear();
  chat.PendingApproval.reset();
  chat.DismissChooser();
  chat.CommitLine("");
  // The banner is committed as a function of the width rather than fixed text, so its layout
  // follows the width it is drawn at.
  chat.CommitDrawn(
      [label = chat.Label](int width) { return TrimTrailingNewlines(RenderTuiBanner(label, "", width)); });
  // The rebuilt session's arrival says it is done.
  if (rebuild) return rebuild;
  chat.Notice(i18n::Active().SlashNewDone);
  return {};
}

// The text after the word becomes the compaction's focus; an empty focus is passed on as it is.
tui::Cmd runCompact(ChatTUI& chat, std::string_view line) {
  std::shared_ptr<control::Controller> ctrl = chat.Ctrl;
  if (!ctrl) return {};
  // Text typed before CompactDoneMsg arrives waits in the queue: a turn asked for while the
  // compaction holds the Controller would be refused.
  chat.Compacting = true;
  // Any failure travels back inside CompactDoneMsg. The chat's handling of that message clears
  // Compacting and releases the queued input.
  return [ctrl, focus = restOfLine(line)](const base::Context&) -> tui::Msg {
    CompactDoneMsg m;
    if (auto st = ctrl->Compact(base::Context::Background(), focus); !st) m.Err = st.error();
    return m;
  };
}

// The note is added under "project" through QuickAdd. On success the notice shows the path
// QuickAdd returned.
tui::Cmd runRemember(ChatTUI& chat, std::string_view line) {
  const std::string note = restOfLine(line);
  // restOfLine trims, so a line of only spaces after the word also counts as nothing to remember.
  if (note.empty()) {
    chat.Notice("nothing to remember");
    return {};
  }
  if (!chat.Ctrl) {
    chat.Notice("memory: no session");
    return {};
  }
  auto path = chat.Ctrl->QuickAdd("project", note);
  if (!path) {
    chat.Notice("memory: " + base::SanitizeTerminal(path.error().Message()));
  } else {
    chat.Notice("remembered → " + base::SanitizeTerminal(*path));
  }
  return {};
}

// The lookup runs inside the returned command. The message always carries the line as typed in
// Display, plus either the Sent text or an error.
tui::Cmd runMCPPrompt(ChatTUI& chat, std::string line) {
  std::shared_ptr<control::Controller> ctrl = chat.Ctrl;
  return [ctrl, line = std::move(line)](const base::Context&) -> tui::Msg {
    PromptResolvedMsg m;
    m.Display = line;
    // The word is cut at a space, tab or newline and then loses its leading slash. For
    // "/mcp__docs__outline intro" the error names "/mcp__docs__outline".
    std::string first(line.substr(0, line.find_first_of(" \t\n")));
    if (first.starts_with("/")) first.erase(0, 1);
    const auto unknown = [&] {
      return base::Error(base::Sprintf("%s: /%s", i18n::Active().SlashUnknown, first));
    };
    // With no Controller, or when the prompt is not found, the user sees the same unknown-command
    // error as for any unregistered word.
    if (!ctrl) {
      m.Err = unknown();
      return m;
    }
    auto r = ctrl->MCPPrompt(base::Context::Background(), line);
    if (!r) {
      m.Err = r.error();
    } else if (!r->Found) {
      m.Err = unknown();
    } else {
      m.Sent = r->Text;
    }
    return m;
  };
}

// A custom command is tried first, so it wins over a skill of the same name. The rendered prompt
// is sent, and the raw line is recorded as what was submitted.
tui::Cmd fallback(ChatTUI& chat, const std::string& line, const std::string& word) {
  if (chat.Ctrl) {
    if (auto [prompt, ok] = chat.Ctrl->CustomCommand(line); ok)
      return chat.StartTurnWithRaw(prompt, prompt, line);
    if (auto [prompt, ok] = chat.Ctrl->RunSkill(line); ok) return chat.StartTurnWithRaw(prompt, prompt, line);
  }
  // The word is user text, so it goes through SanitizeTerminal before reaching the transcript.
  chat.Notice(base::Sprintf("%s: %s", i18n::Active().SlashUnknown, base::SanitizeTerminal(word)));
  return {};
}

// Handlers whose functions return nothing are wrapped to return an empty Cmd, so the table holds
// one handler type throughout.
void registerAll() {
  RegisterSlash("/new", [](ChatTUI& c, std::string_view) { return runNew(c); });
  RegisterSlash("/compact",
                [](ChatTUI& c, std::string_view a) { return runCompact(c, wholeLine("/compact", a)); });
  RegisterSlash("/remember",
                [](ChatTUI& c, std::string_view a) { return runRemember(c, wholeLine("/remember", a)); });
  RegisterSlash("/todo", [](ChatTUI& c, std::string_view) -> tui::Cmd {
    c.TodoArgs.clear();
    c.Notice(i18n::Active().SlashTodoCleared);
    return {};
  });
  RegisterSlash("/exit", [](ChatTUI&, std::string_view) { return tui::Quit(); });
  RegisterSlash("/quit", [](ChatTUI&, std::string_view) { return tui::Quit(); });
  RegisterSlash("/mcp",
                [](ChatTUI& c, std::string_view a) { return RunMCPSubcommand(c, wholeLine("/mcp", a)); });
  RegisterSlash("/hooks", [](ChatTUI& c, std::string_view a) -> tui::Cmd {
    RunHooksSubcommand(c, wholeLine("/hooks", a));
    return {};
  });
  RegisterSlash("/effort",
                [](ChatTUI& c, std::string_view a) { return RunEffortCommand(c, wholeLine("/effort", a)); });
  RegisterSlash("/language", [](ChatTUI& c, std::string_view a) -> tui::Cmd {
    RunLanguageSubcommand(c, wholeLine("/language", a));
    return {};
  });
  RegisterSlash("/auto-plan", [](ChatTUI& c, std::string_view a) -> tui::Cmd {
    RunAutoPlanCommand(c, wholeLine("/auto-plan", a));
    return {};
  });
  RegisterSlash("/tree", [](ChatTUI& c, std::string_view) -> tui::Cmd {
    ShowBranchTree(c);
    return {};
  });
  RegisterSlash("/branch", [](ChatTUI& c, std::string_view a) -> tui::Cmd {
    RunBranchCommand(c, wholeLine("/branch", a));
    return {};
  });
  RegisterSlash("/switch", [](ChatTUI& c, std::string_view a) -> tui::Cmd {
    RunSwitchCommand(c, wholeLine("/switch", a));
    return {};
  });
  RegisterSlash("/help", [](ChatTUI& c, std::string_view) -> tui::Cmd {
    ShowHelp(c);
    return {};
  });
  RegisterSlash("/rag", [](ChatTUI& c, std::string_view a) -> tui::Cmd {
    RunRAGSubcommand(c, wholeLine("/rag", a));
    return {};
  });
  // Both spellings open the same output-style view.
  for (const char* word : {"/output-styles", "/output-style"}) {
    RegisterSlash(word, [](ChatTUI& c, std::string_view) -> tui::Cmd {
      ShowOutputStyles(c);
      return {};
    });
  }
  RegisterSlash("/verbose", [](ChatTUI& c, std::string_view) -> tui::Cmd {
    ToggleVerboseReasoning(c);
    return {};
  });
  RegisterSlash("/paste-image", [](ChatTUI& c, std::string_view) { return c.PasteClipboardImageCmd(); });
}

}  // namespace

// call_once makes repeated calls, such as one from every test fixture's setup, register nothing
// twice.
void RegisterCommands() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerAll();
    // The dispatcher is installed in the same one-time step as the table, so the chat routes "/"
    // lines here only once registration has happened.
    SetSlashDispatch(RunSlashCommand);
    // Until the chat sets the project's own access: sandboxed reads, none without the sandbox.
    SetGitStatusFetch([] { return FetchGitStatus(GitReadAccess{}); });
    SetModelSwitchHook(RefreshEffortStatus);
  });
}

// With no space, find returns npos and substr keeps the whole line. A tab does not cut, so
// "/mcp\tlist" stays one word that the table does not hold.
std::string SlashCommandWord(std::string_view line) {
  return std::string(base::strings::TrimSpace(line.substr(0, line.find(' '))));
}

// The dispatcher consults this only for words found in the table. Unknown words and "/mcp__"
// prompt words are therefore never echoed by it.
bool SlashEchoes(std::string_view word) {
  return std::find(std::begin(kSilentWords), std::end(kSilentWords), word) == std::end(kSilentWords);
}

void EchoLocalCommand(ChatTUI& chat, std::string_view line) {
  const std::string_view t = base::strings::TrimSpace(line);
  if (t.empty()) return;
  // Sanitizing happens before colouring, so the theme's own escape codes are left intact around
  // the cleaned text.
  chat.CommitLine(ThemeFg(CurrentTheme().Faint, "  › " + base::SanitizeTerminal(t)));
}

tui::Cmd RunSlashCommand(ChatTUI& chat, std::string_view line) {
  const std::string word = SlashCommandWord(line);
  // The prompt check comes before the table lookup, so no registered word can shadow an "/mcp__"
  // prompt, and these lines are never echoed.
  if (word.starts_with("/mcp__")) return runMCPPrompt(chat, std::string(line));
  if (const SlashHandler* h = FindSlash(word)) {
    if (SlashEchoes(word)) EchoLocalCommand(chat, line);
    const size_t sp = line.find(' ');
    // The handler gets the raw text after the first space, untrimmed; a line with no space passes
    // an empty view.
    return (*h)(chat, sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1));
  }
  return fallback(chat, std::string(line), word);
}

// ---- /mcp ----

tui::Cmd RunMCPSubcommand(ChatTUI& chat, std::string_view line) {
  // Index 0 is "/mcp" itself, 1 the subcommand and 2 the server name. Quoting lets "/mcp tools 'my
  // server'" name a server containing a space.
  const std::vector<std::string> words = TokenizeArgs(line);
  const std::string sub = words.size() > 1 ? words[1] : "";
  const std::string name = words.size() > 2 ? words[2] : "";
  const std::string safe_name = base::SanitizeTerminal(name);
  // Subcommands are matched exactly, so "LIST" falls through to the unknown-subcommand notice.
  if (sub.empty() || sub == "list" || sub == "ls" || sub == "show" || sub == "tools") {
    if ((sub == "show" || sub == "tools") && name.empty()) {
      chat.Notice("usage: /mcp " + sub + " <name>");
      return {};
    }
    // The MCP manager and the status report are the panels library's.
    const std::string_view phrase = sub.empty()      ? kMCPOpenPhrase
                                    : sub == "show"  ? kMCPShowPhrase
                                    : sub == "tools" ? kMCPToolsPhrase
                                                     : kMCPListPhrase;
    // The phrase is present only once the panels library has registered it; the name passed is
    // empty for the bare and list forms.
    if (const SlashHandler* h = FindSlash(phrase)) {
      return (*h)(chat, name);
    }
    chat.Notice(i18n::Active().SlashUnavailable);
    return {};
  }
  if (sub == "add") {
    // Words from index 2 on go to the parser, which expects the server name first. For "/mcp add
    // docs node srv.js" it gets {"docs", "node", "srv.js"}.
    auto entry = ParseMCPAdd(std::vector<std::string>(words.begin() + 2, words.end()));
    if (!entry) {
      chat.Notice(base::SanitizeTerminal(entry.error().Message()));
      return {};
    }
    if (!chat.Ctrl) {
      chat.Notice("mcp add: no session");
      return {};
    }
    control::MCPAdded r = chat.Ctrl->AddMCPServer(*entry);
    // The host may be new when the session had no MCP servers before.
    chat.Host = chat.Ctrl->Host();
    if (r.Err) {
      chat.Notice("mcp add: " + base::SanitizeTerminal(r.Err->Message()));
      return {};
    }
    // r.Tools is the number of tools the newly connected server offers.
    chat.Notice(base::Sprintf("connected %s — %d tools, saved to config (available next message)",
                              base::SanitizeTerminal(entry->Name), r.Tools));
    return {};
  }
  if (sub == "connect") {
    if (name.empty()) {
      chat.Notice("usage: /mcp connect <name>");
      return {};
    }
    if (!chat.Ctrl) {
      chat.Notice("mcp connect: no session");
      return {};
    }
    // Connects an entry already in the config by name; on success the tools count comes back.
    auto n = chat.Ctrl->ConnectConfiguredMCPServer(name);
    if (!n) {
      chat.Notice("mcp connect: " + base::SanitizeTerminal(n.error().Message()));
      return {};
    }
    // Host is refreshed here for the same reason as after add.
    chat.Host = chat.Ctrl->Host();
    chat.Notice(base::Sprintf("connected %s — %d tools (available next message)", safe_name, *n));
    return {};
  }
  if (sub == "remove" || sub == "rm") {
    if (name.empty()) {
      chat.Notice("usage: /mcp remove <name>");
      return {};
    }
    if (!chat.Ctrl) {
      chat.Notice("mcp remove: no session");
      return {};
    }
    control::MCPRemoved r = chat.Ctrl->RemoveMCPServer(name);
    if (r.Err) {
      chat.Notice("mcp remove: " + base::SanitizeTerminal(r.Err->Message()));
    } else if (r.WasConnected) {
      chat.Notice("disconnected " + safe_name + " and removed it from config");
    } else {
      chat.Notice("removed " + safe_name + " from config");
    }
    return {};
  }
  chat.Notice("unknown /mcp subcommand " + base::SanitizeTerminal(sub) +
              " — try: /mcp, /mcp list, /mcp show, /mcp add, /mcp connect, /mcp remove");
  return {};
}

void ToggleVerboseReasoning(ChatTUI& chat) {
  // The flag is flipped, and the notice states its new value.
  chat.ShowReasoning = !chat.ShowReasoning;
  chat.Notice(chat.ShowReasoning ? "verbose on — thinking text will be shown"
                                 : "verbose off — thinking text will stay collapsed");
}

// ---- branches ----

std::string RenderBranchTreeLine(std::string_view line) {
  const Palette& p = CurrentTheme();
  if (line == "branches:") return ThemeFg(p.Accent, line);
  // The cut is the end of the rightmost connector of either kind. A nested line such as "│  └─ def
  // ..." keeps its whole indent and connector as the prefix.
  size_t cut = std::string_view::npos;
  for (std::string_view conn : {"├─ ", "└─ "}) {
    const size_t at = line.rfind(conn);
    if (at != std::string_view::npos && (cut == std::string_view::npos || at + conn.size() > cut)) {
      cut = at + conn.size();
    }
  }
  if (cut == std::string_view::npos) return std::string(line);
  const std::string_view prefix = line.substr(0, cut);
  std::string_view rest = line.substr(cut);
  std::vector<std::string_view> parts;
  // After the prefix, the text is split at double spaces into id, title, count and optional
  // marker. For "├─ abc  main  3 turns  current" the parts are "abc" and "main", the count is "3
  // turns" and the marker is "current".
  while (parts.size() < 2) {
    const size_t dd = rest.find("  ");
    if (dd == std::string_view::npos) break;
    parts.push_back(rest.substr(0, dd));
    rest = rest.substr(dd + 2);
  }
  // A line without both id and title, such as "├─ abc  only two", comes back unchanged.
  if (parts.size() < 2) return std::string(line);
  const std::string_view tail = rest;
  const size_t dd = tail.find("  ");
  const std::string_view count = tail.substr(0, dd);
  std::string marker_text;
  if (dd != std::string_view::npos) {
    const std::string_view marker = tail.substr(dd + 2);
    const std::string_view trimmed = base::strings::TrimSpace(marker);
    // Only an exact "current" marker is accented. Any other non-blank marker stays plain, and a
    // blank one is dropped.
    if (trimmed == "current") {
      marker_text = "  " + ThemeFg(p.Accent, "current");
    } else if (!trimmed.empty()) {
      marker_text = "  " + std::string(marker);
    }
  }
  // Connector prefix, id and count are faint and the title is plain. The double spaces are written
  // back between pieces, so the spacing matches the uncoloured text.
  return ThemeFg(p.Faint, prefix) + ThemeFg(p.Faint, parts[0]) + "  " + std::string(parts[1]) + "  " +
         ThemeFg(p.Faint, count) + marker_text;
}

std::string RenderBranchTree(std::string_view text) {
  std::string out;
  bool first = true;
  // Lines are rejoined with '\n' between them and no trailing newline.
  for (const std::string& l : tui::SplitLines(std::string(text))) {
    if (!first) out += '\n';
    first = false;
    out += RenderBranchTreeLine(l);
  }
  return out;
}

void ShowBranchTree(ChatTUI& chat) {
  if (!chat.Ctrl) return;
  auto branches = chat.Ctrl->Branches();
  if (!branches) {
    chat.Notice("tree: " + base::SanitizeTerminal(branches.error().Message()));
    return;
  }
  // The current branch's id is taken from the session path so FormatBranchTree can mark it.
  const std::string current = agent::BranchID(chat.Ctrl->SessionPath());
  // Branch titles come from session files: made safe before they reach the terminal.
  const std::string text = base::SanitizeTerminal(control::FormatBranchTree(*branches, current));
  chat.CommitDrawn(
      [tree = RenderBranchTree(text)](int width) { return tui::HardWrap(tree, std::max(width, 20)); });
}

void RunBranchCommand(ChatTUI& chat, std::string_view line) {
  // Bad arguments, such as turn 0 or a negative turn, produce the parser's usage message.
  auto target = control::ParseBranchTarget(restOfLine(line));
  if (!target) {
    chat.Notice(base::SanitizeTerminal(target.error().Message()));
    return;
  }
  // The Controller check comes after parsing, so a bad argument gets its usage notice even without
  // a session.
  if (!chat.Ctrl) return;
  if (target->HasTurn) {
    // The user counts turns from 1, while ForkNamed takes a zero-based index. "/branch 3 second
    // try" forks at index 2, keeping turns one and two.
    if (chat.Ctrl->ForkNamed(target->Turn - 1, target->Name)) {
      ReplayActiveBranch(chat, base::Sprintf("branched from turn %d", target->Turn));
    }
    return;
  }
  // Without a turn, the branch is made at the current point and the history is not replayed; the
  // tree is shown only on success.
  if (chat.Ctrl->Branch(target->Name)) ShowBranchTree(chat);
}

void RunSwitchCommand(ChatTUI& chat, std::string_view line) {
  const std::string arg = restOfLine(line);
  if (arg.empty()) {
    chat.Notice("usage: /switch <branch id|name>");
    return;
  }
  if (!chat.Ctrl) return;
  // A successful switch replays the chosen branch's history below the transcript, after a divider.
  if (chat.Ctrl->SwitchBranch(arg)) ReplayActiveBranch(chat, "switched branch");
}

}  // namespace penlark::cli
