// Build: the configuration of one project turned into one ready session, step by step. Each
// component is specified in its own module; what lives here is the order, the defaults, the
// tiers of the tool servers, the start-up notices and the clean-up of what was started.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <streambuf>

#include "agent/agent.h"
#include "agent/ask.h"
#include "agent/coordinator.h"
#include "agent/migrate.h"
#include "agent/session.h"
#include "agent/task.h"
#include "base/env.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "boot/boot.h"
#include "boot/internal.h"
#include "codegraph/codegraph.h"
#include "command/command.h"
#include "fileutil/atomic_write.h"
#include "hook/hook.h"
#include "hook/runner.h"
#include "instruction/instruction.h"
#include "jobs/jobs.h"
#include "lsp/tools.h"
#include "memory/memory.h"
#include "memory/remember.h"
#include "outputstyle/outputstyle.h"
#include "permission/permission.h"
#include "sandbox/sandbox.h"
#include "skill/skill.h"
#include "skill/tools.h"
#include "tool/builtin/leftovers.h"
#include "tool/builtin/rag.h"
#include "tool/builtin/search.h"
#include "tool/builtin/workspace.h"

namespace penlark::boot {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLanguageInstruction =
    "\n\nReply in the same language the user is using in their most recent message: if they write in Chinese "
    "answer in Chinese, in English answer in English, and switch whenever they switch. Let this also guide the "
    "language you think in. Always keep code, identifiers, file paths, shell commands, and technical terms in "
    "their original form — never translate them.";

constexpr std::string_view kUnknownModelFormat =
    "%w %q (configured: %s); note: defining [[providers]] replaces the built-in presets, so add a [[providers]] "
    "entry for it or use a configured name, or run `penlark setup` to reconfigure";

constexpr std::string_view kPowerShellWarning =
    "warning: bash not found on PATH; the shell tool will run commands under Windows PowerShell. Install Git for "
    "Windows or WSL to use bash.";

constexpr auto kPluginStartBudget = 5s;
constexpr int kPluginConcurrency = 8;

// The tools no skill sub-agent receives (a fresh copy for every run).
std::vector<std::string> skillExcludedTools() {
  return {"task", "run_skill", "install_skill", "explore", "research", "review", "security_review"};
}

// The warning writer: whole lines, one writer at a time (tool servers write from their own tasks).
class Warnings {
 public:
  explicit Warnings(std::ostream* out) : out_(out != nullptr ? out : &std::cerr) {}
  void Line(std::string_view text) {
    std::lock_guard lock(mu_);
    *out_ << text << '\n';
    out_->flush();
  }
  void Raw(std::string_view text) {
    std::lock_guard lock(mu_);
    *out_ << text;
    out_->flush();
  }
  std::ostream* Stream() const { return out_; }

