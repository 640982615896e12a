// Run-time management of a session: the balance, skill switches, MCP servers added, connected,
// disconnected and removed without a restart, and memory notes.
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/format.h"
#include "base/strings.h"
#include "codegraph/codegraph.h"
#include "control/control.h"

namespace penlark::control {

namespace {

// Deadline for one balance fetch. The caller's context is narrowed to it, so a slow billing
// endpoint holds Balance for at most twelve seconds.
constexpr auto kBalanceLimit = std::chrono::seconds(12);

// Passed as the codegraph spec's ReadOnlyToolNames; codegraph tools not listed here are left out
// of that set.
const std::set<std::string> kCodegraphReadOnly = {
    "codegraph_callees", "codegraph_callers", "codegraph_context", "codegraph_explore", "codegraph_files",
    "codegraph_impact",  "codegraph_node",    "codegraph_search",  "codegraph_status",  "codegraph_trace"};

// The process's current directory, or an errno error named "getwd" when getcwd fails, for example
// when the path does not fit in PATH_MAX bytes.
base::Result<std::string> workingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return base::Fail(base::ErrnoError("getwd", errno));
  return std::string(buf);
}

// The first entry whose Name equals name exactly, or null. The pointer points into cfg.Plugins, so
// it is valid only while cfg lives and its Plugins vector is unchanged.
const config::PluginEntry* findPlugin(const config::Config& cfg, std::string_view name) {
  auto it = std::find_if(cfg.Plugins.begin(), cfg.Plugins.end(), [&](const auto& p) { return p.Name == name; });
  return it == cfg.Plugins.end() ? nullptr : &*it;
}

}  // namespace

// Every run-time read of the configuration: the working directory's, filtered for the session's
// trust decision, so an untrusted project never picks a server or program to start.
base::Result<config::Config> Controller::loadConfig() const {
  // LoadTrusted reads ".", so the result follows whatever the current directory is at the time of
  // each call.
  PL_ASSIGN_OR_RETURN(auto t, config::LoadTrusted(".", project_trusted_));
  return std::move(t.Tree);
}

// ---- balance and skills -------------------------------------------------------------------------

base::Result<std::optional<billing::Balance>> Controller::Balance(const base::Context& ctx) {
  // An unset or whitespace-only URL gives an empty optional rather than an error, so "no billing
  // configured" stays distinct from a failed fetch.
  if (base::strings::TrimSpace(balance_url_).empty()) return std::optional<billing::Balance>{};
  auto [limited, cancel] = ctx.WithTimeout(kBalanceLimit);
  auto out = billing::FetchWithClient(limited, balance_client_, balance_url_, balance_key_);
  // The timer is released as soon as the fetch returns; its result or error passes through
  // unchanged.
  cancel();
  return out;
}

std::vector<skill::Skill> Controller::DisabledSkills() const {
  auto cfg = loadConfig();
  // A configuration that fails to load yields an empty list, so a load error hides every disabled
  // mark.
  if (!cfg) return {};
  std::vector<skill::Skill> out;
  for (const auto& s : AllSkills()) {
    if (cfg->IsSkillDisabled(s.Name)) out.push_back(s);
  }
  return out;
}

bool Controller::SkillEnabled(const std::string& name) const {
  auto cfg = loadConfig();
  // Reads as enabled when the configuration fails to load, which agrees with DisabledSkills then
  // listing nothing.
  return !cfg || !cfg->IsSkillDisabled(name);
}

base::Status Controller::SetSkillEnabled(const std::string& name, bool enabled) {
  const std::string key = config::SkillNameKey(name);
  const auto& all = AllSkills();
  // Both sides go through SkillNameKey, so name need not equal the skill's Name. The skill's own
  // Name, not the caller's spelling, is what gets saved.
  auto it = std::find_if(all.begin(), all.end(), [&](const auto& s) { return config::SkillNameKey(s.Name) == key; });
  if (key.empty() || it == all.end()) return base::Fail(base::Sprintf("unknown skill: %s", name));
  // The switch is always written to the user configuration file, never the project file.
  const std::string path = config::UserConfigPath();
  if (path.empty()) return base::Fail("the user configuration directory is unknown");
  // A user file that does not read is left alone: saving the defaults over it would lose the rest.
  return config::EditFile(path, [&](config::Config& cfg) { return cfg.SetSkillEnabled(it->Name, enabled); });
}

// ---- MCP servers ----------------------------------------------------------------------------------

