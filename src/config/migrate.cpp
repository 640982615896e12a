// One-time migration of an older configuration layout into the user config.toml.

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "base/env.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "config/config.h"
#include "config/internal.h"
#include "fileutil/atomic_write.h"

namespace penlark::config {

using base::Errorf;
using internal::JoinPath;
using internal::TrimSpace;

namespace {

// A base URL that does not contain this text as a substring triggers the warning that the URL was
// applied to the DeepSeek providers.
constexpr std::string_view kDeepSeekDomain = "deepseek.com";

// Merges NAME=value lines into the credentials file: lines defining the same names are
// replaced, all others kept in order. The new variables are also made visible to this
// process when they are not set yet.
base::Status mergeCredentials(const std::vector<std::string>& lines) {
  // With no configuration directory, the file falls back to .env in the home directory; with
  // neither directory, nothing is written.
  std::string path = UserCredentialsPath();
  if (path.empty()) {
    std::string home = internal::HomeDirOrEmpty();
    if (home.empty()) return base::Fail("credentials: no configuration or home directory");
    path = JoinPath(home, ".env");
  }
  PL_RETURN_IF_ERROR(base::fs::MkdirAll(internal::DirOf(path), 0755));
  std::string old;
  // A missing file counts as empty. Any other read error stops before anything is written.
  if (auto text = base::fs::ReadRegularFile(path, base::fs::kConfigFileCap); text) {
    old = std::move(*text);
  } else if (!text.error().Is(base::ErrNotExist)) {
    return base::Fail(text.error());
  }
  const std::string content = MergeCredentials(old, lines);
  // Each line's variable is set in this process before the file is written, and only if that
  // variable is not already set.
  for (const auto& l : lines) {
    auto eq = l.find('=');
    base::env::SetenvIfUnset(TrimSpace(std::string_view(l).substr(0, eq)), l.substr(eq + 1));
  }
  // The tests expect the resulting file to have mode 0600.
  return fileutil::ReplaceKeyFile(path, content);
}

base::Status writeUserFile(const Config& c, const std::string& user) {
  if (auto st = base::fs::MkdirAll(internal::DirOf(user), 0755); !st) {
    // Errors are wrapped with what was being done so the caller's message tells a failed mkdir
    // from a failed write.
    return base::Fail(Errorf("create config dir: %w", st.error()));
  }
  if (auto st = c.WriteFile(user); !st) return base::Fail(Errorf("write %s: %w", user, st.error()));
  return base::Ok();
}

}  // namespace

// Drops every existing line that defines one of the new names, keeps the others in order and
// appends the new lines. For example, "A=1\n\nexport K=old" becomes the pieces "A=1", "", "A=1",
// then one trailing empty piece goes, giving "A=1\nK=new\n".
std::string MergeCredentials(std::string_view existing, const std::vector<std::string>& lines) {
  // The name a line sets: the text before its first "=", without blanks; none without one.
  auto assigned = [](std::string_view line) -> std::optional<std::string> {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return std::string(TrimSpace(line.substr(0, eq)));
  };
  std::set<std::string> names;
  for (const auto& l : lines) {
    // Lines without "=" define no name, so they never cause an existing line to be removed.
    if (auto n = assigned(l)) names.insert(*n);
  }
  std::vector<std::string_view> kept;
  size_t start = 0;
  for (;;) {
    const size_t nl = existing.find('\n', start);
    // Splitting on line feeds leaves an empty last piece when the text ends with one. Empty text
    // yields a single empty piece.
    std::string_view piece = existing.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string_view t = TrimSpace(piece);
    // "export " is stripped only to find the name; a kept line is written back with its original
    // text, indentation included.
    if (t.starts_with("export ")) t.remove_prefix(7);
    auto name = assigned(t);
    if (!name || !names.contains(*name)) kept.push_back(piece);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // One trailing empty piece of what is kept goes (the file's final line feed).
  if (!kept.empty() && kept.back().empty()) kept.pop_back();
  // Every kept piece and every new line is followed by a line feed, so output that has any lines
  // always ends with one.
  std::string out;
  for (auto k : kept) {
    out += k;
    out += '\n';
  }
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

std::string MigrationResult::Notice() const {
  // The server-count and key clauses appear only when they apply. Each warning goes on its own
  // indented "note:" line after the final sentence.
  std::string out = base::Sprintf("migrated your previous configuration: %s → %s", From, To);
  if (Plugins > 0) out += base::Sprintf(" (%d MCP server(s))", Plugins);
  if (KeyToEnv) out += "; API key saved to penlark's credentials store";
  out += ". The old files were left untouched.";
  for (const auto& w : Warnings) out += "\n  note: " + w;
  return out;
}

MigrationOutcome MigrateLegacyIfNeeded() {
  std::string user = UserConfigPath();
  std::string home = internal::HomeDirOrEmpty();
  // With either location unknown, or the user file already present, the result is an empty
  // outcome, so this runs at most until the user file exists.
  if (user.empty() || home.empty() || base::fs::Exists(user)) return {};

  // An older TOML file, in the configuration directory or under ~/.penlark.
  std::vector<std::string> toml_candidates;
  if (std::string dir = internal::ConfigDir(); !dir.empty())
    toml_candidates.push_back(JoinPath(dir, "penlark/penlark.toml"));
  toml_candidates.push_back(JoinPath(home, ".penlark/penlark.toml"));
  for (const auto& legacy : toml_candidates) {
    // A candidate that is, after cleaning, the user file itself is skipped so it is never migrated
    // onto itself.
    if (!base::fs::Exists(legacy) || base::path::Clean(legacy) == base::path::Clean(user)) continue;
    // Decoding on top of the defaults means keys the old file lacks keep their default values.
    Config c = Default();
    auto text = base::fs::ReadRegularFile(legacy, base::fs::kConfigFileCap);
    if (!text) return {std::nullopt, Errorf("parse legacy config %s: %w", legacy, text.error())};
    if (auto st = internal::DecodeLayer(*text, legacy, c, LayerKind::UserFile, nullptr); !st) {
      return {std::nullopt, Errorf("parse legacy config %s: %w", legacy, st.error())};
    }
    c.ConfigVersion = 2;
    // DesktopCloseBehavior falls back to the ui value when the desktop value is blank, and turns
    // "exit" into "quit".
    if (TrimSpace(c.Desktop.CloseBehavior).empty() && !TrimSpace(c.Ui.CloseBehavior).empty()) {
      c.Desktop.CloseBehavior = c.DesktopCloseBehavior();
    }
    if (auto st = writeUserFile(c, user); !st) return {std::nullopt, st.error()};
    MigrationResult r;
    r.From = legacy;
    r.To = user;
    r.Plugins = static_cast<int64_t>(c.Plugins.size());
    // The first readable TOML candidate wins, and the JSON file is then not looked at.
    return {r, std::nullopt};
  }

  std::string json_path = JoinPath(home, ".penlark/config.json");
  auto text = base::fs::ReadRegularFile(json_path, base::fs::kConfigFileCap);
  // Any failure to read the JSON file, not only its absence, is treated as nothing to migrate.
  if (!text) return {};
  auto legacy = internal::ParseLegacyConfig(*text);
  if (!legacy) return {std::nullopt, Errorf("parse legacy config %s: %w", json_path, legacy.error())};

  Config c = Default();
  MigrationResult r;
  r.From = json_path;
  r.To = user;
  if (!legacy->Lang.empty()) {
    c.Language = legacy->Lang;
    (void)c.SetDesktopLanguage(legacy->Lang);  // a value the desktop setting rejects is ignored
  }
  std::string base_url(TrimSpace(legacy->BaseUrl));
  if (!base_url.empty()) {
    for (auto& e : c.Providers) {
      if (e.ApiKeyEnv == "DEEPSEEK_API_KEY") e.BaseUrl = base_url;
    }
  }
  c.Plugins = legacy->Plugins;
  r.Plugins = static_cast<int64_t>(c.Plugins.size());
  std::vector<std::string> credentials;
  if (std::string key(TrimSpace(legacy->ApiKey)); !key.empty()) {
    credentials.push_back("DEEPSEEK_API_KEY=" + key);
    r.KeyToEnv = true;
    if (!base_url.empty() && base_url.find(kDeepSeekDomain) == std::string::npos) {
      r.Warnings.push_back(
          "your previous base_url was " + base_url +
          " — it was applied to the built-in DeepSeek providers; verify models if this endpoint is "
          "not DeepSeek-compatible");
    }
  }
  // The user file is written before the credentials. If the credentials then fail, the result is
  // still returned along with the error, because the configuration was already migrated.
  if (auto st = writeUserFile(c, user); !st) return {std::nullopt, st.error()};
  if (!credentials.empty()) {
    if (auto st = mergeCredentials(credentials); !st) return {r, Errorf("write credentials: %w", st.error())};
  }
  return {r, std::nullopt};
}

}  // namespace penlark::config