 private:
  std::ostream* out_;
  std::mutex mu_;
};

class DiscardBuf : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void notice(event::Sink& sink, event::Level level, std::string text) {
  event::Event e;
  e.Kind = event::Kind::Notice;
  e.Level = level;
  e.Text = std::move(text);
  sink.Emit(e);
}

std::string workingDirectory() {
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "";
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

bool ignoredProviders(const std::vector<std::string>& ignored) {
  return std::any_of(ignored.begin(), ignored.end(),
                     [](const std::string& name) { return name.starts_with("[[providers]]"); });
}

// What runs on failure and on the Controller's Close: each stage added runs after the previous.
class CleanupChain {
 public:
  void Then(std::function<void()> fn) {
    auto prev = std::move(fn_);
    fn_ = [prev = std::move(prev), fn = std::move(fn)] {
      if (prev) prev();
      fn();
    };
  }
  std::function<void()> Func() const {
    return fn_ ? fn_ : [] {};
  }

 private:
  std::function<void()> fn_;
};

// The built-in tools.
void addBuiltins(tool::Registry& reg, const std::vector<std::string>& enabled,
                 const std::vector<std::string>& roots, const sandbox::Spec& sb, const std::string& rg_path,
                 const std::string& root, const std::shared_ptr<tool::builtin::LeftoverWatch>& watch,
                 Warnings& warn) {
  namespace builtin = tool::builtin;
  if (!root.empty()) {
    builtin::Workspace ws{
        .Root = root, .WriteRoots = roots, .Sandbox = sb, .RGPath = rg_path, .Watch = watch};
    for (auto& t : ws.Tools(enabled)) reg.Add(std::move(t));
    return;
  }
  if (enabled.empty()) {
    for (auto& t : tool::Builtins()) reg.Add(std::move(t));
  } else {
    for (const auto& name : enabled) {
      if (auto t = tool::LookupBuiltin(name)) {
        reg.Add(std::move(t));
      } else {
        warn.Raw(base::Sprintf("warning: unknown built-in tool %q\n", name));
      }
    }
  }
  auto replace = [&](std::shared_ptr<tool::Tool> t) {
    if (t && reg.Get(t->Name())) reg.Add(std::move(t));
  };
  for (auto& t : builtin::ConfineWriters(roots)) replace(std::move(t));
  replace(builtin::ConfineBash(sb));
  // The readers pass over the user's own places of secrets too.
  for (auto& t : builtin::Workspace{.Sandbox = sb, .RGPath = rg_path}.Tools({"grep", "ls", "glob"})) {
    replace(std::move(t));
  }
}

// The code-intelligence server's spec and tier; nullopt when it does not
// join this session.
struct CodegraphPick {
  plugin::Spec Spec{};
  std::string Tier{};
};

std::optional<CodegraphPick> codegraphServer(const base::Context& ctx, const config::Config& cfg,
                                             const std::string& root, const netclient::ProxySpec& proxy,
                                             const std::shared_ptr<event::Sink>& sink,
                                             const std::shared_ptr<event::Sink>& aside) {
  if (!cfg.Codegraph.Enabled) return std::nullopt;
  auto launcher = codegraph::Resolve(cfg.Codegraph.Path);
  if (!launcher) {
    // The runtime has no address of its own: until the user names one, nothing is downloaded and
    // there is nothing to say.
    const std::string release = std::string(base::strings::TrimSpace(cfg.Codegraph.ReleaseUrl));
    if (release.empty()) return std::nullopt;
    if (!cfg.Codegraph.AutoInstall) {
      notice(*sink, event::Level::Info,
             "codegraph: not installed — run `penlark codegraph install` to enable symbol-graph tools");
      return std::nullopt;
    }
    // The install's notices go beside the session: its end may come in the middle of an answer.
    notice(*aside, event::Level::Info,
           "codegraph: fetching code-intelligence runtime in the background (one-time) — symbol-graph tools "
           "available next session");
    auto client = netclient::NewHTTPClient({}, {}, {}, {}, proxy);
    if (!client) {
      notice(*aside, event::Level::Info, "codegraph: install skipped (" + client.error().Message() + ")");
      return std::nullopt;
    }
    // The download outlives the session that asked for it: the slot owns its task.
    codegraph::StartInstallTask([ctx = ctx.WithoutCancel(), client = *client, aside, release] {
      auto got =
          codegraph::InstallWithClient(ctx, client, {}, codegraph::InstallOptions{.ReleaseURL = release});
      if (!got) {
        notice(*aside, event::Level::Info,
               "codegraph: install failed (" + got.error().Message() +
                   ") — using grep/glob; retries next session");
      } else {
        notice(*aside, event::Level::Info,
               "codegraph: installed — symbol-graph tools available next session");
      }
    });
    return std::nullopt;
  }
  CodegraphPick pick;
  pick.Spec.Name = "codegraph";
  pick.Spec.Command = *launcher;
  pick.Spec.Args = {"serve", "--mcp"};
  pick.Spec.Dir = root;
  pick.Spec.ReadOnlyToolNames = codegraph::ReadOnlyToolNames();
  const bool was_initialized = codegraph::Initialized(root);
  if (auto st = codegraph::EnsureInit(ctx, *launcher, root); !st) {
    notice(
        *sink, event::Level::Warn,
        "codegraph: init failed (" + st.error().Message() + ") — symbol-graph tools disabled this session");
    return std::nullopt;
  }
  const bool blank = base::strings::TrimSpace(cfg.Codegraph.Tier).empty();
  if (blank) {
    pick.Tier = was_initialized ? "eager" : "background";
  } else {
    pick.Tier = config::ResolvedMCPTier(cfg.Codegraph.Tier);
  }
  if (pick.Tier == "background" && !was_initialized) {
    notice(*sink, event::Level::Info,
           "codegraph: preparing code-intelligence tools in the background — tools will appear when ready");
  }
  return pick;
}

// Step 7's notices: the migration of an older layout, past sessions imported from it, and a model
// whose key is not set (when the front end does not require one).
void startupNotices(event::Sink& sink, const config::MigrationOutcome& migration,
                    const config::ProviderEntry& entry, const std::string& model_name, bool require_key) {
  if (migration.Err) {
    notice(sink, event::Level::Warn, "config migration from ~/.penlark failed: " + migration.Err->Message());
  } else if (migration.Result) {
    notice(sink, event::Level::Info, migration.Result->Notice());
  }
  if (auto home = base::fs::HomeDir(); home && !home->empty()) {
    const std::string dst = config::SessionDir();
    if (!dst.empty()) {
      auto imported = agent::MigrateLegacySessions(base::path::Join(*home, ".penlark/sessions"), dst);
      if (imported.Imported > 0) {
        notice(sink, event::Level::Info,
               base::Sprintf(
                   "imported %d past session(s) from ~/.penlark/sessions — resume them with --resume or "
                   "the history panel",
                   imported.Imported));
      }
    }
  }
  if (!require_key && !entry.ApiKeyEnv.empty() && base::env::Getenv(entry.ApiKeyEnv).empty()) {
    notice(sink, event::Level::Info,
           base::Sprintf(
               "model %q is selected but its API key %s is not set — requests will fail until you set it",
               model_name, entry.ApiKeyEnv));
  }
}

// Step 10: the system prompt and the memory it was composed with.
struct SystemPrompt {
  std::string Text;
  std::shared_ptr<memory::Set> Memory;
  // The checks the project's instruction files name, run after the model's changes.
  std::vector<instruction::VerifyCheck> Checks;
};

// The configured prompt, then the output style, the language instruction and the memory.
base::Result<SystemPrompt> systemPrompt(const config::Config& cfg, const std::string& root) {
  PL_ASSIGN_OR_RETURN(std::string prompt, cfg.ResolveSystemPrompt());
  if (auto style = outputstyle::Resolve(cfg.Agent.OutputStyle, outputstyle::Dirs())) {
    prompt = outputstyle::Apply(prompt, *style);
  }
  prompt += kLanguageInstruction;
  auto mem = std::make_shared<memory::Set>(memory::Load(root, config::MemoryUserDir()));
  std::vector<instruction::VerifyCheck> checks = instruction::ExtractHostChecks(mem->Docs);
  prompt = memory::Compose(prompt, *mem);
  return SystemPrompt{.Text = std::move(prompt), .Memory = std::move(mem), .Checks = std::move(checks)};
}

// Step 11: the store the session uses and the skills of both stores.
struct Skills {
  std::shared_ptr<const skill::Store> Store;
  std::vector<skill::Skill> Enabled;
  std::vector<skill::Skill> All;
};

// The store without the disabled skills (its warnings go to err), and every skill for the
// listings, read a second time without warnings.
Skills loadSkills(const config::Config& cfg, const std::string& root, std::ostream* err) {
  Skills out;
  out.Store = std::make_shared<const skill::Store>(
      skill::Store::New("", root, cfg.SkillCustomPaths(), cfg.DisabledSkillNames(), false, err));
  out.Enabled = out.Store->List();
  DiscardBuf discard_buf;
  std::ostream discard(&discard_buf);
  out.All = skill::Store::New("", root, cfg.SkillCustomPaths(), {}, false, &discard).List();
  return out;
}

// Where step 15 reports: the session's notices, the notices that may come beside an answer, and
// the warning writer the servers' own error output goes to (none: it is dropped).
struct ToolServerSinks {
  std::shared_ptr<event::Sink> Sink;
  std::shared_ptr<event::Sink> Aside;
  std::shared_ptr<Warnings> Warn;
};

// Starts the eager tool servers (the code-intelligence server among them when it is eager) and
// puts every server's tools into reg: the eager ones' as started, the others' from their cached
// schemas, starting the background tier now. The host's Close joins chain.
base::Result<std::shared_ptr<plugin::Host>> startToolServers(
    const base::Context& ctx, const config::Config& cfg, const std::string& root,
    const netclient::ProxySpec& proxy, const ToolServerSinks& to, const std::shared_ptr<tool::Registry>& reg,
    CleanupChain& chain) {
  const std::shared_ptr<event::Sink>& sink = to.Sink;
  Tiers tiers = PartitionByTier(cfg.Plugins);
  std::vector<plugin::Spec> eager = PluginSpecs(tiers.Eager);
  std::vector<plugin::Spec> lazy = PluginSpecs(tiers.Lazy);
  std::vector<plugin::Spec> background = PluginSpecs(tiers.Background);
  if (auto cg = codegraphServer(ctx, cfg, root, proxy, sink, to.Aside ? event::Sync(to.Aside) : sink)) {
    if (cg->Tier == "eager") {
      eager.push_back(std::move(cg->Spec));
    } else if (cg->Tier == "background") {
      background.push_back(std::move(cg->Spec));
    } else {
      lazy.push_back(std::move(cg->Spec));
    }
  }
  if (to.Warn) {
    auto to_warn = [warn = to.Warn](std::string_view text) { warn->Raw(text); };
    for (auto* tier : {&eager, &lazy, &background}) {
      for (auto& s : *tier) s.Stderr = to_warn;
    }
  }
  std::shared_ptr<plugin::Host> host;
  if (!eager.empty()) {
    PL_ASSIGN_OR_RETURN(plugin::StartResult started, StartServers(ctx, eager));
    host = started.Server;
    chain.Then([host] { host->Close(); });
    for (auto& t : started.Tools) reg->Add(std::move(t));
    host->StartPhaseB(ctx, sink);
    if (auto n = MCPStartupNotice(host->Failures()); n.Show) notice(*sink, event::Level::Warn, n.Text);
  } else {
    host = std::make_shared<plugin::Host>();
    chain.Then([host] { host->Close(); });
  }
  for (const auto* tier : {&lazy, &background}) {
    const bool start_now = tier == &background;
    for (const auto& spec : *tier) {
      auto cached = plugin::LoadCachedSchema(spec.Name, plugin::SpecFingerprint(spec));
      for (auto& t : plugin::LazyToolset(cached, spec, host, reg, ctx, start_now)) reg->Add(std::move(t));
    }
  }
  for (const auto& d : tiers.Demotions) notice(*sink, event::Level::Info, d);
  return host;
}

// What a skill's sub-agent is made from.
struct SubagentSetup {
  config::Config Models;  // resolves a skill's own model
  netclient::ProxySpec Proxy;
  std::shared_ptr<provider::Provider> Provider;
  std::shared_ptr<const provider::Pricing> Price;
  int64_t ContextWindow = 0;
  // Held weakly: the registry holds the tools that hold the runner.
  std::weak_ptr<tool::Registry> Registry;
  int64_t MaxSteps = 0;
  config::AgentConfig Agent;
  std::string ArchiveDir;
  std::shared_ptr<agent::Gate> Gate;
};

// The runner of step 19's skill sub-agents: the session's model unless the skill or the
// configuration names another, the session's tools narrowed to the skill's, and the session's
// gate.
skill::SubagentRunner skillRunner(SubagentSetup setup) {
  return [setup = std::move(setup)](const base::Context& call_ctx, const skill::Skill& sk,
                                    const std::string& task) -> base::Result<std::string> {
    auto parent = setup.Registry.lock();
    if (!parent) return base::Fail("sub-agent: the session is closed");
    std::shared_ptr<provider::Provider> use_prov = setup.Provider;
    std::shared_ptr<const provider::Pricing> use_price = setup.Price;
    int64_t use_window = setup.ContextWindow;
    if (const std::string ref = SubagentModelRef(setup.Agent, sk.Name, sk.Model); !ref.empty()) {
      if (auto e = setup.Models.ResolveModel(ref)) {
        if (auto p = NewProviderWithProxy(*e, setup.Proxy)) {
          use_prov = *p;
          use_window = e->ContextWindow;
          use_price = e->Price ? std::make_shared<const provider::Pricing>(*e->Price) : nullptr;
        }
      }
    }
    auto sub_reg = agent::FilterRegistry(*parent, sk.AllowedTools, skillExcludedTools());
    agent::Options o;
    o.MaxSteps = SubagentStepLimit(setup.MaxSteps);
    o.Temperature = setup.Agent.Temperature;
    o.Pricing = use_price;
    o.ContextWindow = use_window;
    o.Gate = setup.Gate;
    o.ArchiveDir = setup.ArchiveDir;
    return agent::RunSubAgent(call_ctx, use_prov, sub_reg, sk.Body, task,
                              agent::NestedSink(call_ctx, event::Nop), std::move(o));
  };
}

// What step 21's slash_command tool may call: each skill (its arguments joined by spaces) and
// each custom command.
std::vector<command::SlashEntry> slashEntries(const std::vector<skill::Skill>& skills,
                                              const std::vector<command::Command>& commands) {
  std::vector<command::SlashEntry> slash;
  for (const auto& sk : skills) {
    slash.push_back({.Name = sk.Name,
                     .Description = sk.Description,
                     .ArgHint = "",
                     .Render = [sk](const std::vector<std::string>& args) {
                       std::string joined;
                       for (const auto& a : args) {
                         if (!joined.empty()) joined += " ";
                         joined += a;
                       }
                       return skill::Render(sk, joined);
                     }});
  }
  for (const auto& c : commands) {
    slash.push_back({.Name = c.Name,
                     .Description = c.Description,
                     .ArgHint = c.ArgHint,
                     .Render = [c](const std::vector<std::string>& args) { return c.Render(args); }});
  }
  return slash;
}

// Step 23: the model that decides borderline automatic-plan cases, when automatic planning is on
// and one is named; null otherwise.
base::Result<std::shared_ptr<control::AutoPlanClassifier>> autoPlanClassifier(
    const config::Config& cfg, const netclient::ProxySpec& proxy) {
  const config::AgentConfig& agent_cfg = cfg.Agent;
  std::shared_ptr<control::AutoPlanClassifier> classifier;
  const bool auto_plan_off = base::strings::EqualFold(base::strings::TrimSpace(agent_cfg.AutoPlan), "off");
  if (auto_plan_off || agent_cfg.AutoPlanClassifier.empty()) return classifier;
  auto ce = cfg.ResolveModel(agent_cfg.AutoPlanClassifier);
  if (!ce) {
    return base::Fail(
        base::Errorf("auto_plan_classifier %q is not a configured provider", agent_cfg.AutoPlanClassifier));
  }
  auto cp = NewProviderWithProxy(*ce, proxy);
  if (!cp)
    return base::Fail(base::Errorf("auto_plan_classifier %q: %w", agent_cfg.AutoPlanClassifier, cp.error()));
  if (*cp) classifier = std::make_shared<control::ProviderAutoPlanClassifier>(*cp);
  return classifier;
}

}  // namespace

std::string ProviderNames(const config::Config& cfg) {
  std::string out;
  for (const auto& p : cfg.Providers) {
    if (!out.empty()) out += "/";
    out += p.Name;
  }
  return out;
}

void ApplyEffortOverride(config::ProviderEntry& entry, const std::string& effort) {
  entry.Effort = effort;
  if (entry.Kind == "anthropic" && !base::strings::TrimSpace(entry.Effort).empty() &&
      base::strings::TrimSpace(entry.Thinking).empty()) {
    entry.Thinking = "adaptive";
  }
}

Tiers PartitionByTier(const std::vector<config::PluginEntry>& plugins) {
  Tiers t;
  std::vector<config::PluginEntry> demoted;
  for (const auto& p : plugins) {
    if (!p.ShouldAutoStart()) continue;
    const std::string tier = p.ResolvedTier();
    if (tier == "eager") {
      auto rec = plugin::Recommend(p.Name, kPluginStartBudget, 0);
      if (rec.Demote) {
        demoted.push_back(p);
        t.Demotions.push_back(rec.Notice);
      } else {
        t.Eager.push_back(p);
      }
    } else if (tier == "background") {
      t.Background.push_back(p);
    } else {
      t.Lazy.push_back(p);
    }
  }
  for (auto& p : demoted) t.Lazy.push_back(std::move(p));
  return t;
}

void RegisterBuiltinTools() {
  static std::once_flag once;
  std::call_once(once, [] { tool::builtin::Register(); });
}

base::Result<std::shared_ptr<control::Controller>> Build(const base::Context& ctx, Options opts) {
  RegisterProviders();
  RegisterBuiltinTools();

  // 1. Warning writer and root.
  auto warn = std::make_shared<Warnings>(opts.Stderr);
  const std::string root = !opts.WorkspaceRoot.empty() ? opts.WorkspaceRoot : workingDirectory();

  // 2. Migration of an older layout; reported with the notices.
  const config::MigrationOutcome migration = config::MigrateLegacyIfNeeded();

  // 3. The configuration, with the project's trust applied (read once, before the project's .env,
  // or the decision of the session this build takes over; the hooks of step 18 and the
  // Controller take the same decision).
  PL_ASSIGN_OR_RETURN(config::Trusted trusted, opts.ProjectTrusted
                                                   ? config::LoadTrusted(root, *opts.ProjectTrusted)
                                                   : config::LoadTrusted(root));
  if (opts.Loaded) *opts.Loaded = trusted;
  config::Config cfg = std::move(trusted.Tree);
  const bool project_trusted = trusted.ProjectTrusted;
  const std::vector<std::string> ignored = std::move(trusted.Ignored);

  // The sink, and first what is wrong with the user's own files: before anything below can fail,
  // so that a missing provider or key is seen next to an empty or unreadable configuration.
  const std::shared_ptr<event::Sink> sink = event::Sync(opts.Sink);
  for (const auto& w : config::UserFileWarnings()) {
    notice(*sink, event::Level::Warn, base::Sprintf("%s %s", w.Path, w.What));
  }

  // 4. The knowledge-base settings for the built-in tools.
  tool::builtin::SetRAGConfig(cfg.Rag);

  // 5. Model.
  const std::string model_name = !opts.Model.empty() ? opts.Model : cfg.DefaultModel;
  auto resolved = cfg.ResolveModel(model_name);
  if (!resolved) {
    return base::Fail(WithTrustNote(
        base::Errorf(kUnknownModelFormat, ErrUnknownModel, model_name, ProviderNames(cfg)), ignored));
  }
  config::ProviderEntry entry = std::move(*resolved);
  if (opts.EffortOverride) ApplyEffortOverride(entry, *opts.EffortOverride);

  // 6. Key check when the front end requires one.
  if (opts.RequireKey) {
    if (auto st = cfg.Validate(model_name); !st) return base::Fail(WithTrustNote(st.error(), ignored));
  }

  // 7. The start-up notices.
  startupNotices(*sink, migration, entry, model_name, opts.RequireKey);

  // 8. Background jobs. From here on a failure closes what was started.
  auto jobs = jobs::NewManager(sink);
  CleanupChain chain;
  bool built = false;
  struct OnFailure {
    std::function<void()> Fn;
    const bool& Done;
    ~OnFailure() {
      if (!Done) Fn();
    }
  } on_failure{[&] {
                 jobs->Close();
                 chain.Func()();
               },
               built};

  // 9. Network: the proxy, the balance client and the provider.
  const netclient::ProxySpec proxy = cfg.NetworkProxySpec();
  PL_RETURN_IF_ERROR(netclient::Validate(proxy));
  PL_ASSIGN_OR_RETURN(auto balance_client, netclient::NewHTTPClient({}, {}, {}, {}, proxy));
  PL_ASSIGN_OR_RETURN(std::shared_ptr<provider::Provider> prov, NewProviderWithProxy(entry, proxy));
  std::shared_ptr<const provider::Pricing> price;
  if (entry.Price) price = std::make_shared<const provider::Pricing>(*entry.Price);

  // 10. System prompt: configured prompt, output style, language, memory.
  PL_ASSIGN_OR_RETURN(SystemPrompt composed, systemPrompt(cfg, root));
  std::string prompt = std::move(composed.Text);
  const std::shared_ptr<memory::Set> mem = composed.Memory;
  std::vector<instruction::VerifyCheck> checks = std::move(composed.Checks);

  // 11. Skills: store A with the disabled names (what the session uses), store B without them
  // (every skill, for the listings).
  Skills skills = loadSkills(cfg, root, opts.Stderr);
  const std::shared_ptr<const skill::Store> store = skills.Store;
  std::vector<skill::Skill> enabled_skills = std::move(skills.Enabled);
  std::vector<skill::Skill> all_skills = std::move(skills.All);
  prompt = skill::ApplyIndex(prompt, enabled_skills);

  // 12. Registry.
  auto reg = std::make_shared<tool::Registry>();

  // 13. Shell sandbox. The approved commands' /tmp is the session's own folder: what one command
  // leaves there is there for the next, and it goes with the session.
  sandbox::Spec sb = cfg.SandboxSpec(cfg.WriteRootsForRoot(root));
  if (sb.Enforce()) {
    auto tmp = std::make_shared<sandbox::SessionTmp>();
    sb.Tmp = tmp->Path();
    chain.Then([tmp] { tmp->Remove(); });
  }
  if (sb.Enforce() && !sandbox::Available()) {
    warn->Line(sandbox::StartupWarning(sb, false, sandbox::WhyUnavailable(), opts.Unattended));
  }
  if (sandbox::ResolveShell().Kind == sandbox::ShellKind::PowerShell) warn->Line(kPowerShellWarning);

  // 14. Built-in tools.
  const std::string rg_path = tool::builtin::ResolveSearch(
      cfg.Tools.Search.Engine, cfg.Tools.Search.RgPath, [warn](std::string_view line) { warn->Raw(line); });
  // What approved commands leave for git is told after each (and after a background job), and once
  // more as the session ends, its jobs stopped.
  std::shared_ptr<tool::builtin::LeftoverWatch> watch;
  if (sb.Enforce() && !root.empty()) {
    watch = std::make_shared<tool::builtin::LeftoverWatch>(root);
    chain.Then([watch, sink] {
      if (std::string told = tool::builtin::LastLookReport(*watch); !told.empty())
        notice(*sink, event::Level::Warn, told);
    });
  }
  addBuiltins(*reg, cfg.Tools.Enabled, cfg.WriteRootsForRoot(root), sb, rg_path, root, watch, *warn);

  // 15. Tool servers and the code-intelligence server.
  PL_ASSIGN_OR_RETURN(
      std::shared_ptr<plugin::Host> host,
      startToolServers(
          ctx, cfg, root, proxy,
          ToolServerSinks{.Sink = sink, .Aside = opts.Aside, .Warn = opts.Stderr != nullptr ? warn : nullptr},
          reg, chain));

  // 16. Language servers.
  if (cfg.Lsp.Enabled) {
    auto lsp_manager = std::make_shared<lsp::Manager>(root, LSPSpecs(true, cfg.Lsp.Servers));
    for (auto& t : lsp::Tools(lsp_manager)) reg->Add(std::move(t));
    chain.Then([lsp_manager] { lsp_manager->Close(); });
  }

  // 17. Permissions: the gate without an approver, which sub-agents keep.
  const int64_t max_steps = opts.MaxSteps > 0 ? opts.MaxSteps : cfg.Agent.MaxSteps;
  permission::Policy policy = SessionPolicy(cfg, root, cfg.WriteRootsForRoot(root), *reg);
  // A line that only reads runs unasked only in the strict sandbox; where that does not start,
  // the user is told once, in the transcript (in penlark run, on standard error).
  policy.StrictShellWorks = StrictShellCheck(
      sb, opts.Unattended, [tell = opts.Aside ? event::Sync(opts.Aside) : sink](const std::string& text) {
        notice(*tell, event::Level::Warn, text);
      });
  const std::shared_ptr<agent::Gate> gate = std::make_shared<control::GateAdapter>(
      permission::Gate{.Policy = policy, .Approver = {}, .OnRemember = {}});

  // 18. Hooks, under the trust decision of step 3.
  auto hooks = hook::NewRunner(hook::Load(root, "", project_trusted), root, hook::DefaultSpawner,
                               [sink](const std::string& text) { notice(*sink, event::Level::Warn, text); });
  if (hook::ProjectDefinesHooks(root) && !project_trusted) {
    notice(*sink, event::Level::Info,
           "this project defines hooks but they are not trusted — run /hooks trust to enable them");
  }
  if (auto text = UntrustedNotice(ignored); !text.empty()) notice(*sink, event::Level::Info, text);

  // 19. Sub-agent, memory, question and skill tools.
  const std::string archive_dir = config::ArchiveDir();
  const config::AgentConfig agent_cfg = cfg.Agent;
  reg->Add(agent::NewTaskTool(prov, price, reg, max_steps, entry.ContextWindow, agent_cfg.SoftCompactRatio,
                              agent_cfg.CompactRatio, agent_cfg.CompactForceRatio, agent_cfg.Temperature,
                              archive_dir, std::string(agent::kSubagentSystemPrompt), gate));
  reg->Add(memory::NewRememberTool(mem->Store));
  reg->Add(memory::NewForgetTool(mem->Store));
  reg->Add(std::make_shared<agent::AskTool>());
  const skill::SubagentRunner runner = skillRunner(SubagentSetup{.Models = cfg,
                                                                 .Proxy = proxy,
                                                                 .Provider = prov,
                                                                 .Price = price,
                                                                 .ContextWindow = entry.ContextWindow,
                                                                 .Registry = reg,
                                                                 .MaxSteps = max_steps,
                                                                 .Agent = agent_cfg,
                                                                 .ArchiveDir = archive_dir,
                                                                 .Gate = gate});
  reg->Add(skill::NewRunSkillTool(store, runner));
  reg->Add(skill::NewInstallSkillTool(store));
  for (auto& t : skill::BuiltinSubagentTools(store, runner)) reg->Add(std::move(t));

  // 20. Session and agent.
  auto session = agent::NewSession(prompt);
  agent::Options agent_opts = AgentOptions(agent_cfg, entry, max_steps, price, gate, archive_dir);
  agent_opts.RecentKeep = 0;
  agent_opts.Hooks = hooks;
  agent_opts.Jobs = jobs;
  agent_opts.ProjectChecks = checks;
  auto executor = agent::New(prov, reg, session, sink, std::move(agent_opts));

  // 21. Custom commands and the slash_command tool.
  // A file that could not be read (too large, or reached through a link that leaves its folder)
  // is left out and named in a warning.
  command::Loaded commands = command::Load(config::CommandDirsForRoot(root), root);
  if (commands.Err) warn->Line("warning: " + commands.Err->Message());
  reg->Add(command::NewSlashCommandTool(slashEntries(enabled_skills, commands.Commands)));

  // 22. Runner and label.
  PL_ASSIGN_OR_RETURN(Planned planned, PlannerRunner(cfg, entry, proxy, executor, sink));
  std::shared_ptr<agent::Runner> run = planned.Runner;
  std::string label = planned.Label;

  // 23. Automatic-plan classifier.
  PL_ASSIGN_OR_RETURN(std::shared_ptr<control::AutoPlanClassifier> classifier,
                      autoPlanClassifier(cfg, proxy));

  // 24. The Controller.
  control::Options copts;
  copts.Runner = run;
  copts.Executor = executor;
  copts.Sink = sink;
  copts.Policy = policy;
  copts.Label = label;
  copts.SystemPrompt = prompt;
  copts.SessionDir = config::SessionDir();
  copts.ProjectTrusted = project_trusted;
  copts.Host = host;
  copts.Commands = std::move(commands.Commands);
  copts.Skills = std::move(enabled_skills);
  copts.AllSkills = std::move(all_skills);
  copts.Hooks = hooks;
  copts.Memory = mem;
  copts.Cleanup = chain.Func();
  copts.Jobs = jobs;
  copts.Registry = reg;
  copts.PluginCtx = ctx;
  copts.CheckpointRoot = root;
  copts.AutoPlan = agent_cfg.AutoPlan;
  copts.Classifier = classifier;
  copts.OnRemember = [workspace_root = opts.WorkspaceRoot, project_trusted](std::string rule) {
    RememberPermissionRule(workspace_root, rule, project_trusted);
  };
  copts.BalanceURL = entry.BalanceUrl;
  copts.BalanceKey = entry.APIKey();
  copts.BalanceClient = balance_client;
  auto controller = control::New(std::move(copts));
  built = true;

  // 25. What writes cut short left in the workspace's folder and beside the trust file.
  SweepInterruptedWrites(root, *sink, *controller);
  return controller;
}

void SweepInterruptedWrites(const std::string& root, event::Sink& sink, control::Controller& controller) {
  base::fs::RemoveStaleTemps(root);
  config::RemoveStaleTrustTemps("");
  // The old text of a file that an interrupted write left beside it: the user is told now, the
  // model with its next prompt; penlark removes none of it.
  for (const std::string& text : fileutil::LeftCopyNotices(root)) {
    notice(sink, event::Level::Warn, text);
    controller.QueueWorkspaceNote(text);
  }
}

agent::Options AgentOptions(const config::AgentConfig& agent_cfg, const config::ProviderEntry& entry,
                            int64_t max_steps, std::shared_ptr<const provider::Pricing> price,
                            std::shared_ptr<agent::Gate> gate, std::string archive_dir) {
  agent::Options o;
  o.MaxSteps = max_steps;
  o.Temperature = agent_cfg.Temperature;
  o.Pricing = std::move(price);
  o.Gate = std::move(gate);
  o.ContextWindow = entry.ContextWindow;
  o.SoftCompactRatio = agent_cfg.SoftCompactRatio;
  o.CompactRatio = agent_cfg.CompactRatio;
  o.CompactForceRatio = agent_cfg.CompactForceRatio;
  o.ArchiveDir = std::move(archive_dir);
  return o;
}

base::Result<plugin::StartResult> StartServers(const base::Context& ctx,
                                               const std::vector<plugin::Spec>& specs) {
  return plugin::Start(
      ctx, specs,
      plugin::StartPolicy{
          .PerPluginTimeout = kPluginStartBudget, .Concurrency = kPluginConcurrency, .AbortOnError = false});
}

base::Error WithTrustNote(base::Error err, const std::vector<std::string>& ignored) {
  if (!ignoredProviders(ignored)) return err;
  return base::Errorf("%w; %s", err, UntrustedNotice(ignored));
}

base::Result<Planned> PlannerRunner(const config::Config& cfg, const config::ProviderEntry& entry,
                                    const netclient::ProxySpec& proxy, std::shared_ptr<agent::Agent> executor,
                                    std::shared_ptr<event::Sink> sink) {
  static constexpr std::string_view kPlannerSystemPrompt =
      "You are the planner in a two-model coding agent.\n"
      "Given a task, produce a concise, ordered plan for the executor model to carry out.\n"
      "Do not write full implementations or call tools — outline the steps, which files\n"
      "to touch, and the key decisions. Keep it short and actionable.";
  Planned out{.Runner = executor, .Label = entry.Model};
  const config::AgentConfig& agent_cfg = cfg.Agent;
  if (agent_cfg.PlannerModel.empty()) return out;
  auto planner = cfg.ResolveModel(agent_cfg.PlannerModel);
  if (!planner)
    return base::Fail(base::Errorf("planner_model %q is not a configured provider", agent_cfg.PlannerModel));
  if (planner->Model == entry.Model) return out;
  auto planner_prov = NewProviderWithProxy(*planner, proxy);
  if (!planner_prov)
    return base::Fail(base::Errorf("planner %q: %w", agent_cfg.PlannerModel, planner_prov.error()));
  std::shared_ptr<const provider::Pricing> planner_price;
  if (planner->Price) planner_price = std::make_shared<const provider::Pricing>(*planner->Price);
  out.Runner =
      agent::NewCoordinator(*planner_prov, agent::NewSession(std::string(kPlannerSystemPrompt)),
                            planner_price, std::move(executor), agent_cfg.Temperature, std::move(sink),
                            [](const std::string& t) { return control::TaskWarrantsPlanner(t); });
  out.Label = entry.Model + " + planner " + planner->Model;
  return out;
}

}  // namespace penlark::boot
