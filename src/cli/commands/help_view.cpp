/*
 * Builds the plain-text views behind /help, /hooks and /output-styles. Each Show or Run function
 * collects its data from the ChatTUI once and hands CommitDrawn a closure that holds copies of
 * that data. The matching Render function draws from those copies at whatever width it is given.
 * Every row is first passed through SanitizeTerminal, then padded into fixed label columns, with
 * the free text compacted into the cells left over. ViewProtectLines gets the whole text last.
 */
#include "cli/commands/help_view.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/strings.h"
#include "base/term.h"
#include "cli/commands/args.h"
#include "cli/render/textfit.h"
#include "cli/render/view.h"
#include "config/config.h"
#include "hook/runner.h"
#include "i18n/i18n.h"

namespace penlark::cli {

namespace {

// A width of zero or below means the terminal size is not known, so 0 or -1 lays the view out for
// 80 columns.
int viewWidth(int width) { return width > 0 ? width : 80; }

}  // namespace

// The order of rows is fixed here. The hints are read from the active message set on each call, so
// calling this after a language switch returns the new text.
std::vector<CompItem> BuiltinHelpItems() {
  const i18n::Messages& m = i18n::Active();
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"/compact", m.CmdCompact},   {"/new", m.CmdNew},
      {"/rewind", m.CmdRewind},     {"/tree", m.CmdTree},
      {"/branch", m.CmdBranch},     {"/switch", m.CmdSwitchBranch},
      {"/todo", m.CmdTodo},         {"/model", m.CmdModel},
      {"/mcp", m.CmdMcp},           {"/skills", m.CmdSkill},
      {"/hooks", m.CmdHooks},       {"/rag", m.CmdRag},
      {"/memory", m.CmdMemory},     {"/output-style", m.CmdOutputStyle},
      {"/language", m.CmdLanguage}, {"/auto-plan", m.CmdAutoPlan},
      {"/help", m.CmdHelp},
  };
  std::vector<CompItem> out;
  for (const auto& [label, hint] : rows)
    out.push_back(CompItem{std::string(label), "", std::string(hint), false});
  return out;
}

void WriteHelpItems(std::string& out, int width, std::string_view title, const std::vector<CompItem>& items,
                    int limit) {
  const int w = viewWidth(width);
  out += ViewSubhead(title) + "\n";
  // When limit is zero or below, or at least the item count, every item is shown. With 10 items
  // and limit 8, 8 rows are drawn and the overflow line reports the other 2.
  const size_t shown = limit > 0 && static_cast<size_t>(limit) < items.size() ? limit : items.size();
  for (size_t i = 0; i < shown; ++i) {
    const std::string label = base::SanitizeTerminal(items[i].Label);
    // The label column is at least 18 cells wide; the 3 cells are the two-space indent and the
    // separating space. At width 40, "/new" leaves 40-18-3 = 19 cells, and "fork a fresh session"
    // (20) becomes "fork a fresh sessi…". A label wider than 18 shrinks the room and pushes the
    // hint to the right.
    const int room = w - std::max(VisibleWidth(label), 18) - 3;
    out += "  " + PadRight(label, 18) + " " +
           ViewMeta(ViewCompactText(base::SanitizeTerminal(items[i].Hint), room)) + "\n";
  }
  if (shown < items.size()) out += ViewMore(static_cast<int>(items.size() - shown), "items") + "\n";
}

