// Slash-command argument completion and the management commands' listings (fixed English texts).
#include "control/slash.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "config/config.h"
#include "control/control.h"
#include "control/internal.h"

namespace penlark::control {

namespace {

// Completes the argument being typed after a built-in slash command, and builds the text notices
// for the management commands. SlashArgItems splits the line at its last blank and passes the
// words before that blank to rowsFor. rowsFor picks a row builder for the command, and
// SlashArgItems then keeps the rows whose label starts with the typed word, ignoring case. Rows
// come from fixed tables, from the session lists in SlashArgData, or, for /effort alone, from the
// configuration read from disk. managementNotice answers /mcp, /hooks, /model, /skill(s) and
// /memory with one notice each. That notice is built by a list-text method from the loaded
// configuration, the environment, skills_, hooks_, the memory set or the plugin host.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Descend defaults to false. Every caller that passes true also gives an Insert that ends in a
// space, so picking the row leaves the cursor ready for the next word.
SlashItem row(std::string label, std::string insert, std::string hint, bool descend = false) {
  return SlashItem{.Label = std::move(label), .Insert = std::move(insert), .Hint = std::move(hint), .Descend = descend};
}

// The three mode rows always come first, followed by the eight named styles in table order. A
// style's hint joins its mode and description with " · ", so ember's hint is "dark · hot orange
// accent".
std::vector<SlashItem> themeArgItems() {
  struct Style {
    const char* Name;
    const char* Mode;
    const char* Desc;
  };
  static const Style kStyles[] = {
      {"graphite", "dark", "warm clay accent"},          {"ember", "dark", "hot orange accent"},
      {"aurora", "dark", "cool teal accent"},            {"midnight", "dark", "quiet violet accent"},
      {"sandstone", "light", "default warm light accent"}, {"porcelain", "light", "soft violet light accent"},
      {"linen", "light", "muted coral light accent"},    {"glacier", "light", "cool blue accent"},
  };
  std::vector<SlashItem> out = {row("auto", "auto", "mode · detect system or terminal background"),
                                row("light", "light", "mode · force light shell"),
                                row("dark", "dark", "mode · force dark shell")};
  for (const auto& s : kStyles) out.push_back(row(s.Name, s.Name, std::string(s.Mode) + " · " + s.Desc));
  return out;
}

// A model reference that is blank after trimming gives nullopt before anything is read from disk.
// The configuration is loaded from the current directory under the session's trust flag, so a load
// error also gives nullopt. Otherwise the result is whatever ResolveModel yields for the trimmed
// reference.
std::optional<config::ProviderEntry> currentEffortEntry(std::string_view current, bool project_trusted) {
  current = base::strings::TrimSpace(current);
  if (current.empty()) return std::nullopt;
  auto cfg = config::LoadTrusted(".", project_trusted);
  if (!cfg) return std::nullopt;
  return cfg->Tree.ResolveModel(current);
}

// Without a resolvable entry there are no rows at all. Otherwise there is one row per level that
// the entry's effort capability lists, in that order. Levels found in kHints get its hint, and any
// other level gets an empty hint.
std::vector<SlashItem> effortArgItems(std::string_view current, bool project_trusted) {
  auto entry = currentEffortEntry(current, project_trusted);
  if (!entry) return {};
  // std::less<> makes the map's lookup transparent, so find can take the level without first
  // building a separate std::string key.
  static const std::map<std::string, std::string, std::less<>> kHints = {
      {"auto", "use the model default"}, {"low", "lighter reasoning"},   {"medium", "balanced reasoning"},
      {"high", "deeper reasoning"},      {"xhigh", "extra deep reasoning"}, {"max", "maximum reasoning"}};
  std::vector<SlashItem> out;
  for (const auto& level : config::EffortCapabilityForEntry(&*entry).Levels) {
    auto h = kHints.find(level);
    out.push_back(row(level, level, h == kHints.end() ? "" : h->second));
  }
  return out;
}

// Merges the connected, configured and disconnected names in that order and keeps the first
// occurrence of each. With MCPServers {"ev","git"}, ConfiguredMCP {"git"," ","docs"} and
// DisconnectedMCP {"docs"}, the result is ev, git, docs.
std::vector<std::string> allMCPArgNames(const SlashArgData& d) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto* list : {&d.MCPServers, &d.ConfiguredMCP, &d.DisconnectedMCP}) {
    for (const auto& n : *list) {
      // The blank check runs before the insert, so a whitespace-only name never enters seen.
      // Duplicates are compared untrimmed, so " git" and "git" count as two different names.
      if (base::strings::TrimSpace(n).empty() || !seen.insert(n).second) continue;
      out.push_back(n);
    }
  }
  return out;
}

