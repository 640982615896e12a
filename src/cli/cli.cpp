#include "cli/cli.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fs.h"
#include "base/process.h"
#include "base/signal.h"
#include "cli/acp/acp.h"
#include "cli/chat_launcher.h"
#include "cli/render/theme.h"
#include "cli/run_agent.h"
#include "cli/setup.h"
#include "cli/subcommands.h"
#include "codegraph/codegraph.h"
#include "config/config.h"
#include "config/language.h"
#include "i18n/detect.h"
#include "i18n/i18n.h"
#include "netclient/netclient.h"
#include "sandbox/sandbox.h"

namespace penlark::cli {

namespace {

void put(std::FILE* f, std::string_view text) { std::fwrite(text.data(), 1, text.size(), f); }

void migrateLegacyConfigForCLI() {
  auto outcome = config::MigrateLegacyIfNeeded();
  if (outcome.Err) std::fprintf(stderr, "warning: config migration failed: %s\n", outcome.Err->Message().c_str());
}

bool migrates(std::string_view word) {
  for (std::string_view w : {"", "acp", "mcp", "run", "chat", "code", "init", "serve", "setup", "config", "doctor",
                             "codegraph"}) {
    if (word == w) return true;
  }
  return false;
}

void themeWithoutProbe() { WithoutTerminalProbe([] { configureCLIThemeFromConfig(); }); }

int initHint() {
  put(stdout, i18n::Active().InitHint);
  put(stdout, "\n");
  return 0;
}

int dispatch(std::span<const std::string> args, std::string_view version) {
  i18n::DetectLanguageOr("", config::kDefaultLanguage);
  if (args.empty() || migrates(args[0])) migrateLegacyConfigForCLI();
  applyInterfaceLanguage();

  if (args.empty()) {
    configureCLIThemeFromConfigForTTYOutput();
    return welcome(version);
  }
  const std::string& word = args[0];
  const auto rest = args.subspan(1);
  if (word == "-h" || word == "help" || word == "--help") {
    put(stdout, i18n::Active().UsageBody);
    return 0;
  }
  if (word == "-v" || word == "version" || word == "--version") {
    std::printf("penlark %.*s\n", static_cast<int>(version.size()), version.data());
    return 0;
  }
  if (word == "acp") {
    themeWithoutProbe();
    return acpCommand(rest, version);
  }
  if (word == "mcp") {
    themeWithoutProbe();
    return mcpCommand(rest);
  }
  if (word == "run") return runAgent(rest);
  if (word == "chat" || word == "code") return chatREPL(rest);
  if (word == "init") {
    themeWithoutProbe();
    return initHint();
  }
  if (word == "serve") return runServe(rest);
  if (word == "setup") {
    configureCLIThemeFromConfigForTTYOutput();
    return setupConfig(rest);
  }
  if (word == "config") {
    themeWithoutProbe();
    return configCommand(rest);
  }
  if (word == "doctor") {
    themeWithoutProbe();
    return doctorCommand(rest, version);
  }
  if (word == "codegraph") {
    themeWithoutProbe();
    return codegraphCommand(rest);
  }
  put(stderr, base::Sprintf(i18n::Active().UnknownCommandFmt, word) + "\n\n");
  put(stdout, i18n::Active().UsageBody);
  return 2;
}

}  // namespace

void errorLine(std::string_view msg) {
  const std::string_view prefix = i18n::Active().ErrorPrefix;
  std::string line;
  line.reserve(prefix.size() + msg.size() + 2);
  line.append(prefix).append(" ").append(msg).append("\n");
  put(stderr, line);
}

int chdirTo(const std::string& dir) {
  if (dir.empty()) return 0;
  if (::chdir(dir.c_str()) != 0) {
    errorLine(base::Sprintf("chdir %s: %s", dir, std::strerror(errno)));
    return 2;
  }
  return 0;
}

bool isTTY(int fd) { return ::isatty(fd) == 1; }

bool isInteractive() { return isTTY(STDIN_FILENO) && isTTY(STDOUT_FILENO); }

void configureCLIThemeFromConfig() {
  if (auto cfg = config::LoadUnfilteredWithoutEnv(".")) {
    ConfigureThemeWithStyle(cfg->UITheme(), cfg->UIThemeStyle());
  } else {
    ConfigureThemeWithStyle("auto", "");
  }
}

std::string applyInterfaceLanguage() {
  return i18n::DetectLanguageOr(config::FileLanguage("."), config::kDefaultLanguage);
}

void configureCLIThemeFromConfigForTTYOutput() {
  if (isTTY(STDOUT_FILENO)) {
    configureCLIThemeFromConfig();
  } else {
    WithoutTerminalProbe([] { configureCLIThemeFromConfig(); });
  }
}

int Run(std::span<const std::string> args, std::string_view version) {
  // The server ends gracefully on an interrupt, a termination request or a hang-up at any moment:
  // from here on they wait, pending, for its signal context instead of ending the process.
  if (!args.empty() && args[0] == "serve") base::HoldSignals({SIGINT, SIGTERM, SIGHUP});
  base::IgnoreSigpipe();
  // penlark's memory and environment hold the API keys: no other process of the user (a command
  // penlark runs among them, which sees the user's processes) may read them through /proc.
  ::prctl(PR_SET_DUMPABLE, 0);
  // Before any configuration or environment file is read: the user's directories are fixed from
  // the process's own environment, and libcurl takes its settings from that environment as it
  // starts, so nothing a project's files set later can move the one or reach the other.
  base::fs::PinUserDirs();
  netclient::PinEnvironment();
  // A sandbox probe that succeeded earlier in this boot answers for this process too.
  if (const std::string cache = config::CacheDir(); !cache.empty()) {
    sandbox::SetProbeRecordPath(cache + "/sandbox-probe");
  }
  const int status = dispatch(args, version);
  std::fflush(stdout);
  // A code-intelligence install a session started finishes (within its own time limits) before
  // the process goes, so no half-unpacked release is left behind.
  codegraph::JoinInstallTask();
  return status;
}

}  // namespace penlark::cli