std::string RenderHelp(int width, const std::vector<command::Command>& commands,
                       const std::vector<skill::Skill>& skills, const std::vector<plugin::Prompt>& prompts) {
  // The built-in section is always drawn in full. The custom, skills and MCP prompts sections are
  // left out when they are empty and capped at 8 rows each.
  std::string out = ViewHeader("commands") + "\n";
  WriteHelpItems(out, width, "built-in", BuiltinHelpItems(), 0);
  std::vector<CompItem> rows;
  for (const auto& c : commands) rows.push_back({"/" + c.Name, "", c.Description, false});
  if (!rows.empty()) WriteHelpItems(out, width, "custom", rows, 8);
  rows.clear();
  for (const auto& s : skills) {
    rows.push_back(
        {"/" + s.Name, "", (s.RunAs == skill::RunAs::Subagent ? "subagent · " : "") + s.Description, false});
  }
  if (!rows.empty()) WriteHelpItems(out, width, "skills", rows, 8);
  rows.clear();
  for (const auto& p : prompts) rows.push_back({"/" + p.Name, "", p.Description, false});
  if (!rows.empty()) WriteHelpItems(out, width, "MCP prompts", rows, 8);
  out += ViewHint("type a command, or press Tab after / for completion");
  // Trimming trailing newlines makes the view end on the hint line. ViewProtectLines then handles
  // any row that is still wider than the width, such as a label longer than the whole line.
  return ViewProtectLines(TrimTrailingNewlines(std::move(out)), width);
}

void ShowHelp(ChatTUI& chat) {
  std::vector<plugin::Prompt> prompts;
  if (chat.Host) prompts = chat.Host->Prompts();
  // The closure captures copies of the commands, skills and prompts, so a redraw at a new width
  // shows the lists as they were when /help ran.
  chat.CommitDrawn([commands = chat.Commands, skills = chat.Skills, prompts = std::move(prompts)](int width) {
    return RenderHelp(width, commands, skills, prompts);
  });
}

std::string RenderHooks(int width, const std::vector<hook::ResolvedHook>& hooks, bool trusted,
                        bool project_has_hooks, bool trusted_since) {
  const int w = viewWidth(width);
  std::string out = ViewHeader(base::Sprintf("hooks (%d active)", hooks.size())) + "\n";
  for (const auto& h : hooks) {
    const std::string event = base::SanitizeTerminal(h.Event);
    std::string matcher = "-";
    // Only the two tool events use a matcher: an empty one is shown as "*", and every other event
    // is shown as "-".
    if (h.Event == "PreToolUse" || h.Event == "PostToolUse") {
      matcher = h.Match.empty() ? "*" : base::SanitizeTerminal(h.Match);
    }
    // The 21 cells are the indent (2) plus scope (8) plus matcher (8) plus three separating
    // spaces. At width 40 the command gets 40-16-21 = 3 cells, so "./check.sh…" becomes "./…". A
    // matcher wider than 8 pushes the command further right, and ViewProtectLines cuts that row at
    // w.
    const int room = w - std::max(VisibleWidth(event), 16) - 21;
    out += "  " + PadRight(event, 16) + " " + ViewMeta(PadRight(base::SanitizeTerminal(h.Scope), 8)) + " " +
           ViewMeta(PadRight(matcher, 8)) + " " + ViewCompactText(base::SanitizeTerminal(h.Command), room) +
           "\n";
  }
  out += "\n";
  std::string_view hint;
  // The checks run in order: a trust given since the session began wins, but only while the
  // session itself is untrusted. Next comes the request to trust, which applies only when the
  // project defines hooks. The last two cases are the plain trusted and untrusted lines.
  if (trusted_since && !trusted) {
    hint = project_has_hooks
               ? "project trusted since this session began; its hooks load on the next /new or restart"
               : "project trusted since this session began · config: project .penlark/settings.json + "
                 "global ~/.penlark/settings.json";
  } else if (project_has_hooks && !trusted) {
    hint = "project hooks are not trusted; run /hooks trust to enable shell-command hooks";
  } else if (trusted) {
    hint = "project trusted · config: project .penlark/settings.json + global ~/.penlark/settings.json";
  } else {
    hint = "project not trusted · config: project .penlark/settings.json + global ~/.penlark/settings.json";
  }
  out += ViewHint(ViewCompactText(hint, w - 2));
  return ViewProtectLines(TrimTrailingNewlines(std::move(out)), w);
}

