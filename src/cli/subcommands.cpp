/*
 * Implements the `config auto-plan`, `mcp` and `codegraph` subcommands: each entry function
 * dispatches on its first argument to a handler that loads configuration, prints results and
 * returns a process exit code (0 on success, 2 for most usage errors and rejected values, 1 for
 * load, save and lookup failures). Edits go through config::EditFile on one chosen TOML file, the
 * user's config or the project's penlark.toml, rather than saving the merged layers. Listing reads
 * the unfiltered configuration without environment overrides, while the codegraph commands read
 * the trusted configuration. Text taken from configuration files passes through shown before it
 * reaches the terminal.
 */
#include "cli/subcommands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/term.h"
#include "cli/cli.h"
#include "cli/commands/args.h"
#include "cli/commands/settings.h"
#include "cli/flags.h"
#include "cli/panels/mcp_report.h"
#include "cli/setup_steps.h"
#include "codegraph/codegraph.h"
#include "config/config.h"
#include "netclient/netclient.h"

namespace penlark::cli {

// Printed by mcpCommand with a newline appended, always on standard output, even when the
// subcommand is unknown.
const std::string_view kMCPUsage =
    "Manage MCP servers (persisted to penlark.toml).\n\nUsage:\n  penlark mcp list\n"
    "  penlark mcp add <name> <command> [args...]        stdio server\n"
    "  penlark mcp add <name> --http <url> [--header K=V] remote (Streamable HTTP)\n"
    "  penlark mcp add <name> --sse  <url>               remote (legacy SSE)\n"
    "  penlark mcp remove <name>\n\nFlags for add:\n"
    "  --http <url> | --sse <url>   remote transport (omit for a stdio command)\n"
    "  --env K=V                    set an environment variable (repeatable, stdio)\n"
    "  --header K=V                 set an HTTP header (repeatable, remote)\n\nExamples:\n"
    "  penlark mcp add fs npx -y @modelcontextprotocol/server-filesystem .\n"
    "  penlark mcp add stripe --http https://mcp.stripe.com --header \"Authorization=Bearer $STRIPE_KEY\"\n"
    "\nChanges take effect on the next session; inside a running chat, use /mcp add to\n"
    "connect a server live.";

// Ends in its own newline, so callers write it as is.
const std::string_view kCodegraphUsage =
    "penlark codegraph — manage the CodeGraph code-intelligence runtime\n\nUsage:\n"
    "  penlark codegraph install   download + cache the runtime for this platform\n"
    "  penlark codegraph status    show config, cache dir, and resolved launcher\n\n"
    "CodeGraph is downloaded only from the release folder that [codegraph].release_url\n"
    "names; none is set by default, and without one nothing is fetched. With one set,\n"
    "it is fetched automatically on first use (unless [codegraph].auto_install is\n"
    "false); this command installs it explicitly or reports where it resolves from.\n";

namespace {

// Printed when the config subcommand is not auto-plan or when more than one value is given.
constexpr std::string_view kConfigUsage = "Usage:\n  penlark config auto-plan [--local] [off|on]\n";

// Writes the bytes with fwrite, so a percent sign or other format character in the text is printed
// literally.
void out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void err(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }
// The bare error message on standard error, without the error prefix.
void plainError(const base::Error& e) { err(e.Message() + "\n"); }

// Text from a configuration file (a project's among them) made unable to drive the terminal.
std::string shown(std::string_view text) { return base::SanitizeTerminal(text); }

// Confirms a write by showing the stored value quoted and the file it went to, through
// displayPath.
void printAutoPlan(const std::string& value, const std::string& target) {
  out(base::Sprintf("auto_plan = %q (%s)\n", value, displayPath(target)));
}

// The TOML file whose [[plugins]] define name: the project's penlark.toml, then the user's
// config.toml. "" when neither does.
base::Result<std::string> pluginSource(std::string_view name) {
  // The project file is tried first, so a server named in both files is found in penlark.toml.
  for (const std::string& candidate : {std::string("penlark.toml"), config::UserConfigPath()}) {
    // UserConfigPath can come back empty, and that candidate is skipped.
    if (base::strings::TrimSpace(candidate).empty()) continue;
    struct stat st{};
    // A file that does not exist or cannot be stat'ed is passed over, not treated as an error.
    if (::stat(candidate.c_str(), &st) != 0) continue;
    auto cfg = config::TryLoadForEdit(candidate);
    // A file that exists but fails to load stops the search with its error instead of falling
    // through to the next candidate.
    if (!cfg) return base::Fail(cfg.error());
    for (const auto& p : cfg->Plugins) {
      if (p.Name == name) return candidate;
    }
  }
  return std::string();
}

}  // namespace

// Only auto-plan is recognised; anything else, including no arguments, prints the usage and
// returns 2.
int configCommand(std::span<const std::string> args) {
  if (args.empty() || args[0] != "auto-plan") {
    out(kConfigUsage);
    return 2;
  }
  return configAutoPlanCommand(args.subspan(1));
}

// With no value, prints the effective auto_plan from the merged configuration; with one value,
// validates it and writes it to the user config, or to ./penlark.toml with --local.
int configAutoPlanCommand(std::span<const std::string> args) {
  bool local = false;
  FlagSet fs("config auto-plan");
  fs.Bool(&local, "local", "write ./penlark.toml instead of the user config");
  if (!fs.Parse(args)) return 2;
  const auto& rest = fs.Args();
  // A single value is expected; for example `auto-plan on off` prints the usage and returns 2.
  if (rest.size() > 1) {
    out(kConfigUsage);
    return 2;
  }
  if (rest.empty()) {
    auto cfg = config::LoadUnfilteredWithoutEnv(".");
    if (!cfg) {
      errorLine(cfg.error().Message());
      return 1;
    }
    out(base::Sprintf("auto_plan = %q\n", CliAutoPlanMode(cfg->Agent.AutoPlan)));
    return 0;
  }
  const std::string& value = rest[0];
  const std::string target = local ? std::string("penlark.toml") : config::UserConfigPath();
  // Only the user path can be empty here, since the --local target is a fixed name.
  if (target.empty()) {
    errorLine("cannot resolve config path");
    return 1;
  }
  if (local) {
    struct stat st{};
    // A missing project file is created with just this key; any other stat failure, such as
    // permission denied, is reported with the system message and nothing is written.
    if (::stat(target.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        errorLine(base::Sprintf("%s: %s", target, std::strerror(errno)));
        return 1;
      }
      // The value is checked on a default configuration first, so an invalid value exits with 2
      // before any file is touched.
      config::Config fresh = config::Default();
      if (auto set = fresh.SetAutoPlan(value); !set) {
        errorLine(set.error().Message());
        return 2;
      }
      auto stored = config::SaveMinimalProjectAutoPlan(target, value);
      if (!stored) {
        errorLine(stored.error().Message());
        return 1;
      }
      // Prints the string SaveMinimalProjectAutoPlan reports as stored, not the raw argument.
      printAutoPlan(*stored, target);
      return 0;
    }
  }
  // Reached for the user config and for a --local file that already exists; the same validation
  // runs before the edit.
  config::Config check = config::Default();
  if (auto set = check.SetAutoPlan(value); !set) {
    errorLine(set.error().Message());
    return 2;
  }
  // Only the one key is written; a target that exists and does not read as a configuration is
  // reported, never overwritten.
  if (auto st = config::EditFile(target, [&](config::Config& c) { return c.SetAutoPlan(value); }); !st) {
    errorLine(st.error().Message());
    return 1;
  }
  // Shows the value as SetAutoPlan left it in the check copy; the edited file is not read back.
  printAutoPlan(check.Agent.AutoPlan, target);
  return 0;
}

int mcpCommand(std::span<const std::string> args) {
  if (args.empty()) {
    out(std::string(kMCPUsage) + "\n");
    return 2;
  }
  const std::string& word = args[0];
  // Asking for help returns 0, while calling with no arguments returns 2 after the same usage
  // text.
  if (word == "-h" || word == "help" || word == "--help") {
    out(std::string(kMCPUsage) + "\n");
    return 0;
  }
  if (word == "list" || word == "ls") return mcpList();
  if (word == "add") return mcpAddCLI(args.subspan(1));
  if (word == "remove" || word == "rm") return mcpRemoveCLI(args.subspan(1));
  // The error goes to standard error and the usage to standard output, and the exit code is 2.
  err(base::Sprintf("unknown mcp subcommand %q\n\n", word));
  out(std::string(kMCPUsage) + "\n");
  return 2;
}

int mcpList() {
  // A listing of what the files configure, an untrusted project's servers included; nothing runs.
  auto cfg = config::LoadUnfilteredWithoutEnv(".");
  if (!cfg) {
    plainError(cfg.error());
    return 1;
  }
  const auto& cg = cfg->Codegraph;
  // The tag reports the codegraph auto_start and tier settings, and is shown whether or not a
  // launcher resolves.
  const std::string tag = base::Sprintf(" [auto_start=%v tier=%s]", cg.Enabled, config::ResolvedMCPTier(cg.Tier));
  if (auto launcher = codegraph::Resolve(cg.Path)) {
    out(base::Sprintf("%-16s (stdio, built-in)%s  %s serve --mcp\n", "codegraph", tag, shown(*launcher)));
  } else {
    // Nothing is downloaded until a release address is set where a session reads it: the user's
    // file, or a trusted project's.
    auto trusted = config::LoadTrusted(".");
    // A failure of LoadTrusted is not reported here; it counts the same as having no release
    // address.
    const bool has_release = trusted && !base::strings::TrimSpace(trusted->Tree.Codegraph.ReleaseUrl).empty();
    std::string line = base::Sprintf("%-16s (built-in, not installed)%s  ", "codegraph", tag);
    if (!has_release) {
      line += "set release_url under [codegraph], then run `penlark codegraph install`";
    } else {
      line += "run `penlark codegraph install`";
      // The auto-install hint appears only when both enabled and auto_install are set.
      if (cg.Enabled && cg.AutoInstall) line += " (or let auto_install fetch it on next startup)";
    }
    out(line + "\n");
  }
  for (const auto& p : cfg->Plugins) {
    // An empty type is listed as stdio.
    const std::string type = p.Type.empty() ? "stdio" : p.Type;
    // The marker appears only when auto_start is explicitly false; an unset value prints nothing.
    const std::string suffix = p.AutoStart.has_value() && !*p.AutoStart ? " [auto_start=false]" : "";
    if (type == "stdio") {
      std::string cmd = p.Command;
      // Command and arguments are joined with single spaces; trimming drops the leading space when
      // the command itself is empty.
      for (const auto& a : p.Args) cmd += " " + a;
      out(base::Sprintf("%-16s (stdio)%s  %s\n", shown(p.Name), suffix, shown(base::strings::TrimSpace(cmd))));
    } else {
      out(base::Sprintf("%-16s (%s)%s  %s\n", shown(p.Name), shown(type), suffix, shown(displayURL(p.Url))));
    }
  }
  return 0;
}

// Parse errors exit with 2; load and edit failures exit with 1.
int mcpAddCLI(std::span<const std::string> args) {
  auto entry = ParseMCPAdd(std::vector<std::string>(args.begin(), args.end()));
  if (!entry) {
    plainError(entry.error());
    return 2;
  }
  // The merged load lets a configuration that does not load stop the add with 1 before any file is
  // edited.
  if (auto merged = config::LoadUnfilteredWithoutEnv("."); !merged) {
    plainError(merged.error());
    return 1;
  }
  // Only the file a save of the configuration would write is edited: saving the merged layers
  // would copy the user's settings, other files' servers and their secrets into it.
  std::string target = config::SourcePathForRoot(".");
  // With no source file resolved for the project root, the server goes into ./penlark.toml.
  if (target.empty()) target = "penlark.toml";
  if (auto st = config::EditFile(target, [&](config::Config& c) { return c.UpsertPlugin(*entry); }); !st) {
    plainError(st.error());
    return 1;
  }
  out(base::Sprintf(
      "added MCP server %q — loads on the next session (or run `/mcp add` inside chat to connect it live now)\n",
      entry->Name));
  return 0;
}

// Only the first argument is used as the name; any further arguments are ignored.
int mcpRemoveCLI(std::span<const std::string> args) {
  if (args.empty()) {
    err("usage: penlark mcp remove <name>\n");
    return 2;
  }
  const std::string& name = args[0];
  // The merged view is used only to tell apart a server defined in some other layer from one that
  // exists nowhere.
  auto merged = config::LoadUnfilteredWithoutEnv(".");
  if (!merged) {
    plainError(merged.error());
    return 1;
  }
  // The entry leaves the TOML file that defines it; no other layer is written into that file.
  auto source = pluginSource(name);
  if (!source) {
    plainError(source.error());
    return 1;
  }
  if (source->empty()) {
    bool elsewhere = false;
    // The loop goes through every entry, but once a match is found elsewhere stays true.
    for (const auto& p : merged->Plugins) elsewhere = elsewhere || p.Name == name;
    if (elsewhere) {
      err(base::Sprintf("MCP server %q is not defined in penlark.toml or config.toml; remove it where it is defined\n",
                        name));
    } else {
      err(base::Sprintf("no MCP server named %q in config\n", name));
    }
    return 1;
  }
  // The callback always reports success, so a failure here comes from loading or saving the file.
  if (auto st = config::EditFile(*source,
                                 [&](config::Config& c) {
                                   c.RemovePlugin(name);
                                   return base::Ok();
                                 });
      !st) {
    plainError(st.error());
    return 1;
  }
  out(base::Sprintf("removed MCP server %q\n", name));
  return 0;
}

int codegraphCommand(std::span<const std::string> args) {
  // No arguments means status, so `penlark codegraph` alone reports rather than installs.
  if (args.empty() || args[0] == "status") return codegraphStatus();
  const std::string& word = args[0];
  if (word == "-h" || word == "help" || word == "--help") {
    out(kCodegraphUsage);
    return 0;
  }
  if (word == "install") return codegraphInstall();
  err(base::Sprintf("unknown codegraph subcommand %q\n\n", word));
  out(kCodegraphUsage);
  return 2;
}

// Returns 0 even when no launcher resolves; the resolved line then carries the install hint.
int codegraphStatus() {
  auto cfg = config::LoadTrusted(".");
  if (!cfg) {
    plainError(cfg.error());
    return 1;
  }
  const auto& cg = cfg->Tree.Codegraph;
  out(base::Sprintf("%-13s %v\n", "enabled:", cg.Enabled));
  out(base::Sprintf("%-13s %v\n", "auto_install:", cg.AutoInstall));
  out(base::Sprintf("%-13s %s\n", "tier:", config::ResolvedMCPTier(cg.Tier)));
  out(base::Sprintf("%-13s %s\n", "version:", codegraph::kReleaseTag));
  out(base::Sprintf("%-13s %s\n", "cache:", codegraph::CacheDir()));
  auto launcher = codegraph::Resolve(cg.Path);
  out(base::Sprintf("%-13s %s\n", "resolved:",
                    launcher ? shown(*launcher) : std::string("(not installed — run `penlark codegraph install`)")));
  return 0;
}

int codegraphInstall() {
  // The release address and proxy come from the trusted configuration, the same layer mcpList
  // checks for a release address.
  auto cfg = config::LoadTrusted(".");
  if (!cfg) {
    plainError(cfg.error());
    return 1;
  }
  // Only the proxy setting is taken from configuration; every other client option is left at its
  // default.
  auto client = netclient::NewHTTPClient({}, {}, {}, {}, cfg->Tree.NetworkProxySpec());
  if (!client) {
    plainError(client.error());
    return 1;
  }
  // The progress is this command's output, on standard output with its last line.
  auto launcher = codegraph::InstallWithClient(
      base::Context::Background(), *client,
      [](std::string_view line) {
        out(std::string(line) + "\n");
        // Flushing after every line makes progress appear as it happens even when standard output
        // is buffered, for example when piped.
        std::fflush(stdout);
      },
      codegraph::InstallOptions{.ReleaseURL =
                                    std::string(base::strings::TrimSpace(cfg->Tree.Codegraph.ReleaseUrl))});
  if (!launcher) {
    plainError(launcher.error());
    return 1;
  }
  // Prints the launcher path the install returns, the path codegraphStatus will later show as
  // resolved.
  out("codegraph ready: " + *launcher + "\n");
  return 0;
}

}  // namespace penlark::cli