// n is the number of words before the one being completed. When n is 1 only "/mcp" has been typed,
// so the subcommands are offered, and each of them descends.
std::vector<SlashItem> mcpArgItems(const std::vector<std::string>& words, size_t n, std::string_view prefix,
                                   const SlashArgData& d) {
  if (n == 1) {
    return {row("add", "add ", "connect a server", true), row("connect", "connect ", "connect a configured MCP server", true),
            row("show", "show ", "show MCP server details", true), row("tools", "tools ", "show MCP server tools", true),
            row("remove", "remove ", "disconnect a server", true)};
  }
  // words[1] exists here, because n equals words.size() and n is not 1.
  const std::string& sub = words[1];
  std::vector<SlashItem> out;
  // The "add" flags are checked before the n != 2 gate, so they complete at any depth after "add".
  // They appear only once the typed word starts with "-": "/mcp add srv --h" gives --http and
  // --header, while "/mcp add srv h" gives nothing.
  if (sub == "add") {
    if (!prefix.starts_with("-")) return {};
    return {row("--http", "--http ", "Streamable HTTP URL"), row("--sse", "--sse ", "legacy SSE URL"),
            row("--env", "--env ", "KEY=VALUE (stdio)"), row("--header", "--header ", "KEY=VALUE (remote)")};
  }
  // Every other subcommand completes only its first argument.
  if (n != 2) return {};
  // "rm" is accepted here as well as "remove", although the first-level rows offer only "remove".
  if (sub == "rm" || sub == "remove") {
    for (const auto& s : d.MCPServers) out.push_back(row(s, s, "connected"));
  } else if (sub == "connect") {
    for (const auto& s : d.DisconnectedMCP) out.push_back(row(s, s, "configured"));
  } else if (sub == "tools" || sub == "show") {
    for (const auto& s : allMCPArgNames(d)) out.push_back(row(s, s, ""));
  }
  return out;
}

// At the first level, "new" and "paths" do not descend, and "paths" inserts no trailing space. At
// the second level, show, cat and disable list the enabled skills, and enable lists the disabled
// ones. Each of these rows is hinted with the skill's scope name. Any other subcommand yields no
// rows.
std::vector<SlashItem> skillArgItems(const std::vector<std::string>& words, size_t n, const SlashArgData& d) {
  if (n == 1) {
    return {row("show", "show ", "show a skill's body", true), row("enable", "enable ", "enable a disabled skill", true),
            row("disable", "disable ", "disable an enabled skill", true), row("new", "new ", "scaffold a new skill"),
            row("paths", "paths", "show discovery paths")};
  }
  if (n != 2) return {};
  const std::string& sub = words[1];
  const std::vector<skill::Skill>* list = nullptr;
  if (sub == "show" || sub == "cat" || sub == "disable") list = &d.Skills;
  if (sub == "enable") list = &d.DisabledSkills;
  std::vector<SlashItem> out;
  if (!list) return out;
  for (const auto& s : *list) out.push_back(row(s.Name, s.Name, std::string(skill::ScopeName(s.Scope))));
  return out;
}

