// The chat launcher: flags, the session to continue, assembly with the chat's event queue as its
// sink, the chat program, and the closes on every way out.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <streambuf>

#include "agent/save.h"
#include "agent/session.h"
#include "base/log.h"
#include "boot/boot.h"
#include "cli/chat/chat.h"
#include "cli/chat_launcher.h"
#include "cli/commands/commands.h"
#include "cli/panels/managers.h"
#include "cli/panels/panels.h"
#include "cli/render/theme.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "tui/program.h"

namespace penlark::cli {

namespace {

void errorLine(std::string_view msg) {
  std::fprintf(stderr, "%.*s %.*s\n", static_cast<int>(i18n::Active().ErrorPrefix.size()),
               i18n::Active().ErrorPrefix.data(), static_cast<int>(msg.size()), msg.data());
}

struct ChatFlags {
  std::string Model;
  int64_t MaxSteps = 0;
  bool Continue = false;
  bool Resume = false;
  bool Yolo = false;
  std::string Dir;
};

constexpr std::string_view kChatFlagHelp =
    "Usage of chat:\n"
    "  -c\tshorthand for --continue\n"
    "  -continue\n\tresume the most recent saved session\n"
    "  -dangerously-skip-permissions\n\tYOLO: auto-approve every tool call this session (deny rules still apply)\n"
    "  -dir string\n\tchange to this directory first (project root); config, sandbox and file tools resolve from "
    "here\n"
    "  -max-steps int\n\tmax tool-call rounds (0 = use config/default)\n"
    "  -model string\n\tprovider name (default: config default_model)\n"
    "  -resume\n\tlist saved sessions and pick one to resume\n"
    "  -yolo\n\talias for --dangerously-skip-permissions\n";

// Go-style flags: "-name", "--name", "-name=value", "-name value" for text and numbers; switches
// take "=true"/"=false". Parsing stops at "--" or the first argument that is not a flag.
// Returns false after printing the error and the flag list.
bool parseChatFlags(std::span<const std::string> args, ChatFlags& f) {
  auto fail = [](const std::string& msg) {
    if (!msg.empty()) std::fprintf(stderr, "%s\n", msg.c_str());
    std::fputs(std::string(kChatFlagHelp).c_str(), stderr);
    return false;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') break;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    std::string name(a), value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name == "h" || name == "help") return fail("");
    bool* sw = name == "continue" || name == "c"                           ? &f.Continue
               : name == "resume"                                          ? &f.Resume
               : name == "dangerously-skip-permissions" || name == "yolo" ? &f.Yolo
                                                                           : nullptr;
    if (sw != nullptr) {
      if (!has_value || value == "true" || value == "1") {
        *sw = true;
      } else if (value == "false" || value == "0") {
        *sw = false;
      } else {
        return fail("invalid boolean value \"" + value + "\" for -" + name);
      }
      continue;
    }
    if (name != "model" && name != "max-steps" && name != "dir") {
      return fail("flag provided but not defined: -" + name);
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (name == "model") {
      f.Model = value;
    } else if (name == "dir") {
      f.Dir = value;
    } else {
      int64_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || p != value.data() + value.size()) {
        return fail("invalid value \"" + value + "\" for flag -max-steps: parse error");
      }
      f.MaxSteps = n;
    }
  }
  return true;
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

}  // namespace

base::Result<std::shared_ptr<control::Controller>> setupQuiet(const base::Context& ctx, const std::string& model,
                                                              int64_t max_steps, bool require_key,
                                                              std::shared_ptr<event::Sink> sink) {
  boot::Options opts;
  opts.Model = model;
  opts.MaxSteps = max_steps;
  opts.RequireKey = require_key;
  opts.Sink = std::move(sink);
  opts.Stderr = &nullStream();
  return boot::Build(ctx, std::move(opts));
}

BuildControllerFunc chatBuildFunction(int64_t max_steps, std::shared_ptr<event::Sink> sink, bool yolo) {
  return [max_steps, sink = std::move(sink), yolo](const std::string& model,
                                                  const std::vector<provider::Message>& history,
                                                  const std::string& session_path)
             -> base::Result<std::shared_ptr<control::Controller>> {
    auto ctrl = setupQuiet(base::Context::Background(), model, max_steps, false, sink);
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

int chatREPL(std::span<const std::string> args) {
  ChatFlags flags;
  if (!parseChatFlags(args, flags)) return 2;
  if (!flags.Dir.empty() && ::chdir(flags.Dir.c_str()) != 0) {
    errorLine("chdir " + flags.Dir + ": " + std::strerror(errno));
    return 2;
  }
  if (auto cfg = config::LoadForRoot(".")) ConfigureThemeWithStyle(cfg->UITheme(), cfg->UIThemeStyle());

  std::string resume_path;
  if (flags.Resume) {
    // The session picker is not part of this launcher yet.
    errorLine("--resume: the session picker is not available yet; pass --continue for the most recent session");
    return 1;
  }
  if (flags.Continue) {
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
  auto built = boot::Build(base::Context::Background(), opts);
  if (!built) {
    errorLine(built.error().Message());
    return 1;
  }
  std::shared_ptr<control::Controller> ctrl = *built;

  if (resume_path.empty()) {
    if (!ctrl->SessionDir().empty()) ctrl->SetSessionPath(agent::NewSessionPath(ctrl->SessionDir(), ctrl->Label()));
  } else {
    auto sess = agent::LoadSession(resume_path);
    if (!sess) {
      errorLine(sess.error().Message());
      queue->Close();
      ctrl->Close();
      return 1;
    }
    ctrl->Resume(*sess, resume_path);
  }

  std::string missing;
  if (auto cfg = config::LoadForRoot(".")) {
    if (auto st = cfg->Validate(flags.Model.empty() ? cfg->DefaultModel : flags.Model); !st) {
      missing = st.error().Message();
    }
  }
  const int width = terminalWidth();
  ctrl->EnableInteractiveApproval();
  if (flags.Yolo) ctrl->SetBypass(true);

  RegisterCommands();
  RegisterPanels();
  RegisterManagers();
  ChatTUI chat(ctrl, missing, queue, width);
  // The status-line command comes from the configuration with the project's trust applied: an
  // untrusted project's command is not run.
  if (auto trusted = boot::LoadTrusted(".")) {
    chat.OutputStyle = trusted->Config.Agent.OutputStyle;
    chat.StatuslineCmd = trusted->Config.Statusline.Command;
  }
  chat.BuildController = chatBuildFunction(flags.MaxSteps, sink, flags.Yolo);
  if (auto cfg = config::LoadForRoot(".")) {
    if (auto entry = cfg->ResolveModel(flags.Model.empty() ? cfg->DefaultModel : flags.Model)) {
      chat.ModelRef = entry->Name + "/" + entry->Model;
    }
  }

  base::Status run;
  {
    HeldLog held;
    tui::Program program(chat);
    run = program.Run();
  }
  // A turn blocked on the full queue must not hold the exit: closing the queue fails its send
  // (the event is dropped) before the Controllers are closed.
  queue->Close();
  for (const auto& old : chat.OldControllers) old->Close();
  (chat.Ctrl ? chat.Ctrl : ctrl)->Close();
  if (!run) {
    errorLine(run.error().Message());
    return 1;
  }
  return 0;
}

}  // namespace penlark::cli
