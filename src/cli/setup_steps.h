// The pieces of the setup wizard, the welcome screen and provider selection, for their tests and
// for each other: line prompts (keys read without echo on a terminal), the credentials merge,
// path display, the static panel and the provider families.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/render/choice.h"
#include "config/config.h"

namespace penlark::cli {

// Lines of a descriptor, read one byte at a time so that nothing past the line is taken from it
// (the choice lists read the same descriptor afterwards).
class LineScanner {
 public:
  explicit LineScanner(int fd) : fd_(fd) {}
  // The next line without its line feed (and a carriage return before it); nullopt at the end of
  // input, on a read error, or for a line longer than kMaxLine (the input counts as ended then).
  std::optional<std::string> Next();
  int Fd() const { return fd_; }

  static constexpr size_t kMaxLine = 64 * 1024;

 private:
  int fd_;
  bool ended_ = false;
};

// Prints label + " [def]: " (or label + ": " without a default) and reads one line; the trimmed
// answer, or def when it is empty or the input has ended.
std::string setupAsk(LineScanner& in, std::FILE* out, std::string_view label, std::string_view def);
// As setupAsk without a default, for secrets: when the input is a terminal its echo is off while
// the line is read (restored on every way out, an interrupt too) and a line feed is printed after.
std::string setupAskSecret(LineScanner& in, std::FILE* out, std::string_view label);

// Where the wizard and the plain command-line screens talk: the line input, the two output
// streams, the choice lists and the model-list request. Tests replace any of them.
struct SetupIO {
  int In = 0;
  std::FILE* Out = stdout;
  std::FILE* Err = stderr;
  std::function<base::Result<int>(std::string_view, const std::vector<MenuItem>&)> SelectOne;
  std::function<base::Result<std::vector<int>>(std::string_view, const std::vector<MenuItem>&)> SelectMany;
  config::ModelFetcher Fetch;
};
// Standard input and output, the terminal choice lists and the OpenAI-style model-list request.
SetupIO StandardSetupIO();

// Standard input and output are both terminals.
bool setupInteractive();
// Writes text to f and flushes it (the choice lists draw on the descriptor directly).
void setupWrite(std::FILE* f, std::string_view text);
// The user credentials file, or ".env" when the user's configuration directory is unknown.
std::string setupCredentialsPath();

// The targets of "setup": the configuration path (the user config.toml, else "penlark.toml";
// "-l"/"--local" means "penlark.toml", any other argument names the file; the last one wins) and
// the credentials path (the user credentials file, else ".env").
struct SetupTargets {
  std::string ConfigPath;
  std::string CredentialsPath;
};
SetupTargets resolveSetupTargets(std::span<const std::string> args);

// path with the home directory shown as "~" when it is the home directory or below it.
std::string displayPath(std::string_view path);

// Merges lines into the credentials file at path (read as a regular file, written atomically with
// mode 0600, its directory created with 0755) and sets each variable in the process environment.
base::Status appendEnv(const std::string& path, const std::vector<std::string>& lines);

// Asks for the keys of entries whose variable is not set yet (one question per distinct name;
// a variable already set is reused); the "NAME=value" lines in entry order.
std::vector<std::string> configureKeys(const std::vector<config::ProviderEntry>& entries, SetupIO& io);

// The wizard with its input and output given (interactiveSetup runs it on the terminal).
int interactiveSetupWith(const std::string& config_path, const std::string& credentials_path, SetupIO& io);

// ---- welcome screen ----

// Entries in order whose api_key_env is set but names an unset or empty variable.
std::vector<config::ProviderEntry> providersWithMissingKeys(const config::Config& cfg);
// Asks for the missing keys and merges them into credentials_path; 0 also when nothing was asked
// or entered.
int promptMissingKeys(const config::Config& cfg, const std::string& credentials_path, SetupIO& io);
// The static status panel: the configuration file found ("" for none), the load error when it did
// not load, and the providers shown.
std::string renderWelcomePanel(std::string_view version, const std::string& source_path,
                               const std::optional<base::Error>& load_error,
                               const std::vector<config::ProviderEntry>& providers);

// ---- provider and model selection ----

struct ProviderFamily {
  std::string Key;
  std::string Name;
  std::string Desc;
};
ProviderFamily familyOf(const config::ProviderEntry& e);
// An older wizard's single custom entry ("custom"/openai or "anthropic"/anthropic).
bool isStaleCustomEntry(const config::ProviderEntry& e);
// entries followed by the built-in entries of the families entries lack.
std::vector<config::ProviderEntry> withBuiltinFamilies(const std::vector<config::ProviderEntry>& entries);
struct FamilyGroups {
  std::vector<std::string> Keys;
  std::map<std::string, std::vector<size_t>> Members;
  std::map<std::string, ProviderFamily> Families;
};
FamilyGroups groupByFamily(const std::vector<config::ProviderEntry>& entries);
// The entries' model lists merged: names once, in first-seen order, empty ones skipped.
std::vector<std::string> familyStaticModels(const std::vector<config::ProviderEntry>& family);
// The entries a family yields for the chosen ids: one per owning entry (ids only a live fetch
// found go to the template's name), each with models, model and default set.
std::vector<config::ProviderEntry> buildFamilyEntries(const std::vector<config::ProviderEntry>& family,
                                                      const std::vector<std::string>& chosen,
                                                      const config::ProviderEntry& tmpl);
// prefix + "-" + a slug of the base URL's host (and port), or of the SHA-1 of the URL without one.
std::string providerSlug(std::string_view prefix, std::string_view base_url);

// Provider selection of the wizard: the chosen entries (possibly none), or the error of a
// cancelled provider list. With configured set, entries are what a configuration file holds: their
// families, and their models in each family's list, start ticked.
base::Result<std::vector<config::ProviderEntry>> selectEnabledProviders(
    const std::vector<config::ProviderEntry>& entries, SetupIO& io, bool configured = false);

// Which custom provider: OpenAI-compatible or Anthropic-compatible.
enum class CustomKind { OpenAI, Anthropic };
// A custom provider typed in: base URL, key variable and key are asked when empty.
base::Result<std::vector<config::ProviderEntry>> promptCustomProviderManualWith(
    CustomKind kind, LineScanner& in, std::string base_url, std::string key_env, std::string key, SetupIO& io);
// A custom provider whose models are fetched from its base URL, falling back to manual entry.
base::Result<std::vector<config::ProviderEntry>> promptCustomProviderFromURL(CustomKind kind, SetupIO& io);

}  // namespace penlark::cli
