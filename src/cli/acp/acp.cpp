#include "cli/acp/acp.h"

#include <unistd.h>

#include <iostream>

#include "agent/agent.h"
#include "agent/task.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/signal.h"
#include "boot/boot.h"
#include "command/command.h"
#include "i18n/i18n.h"
#include "permission/permission.h"
#include "plugin/plugin.h"
#include "sandbox/sandbox.h"
#include "tool/builtin/leftovers.h"
#include "tool/builtin/search.h"
#include "tool/builtin/workspace.h"

namespace penlark::cli {

namespace {

constexpr std::string_view kUsage =
    "Usage of acp:\n"
    "  -model string\n"
    "    \tprovider name (default: config default_model)\n";

void errorLine(const std::string& text) {
  std::cerr << i18n::Active().ErrorPrefix << " " << text << std::endl;
}

struct Flags {
  std::string Model;
};

// The flag set "acp": -model or --model, with its value after "=" or as the next argument; the
// first argument that is not a flag ends the flags. A parse error is reported with the usage.
std::optional<Flags> parseFlags(std::span<const std::string> args) {
  Flags f;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') break;
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      std::cerr << kUsage;
      return std::nullopt;
    }
    if (name != "model") {
      std::cerr << "flag provided but not defined: -" << name << "\n" << kUsage;
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        std::cerr << "flag needs an argument: -" << name << "\n" << kUsage;
        return std::nullopt;
      }
      value = args[++i];
    }
    f.Model = *value;
  }
  return f;
}

void warnNotice(event::Sink& sink, std::string text) {
  event::Event e;
  e.Kind = event::Kind::Notice;
  e.Level = event::Level::Warn;
  e.Text = std::move(text);
  sink.Emit(e);
}

}  // namespace

base::Result<std::shared_ptr<control::Controller>> ACPFactory::NewSession(const base::Context& ctx,
                                                                          const acp::SessionParams& params) {
  const std::shared_ptr<event::Sink> sink = params.Sink ? params.Sink : event::Nop;
  // 1. Model and provider.
  auto entry = cfg_.ResolveModel(model_);
  if (!entry) return base::Fail(base::Sprintf("unknown model %q", model_));
  const netclient::ProxySpec proxy = cfg_.NetworkProxySpec();
  PL_ASSIGN_OR_RETURN(std::shared_ptr<provider::Provider> prov, boot::NewProviderWithProxy(*entry, proxy));
  std::shared_ptr<const provider::Pricing> price;
  if (entry->Price) price = std::make_shared<const provider::Pricing>(*entry->Price);

  // 2. The configured system prompt alone.
  PL_ASSIGN_OR_RETURN(std::string prompt, cfg_.ResolveSystemPrompt());

  // 3. The workspace tools of the session's directory (the process's folder when none is given).
  auto reg = std::make_shared<tool::Registry>();
  const std::string workspace = params.Cwd.empty() ? base::fs::AbsClean(".") : params.Cwd;
  // The write roots as the chat takes them: workspace_root (else the session's folder) and allow_write.
  const std::vector<std::string> roots = cfg_.WriteRootsForRoot(workspace);
  sandbox::Spec sb = cfg_.SandboxSpec(roots);
  // The approved commands' /tmp is the session's own, removed when the session closes.
  std::shared_ptr<sandbox::SessionTmp> tmp;
  if (sb.Enforce()) {
    tmp = std::make_shared<sandbox::SessionTmp>();
    sb.Tmp = tmp->Path();
  }
  const std::string rg_path =
      tool::builtin::ResolveSearch(cfg_.Tools.Search.Engine, cfg_.Tools.Search.RgPath, {});
  // What approved commands leave for git is told after each, and once more as the session closes.
  std::shared_ptr<tool::builtin::LeftoverWatch> watch;
  if (sb.Enforce() && !params.Cwd.empty()) watch = std::make_shared<tool::builtin::LeftoverWatch>(params.Cwd);
  tool::builtin::Workspace ws{
      .Root = params.Cwd, .WriteRoots = roots, .Sandbox = sb, .RGPath = rg_path, .Watch = watch};
  for (auto& t : ws.Tools(cfg_.Tools.Enabled)) reg->Add(std::move(t));

  // 4. Every auto-start server of the configuration, whatever its tier, then the editor's.
  std::vector<config::PluginEntry> auto_start;
  for (const auto& p : cfg_.Plugins) {
    if (p.ShouldAutoStart()) auto_start.push_back(p);
  }
  std::vector<plugin::Spec> specs = boot::PluginSpecs(auto_start);
  specs.insert(specs.end(), params.MCPServers.begin(), params.MCPServers.end());
  std::shared_ptr<plugin::Host> host;
  auto last_look = [watch, sink] {
    if (!watch) return;
    if (std::string told = tool::builtin::LastLookReport(*watch); !told.empty()) warnNotice(*sink, told);
  };
  std::function<void()> cleanup = [tmp, last_look] {
    if (tmp) tmp->Remove();
    last_look();
  };
  if (!specs.empty()) {
    PL_ASSIGN_OR_RETURN(plugin::StartResult started, boot::StartServers(ctx, specs));
    host = started.Server;
    cleanup = [host, tmp, last_look] {
      host->Close();
      if (tmp) tmp->Remove();
      last_look();
    };
    for (auto& t : started.Tools) reg->Add(std::move(t));
    host->StartPhaseB(ctx, sink);
    if (auto n = boot::MCPStartupNotice(host->Failures()); n.Show) warnNotice(*sink, n.Text);
  }

  // 5. Permissions and the task tool.
  const config::AgentConfig& agent_cfg = cfg_.Agent;
  permission::Policy policy = boot::SessionPolicy(cfg_, workspace, roots, *reg);
  // Where no strict sandbox runs, a reading line asks; the editor's question says why.
  policy.StrictShellWorks =
      boot::StrictShellCheck(sb, false, [sink](const std::string& text) { warnNotice(*sink, text); });
  const std::shared_ptr<agent::Gate> gate = std::make_shared<control::GateAdapter>(
      permission::Gate{.Policy = policy, .Approver = {}, .OnRemember = {}});
  const int64_t max_steps = agent_cfg.MaxSteps;
  const std::string archive_dir = config::ArchiveDir();
  reg->Add(agent::NewTaskTool(prov, price, reg, max_steps, entry->ContextWindow, agent_cfg.SoftCompactRatio,
                              agent_cfg.CompactRatio, agent_cfg.CompactForceRatio, agent_cfg.Temperature,
                              archive_dir, std::string(agent::kSubagentSystemPrompt), gate));

  // 6. Session and agent, emitting straight to the session's sink.
  auto session = agent::NewSession(prompt);
  auto executor = agent::New(prov, reg, session, sink,
                             boot::AgentOptions(agent_cfg, *entry, max_steps, price, gate, archive_dir));

  // 7. Custom commands of the process's directory; a file that could not be read is left out
  // and named in a warning.
  command::Loaded commands = command::Load(config::CommandDirsForRoot("."), ".");
  if (commands.Err) warnNotice(*sink, commands.Err->Message());

  // 8. Runner and label; a planner failure first closes the servers just started.
  auto planned = boot::PlannerRunner(cfg_, *entry, proxy, executor, sink);
  if (!planned) {
    cleanup();
    return base::Fail(planned.error());
  }

  control::Options copts;
  copts.Runner = planned->Runner;
  copts.Executor = executor;
  copts.Sink = sink;
  copts.Policy = policy;
  copts.Label = planned->Label;
  copts.SystemPrompt = prompt;
  copts.SessionDir = config::SessionDir();
  copts.ProjectTrusted = project_trusted_;
  copts.Host = host;
  copts.Commands = std::move(commands.Commands);
  copts.Cleanup = cleanup;
  copts.OnRemember = [](const std::string& rule) { boot::RememberPermissionRule("", rule); };
  auto controller = control::New(std::move(copts));
  // As the chat and the web server start: what writes cut short left beside the user's files.
  boot::SweepInterruptedWrites(workspace, *sink, *controller);
  return controller;
}

