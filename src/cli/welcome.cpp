// "penlark" without arguments: the first-run wizard, the missing-key prompt and the chat on a
// terminal; the static status panel otherwise.

#include <unistd.h>

#include "base/env.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/term.h"
#include "cli/chat_launcher.h"
#include "cli/cli.h"
#include "cli/render/choice.h"
#include "cli/render/textfit.h"
#include "cli/render/theme.h"
#include "cli/setup.h"
#include "cli/setup_steps.h"
#include "config/config.h"
#include "config/language.h"
#include "i18n/detect.h"
#include "i18n/i18n.h"

namespace penlark::cli {

namespace {

// An entry counts as ready only when it names a key variable and APIKey() gives a non-empty value,
// so an entry with no ApiKeyEnv always shows as having no key in the panel.
bool entryReady(const config::ProviderEntry& e) { return !e.ApiKeyEnv.empty() && !e.APIKey().empty(); }

}  // namespace

// Copies each entry whose named variable is unset or empty in the environment; entries that name
// no variable are skipped, so they are never prompted for.
std::vector<config::ProviderEntry> providersWithMissingKeys(const config::Config& cfg) {
  std::vector<config::ProviderEntry> out;
  for (const auto& e : cfg.Providers) {
    if (!e.ApiKeyEnv.empty() && base::env::Getenv(e.ApiKeyEnv).empty()) out.push_back(e);
  }
  return out;
}

// Returns 0 when no key is missing or the user enters none (configureKeys gives no lines), and 1
// only when appending to the credentials file fails; all text goes to io's streams.
int promptMissingKeys(const config::Config& cfg, const std::string& credentials_path, SetupIO& io) {
  const auto& msg = i18n::Active();
  auto missing = providersWithMissingKeys(cfg);
  if (missing.empty()) return 0;
  setupWrite(io.Out, "\n" + Dim("  " + std::string(msg.MissingKeyIntro)) + "\n");
  auto lines = configureKeys(missing, io);
  if (lines.empty()) return 0;
  if (auto st = appendEnv(credentials_path, lines); !st) {
    setupWrite(io.Err, base::Sprintf("%s %s\n", msg.WriteEnvErr, st.error()));
    return 1;
  }
  setupWrite(io.Out, Green("✓") + " " + base::Sprintf(msg.WroteFileFmt, displayPath(credentials_path)) + "\n");
  return 0;
}

std::string renderWelcomePanel(std::string_view version, const std::string& source_path,
                               const std::optional<base::Error>& load_error,
                               const std::vector<config::ProviderEntry>& providers) {
  using base::Sprintf;
  const auto& msg = i18n::Active();
  // Names, paths and errors come from configuration files a project may supply.
  auto safe = [](std::string_view s) { return base::SanitizeTerminal(s); };
  std::string b = Boxed({Accent("◆") + " " + Bold("penlark") + "  " + Dim(safe(version)), Dim(msg.Subtitle)});

  std::string where;
  // A found file that failed to load shows its path with the error in yellow; a load error with no
  // path still shows "not found".
  if (!source_path.empty() && load_error) {
    where = Yellow(safe(Sprintf(msg.ConfigErrorFmt, source_path, *load_error)));
  } else if (!source_path.empty()) {
    where = safe(source_path);
  } else {
    where = Dim(msg.ConfigNotFound);
  }
  b += Sprintf("\n  %s %s\n", PadRight(msg.ConfigLabel, 8), where);

  // Counts the entries that pass entryReady; a count of zero adds the set-key step below.
  int ready = 0;
  for (size_t i = 0; i < providers.size(); ++i) {
    const auto& e = providers[i];
    // Only the first row carries the models label padded to 8; later rows get 8 blanks so the dots
    // line up under it.
    const bool ok = entryReady(e);
    if (ok) ++ready;
    // The name's column is 16 wide with the blank before the state; a longer name keeps it.
    b += Sprintf("  %s %s %s %s\n", i == 0 ? PadRight(msg.ModelsLabel, 8) : std::string(8, ' '),
                 ok ? Green("●") : Yellow("●"), PadRight(safe(e.Name), 15),
                 ok ? Green(msg.Ready) : Dim(msg.NoKey));
  }

  b += Sprintf("\n  %s %s\n", Accent("▌"), Bold(msg.GetStarted));
  // Steps are numbered only as they are added: with a file and one ready key, chat is step 1; with
  // neither, setup is 1, the key 2, chat 3 and run 4.
  int step = 1;
  auto add_step = [&](std::string_view cmd, std::string_view desc) {
    b += Sprintf("    %s  %s %s\n", Accent(std::to_string(step)), PadRight(cmd, 16), Dim(desc));
    ++step;
  };
  if (source_path.empty()) add_step("penlark setup", msg.StepScaffold);
  if (ready == 0) add_step(msg.StepSetKey, msg.StepSetKeyHint);
  add_step("penlark chat", msg.StepChatDesc);
  add_step("penlark run \"task\"", msg.StepRunDesc);
  b += Sprintf("\n  %s\n", Dim(msg.HelpFooter));
  return b;
}

int welcome(std::string_view version) {
  std::string source = config::SourcePathForRoot(".");
  // A path of only whitespace counts as no file.
  const bool have_file = !base::strings::TrimSpace(source).empty();
  auto loaded = config::LoadTrusted(".");
  const bool interactive = setupInteractive();
  const std::string credentials = setupCredentialsPath();

  if (!have_file && interactive) {
    // A non-zero status from the wizard is returned unchanged, and no chat starts.
    if (int st = interactiveSetup(resolveSetupTargets({}).ConfigPath, credentials); st != 0) {
      return st;
    }
    // Loads again because the wizard has just written the file; the earlier load came before it.
    auto again = config::LoadTrusted(".");
    if (again && again->Tree.Validate(again->Tree.DefaultModel)) {
      // Sets the language from the new file before the chat line is written, so that line reads
      // i18n::Active() afterwards.
      i18n::DetectLanguageOr(config::FileLanguage("."), config::kDefaultLanguage);
      setupWrite(stdout, "\n" + base::Sprintf(i18n::Active().StartingChatFmt, Bold("penlark chat")) + "\n\n");
      return chatREPL({});
    }
    // The wizard finished but the default model does not validate, perhaps for want of a key: a
    // hint, and status 0.
    setupWrite(stdout, "\n" + std::string(i18n::Active().SetKeyHint) + "\n");
    return 0;
  }
  // A file that fails to load on a terminal falls through to the panel, which shows the load
  // error.
  if (have_file && loaded && interactive) {
    SetupIO io = StandardSetupIO();
    if (int st = promptMissingKeys(loaded->Tree, credentials, io); st != 0) return st;
    return chatREPL({});
  }
  std::optional<base::Error> load_error;
  if (!loaded) load_error = loaded.error();
  // After a failed load the panel lists config::Default()'s providers.
  std::vector<config::ProviderEntry> providers =
      loaded ? loaded->Tree.Providers : config::Default().Providers;
  setupWrite(stdout, renderWelcomePanel(version, source, load_error, providers));
  return 0;
}

}  // namespace penlark::cli