std::shared_ptr<plugin::Host> Controller::ensureHost() {
  std::lock_guard lk(host_mu_);
  // The host is created lazily under host_mu_, so concurrent first connects share one Host.
  if (!host_) host_ = std::make_shared<plugin::Host>();
  return host_;
}

base::Result<int> Controller::connectMCPSpec(const plugin::Spec& spec) {
  auto host = ensureHost();
  // A refused spec returns here before the registry is touched, so tools registered by an earlier
  // connect stay in place.
  PL_ASSIGN_OR_RETURN(plugin::Tools tools, host->Add(plugin_ctx_, spec));
  if (reg_) {
    // The server's prefix is cleared before its new tools are added, so a reconnect replaces the
    // tool list instead of leaving stale entries.
    reg_->RemovePrefix(plugin::ToolPrefix(spec.Name));
    for (const auto& t : tools) reg_->Add(t);
  }
  // The count is the number of tools the server offered, for example 3 tools gives 3, even when
  // reg_ is null and nothing is registered.
  return static_cast<int>(tools.size());
}

base::Result<int> Controller::connectMCPServer(const config::PluginEntry& entry) {
  return connectMCPSpec(plugin::SpecFromEntry(entry));
}

base::Result<int> Controller::connectCodegraphMCPServer(const config::Config& cfg) {
  if (!cfg.Codegraph.Enabled) return base::Fail("codegraph is disabled in config");
  auto launcher = codegraph::Resolve(cfg.Codegraph.Path);
  if (!launcher) return base::Fail("codegraph is not installed");
  PL_ASSIGN_OR_RETURN(std::string cwd, workingDir());
  // Each check above returns its own error, and in that case no server is started; codegraph is
  // served from the current directory once EnsureInit has run there.
  PL_RETURN_IF_ERROR(codegraph::EnsureInit(plugin_ctx_, *launcher, cwd));
  plugin::Spec spec;
  spec.Name = "codegraph";
  spec.Command = *launcher;
  spec.Args = {"serve", "--mcp"};
  spec.Dir = cwd;
  spec.ReadOnlyToolNames = kCodegraphReadOnly;
  return connectMCPSpec(spec);
}

MCPAdded Controller::AddMCPServer(const config::PluginEntry& entry) {
  auto n = connectMCPServer(entry);
  // On a failed connect nothing is written, and the count is 0.
  if (!n) return {0, n.error()};
  // Only the file a save of the configuration would write is edited: saving the merged layers
  // would copy the user's settings, proxy passwords and .mcp.json servers into it.
  std::string target = config::SourcePath();
  // With no known source path, a file in the current directory is used.
  if (target.empty()) target = "penlark.toml";
  bool loaded = false;
  base::Status accepted = base::Ok();
  auto st = config::EditFile(target, [&](config::Config& cfg) {
    loaded = true;
    accepted = cfg.UpsertPlugin(entry);
    return accepted;
  });
  // After a successful connect the count is always returned. A save failure is reported only as
  // the second part, and the server stays connected.
  if (st) return {*n, std::nullopt};
  // The callback never ran, so the file could not be read. A rejection by UpsertPlugin comes back
  // from EditFile as its error; any other failure is the write.
  if (!loaded) return {*n, base::Errorf("connected, but reloading config to save failed: %w", st.error())};
  if (!accepted) return {*n, base::Errorf("connected, but config rejected the entry: %w", st.error())};
  return {*n, base::Errorf("connected, but saving config failed: %w", st.error())};
}

base::Result<int> Controller::ConnectConfiguredMCPServer(const std::string& name) {
  PL_ASSIGN_OR_RETURN(config::Config cfg, loadConfig());
  // A configured entry named "codegraph" takes precedence over the built-in launcher.
  if (const auto* entry = findPlugin(cfg, name)) return connectMCPServer(*entry);
  if (name == "codegraph") return connectCodegraphMCPServer(cfg);
  return base::Fail(base::Sprintf("no configured MCP server named %q", name));
}

std::vector<std::string> Controller::ConfiguredMCPNames() const {
  auto cfg = loadConfig();
  std::vector<std::string> out;
  if (!cfg) return out;
  for (const auto& p : cfg->Plugins) out.push_back(p.Name);
  return out;
}

std::vector<std::string> Controller::DisconnectedMCPNames() const {
  auto cfg = loadConfig();
  std::vector<std::string> out;
  if (!cfg) return out;
  std::set<std::string> connected;
  // With no host yet, every configured name counts as disconnected.
  if (auto host = Host()) {
    for (auto& n : host->ServerNames()) connected.insert(std::move(n));
  }
  for (const auto& p : cfg->Plugins) {
    if (!connected.contains(p.Name)) out.push_back(p.Name);
  }
  return out;
}