// /mcp and /skill(s) handle their own depth. Every other command completes only its first
// argument, so "/hooks list " gives nothing. An unknown command gives no rows.
std::vector<SlashItem> rowsFor(const std::vector<std::string>& words, size_t n, std::string_view prefix,
                               const SlashArgData& d) {
  const std::string& cmd = words.front();
  if (cmd == "/mcp") return mcpArgItems(words, n, prefix, d);
  if (cmd == "/skill" || cmd == "/skills") return skillArgItems(words, n, d);
  if (n != 1) return {};
  if (cmd == "/hooks") return {row("list", "list", "list active hooks"), row("trust", "trust", "trust this project's hooks")};
  if (cmd == "/model") {
    std::vector<SlashItem> out;
    // The "current" hint needs an exact string match with CurrentModel.
    for (const auto& r : d.ModelRefs) out.push_back(row(r, r, r == d.CurrentModel ? "current" : ""));
    return out;
  }
  if (cmd == "/theme") return themeArgItems();
  if (cmd == "/rag") {
    return {row("init", "init ", "set up local ragCore directory", true),
            row("remote", "remote ", "configure remote RAG service", true), row("enable", "enable", "enable RAG tool"),
            row("disable", "disable", "disable RAG tool"), row("topk", "topk ", "set retrieval count (1-50)", true),
            row("config", "config", "show raw RAG config")};
  }
  // This is the only branch that reads the configuration from disk. Every other branch works from
  // fixed tables or from data.
  if (cmd == "/effort") return effortArgItems(d.CurrentModel, d.ProjectTrusted);
  if (cmd == "/language") return {row("auto", "auto", "auto-detect from PENLARK_LANG / locale"), row("en", "en", "English"), row("zh", "zh", "中文")};
  if (cmd == "/auto-plan") return {row("off", "off", "manual plan mode only"), row("on", "on", "auto-enter plan mode for complex tasks")};
  return {};
}

}  // namespace

// The first scan checks whether the line holds a blank at all. If it does not, the user is still
// typing the command name, so the result is no rows and offset 0.
std::pair<std::vector<SlashItem>, size_t> SlashArgItems(std::string_view line, const SlashArgData& data) {
  size_t first_blank = 0;
  while (first_blank < line.size() && !isBlank(line[first_blank])) ++first_blank;
  if (first_blank == line.size()) return {{}, 0};
  // start lands just after the last blank, so prefix is the word being typed and may be empty. For
  // "/theme d", start is 7, before is "/theme ", prefix is "d" and words is ["/theme"]. A tab
  // counts as a blank too.
  size_t start = line.size();
  while (start > 0 && !isBlank(line[start - 1])) --start;
  const std::string_view before = line.substr(0, start);
  const std::string_view prefix = line.substr(start);
  const std::vector<std::string> words = internal::Fields(before);
  std::vector<SlashItem> rows = rowsFor(words, words.size(), prefix, data);
  // Label matching ignores case, so "/language EN" still offers "en". The full-value skip below
  // compares Insert exactly, so "EN" is not treated as typed out in full.
  const std::string lower_prefix = base::strings::ToLower(prefix);
  std::vector<SlashItem> out;
  for (auto& r : rows) {
    if (!base::strings::ToLower(r.Label).starts_with(lower_prefix)) continue;
    // A value typed out in full is not proposed again.
    if (prefix == r.Insert) continue;
    out.push_back(std::move(r));
  }
  // start is returned so that the caller replaces the bytes from that offset onward with the
  // chosen row's Insert.
  return {std::move(out), start};
}

// ---- management commands -------------------------------------------------------------------------

bool Controller::managementNotice(const std::string& line) {
  // Returns true whenever the first word is one of the five handled commands, even when the notice
  // reports an error. Returning false lets Submit go on to custom commands and skills.
  const auto words = internal::Fields(line);
  if (words.empty()) return false;
  const std::string& cmd = words.front();
  if (cmd == "/mcp") {
    // Only "/mcp connect <name>" performs an action. Any other /mcp form, including "/mcp connect"
    // without a name, prints the listing.
    if (words.size() >= 3 && words[1] == "connect") {
      auto n = ConnectConfiguredMCPServer(words[2]);
      notice(n ? base::Sprintf("connected %s — %d tools", words[2], *n) : "mcp connect: " + n.error().Message());
    } else {
      notice(mcpListText());
    }
    return true;
  }
  if (cmd == "/hooks") {
    notice(hookListText());
    return true;
  }
  if (cmd == "/model") {
    notice(modelListText());
    return true;
  }
  if (cmd == "/skill" || cmd == "/skills") {
    // The action word is lowercased, but the skill name in words[2] is passed as typed. With fewer
    // than three words, such as "/skills disable", the listing is printed instead.
    const std::string action = words.size() > 1 ? base::strings::ToLower(words[1]) : "";
    if (words.size() >= 3 && (action == "enable" || action == "disable")) {
      if (auto st = SetSkillEnabled(words[2], action == "enable"); !st) {
        notice("skill " + action + ": " + st.error().Message());
      } else {
        notice((action == "enable" ? "enabled skill " : "disabled skill ") + words[2] +
               " — restart or refresh the session for the prompt and tools to update");
      }
    } else {
      notice(skillListText());
    }
    return true;
  }
  if (cmd == "/memory") {
    notice(memoryListText());
    return true;
  }
  return false;
}

