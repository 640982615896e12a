// The serve launcher: one assembled session whose events go to the web server's broadcaster,
// served on loopback until an interrupt.
#include <cstdio>
#include <iostream>
#include <string>

#include "agent/save.h"
#include "agent/session.h"
#include "base/signal.h"
#include "boot/boot.h"
#include "cli/cli.h"
#include "cli/flags.h"
#include "control/control.h"
#include "serve/broadcaster.h"
#include "serve/log_queue.h"
#include "serve/server.h"

namespace penlark::cli {
namespace {

struct ServeFlags {
  std::string Model{};
  int64_t MaxSteps = 0;
  std::string Addr = "127.0.0.1:8787";
  std::string Resume{};
};

bool parseServeFlags(std::span<const std::string> args, ServeFlags& out) {
  FlagSet fs("serve");
  fs.String(&out.Model, "model", "provider name (default: config default_model)");
  fs.Int(&out.MaxSteps, "max-steps", "max tool-call rounds (0 = use config/default)");
  fs.String(&out.Addr, "addr", "listen address");
  fs.String(&out.Resume, "resume", "resume a saved session file");
  return fs.Parse(args);
}

// "HOST:PORT", with the host in brackets for an IPv6 address.
bool splitAddr(const std::string& addr, std::string& host, int& port) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  try {
    size_t used = 0;
    port = std::stoi(addr.substr(colon + 1), &used);
    return used == addr.size() - colon - 1 && port >= 0 && port <= 65535;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int runServe(std::span<const std::string> args) {
  // Made before anything else, and before the runtime's tasks start, so they inherit its blocked
  // signals: an interrupt, a termination request or a hang-up (a closed terminal, a dropped ssh
  // link) reaches its watcher (one held since the start, see Run, included), never a task that sits
  // in the listener's accept; each ends the server gracefully, the session saved. One that comes
  // before the server listens ends it as soon as it starts.
  base::SignalContext interrupt(base::Context::Background(), {SIGINT, SIGTERM, SIGHUP});
  ServeFlags flags;
  if (!parseServeFlags(args, flags)) return 2;
  std::string host;
  int port = 0;
  if (!splitAddr(flags.Addr, host, port)) {
    errorLine("serve: bad listen address " + flags.Addr);
    return 2;
  }
  if (!serve::IsLoopbackHost(host)) {
    errorLine("serve: listen address must be loopback (127.0.0.1, localhost or [::1]): " + flags.Addr);
    return 2;
  }
  // The request log must never hold up serving or the shutdown, whoever reads standard error.
  serve::QueueLogToStderr();
  struct LogFlusher {
    ~LogFlusher() { serve::FlushLog(serve::LogQueue::Clock::now() + std::chrono::seconds(2)); }
  } flush_log;
  auto bc = serve::NewBroadcaster();
  auto built = boot::Build(base::Context::Background(), boot::Options{.Model = flags.Model,
                                                                      .MaxSteps = flags.MaxSteps,
                                                                      .RequireKey = true,
                                                                      .Sink = bc,
                                                                      .EffortOverride = std::nullopt,
                                                                      .Stderr = nullptr,
                                                                      .WorkspaceRoot = ""});
  if (!built) {
    errorLine(built.error().Message());
    return 1;
  }
  std::shared_ptr<control::Controller> ctrl = *built;
  struct Closer {
    std::shared_ptr<control::Controller> C;
    ~Closer() { C->Close(); }
  } closer{ctrl};
  if (flags.Resume.empty()) {
    if (!ctrl->SessionDir().empty()) ctrl->SetSessionPath(agent::NewSessionPath(ctrl->SessionDir(), ctrl->Label()));
  } else {
    auto loaded = agent::LoadSession(flags.Resume);
    if (!loaded) {
      errorLine(loaded.error().Message());
      return 1;
    }
    ctrl->Resume(loaded->Conversation, flags.Resume);
    // No page listens yet: whoever started the server is told.
    if (const std::string skipped = control::SkippedLinesNotice(flags.Resume, *loaded); !skipped.empty()) {
      std::cerr << skipped << std::endl;
    }
  }

  serve::Options opts;
  // A switch of model or effort keeps the trust decision the server started with.
  opts.Build = [bc, trusted = ctrl->ProjectTrusted()](
                   const base::Context& ctx,
                   const std::string& ref) -> base::Result<std::shared_ptr<control::Controller>> {
    return boot::Build(ctx, boot::Options{.Model = ref,
                                          .MaxSteps = 0,
                                          .RequireKey = false,
                                          .Sink = bc,
                                          .EffortOverride = std::nullopt,
                                          .Stderr = &std::cerr,
                                          .WorkspaceRoot = "",
                                          .ProjectTrusted = trusted});
  };
  auto srv = serve::New(ctrl, bc, std::move(opts));
  const std::string label = ctrl->Label();
  auto st = srv->RunGraceful(interrupt.Ctx(), host, port, [&](int bound) {
    // The token travels in the fragment: browsers never send it in a request line or a Referer.
    const std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::printf("penlark serve — %s on http://%s:%d/#token=%s\n", label.c_str(), shown_host.c_str(), bound,
                srv->Token().c_str());
    std::fflush(stdout);
  });
  if (!st) {
    errorLine(st.error().Message());
    return 1;
  }
  return 0;
}

}  // namespace penlark::cli