bool Controller::DisconnectMCPServer(const std::string& name) {
  bool connected = false;
  if (auto host = Host()) {
    if (auto prefix = host->Remove(name)) {
      connected = true;
      if (reg_) reg_->RemovePrefix(*prefix);
    }
  }
  if (connected) return true;
  // When the host had no such server, leftover tools under the name's prefix are still removed.
  // True means a live server or leftover tools were dropped.
  return reg_ && reg_->RemovePrefix(plugin::ToolPrefix(name)) > 0;
}

MCPRemoved Controller::RemoveMCPServer(const std::string& name) {
  MCPRemoved out;
  if (auto host = Host()) {
    if (auto prefix = host->Remove(name)) {
      out.WasConnected = true;
      if (reg_) reg_->RemovePrefix(*prefix);
    }
  }
  // The server is disconnected first, so it stays stopped even when the configuration then fails
  // to load or the entry cannot be removed from its file.
  auto cfg = loadConfig();
  if (!cfg) {
    out.Err = cfg.error();
    return out;
  }
  const config::PluginEntry* entry = findPlugin(*cfg, name);
  if (!entry) {
    // A server that was connected at run time but never configured counts as removed, with no
    // error.
    if (!out.WasConnected) out.Err = base::Error(base::Sprintf("no MCP server named %q", name));
    return out;
  }
  if (!out.WasConnected && reg_) reg_->RemovePrefix(plugin::ToolPrefix(name));
  // The entry leaves the TOML file that defines it, and nothing else of the layers is written.
  std::string path;
  // Only ProjectFile and UserFile entries are edited. For LegacyJSON or any other layer, the error
  // names where to remove the entry, and nothing is written.
  switch (entry->Origin.Layer) {
    case config::LayerKind::ProjectFile:
      path = config::SourcePath();
      break;
    case config::LayerKind::UserFile:
      path = config::UserConfigPath();
      break;
    default:
      out.Err = base::Error(base::Sprintf("MCP server %q is defined in %s; remove it there", name,
                                          entry->Origin.Layer == config::LayerKind::LegacyJSON
                                              ? std::string("the legacy configuration file")
                                              : std::string(".mcp.json")));
      return out;
  }
  if (path.empty()) {
    out.Err = base::Error(base::Sprintf("MCP server %q: its configuration file is not found", name));
    return out;
  }
  // Starts true so that a failure before the callback runs is reported. When the file lacks the
  // entry, the "not in the file" failure is dropped and Err stays unset.
  bool found = true;
  auto st = config::EditFile(path, [&](config::Config& edit) {
    found = edit.RemovePlugin(name);
    return found ? base::Ok() : base::Fail("not in the file");
  });
  if (!st && found) out.Err = st.error();
  return out;
}

// ---- memory -------------------------------------------------------------------------------------

void Controller::reloadMemoryLocked() {
  // Rebuilds the set from disk with the same CWD and UserDir and swaps in a new shared pointer, so
  // holders of the old set keep it. QuickAdd and ForgetMemory call it with mu_ held.
  if (mem_) mem_ = std::make_shared<memory::Set>(memory::Load(mem_->CWD, mem_->UserDir));
}

base::Result<std::string> Controller::QuickAdd(const std::string& scope, const std::string& note) {
  std::lock_guard lk(mu_);
  // With no memory set, the note is dropped and an empty path is returned with no error.
  if (!mem_) return std::string();
  std::string path = mem_->DocPath(scope);
  if (path.empty()) return base::Fail(base::Sprintf("no target file for memory scope %q", scope));
  PL_RETURN_IF_ERROR(memory::AppendDoc(path, note));
  // The note is queued only after the append succeeds, so a failed write leaves pending_memory_
  // and the loaded set unchanged.
  pending_memory_.push_back(note);
  reloadMemoryLocked();
  return path;
}

base::Status Controller::ForgetMemory(const std::string& name) {
  std::lock_guard lk(mu_);
  if (!mem_) return base::Ok();
  // A failed delete returns before anything is queued or reloaded.
  PL_RETURN_IF_ERROR(mem_->Store.Delete(name));
  pending_memory_.push_back("Deleted memory \"" + name +
                            "\" — disregard its line still shown in the saved-memories index until next session.");
  reloadMemoryLocked();
  return base::Ok();
}

}  // namespace penlark::control
