// The chat launcher: flags, the session to continue, assembly with the chat's event queue as its
// sink, the chat program, and the closes on every way out.
#include "cli/chat_launcher.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <ostream>
#include <streambuf>

#include "agent/save.h"
#include "agent/session.h"
#include "base/log.h"
#include "base/time.h"
#include "boot/boot.h"
#include "cli/chat/chat.h"
#include "cli/cli.h"
#include "cli/commands/commands.h"
#include "cli/commands/git_status.h"
#include "cli/flags.h"
#include "cli/panels/managers.h"
#include "cli/panels/panels.h"
#include "cli/panels/resume.h"
#include "cli/render/choice.h"
#include "cli/render/theme.h"
#include "cli/setup.h"
#include "config/config.h"
#include "control/control.h"
#include "i18n/i18n.h"
#include "tui/program.h"

namespace penlark::cli {

namespace {

struct ChatFlags {
  std::string Model;
  int64_t MaxSteps = 0;
  bool Continue = false;
  bool Resume = false;
  bool Yolo = false;
  std::string Dir;
};

bool parseChatFlags(std::span<const std::string> args, ChatFlags& f) {
  FlagSet fs("chat");
  fs.String(&f.Model, "model", "provider name (default: config default_model)");
  fs.Int(&f.MaxSteps, "max-steps", "max tool-call rounds (0 = use config/default)");
  fs.Bool(&f.Continue, "continue", "resume the most recent saved session");
  fs.Bool(&f.Continue, "c", "shorthand for --continue");
  fs.Bool(&f.Resume, "resume", "list saved sessions and pick one to resume");
  fs.Bool(&f.Yolo, "dangerously-skip-permissions",
          "YOLO: auto-approve every tool call this session (deny rules still apply)");
  fs.Bool(&f.Yolo, "yolo", "alias for --dangerously-skip-permissions");
  fs.String(
      &f.Dir, "dir",
      "change to this directory first (project root); config, sandbox and file tools resolve from here");
  return fs.Parse(args);
}

int terminalWidth() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// Discards what is written: rebuilt sessions print no start-up warnings.
class NullBuf : public std::streambuf {
 protected:
  int overflow(int c) override { return c == EOF ? 0 : c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

std::ostream& nullStream() {
  static NullBuf buf;
  static std::ostream out(&buf);
  return out;
}

// Log records written while the chat owns the screen would garble it: they are held (up to a
// bound; the rest is counted) and go to standard error once the terminal is restored.
class HeldLog {
 public:
  static constexpr size_t kCap = 256u << 10;
  HeldLog() {
    base::log::SetWriter([this](std::string_view line) {
      std::lock_guard lk(mu_);
      if (held_.size() + line.size() <= kCap) {
        held_ += line;
      } else {
        ++dropped_;
      }
    });
  }
  ~HeldLog() {
    base::log::SetWriter({});
    std::lock_guard lk(mu_);
    std::fwrite(held_.data(), 1, held_.size(), stderr);
    if (dropped_ > 0) std::fprintf(stderr, "(%zu more log records were dropped)\n", dropped_);
  }
  HeldLog(const HeldLog&) = delete;
  HeldLog& operator=(const HeldLog&) = delete;

 private:
  std::mutex mu_;
  std::string held_;
  size_t dropped_ = 0;
};

// How long the exit waits for command tasks still running once the chat has ended.
constexpr std::chrono::milliseconds kCommandsDrain{2000};

}  // namespace

base::Result<std::shared_ptr<control::Controller>> setupQuiet(const base::Context& ctx,
                                                              const std::string& model, int64_t max_steps,
                                                              bool require_key,
                                                              std::shared_ptr<event::Sink> sink,
                                                              std::optional<bool> project_trusted) {
  boot::Options opts;
  opts.ProjectTrusted = project_trusted;
  opts.Model = model;
  opts.MaxSteps = max_steps;
  opts.RequireKey = require_key;
  opts.Sink = std::move(sink);
  opts.Stderr = &nullStream();
  return boot::Build(ctx, std::move(opts));
}

BuildControllerFunc chatBuildFunction(int64_t max_steps, std::shared_ptr<event::Sink> sink, bool yolo,
                                      bool project_trusted) {
  return [max_steps, sink = std::move(sink), yolo, project_trusted](
             const std::string& model, const std::vector<provider::Message>& history,
             const std::string& session_path) -> base::Result<std::shared_ptr<control::Controller>> {
    auto ctrl = setupQuiet(base::Context::Background(), model, max_steps, false, sink, project_trusted);
    if (!ctrl) return ctrl;
    std::string path = session_path;
    if (path.empty() && !(*ctrl)->SessionDir().empty()) {
      path = agent::NewSessionPath((*ctrl)->SessionDir(), (*ctrl)->Label());
    }
    if (!history.empty()) {
      auto sess = std::make_shared<agent::Session>();
      sess->Replace(history);
      (*ctrl)->Resume(std::move(sess), path);
    } else if (!path.empty()) {
      (*ctrl)->SetSessionPath(path);
    }
    (*ctrl)->EnableInteractiveApproval();
    if (yolo) (*ctrl)->SetBypass(true);
    return ctrl;
  };
}

std::pair<std::string, int> pickSessionToResume() {
  auto list = agent::ListSessions(config::SessionDir());
  if (!list) {
    errorLine(list.error().Message());
    return {"", 1};
  }
  if (list->empty()) {
    std::fprintf(stderr, "%s\n", std::string(i18n::Active().NoSessionToResume).c_str());
    return {"", 1};
  }
  if (!isInteractive()) {
    std::fprintf(stderr, "%s\n", std::string(i18n::Active().ResumeRequiresTTY).c_str());
    return {"", 1};
  }
  if (list->size() > kRecentSessions) list->resize(kRecentSessions);
  std::vector<MenuItem> rows;
  for (const auto& info : *list) rows.push_back(ResumeRow(info));
  auto chosen = SelectOne(i18n::Active().PickSessionLabel, rows);
  if (!chosen || *chosen < 0 || static_cast<size_t>(*chosen) >= list->size()) return {"", 1};
  return {(*list)[static_cast<size_t>(*chosen)].Path, 0};
}

MenuItem ResumeRow(const agent::SessionInfo& info) {
  return {base::timefmt::Format(info.ModTime, "01-02 15:04", /*utc=*/false), SessionSummary(info)};
}

int chatREPL(std::span<const std::string> args) {
  ChatFlags flags;
  if (!parseChatFlags(args, flags)) return 2;
  if (const int st = chdirTo(flags.Dir); st != 0) return st;
  if (auto cfg = config::LoadUnfilteredWithoutEnv("."))
    ConfigureThemeWithStyle(cfg->UITheme(), cfg->UIThemeStyle());

  std::string resume_path;
  if (flags.Resume) {
    auto [path, st] = pickSessionToResume();
    if (st != 0) return st;
    resume_path = path;
  } else if (flags.Continue) {
    auto list = agent::ListSessions(config::SessionDir());
    if (!list) {
      errorLine(list.error().Message());
      return 1;
    }
    if (list->empty()) {
      std::fprintf(stderr, "%s\n", std::string(i18n::Active().NoSessionToResume).c_str());
      return 1;
    }
    resume_path = list->front().Path;
  }

  auto queue = std::make_shared<EventQueue>(kEventQueueCapacity);
  auto sink = std::make_shared<EventSink>(queue);
  boot::Options opts;
  opts.Model = flags.Model;
  opts.MaxSteps = flags.MaxSteps;
  opts.Sink = sink;
  // The configuration with the project's trust applied, as the assembly loaded it: an untrusted
  // project's status-line command is not run and its provider entries do not name the model shown.
  auto loaded = std::make_shared<config::Trusted>();
  opts.Loaded = loaded;
  auto built = boot::Build(base::Context::Background(), opts);
  // A configured model that no longer exists, with no configuration file to fix by hand: the
  // wizard runs once on the terminal, then the same assembly again.
  if (!built && built.error().Is(boot::ErrUnknownModel) && isInteractive() &&
      config::SourcePathForRoot(".").empty()) {
    std::fprintf(stderr, "%s\n", std::string(i18n::Active().ReconfigureOnUnknownModel).c_str());
    std::string config_path = config::UserConfigPath();
    if (config_path.empty()) config_path = "penlark.toml";
    std::string credentials_path = config::UserCredentialsPath();
    if (credentials_path.empty()) credentials_path = ".env";
    if (const int st = interactiveSetup(config_path, credentials_path); st != 0) return st;
    built = boot::Build(base::Context::Background(), opts);
  }
  if (!built) {
    errorLine(built.error().Message());
    return 1;
  }
  std::shared_ptr<control::Controller> ctrl = *built;

  if (resume_path.empty()) {
    if (!ctrl->SessionDir().empty())
      ctrl->SetSessionPath(agent::NewSessionPath(ctrl->SessionDir(), ctrl->Label()));
  } else {
    auto resumed = agent::LoadSession(resume_path);
    if (!resumed) {
      errorLine(resumed.error().Message());
      queue->Close();
      ctrl->Close();
      return 1;
    }
    ctrl->Resume(resumed->Conversation, resume_path);
    // Told as the assembly's own notices are: through the chat's events, once it runs.
    if (std::string skipped = control::SkippedLinesNotice(resume_path, *resumed); !skipped.empty()) {
      sink->Emit(
          event::Event{.Kind = event::Kind::Notice, .Text = std::move(skipped), .Level = event::Level::Warn});
    }
  }

  const config::Config& trusted = loaded->Tree;
  std::string missing;
  if (auto st = trusted.Validate(flags.Model.empty() ? trusted.DefaultModel : flags.Model); !st) {
    missing = st.error().Message();
  }
  const int width = terminalWidth();
  ctrl->EnableInteractiveApproval();
  if (flags.Yolo) ctrl->SetBypass(true);

  RegisterCommands();
  SetGitStatusFetch([access = ProjectGitReadAccess(*loaded)] { return FetchGitStatus(access); });
  RegisterPanels();
  RegisterManagers();
  ChatTUI chat(ctrl, missing, queue, width);
  chat.OutputStyle = trusted.Agent.OutputStyle;
  chat.StatuslineCmd = trusted.Statusline.Command;
  chat.BuildController = chatBuildFunction(flags.MaxSteps, sink, flags.Yolo, loaded->ProjectTrusted);
  chat.BuildControllerTrusted = [max_steps = flags.MaxSteps, sink, yolo = flags.Yolo](bool trusted) {
    return chatBuildFunction(max_steps, sink, yolo, trusted);
  };
  if (auto entry = trusted.ResolveModel(flags.Model.empty() ? trusted.DefaultModel : flags.Model)) {
    chat.ModelRef = entry->Name + "/" + entry->Model;
  }
  RefreshEffortStatusFrom(chat, trusted);

  base::Status run;
  tui::Program program(chat);
  {
    HeldLog held;
    run = program.Run();
  }
  // A turn blocked on the full queue must not hold the exit: closing the queue fails its send
  // (the event is dropped) before the Controllers are closed.
  queue->Close();
  for (const auto& old : chat.OldControllers) old->Close();
  (chat.Ctrl ? chat.Ctrl : ctrl)->Close();
  // Commands still running hold Controllers (a balance fetch, a rebuild, a compaction): stop
  // their turns and give the tasks a bounded moment to end, so no session is torn down on a
  // command's task while the process is already exiting and its globals are going away.
  for (const auto& old : chat.OldControllers) old->Cancel();
  (chat.Ctrl ? chat.Ctrl : ctrl)->Cancel();
  (void)program.WaitCommands(kCommandsDrain);
  if (!run) {
    errorLine(run.error().Message());
    return 1;
  }
  return 0;
}

}  // namespace penlark::cli
