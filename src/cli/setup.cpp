// "penlark setup": the first-run wizard, the default configuration, the credentials merge and the
// line prompts the plain command-line screens share.

#include "cli/setup.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <set>

#include "base/env.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "cli/render/theme.h"
#include "cli/setup_steps.h"
#include "doctor/report.h"
#include "fileutil/atomic_write.h"
#include "i18n/i18n.h"
#include "provider/openai/openai.h"

namespace penlark::cli {

namespace {

// ---- echo off while a secret is typed ----

// The terminal state to put back, for the signal handler as well; set only while a secret is read.
struct termios saved_termios;
volatile sig_atomic_t echo_off_fd = -1;
constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction previous_actions[std::size(kRestoreSignals)];

extern "C" void restoreEchoOnSignal(int sig) {
  if (echo_off_fd >= 0) ::tcsetattr(echo_off_fd, TCSAFLUSH, &saved_termios);
  for (size_t i = 0; i < std::size(kRestoreSignals); ++i) {
    if (kRestoreSignals[i] == sig) ::sigaction(sig, &previous_actions[i], nullptr);
  }
  ::raise(sig);
}

// Turns echo off on fd for its lifetime and puts the terminal back on every way out: the scope's
// end, or one of the signals that end the program (the previous handler then runs as before).
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    if (::tcgetattr(fd, &saved_termios) != 0) return;
    struct termios quiet = saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    struct sigaction act {};
    act.sa_handler = restoreEchoOnSignal;
    ::sigemptyset(&act.sa_mask);
    for (size_t i = 0; i < std::size(kRestoreSignals); ++i) {
      ::sigaction(kRestoreSignals[i], &act, &previous_actions[i]);
    }
    echo_off_fd = fd;
    if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
      restore();
      return;
    }
    active_ = true;
  }
  ~EchoOff() {
    if (active_) restore();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void restore() {
    ::tcsetattr(echo_off_fd, TCSAFLUSH, &saved_termios);
    echo_off_fd = -1;
    for (size_t i = 0; i < std::size(kRestoreSignals); ++i) {
      ::sigaction(kRestoreSignals[i], &previous_actions[i], nullptr);
    }
  }
  bool active_ = false;
};

std::string orFallback(std::string path, std::string_view fallback) {
  return path.empty() ? std::string(fallback) : path;
}

// "NAME=value": the trimmed name, or nullopt without "=".
std::optional<std::string> assignmentName(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::string(base::strings::TrimSpace(line.substr(0, eq)));
}

// The language rows, English first unless the configuration being redone (configured) or else the
// environment asks for Chinese; the chosen code.
base::Result<std::string> selectLanguage(SetupIO& io, const std::string& configured) {
  std::string detected = i18n::DetectLanguage("");
  if (configured == "en" || configured == "zh") detected = configured;
  std::vector<MenuItem> rows = {{"English", ""}, {"中文 (简体)", ""}};
  std::vector<std::string> codes = {"en", "zh"};
  if (detected == "zh") {
    std::swap(rows[0], rows[1]);
    std::swap(codes[0], codes[1]);
  }
  auto chosen = io.SelectOne("Language · 语言", rows);
  if (!chosen) return base::Fail(chosen.error());
  return codes.at(static_cast<size_t>(*chosen));
}

int writeDefaultConfig(const std::string& path) {
  const auto& msg = i18n::Active();
  config::Config cfg = config::Default();
  cfg.Codegraph.Enabled = false;
  if (auto st = cfg.SaveTo(path); !st) {
    setupWrite(stderr, base::Sprintf("%s %s\n", msg.WriteConfigErr, st.error()));
    return 1;
  }
  setupWrite(stdout, base::Sprintf(msg.WroteFileFmt, displayPath(path)) + "\n" + std::string(msg.NextHint) + "\n");
  return 0;
}

}  // namespace

// ---- line prompts ----

