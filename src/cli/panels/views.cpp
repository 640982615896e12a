/*
 * Implements /model, /theme, /memory and /forget for the chat. Model references are read fresh
 * from the configuration of "." under the session's trust decision. RunModelSubcommand either
 * commits a drawn list or checks the switch and returns a background command, which rebuilds a
 * controller from the old history and session path and delivers a ModelSwitchMsg. Theme changes
 * set the global palette, restyle the spinner and input, then persist the word to the user
 * configuration. The memory view is drawn from a shared Set pointer that the drawn closure keeps
 * alive.
 */
#include "cli/panels/views.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/env.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/term.h"
#include "cli/panels/panels.h"
#include "cli/render/textfit.h"
#include "cli/render/theme.h"
#include "cli/render/view.h"
#include "config/config.h"
#include "control/slash.h"
#include "i18n/i18n.h"

namespace penlark::cli {

namespace {

int viewWidth(int width) { return width > 0 ? width : 80; }

// Clamping to 1 means a negative leftover width still yields a truncated mark instead of an
// invalid size.
std::string compact(std::string_view text, int n) { return ViewCompactText(text, std::max(n, 1)); }

// The words of the line after the command word.
std::vector<std::string> argsOf(std::string_view line) {
  // "/model a/b" gives {"a/b"}.
  auto out = CommandWords(line);
  if (!out.empty()) out.erase(out.begin());
  return out;
}

// Providers with no key variable name, or whose variable is unset or empty, are skipped. A
// provider with an empty Models list falls back to its single Model, so provider "x" with Model
// "m" gives "x/m". Configuration errors are returned here, while ModelRefs turns them into an
// empty list.
base::Result<std::vector<std::string>> loadModelRefs(bool project_trusted) {
  auto cfg = config::LoadTrusted(".", project_trusted);
  if (!cfg) return base::Fail(cfg.error());
  std::vector<std::string> refs;
  for (const auto& p : cfg->Tree.Providers) {
    if (p.ApiKeyEnv.empty() || base::env::Getenv(p.ApiKeyEnv).empty()) continue;
    std::vector<std::string> models = p.Models;
    if (models.empty() && !p.Model.empty()) models.push_back(p.Model);
    for (const auto& m : models) refs.push_back(p.Name + "/" + m);
  }
  return refs;
}

}  // namespace

std::vector<std::string> ModelRefs(bool project_trusted) {
  auto refs = loadModelRefs(project_trusted);
  return refs ? std::move(*refs) : std::vector<std::string>();
}

std::string RenderModels(int width, const std::vector<std::string>& refs, std::string_view current) {
  const int w = viewWidth(width);
  std::string out = ViewHeader(i18n::Active().ModelListHeader) + "\n";
  for (const auto& r : refs) {
    // Only an exact match with the current reference is tagged. The reference gets the width left
    // after the tag and the two-blank indent.
    const std::string tag = r == current ? "  " + ViewStatus("active") : "";
    out += "  " + compact(base::SanitizeTerminal(r), w - VisibleWidth(tag) - 2) + tag + "\n";
  }
  out += ViewHint(compact("switch with /model <provider/model>", w - 2));
  return ViewProtectLines(TrimTrailingNewlines(std::move(out)), w);
}

tui::Cmd RunModelSubcommand(ChatTUI& chat, std::string_view line) {
  const auto& t = i18n::Active();
  const auto args = argsOf(line);
  if (args.empty()) {
    // The listing reloads the configuration and, unlike ModelRefs, reports a load error as a
    // notice.
    auto refs = loadModelRefs(chat.ProjectTrusted());
    if (!refs) {
      chat.Notice("model: " + base::SanitizeTerminal(refs.error().Message()));
      return {};
    }
    chat.CommitDrawn([refs = std::move(*refs), current = chat.ModelRef](int width) {
      return RenderModels(width, refs, current);
    });
    return {};
  }
  const std::string& ref = args[0];
  // Checked in order: a missing rebuild function, a busy chat or controller, then a switch to the
  // current model.
  if (!chat.BuildController) {
    chat.Notice(t.ModelSwitchUnavailable);
    return {};
  }
  if (chat.State == TuiState::Running || (chat.Ctrl && chat.Ctrl->Running())) {
    chat.Notice(t.ModelSwitchBusy);
    return {};
  }
  if (ref == chat.ModelRef) {
    chat.Notice(base::Sprintf(t.ModelAlreadyOnFmt, base::SanitizeTerminal(ref)));
    return {};
  }
  // With no controller, history and path stay empty and the rebuild starts a fresh session.
  std::vector<provider::Message> history;
  std::string path;
  if (chat.Ctrl) {
    history = chat.Ctrl->History();
    path = chat.Ctrl->SessionPath();
    // The rebuild carries the whole history and the same path, so a failed save loses nothing.
    if (auto st = chat.Ctrl->Snapshot(); !st)
      base::log::Warn("model switch: snapshot failed", {{"err", st.error().Message()}});
  }
  chat.Notice(base::Sprintf(t.ModelSwitchingFmt, base::SanitizeTerminal(ref)));
  // The closure gets copies of the builder, history, path and old controller and holds no
  // reference to chat, so it can run in the background. The pending flag is set before the command
  // is returned.
  chat.ModelSwitchPending = true;
  BuildControllerFunc build = chat.BuildController;
  std::shared_ptr<control::Controller> old = chat.Ctrl;
  return [build, ref, history = std::move(history), path, old](const base::Context&) -> tui::Msg {
    ModelSwitchMsg msg;
    msg.Ref = ref;
    msg.Take(build(ref, history, path), old);
    return msg;
  };
}

CompletionResult ModelArgItems(std::string_view v, std::string_view current, bool project_trusted) {
  CompletionResult r;
  constexpr std::string_view kWord = "/model";
  // The first blank must come right after "/model". "/models x" and a bare "/model" (npos) are
  // declined, while "/model o" passes. The configuration is read only after this check.
  if (v.find_first_of(" \t") != kWord.size() || !v.starts_with(kWord)) return r;
  r.Handled = true;
  control::SlashArgData data;
  data.ModelRefs = ModelRefs(project_trusted);
  data.CurrentModel = std::string(current);
  auto [rows, start] = control::SlashArgItems(v, data);
  r.Start = start;
  // Labels and hints are drawn: made safe; the insert stays the exact reference the switch needs.
  for (auto& row : rows) {
    r.Items.push_back({base::SanitizeTerminal(row.Label), std::move(row.Insert),
                       base::SanitizeTerminal(row.Hint), row.Descend});
  }
  return r;
}

void RunThemeSubcommand(ChatTUI& chat, std::string_view line) {
  const auto& t = i18n::Active();
  const auto args = argsOf(line);
  if (args.empty()) {
    chat.Notice(std::string(t.ThemeHeader) + "\n" + DescribeThemes() + "\n" + std::string(t.ThemeHint));
    return;
  }
  const std::string word = base::strings::ToLower(args[0]);
  Palette palette;
  // Mode words go to SetThemeMode and any other word is tried as a style. An unknown word lists
  // the themes and nothing is saved.
  if (word == "auto" || word == "dark" || word == "light") {
    palette = SetThemeMode(word);
  } else if (auto styled = SetThemeStyle(word)) {
    palette = *styled;
  } else {
    chat.Notice(base::Sprintf(t.ThemeUnknownFmt, base::SanitizeTerminal(word)) + "\n" + DescribeThemes());
    return;
  }
  // The spinner and input are restyled to the new palette before the notice, so the change shows
  // at once.
  chat.Spin.Style = ThemeStyle(palette.Accent);
  ApplyTextareaTheme(chat.Input);
  chat.Notice(base::Sprintf(t.ThemeChangedFmt, palette.Name, palette.Style));
  PersistTheme(word);
}

void PersistTheme(std::string_view word) {
  const std::string path = config::UserConfigPath();
  // Without a user configuration path the theme is not saved.
  if (path.empty()) return;
  const Palette& now = CurrentTheme();
  auto st = config::EditFile(path, [&](config::Config& cfg) {
    // A mode word keeps the current style, and a style word stores the current palette name as the
    // theme, so the file always holds both fields.
    if (word == "auto" || word == "dark" || word == "light") {
      cfg.Ui.Theme = std::string(word);
      cfg.Ui.ThemeStyle = now.Style;
    } else {
      cfg.Ui.Theme = now.Name;
      cfg.Ui.ThemeStyle = std::string(word);
    }
    return base::Ok();
  });
  if (!st) {
    base::log::Warn("theme: failed to persist", {{"path", path}, {"err", st.error().Message()}});
  }
}

std::string RenderMemory(int width, const memory::Set& set) {
  const auto& t = i18n::Active();
  const int w = viewWidth(width);
  std::string header(t.MemoryLoaded);
  // Strips a trailing ASCII or full-width colon from the localised header, so "Loaded:" becomes
  // "Loaded".
  for (std::string_view colon : {":", "："}) {
    if (header.ends_with(colon)) header.resize(header.size() - colon.size());
  }
  std::string out = ViewHeader(header) + "\n";
  if (!set.Docs.empty()) {
    out += ViewSubhead("docs") + "\n";
    for (const auto& d : set.Docs) {
      const std::string scope = "(" + base::SanitizeTerminal(d.Scope) + ")";
      out += "  " + ViewMeta(scope) + "  " +
             ViewCompactPath(base::SanitizeTerminal(d.Path), std::max(w - VisibleWidth(scope) - 4, 1)) + "\n";
    }
  }
  const auto saved = set.Store.List();
  // The saved section appears when the store lists entries or the index is non-blank, and it gets
  // a blank separator only after a docs section.
  if (!saved.empty() || !base::strings::TrimSpace(set.Index).empty()) {
    if (!set.Docs.empty()) out += "\n";
    std::string sub(base::strings::TrimSpace(t.MemorySavedHeader));
    if (sub.ends_with(":")) sub.pop_back();
    out += ViewSubhead(compact(sub, w - 2)) + "\n";
    for (const auto& m : saved) {
      const std::string name = base::SanitizeTerminal(m.Name);
      const std::string about = base::SanitizeTerminal(m.Title.empty() ? m.Description : m.Title);
      std::string suffix;
      // Title is preferred over description. The about text is capped at 40 columns and at the
      // room left after the name, and the name gets what remains.
      if (!about.empty()) suffix = "  " + ViewMeta(compact(about, std::min(40, w - VisibleWidth(name) - 4)));
      out += "  " + compact(name, w - VisibleWidth(suffix) - 2) + suffix + "\n";
    }
    if (!set.Store.Dir.empty()) {
      const std::string under(base::strings::TrimSpace(
          base::Sprintf(t.MemoryStoredUnderFmt, base::SanitizeTerminal(set.Store.Dir))));
      out += "  " + compact(under, w - 2) + "\n";
    }
  }
  out += "\n" + ViewHint(compact(t.MemoryEditHint, w - 2));
  return ViewProtectLines(TrimTrailingNewlines(std::move(out)), w);
}

void ShowMemory(ChatTUI& chat) {
  std::shared_ptr<memory::Set> set = chat.Ctrl ? chat.Ctrl->Memory() : nullptr;
  // Without a controller or memory set, or with no documents and a blank index, only the "none"
  // notice is shown.
  if (!set || (set->Docs.empty() && base::strings::TrimSpace(set->Index).empty())) {
    chat.Notice(i18n::Active().MemoryNone);
    return;
  }
  // Capturing the shared pointer keeps the Set alive for later redraws.
  chat.CommitDrawn([set](int width) { return RenderMemory(width, *set); });
}

void ForgetMemory(ChatTUI& chat, std::string_view name) {
  const std::string trimmed(base::strings::TrimSpace(name));
  if (trimmed.empty()) {
    chat.Notice(i18n::Active().ForgetUsage);
    return;
  }
  // With no controller there is nothing to delete and no notice is printed, though an empty name
  // still shows the usage text first.
  if (!chat.Ctrl) return;
  if (auto st = chat.Ctrl->ForgetMemory(trimmed); !st) {
    chat.Notice(base::Sprintf("forget: %v", base::SanitizeTerminal(st.error().Message())));
    return;
  }
  chat.Notice(base::Sprintf(i18n::Active().ForgetDoneFmt, base::SanitizeTerminal(trimmed)));
}

}  // namespace penlark::cli