std::string RenderOutputStyles(int width, const std::vector<outputstyle::OutputStyle>& styles,
                               std::string_view active) {
  const int w = viewWidth(width);
  std::string out = ViewHeader("output styles") + "\n";
  for (const auto& s : styles) {
    const std::string name = base::SanitizeTerminal(s.Name);
    const std::string meta = s.Builtin ? "(builtin)" : "(custom)";
    // The active style is matched without regard to case, so "concise" tags "Concise".
    const std::string tag = base::strings::EqualFold(s.Name, active) ? "  " + ViewStatus("active") : "";
    // The 5 cells are the two-space indent, the space after the name and the two spaces before the
    // description. At width 40, "Concise" leaves 40-16-9-8-5 = 2 cells, which is "s…".
    const int room = w - ViewPadWidth(name, 16) - VisibleWidth(meta) - VisibleWidth(tag) - 5;
    out += "  " + PadRight(name, 16) + " " + ViewMeta(meta) + "  " +
           ViewCompactText(base::SanitizeTerminal(s.Description), room) + tag + "\n";
  }
  out += ViewHint(ViewCompactText(
      "set agent.output_style in penlark.toml to apply one (takes effect next session)", w - 2));
  return ViewProtectLines(TrimTrailingNewlines(std::move(out)), w);
}

void ShowOutputStyles(ChatTUI& chat) {
  const std::vector<outputstyle::OutputStyle> styles = outputstyle::List(outputstyle::Dirs());
  // With no styles found, a notice is shown in place of an empty view.
  if (styles.empty()) {
    chat.Notice(i18n::Active().OutputStyleNone);
    return;
  }
  chat.CommitDrawn(
      [styles, active = chat.OutputStyle](int width) { return RenderOutputStyles(width, styles, active); });
}

void RunHooksSubcommand(ChatTUI& chat, std::string_view line) {
  const std::vector<std::string> words = TokenizeArgs(line);
  // Word 0 is the command itself. The subcommand is lower-cased for matching, while the typed form
  // is kept for the unknown-subcommand notice.
  const std::string typed = words.size() > 1 ? words[1] : "";
  const std::string sub = base::strings::ToLower(typed);
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  // If the current directory cannot be read, dir stays empty.
  const std::string dir = ec ? std::string() : cwd.string();
  if (sub.empty() || sub == "list" || sub == "ls") {
    std::vector<hook::ResolvedHook> hooks;
    if (chat.Ctrl) {
      if (auto runner = chat.Ctrl->HookRunner()) hooks = runner->Hooks();
    }
    // The trust shown is the session's, the decision its hooks were loaded under, and a trust
    // given since, which the next session takes.
    const bool trusted = chat.ProjectTrusted();
    // Whether the project defines hooks, and whether it has been trusted since, are both worked
    // out once here, at capture. The trust-since check runs only for an untrusted session with a
    // known directory. Later redraws keep these values.
    chat.CommitDrawn([hooks = std::move(hooks), trusted, defines = hook::ProjectDefinesHooks(dir),
                      since = !trusted && !dir.empty() && config::IsProjectTrusted(dir, "")](int width) {
      return RenderHooks(width, hooks, trusted, defines, since);
    });
    return;
  }
  if (sub == "trust") {
    // A failed TrustProject ends the command with its error message and shows no trust notice.
    if (auto st = config::TrustProject(dir, ""); !st) {
      chat.Notice("hooks trust: " + base::SanitizeTerminal(st.error().Message()));
      return;
    }
    // A session that is already trusted has its hooks loaded now. Otherwise the notice promises
    // /new only when BuildControllerTrusted is set, since that is what lets /new rebuild the
    // session under the trust; without it, only a restart is promised.
    if (chat.ProjectTrusted()) {
      chat.Notice("this project is trusted; its hooks are loaded in this session");
    } else {
      chat.Notice(chat.BuildControllerTrusted
                      ? "trusted this project's hooks — they load on the next /new or restart"
                      : "trusted this project's hooks — they load on the next restart");
    }
    return;
  }
  chat.Notice("unknown /hooks subcommand " + base::SanitizeTerminal(typed) + " — try: /hooks, /hooks trust");
}

}  // namespace penlark::cli