// Returns an error notice when the configuration fails to load. A provider is listed only when its
// ApiKeyEnv names a variable that is set and non-empty in the process environment at call time.
// Its Models list takes precedence over the single Model. A provider with neither contributes no
// line.
std::string Controller::modelListText() const {
  auto cfg = loadConfig();
  if (!cfg) return "model: " + cfg.error().Message();
  std::string out = base::Sprintf("models (active: %s)\n", label_);
  for (const auto& p : cfg->Providers) {
    if (p.ApiKeyEnv.empty()) continue;
    const char* key = std::getenv(p.ApiKeyEnv.c_str());
    if (key == nullptr || *key == '\0') continue;
    if (!p.Models.empty()) {
      for (const auto& m : p.Models) out += "  " + p.Name + "/" + m + "\n";
    } else if (!p.Model.empty()) {
      out += "  " + p.Name + "/" + p.Model + "\n";
    }
  }
  out += "switch with the model switcher, or type /model <provider/model>";
  return out;
}

// A null memory set and a set with no documents both give the same hint text. Otherwise each
// document becomes one line in the form "(scope) path".
std::string Controller::memoryListText() const {
  auto mem = Memory();
  if (!mem || mem->Docs.empty()) return "memory: none — add with “/remember <note>” or run /init to generate AGENTS.md";
  std::string out = "memory files";
  for (const auto& d : mem->Docs) out += base::Sprintf("\n  (%s) %s", d.Scope, d.Path);
  return out;
}

std::string Controller::skillListText() const {
  if (skills_.empty()) return "skills: none defined — invoke a built-in like /init, or author one with install_skill";
  std::string out = base::Sprintf("skills (%d)", skills_.size());
  for (const auto& s : skills_) {
    // Skills that run as a subagent get an extra marker after their name, for example "/explore 🧬
    // — looks around".
    out += base::Sprintf("\n  /%s%s — %s", s.Name, s.RunAs == skill::RunAs::Subagent ? " 🧬" : "", s.Description);
  }
  return out;
}

std::string Controller::hookListText() const {
  // A null hooks_ pointer and an empty hook list both give the configuration hint. In the listing,
  // an empty Match is shown as "*".
  if (!hooks_ || hooks_->Hooks().empty()) {
    return "hooks: none active — configure in .penlark/settings.json (project, after trust) or "
           "~/.penlark/settings.json (global)";
  }
  std::string out = base::Sprintf("hooks (%d active)", hooks_->Hooks().size());
  for (const auto& h : hooks_->Hooks()) {
    out += base::Sprintf("\n  %s [%s] %s — %s", h.Event, h.Scope, h.Match.empty() ? "*" : h.Match, h.Command);
  }
  return out;
}

std::string Controller::mcpListText() const {
  // With no host, the names and failures are both empty, which gives the "no servers connected"
  // text.
  auto host = Host();
  const auto names = host ? host->ServerNames() : std::vector<std::string>{};
  const auto failures = host ? host->Failures() : std::vector<plugin::Failure>{};
  if (names.empty() && failures.empty()) {
    return "mcp: no servers connected — add one in penlark.toml ([[plugins]]) or a project .mcp.json";
  }
  std::string out;
  if (!names.empty()) {
    out = "mcp servers";
    for (const auto& n : names) out += "\n  " + n;
  }
  if (!failures.empty()) {
    // The blank line between the sections is added only when connected names came first. Failures
    // on their own therefore start directly with their header.
    if (!out.empty()) out += "\n\n";
    out += "MCP startup failures:";
    for (const auto& f : failures) {
      std::string err = f.Error;
      // Newlines in the error are turned into spaces so that each failure stays on one line:
      // "spawn failed\nsecond line" becomes "spawn failed second line".
      std::replace(err.begin(), err.end(), '\n', ' ');
      out += base::Sprintf("\n  %s (%s): %s", f.Name, f.Transport, err);
    }
  }
  return out;
}

}  // namespace penlark::control
