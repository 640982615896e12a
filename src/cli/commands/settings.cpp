/*
 * Implements the chat's /language and /auto-plan commands. Each command either reports the current
 * setting, or checks one argument, writes it with config::EditFile and reports the result as a
 * notice. Reports load configuration through config::LoadTrusted with the chat's project trust. A
 * language word is first reduced to "en", "zh" or empty (automatic). The file written is chosen in
 * this order: penlark.toml if present, else the user file if it exists, else the root's source
 * path, else the user file. Writing the automatic setting anywhere but the user file then empties
 * the user file's language. /auto-plan writes only the user file and passes the stored value to
 * the running controller.
 */
#include "cli/commands/settings.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/term.h"
#include "cli/commands/args.h"
#include "config/config.h"
#include "config/language.h"
#include "i18n/detect.h"
#include "i18n/i18n.h"

namespace penlark::cli {

namespace fs = std::filesystem;

namespace {

// An empty path counts as absent. A filesystem error sets ec and reads as "not there", because the
// error_code overload reports failure without throwing.
bool exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

}  // namespace

// ---- /language ----

base::Result<std::string> NormalizeLanguageArg(std::string_view arg) {
  // Trimming and then lowercasing lets " Detect " and "EN" match. A space inside the word, as in
  // "e n", still reaches the usage error.
  const std::string w = base::strings::ToLower(base::strings::TrimSpace(arg));
  // The empty string is what gets written for automatic. It also makes RunLanguageSubcommand clear
  // the user file's override afterwards.
  if (w.empty() || w == "auto" || w == "detect" || w == "default") return std::string();
  if (w == "en" || w == "english") return std::string("en");
  if (w == "zh" || w == "cn" || w == "chinese" || w == "中文") return std::string("zh");
  return base::Fail("usage: /language auto|en|zh");
}

// Builds one line per language from a fixed table. A row is marked only when its code equals
// `current` exactly.
std::string DescribeLanguages(std::string_view current, std::string_view resolved) {
  const auto& t = i18n::Active();
  struct Row {
    std::string_view Code, Desc;
  };
  // The order is fixed as auto, en, zh. Descriptions come from the active catalogue, so the text
  // follows the language currently in force.
  const Row rows[] = {{"auto", t.ArgLanguageAuto}, {"en", t.ArgLanguageEn}, {"zh", t.ArgLanguageZh}};
  std::string out;
  for (const Row& r : rows) {
    const bool cur = r.Code == current;
    std::string desc(r.Desc);
    if (cur) {
      desc += " · " + std::string(t.ArgThemeCurrent);
      // Only the auto row shows what detection chose. For example, current "auto" with resolved
      // "zh" gives "auto-detect … · current · zh".
      if (current == "auto") desc += " · " + std::string(resolved);
    }
    // The marked row starts with "• " and the others with two spaces; the code is padded to six
    // columns. For example: "• zh     中文 · current".
    out += base::Sprintf("%s%-6s %s\n", cur ? "• " : "  ", r.Code, desc);
  }
  // Drops the trailing newline so the caller can join the listing with "\n" and the hint.
  if (!out.empty()) out.pop_back();
  return out;
}

bool SameConfigPath(const std::string& a, const std::string& b) {
  // Compares paths without touching the disk. lexically_normal removes "." and "..", but symbolic
  // links stay unresolved. If fs::absolute fails, the raw text is compared.
  auto norm = [](const std::string& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) return fs::path(p);
    return abs.lexically_normal();
  };
  return norm(a) == norm(b);
}

base::Status ClearUserLanguageOverride(const std::string& written) {
  const std::string user = config::UserConfigPath();
  // Nothing needs clearing when there is no user path, or when the automatic setting was itself
  // written to the user file.
  if (user.empty() || SameConfigPath(written, user)) return base::Ok();
  std::error_code ec;
  const bool there = fs::exists(user, ec);
  // A failure while checking existence is returned with the user path as prefix, rather than
  // treated as "absent".
  if (ec) return base::Fail(base::Errorf("%s: %s", user, ec.message()));
  if (!there) return base::Ok();
  auto cfg = config::TryLoadForEdit(user);
  if (!cfg) return base::Fail(cfg.error());
  // A blank language is already automatic, so the file is not rewritten.
  if (base::strings::TrimSpace(cfg->Language).empty()) return base::Ok();
  // Empties the language through the same editor that wrote the setting, leaving the file's other
  // keys to EditFile.
  return config::EditFile(user, [](config::Config& c) { return c.SetLanguage(""); });
}