int acpCommand(std::span<const std::string> args, std::string_view version) {
  auto flags = parseFlags(args);
  if (!flags) return 2;

  // The configuration of the working directory, the project's trust applied once.
  auto trusted = config::LoadTrusted(".");
  if (!trusted) {
    errorLine(trusted.error().Message());
    return 1;
  }
  config::Config cfg = std::move(trusted->Tree);
  const std::string model = !flags->Model.empty() ? flags->Model : cfg.DefaultModel;
  if (auto st = cfg.Validate(model); !st) {
    errorLine(boot::WithTrustNote(st.error(), trusted->Ignored).Message());
    return 1;
  }
  // Notices of a session's sink never reach the editor: the held-back settings are named here.
  if (auto notice = boot::UntrustedNotice(trusted->Ignored); !notice.empty())
    std::cerr << notice << std::endl;
  if (cfg.BashMode() == "enforce" && !sandbox::Available()) {
    std::cerr << sandbox::StartupWarning(cfg.SandboxSpec({}), false, sandbox::WhyUnavailable(), false)
              << std::endl;
  }

  // A hang-up (the editor's terminal closed, an ssh link dropped) ends the server as a termination
  // request does: the running prompts are cancelled and their sessions saved.
  base::SignalContext interrupt(base::Context::Background(), {SIGINT, SIGTERM, SIGHUP});
  ACPFactory factory(std::move(cfg), model, trusted->ProjectTrusted);
  auto st = acp::Serve(interrupt.Ctx(), STDIN_FILENO, STDOUT_FILENO, factory,
                       acp::AgentInfo{.Name = "penlark", .Version = std::string(version)});
  if (!st) {
    errorLine(st.error().Message());
    return 1;
  }
  return 0;
}

}  // namespace penlark::cli