std::optional<std::string> LineScanner::Next() {
  if (ended_) return std::nullopt;
  std::string line;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(fd_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      if (line.empty()) return std::nullopt;
      break;
    }
    if (c == '\n') break;
    if (line.size() >= kMaxLine) {
      ended_ = true;
      return std::nullopt;
    }
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string setupAsk(LineScanner& in, std::FILE* out, std::string_view label, std::string_view def) {
  if (def.empty()) {
    setupWrite(out, std::string(label) + ": ");
  } else {
    setupWrite(out, base::Sprintf("%s [%s]: ", label, def));
  }
  auto line = in.Next();
  std::string answer = line ? std::string(base::strings::TrimSpace(*line)) : std::string();
  return answer.empty() ? std::string(def) : answer;
}

std::string setupAskSecret(LineScanner& in, std::FILE* out, std::string_view label) {
  if (!::isatty(in.Fd())) return setupAsk(in, out, label, "");
  setupWrite(out, std::string(label) + ": ");
  std::optional<std::string> line;
  {
    EchoOff quiet(in.Fd());
    line = in.Next();
  }
  setupWrite(out, "\n");
  return line ? std::string(base::strings::TrimSpace(*line)) : std::string();
}

bool setupInteractive() { return ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO); }

void setupWrite(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

std::string setupCredentialsPath() { return orFallback(config::UserCredentialsPath(), ".env"); }

SetupIO StandardSetupIO() {
  SetupIO io;
  io.SelectOne = [](std::string_view title, const std::vector<MenuItem>& items) {
    std::fflush(stdout);
    return SelectOne(title, items);
  };
  io.SelectMany = [](std::string_view title, const std::vector<MenuItem>& items) {
    std::fflush(stdout);
    return SelectMany(title, items);
  };
  io.Fetch = [](const base::Context& ctx, const std::string& url, const std::string& key) {
    return provider::openai::FetchModels(ctx, url, key);
  };
  return io;
}

// ---- targets and paths ----

SetupTargets resolveSetupTargets(std::span<const std::string> args) {
  SetupTargets t{orFallback(config::UserConfigPath(), "penlark.toml"), setupCredentialsPath()};
  for (const auto& a : args) t.ConfigPath = (a == "-l" || a == "--local") ? "penlark.toml" : a;
  return t;
}

std::string displayPath(std::string_view path) { return doctor::RedactHome(path); }

// ---- credentials ----

base::Status appendEnv(const std::string& path, const std::vector<std::string>& lines) {
  std::string existing;
  if (auto old = base::fs::ReadRegularFile(path, base::fs::kConfigFileCap)) {
    existing = std::move(*old);
  } else if (!old.error().Is(base::ErrNotExist)) {
    return base::Fail(old.error());
  }
  std::string content = config::MergeCredentials(existing, lines);
  for (const auto& l : lines) {
    if (auto name = assignmentName(l)) base::env::SetOwn(*name, l.substr(l.find('=') + 1));
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty() && dir != ".") {
    if (auto st = base::fs::MkdirAll(dir, 0755); !st) return st;
  }
  // Always 0600, also when an older file was readable by others: it holds keys. A link at path is
  // kept: the file it leads to gets the new text.
  return fileutil::ReplaceKeyFile(path, content);
}

std::vector<std::string> configureKeys(const std::vector<config::ProviderEntry>& entries, SetupIO& io) {
  const auto& msg = i18n::Active();
  LineScanner in(io.In);
  setupWrite(io.Out, "\n" + std::string(msg.EnterAPIKeysHeader) + "\n");
  std::vector<std::string> lines;
  std::set<std::string> handled;
  for (const auto& e : entries) {
    const std::string& name = e.ApiKeyEnv;
    if (name.empty() || !handled.insert(name).second) continue;
    if (std::string current = base::env::Getenv(name); !current.empty()) {
      setupWrite(io.Out, "  " + Green("✓") + " " + base::Sprintf(msg.APIKeyAlreadySetFmt, name) + "\n");
      lines.push_back(name + "=" + current);
      continue;
    }
    std::string answer = setupAskSecret(in, io.Out, "  " + name);
    if (!answer.empty()) lines.push_back(name + "=" + answer);
  }
  return lines;
}

// ---- the wizard ----

int interactiveSetupWith(const std::string& config_path, const std::string& credentials_path, SetupIO& io) {
  const bool existed = base::fs::Exists(config_path);
  config::Config cfg = config::LoadForEdit(config_path);
  // A configuration to start from: one that exists and loads (one that does not gives defaults).
  const bool configured = existed && config::TryLoadForEdit(config_path).has_value();
  const std::string remembered = cfg.DefaultModel;
  if (!existed) cfg.Codegraph.Enabled = false;

  auto lang = selectLanguage(io, configured ? cfg.Language : "");
  if (!lang) {
    setupWrite(io.Err, "\nsetup cancelled.\n");
    return 1;
  }
  cfg.Language = *lang;
  i18n::DetectLanguage(*lang);
  const auto& msg = i18n::Active();

  setupWrite(io.Out, "\n" +
                  Boxed({Accent("◆") + " " + base::Sprintf(msg.WelcomeTitleFmt, Bold("penlark")), "",
                         Dim(configured ? msg.ConfigExistsNote : msg.NoConfigYet)}) +
                  "\n");

  auto chosen = selectEnabledProviders(cfg.Providers, io, configured);
  // No provider at all counts as a cancelled list: a configuration without one cannot start.
  if (!chosen || chosen->empty()) {
    setupWrite(io.Err, "\n" + std::string(msg.SetupCancelled) + "\n");
    return 1;
  }
  std::vector<std::string> lines = configureKeys(*chosen, io);

  cfg.Providers = *chosen;
  bool keep = std::any_of(chosen->begin(), chosen->end(),
                          [&](const config::ProviderEntry& e) { return e.Name == remembered; });
  if (!keep) cfg.DefaultModel = chosen->front().Name;

  // The user asked for this file to be (re)written; one that does not read as a configuration is
  // kept beside it as a backup rather than refusing after every question was answered.
  if (auto st = cfg.Overwrite(config_path); !st) {
    setupWrite(io.Err, base::Sprintf("%s %s\n", msg.WriteConfigErr, st.error()));
    return 1;
  }
  setupWrite(io.Out, "\n" + Green("✓") + " " + base::Sprintf(msg.WroteFileFmt, displayPath(config_path)) + "\n");
  if (!lines.empty()) {
    if (auto st = appendEnv(credentials_path, lines); !st) {
      setupWrite(io.Err, base::Sprintf("%s %s\n", msg.WriteEnvErr, st.error()));
      return 1;
    }
    setupWrite(io.Out, Green("✓") + " " + base::Sprintf(msg.WroteFileFmt, displayPath(credentials_path)) + "\n");
  }
  setupWrite(io.Out, "\n" + Accent("◆") + " " + std::string(msg.SetupComplete) + "\n");
  return 0;
}

int interactiveSetup(const std::string& config_path, const std::string& credentials_path) {
  SetupIO io = StandardSetupIO();
  return interactiveSetupWith(config_path, credentials_path, io);
}

int setupConfig(std::span<const std::string> args) {
  const auto& msg = i18n::Active();
  SetupTargets t = resolveSetupTargets(args);
  const bool interactive = setupInteractive();
  if (base::fs::Exists(t.ConfigPath)) {
    if (!interactive) {
      setupWrite(stderr, base::Sprintf(msg.NotOverwritingFmt, t.ConfigPath) + "\n");
      return 1;
    }
    LineScanner in(STDIN_FILENO);
    std::string answer = setupAsk(in, stdout, base::Sprintf(msg.ConfirmReconfigureFmt, t.ConfigPath), "N");
    if (answer != "y" && answer != "Y") {
      setupWrite(stdout, std::string(msg.KeepingExisting) + "\n");
      return 0;
    }
  }
  if (!interactive) return writeDefaultConfig(t.ConfigPath);
  if (int st = interactiveSetup(t.ConfigPath, t.CredentialsPath); st != 0) return st;
  setupWrite(stdout, base::Sprintf(i18n::Active().TryHintFmt, Bold("penlark chat")) + "\n");
  return 0;
}

}  // namespace penlark::cli