void RunLanguageSubcommand(ChatTUI& chat, std::string_view line) {
  const std::vector<std::string> words = TokenizeArgs(line);
  // A bare "/language" lists the choices instead of writing.
  if (words.size() <= 1) {
    // A configuration that fails to load is reported, and nothing is listed.
    auto cfg = config::LoadTrusted(".", chat.ProjectTrusted());
    if (!cfg) {
      chat.Notice("language: " + base::SanitizeTerminal(cfg.error().Message()));
      return;
    }
    // Only a language a file sets is a choice; otherwise it follows PENLARK_LANG and the locale.
    std::string current = config::FileLanguage(".");
    // An empty `current` falls through to detection and then to kDefaultLanguage. This resolves
    // the language before `current` is renamed to "auto".
    const std::string resolved = i18n::DetectLanguageOr(current, config::kDefaultLanguage);
    // Empty becomes "auto" only after resolution, so that DescribeLanguages marks the auto row.
    if (current.empty()) current = "auto";
    const auto& t = i18n::Active();
    chat.Notice(std::string(t.LanguageHeader) + "\n" + DescribeLanguages(current, resolved) + "\n" +
                std::string(t.LanguageHint));
    return;
  }
  // Two or more arguments get the hint alone; nothing is written.
  if (words.size() > 2) {
    chat.Notice(i18n::Active().LanguageHint);
    return;
  }
  auto code = NormalizeLanguageArg(words[1]);
  if (!code) {
    chat.Notice(code.error().Message());
    return;
  }
  std::string path;
  // Order of choice: an existing project file, then an existing user file, then the root's source
  // path, then the user path.
  if (exists("penlark.toml")) {
    path = "penlark.toml";
  } else if (exists(config::UserConfigPath())) {
    path = config::UserConfigPath();
  } else {
    path = config::SourcePathForRoot(".");
    if (path.empty()) path = config::UserConfigPath();
  }
  if (path.empty()) {
    chat.Notice("language: cannot resolve config path");
    return;
  }
  // When the edit fails, the command stops before anything else changes. The tests show that a
  // file which does not parse is left byte for byte.
  if (auto st = config::EditFile(path, [&](config::Config& c) { return c.SetLanguage(*code); }); !st) {
    chat.Notice("language: " + base::SanitizeTerminal(st.error().Message()));
    return;
  }
  // Only the automatic setting clears the user override, and only after the main write succeeded.
  if (code->empty()) {
    if (auto st = ClearUserLanguageOverride(path); !st) {
      chat.Notice("language: " + base::SanitizeTerminal(st.error().Message()));
      return;
    }
  }
  // The notice shows "auto" for the empty code, next to what it resolves to now.
  const std::string resolved = i18n::DetectLanguageOr(*code, config::kDefaultLanguage);
  chat.Notice(base::Sprintf(i18n::Active().LanguageChangedFmt, code->empty() ? "auto" : *code, resolved));
}

// ---- /auto-plan ----

std::string CliAutoPlanMode(std::string_view stored) {
  const std::string v = base::strings::ToLower(base::strings::TrimSpace(stored));
  // A stored "ask" is shown as "on". Any other value, including empty, shows as "off".
  return v == "on" || v == "ask" ? "on" : "off";
}

void RunAutoPlanCommand(ChatTUI& chat, std::string_view line) {
  const std::vector<std::string> words = TokenizeArgs(line);
  // A bare "/auto-plan" reports the loaded value through CliAutoPlanMode.
  if (words.size() <= 1) {
    auto cfg = config::LoadTrusted(".", chat.ProjectTrusted());
    if (!cfg) {
      chat.Notice("auto-plan: " + base::SanitizeTerminal(cfg.error().Message()));
      return;
    }
    chat.Notice(
        base::Sprintf("auto-plan: %s (usage: /auto-plan off|on)", CliAutoPlanMode(cfg->Tree.Agent.AutoPlan)));
    return;
  }
  if (words.size() > 2) {
    chat.Notice("usage: /auto-plan off|on");
    return;
  }
  // A change is refused while a turn is running. A chat without a controller skips the check.
  if (chat.Ctrl && chat.Ctrl->Running()) {
    chat.Notice("finish or cancel the current turn before changing auto-plan");
    return;
  }
  // Unlike /language, this command always writes the user file.
  const std::string path = config::UserConfigPath();
  if (path.empty()) {
    chat.Notice("auto-plan: cannot resolve config path");
    return;
  }
  std::string stored;
  // SetAutoPlan validates the word. `stored` is read inside the edit, so the notice and the
  // controller get the value as stored; the tests show "ask" stored as "on".
  auto st = config::EditFile(path, [&](config::Config& c) {
    auto set = c.SetAutoPlan(words[1]);
    stored = c.Agent.AutoPlan;
    return set;
  });
  if (!st) {
    chat.Notice("auto-plan: " + base::SanitizeTerminal(st.error().Message()));
    return;
  }
  // The session changes only after the file write succeeded.
  if (chat.Ctrl) chat.Ctrl->SetAutoPlan(stored);
  chat.Notice("auto-plan set to " + base::SanitizeTerminal(stored));
}

}  // namespace penlark::cli
