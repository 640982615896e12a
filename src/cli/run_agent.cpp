#include "cli/run_agent.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "agent/textsink.h"
#include "base/signal.h"
#include "base/strings.h"
#include "boot/boot.h"
#include "cli/cli.h"
#include "cli/flags.h"
#include "cli/panels/metrics.h"
#include "cli/render/markdown.h"
#include "cli/render/theme.h"
#include "i18n/i18n.h"

namespace penlark::cli {

namespace {

struct RunFlags {
  std::string Model;
  int64_t MaxSteps = 0;
  bool ShowThinking = false;
  std::string Metrics;
  std::string Dir;
};

bool parseRunFlags(std::span<const std::string> args, RunFlags& f, std::vector<std::string>& rest) {
  FlagSet fs("run");
  fs.String(&f.Model, "model", "provider name (default: config default_model)");
  fs.Int(&f.MaxSteps, "max-steps", "max tool-call rounds (0 = use config/default)");
  fs.Bool(&f.ShowThinking, "show-thinking", "show thinking text instead of the collapsed thinking marker");
  fs.String(&f.Metrics, "metrics", "write a JSON token/cache/cost summary of the run to this path");
  fs.String(
      &f.Dir, "dir",
      "change to this directory first (project root); config, sandbox and file tools resolve from here");
  if (!fs.Parse(args)) return false;
  rest = fs.Args();
  return true;
}

int outputWidth() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

std::shared_ptr<agent::TextSink> newRunSink(std::ostream& out, bool terminal, bool colour, int width) {
  std::shared_ptr<agent::Renderer> renderer;
  if (colour) renderer = std::make_shared<MdRenderer>(width);
  auto sink = agent::NewTextSink(out, renderer, width);
  sink->SetTerminal(terminal);
  sink->SetColor(colour);
  return sink;
}

std::string readStdin() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0 || S_ISCHR(st.st_mode)) return "";
  std::string data;
  char buf[64 << 10];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // the end, or a read error: what was read stands
    }
  }
  return std::string(base::strings::TrimSpace(data));
}

int runAgent(std::span<const std::string> args) {
  RunFlags flags;
  std::vector<std::string> rest;
  if (!parseRunFlags(args, flags, rest)) return 2;
  if (const int st = chdirTo(flags.Dir); st != 0) return st;
  configureCLIThemeFromConfigForTTYOutput();

  std::string joined;
  for (size_t i = 0; i < rest.size(); ++i) joined += (i == 0 ? "" : " ") + rest[i];
  std::string task(base::strings::TrimSpace(joined));
  if (task.empty()) task = readStdin();
  if (task.empty()) {
    std::fprintf(stderr, "%s\n", std::string(i18n::Active().UsageRunHint).c_str());
    return 2;
  }

  base::SignalContext interrupt;
  const bool terminal = isTTY(STDOUT_FILENO);
  // Into a pipe or a file, or with NO_COLOR, nothing of ours on standard output is an escape
  // sequence: no dimmed lines, and no re-rendering of the answer (it moves the cursor back).
  const bool colour = terminal && UseColor();
  const int width = terminal ? outputWidth() : 80;
  auto text = newRunSink(std::cout, terminal, colour, width);
  text->SetShowReasoning(flags.ShowThinking);
  std::shared_ptr<MetricsSink> metrics;
  std::shared_ptr<event::Sink> sink = text;
  if (!flags.Metrics.empty()) sink = metrics = std::make_shared<MetricsSink>(text);
  // Notices of work beside the turn (a background install) and each retry of the model request,
  // with its wait and the failure it follows, go to standard error: standard output holds the
  // answer.
  auto aside_text = agent::NewTextSink(std::cerr, nullptr, width);
  aside_text->SetTerminal(isTTY(STDERR_FILENO));
  std::shared_ptr<event::Sink> aside = event::Sync(aside_text);

  boot::Options opts;
  opts.Model = flags.Model;
  opts.MaxSteps = flags.MaxSteps;
  opts.RequireKey = true;
  // No one answers questions here: a line the rules ask about runs.
  opts.Unattended = true;
  opts.Sink = std::make_shared<event::FuncSink>([sink, aside](const event::Event& e) {
    (e.Kind == event::Kind::ProviderRetry ? *aside : *sink).Emit(e);
  });
  opts.Aside = aside;
  auto built = boot::Build(interrupt.Ctx(), std::move(opts));
  if (!built) {
    // The notices the assembly gave before it failed come first.
    std::cout.flush();
    errorLine(built.error().Message());
    return 1;
  }
  std::shared_ptr<control::Controller> ctrl = *built;
  struct Closer {
    std::shared_ptr<control::Controller> C;
    ~Closer() { C->Close(); }
  } closer{ctrl};

  // No interactive approval: "ask" decisions pass, deny rules and the sandbox still hold.
  auto turn = ctrl->Run(interrupt.Ctx(), task);
  std::cout.flush();
  if (metrics) {
    if (auto st = WriteMetrics(flags.Metrics, metrics->Metrics()); !st) errorLine(st.error().Message());
  }
  if (!turn) {
    std::fprintf(stderr, "\n%s %s\n", std::string(i18n::Active().ErrorPrefix).c_str(),
                 turn.error().Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace penlark::cli
