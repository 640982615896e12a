/*
 * Implements /resume. It lists recent sessions from the Controller's session directory, shows them
 * as text and as a key-driven picker, completes the argument, and switches the Controller to a
 * chosen saved session. RunResumeCommand reads the listing inside a Cmd off the update step, and
 * the ApplyMsg it returns runs resumeWithList on the update step to show the list, open the
 * picker, or switch by number. The picker's Enter and a numeric argument both end in
 * SwitchToSession. It refuses when the session is already open, when a turn is running, when the
 * file fails to load, or when the open session cannot be saved first.
 */
#include "cli/panels/resume.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <utility>

#include "agent/session.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/term.h"
#include "base/time.h"
#include "cli/panels/panels.h"
#include "cli/render/textfit.h"
#include "cli/render/theme.h"
#include "control/control.h"
#include "i18n/i18n.h"

namespace penlark::cli {

namespace {

// An empty preview shows a placeholder; any other preview has terminal control sequences removed
// before display.
std::string previewOrPlaceholder(const agent::SessionInfo& info) {
  if (info.Preview.empty()) return "(no user message yet)";
  return base::SanitizeTerminal(info.Preview);
}

std::string shortTime(const agent::SessionInfo& info) {
  return base::timefmt::Format(info.ModTime, "01-02 15:04", false);
}

// Puts a ResumePicker into the chat's open-panel slot and turns key results into closing the panel
// or switching sessions.
class ResumePanel : public KeyPanel {
 public:
  explicit ResumePanel(ResumePicker p) : p_(std::move(p)) {}
  tui::Cmd Key(ChatTUI& chat, const std::string& key) override {
    switch (ResumePickerKey(p_, key)) {
      case PickerKeyResult::None:
        break;
      case PickerKeyResult::Close:
        chat.Picker.reset();
        break;
      case PickerKeyResult::Apply: {
        // Guards the empty list, where Sel stays 0 with nothing to choose.
        if (p_.Sel < 0 || p_.Sel >= static_cast<int>(p_.Sessions.size())) break;
        // The entry is copied before the reset, because the reset can release this panel and with
        // it p_.
        const agent::SessionInfo chosen = p_.Sessions[static_cast<size_t>(p_.Sel)];
        chat.Picker.reset();  // closed before any check: a refused switch closes it too
        SwitchToSession(chat, chosen);
        break;
      }
    }
    return {};
  }
  std::string Render(const ChatTUI& chat) const override { return RenderResumePicker(p_, chat.Width); }
  std::string StatusHint() const override { return std::string(i18n::Active().StatusResumePicker); }

 private:
  ResumePicker p_;
};

// The rest of /resume once the listing is in, on the update step.
tui::Cmd resumeWithList(ChatTUI& chat, const std::vector<std::string>& argv,
                        const std::vector<agent::SessionInfo>& list) {
  const auto& t = i18n::Active();
  // With no saved sessions, only a notice is shown and no picker opens.
  if (list.empty()) {
    chat.Notice(t.NoSessionToResume);
    return {};
  }
  const std::string current = chat.Ctrl ? chat.Ctrl->SessionPath() : std::string();
  // Without an argument, the list is shown as text and the picker opens over it.
  if (argv.size() < 2) {
    chat.Notice(SessionsListText(list, current));
    chat.Picker = std::make_shared<ResumePanel>(NewResumePicker(list, current));
    return {};
  }
  // A running turn refuses a switch by number before the argument is even parsed.
  if (chat.Ctrl && chat.Ctrl->Running()) {
    chat.Notice(t.ResumeBusy);
    return {};
  }
  const std::string_view word = base::strings::TrimSpace(argv[1]);
  int n = 0;
  // The whole trimmed word must be a number from 1 to the list size. "0", "4" with three sessions,
  // "2x" or an empty word all give the bad-index notice with the count.
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  if (ec != std::errc() || end != word.data() + word.size() || n < 1 || n > static_cast<int>(list.size())) {
    chat.Notice(base::Sprintf(t.ResumeBadIndexFmt, static_cast<int>(list.size())));
    return {};
  }
  // The number is 1-based, so "/resume 1" picks the first listed session.
  SwitchToSession(chat, list[static_cast<size_t>(n - 1)]);
  return {};
}

}  // namespace

// An empty directory or a failed listing gives an empty list, and the listing holds at most
// kRecentSessions entries.
std::vector<agent::SessionInfo> RecentSessions(const std::string& dir) {
  if (dir.empty()) return {};
  auto listed = agent::ListRecentSessions(dir, kRecentSessions);
  if (!listed) return {};
  return std::move(*listed);
}

std::string SessionSummary(const agent::SessionInfo& info) {
  return base::Sprintf("%d turns · %s", info.Turns, previewOrPlaceholder(info));
}

std::string SessionPickerLabel(const agent::SessionInfo& info) {
  return base::Sprintf("%d turns · %s", info.Turns,
                       CompactEnd(previewOrPlaceholder(info), kPickerPreviewColumns));
}

std::string SessionsListText(const std::vector<agent::SessionInfo>& sessions, const std::string& current) {
  std::string out = Dim("  · " + std::string(i18n::Active().ResumeListHeader)) + "\n";
  for (size_t i = 0; i < sessions.size(); ++i) {
    const auto& s = sessions[i];
    // The mark needs a non-empty current path, so an empty path never matches an entry.
    const std::string marker = !current.empty() && s.Path == current ? Accent("› ") : "  ";
    out += base::Sprintf("%s%d  %s  %s\n", marker, static_cast<int>(i + 1), shortTime(s),
                         Dim(SessionSummary(s)));
  }
  return TrimTrailingNewlines(std::move(out));
}

ResumePicker NewResumePicker(std::vector<agent::SessionInfo> sessions, const std::string& current) {
  ResumePicker p;
  p.Sessions = std::move(sessions);
  for (size_t i = 0; i < p.Sessions.size(); ++i) {
    if (!current.empty() && p.Sessions[i].Path == current) {
      p.Active = static_cast<int>(i);
      break;
    }
  }
  // Opens on the row after the active one. For example, active 0 of 3 gives Sel 1; active last, or
  // no active session, gives 0.
  p.Sel = p.Active >= 0 && p.Active + 1 < static_cast<int>(p.Sessions.size()) ? p.Active + 1 : 0;
  return p;
}

PickerKeyResult ResumePickerKey(ResumePicker& p, std::string_view key) {
  // For an empty list last is 0, so down keeps Sel at 0 instead of -1.
  const int last = std::max(static_cast<int>(p.Sessions.size()) - 1, 0);
  if (key == "up" || key == "k") {
    p.Sel = std::max(p.Sel - 1, 0);
  } else if (key == "down" || key == "j") {
    p.Sel = std::min(p.Sel + 1, last);
  } else if (key == "esc") {
    return PickerKeyResult::Close;
  } else if (key == "enter") {
    return PickerKeyResult::Apply;
  }
  return PickerKeyResult::None;
}

std::string RenderResumePicker(const ResumePicker& p, int width) {
  const auto& t = i18n::Active();
  std::string out = Accent(t.ResumePickTitle) + "\n";
  for (size_t i = 0; i < p.Sessions.size(); ++i) {
    std::string label = SessionPickerLabel(p.Sessions[i]);
    if (static_cast<int>(i) == p.Active) label = Dim(label) + " " + Dim("(active)");
    out += RowLine(static_cast<int>(i) == p.Sel, static_cast<int>(i + 1), "", label, false) + "\n";
  }
  out += Dim(t.ResumePickHint);
  // The frame is never narrower than 10 columns.
  return Styles().PanelFrame.Width(std::max(width, 10)).Render(out);
}

tui::Cmd RunResumeCommand(ChatTUI& chat, std::string_view line) {
  std::vector<std::string> argv = CommandWords(line);
  // The directory is taken now and copied into the Cmd. Without a Controller it is empty, the
  // listing comes back empty, and the command ends with the no-session notice.
  const std::string dir = chat.Ctrl ? chat.Ctrl->SessionDir() : std::string();
  // The listing reads session files: it runs off the update step, and the rest of the command
  // runs when it is in.
  return [dir, argv = std::move(argv)](const base::Context&) -> tui::Msg {
    auto list = RecentSessions(dir);
    return ApplyMsg{[argv, list = std::move(list)](ChatTUI& c) { return resumeWithList(c, argv, list); }};
  };
}

CompletionResult ResumeArgItems(const ChatTUI& chat, std::string_view v) {
  CompletionResult r;
  constexpr std::string_view kWord = "/resume";
  // Handled only when the first blank falls right after "/resume". "/resume" alone (no blank) and
  // "/resumex 1" are both left to other completers.
  if (v.find_first_of(" \t") != kWord.size() || !v.starts_with(kWord)) return r;
  r.Handled = true;
  // Completion replaces the text after the last blank, where the argument word begins.
  r.Start = v.find_last_of(" \t") + 1;
  // Rows only while no argument word is typed: "/resume" followed by blanks alone.
  if (v.find_first_not_of(" \t", kWord.size()) != std::string_view::npos || !chat.Ctrl) return r;
  const auto list = RecentSessions(chat.Ctrl->SessionDir());
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    // Each row offers its 1-based number, described by the session's time and summary.
    r.Items.push_back({n, n, base::Sprintf("%s · %s", shortTime(list[i]), SessionSummary(list[i])), false});
  }
  return r;
}

void SwitchToSession(ChatTUI& chat, const agent::SessionInfo& info) {
  const auto& t = i18n::Active();
  if (!chat.Ctrl) return;
  // Picking the session that is already open only shows a notice.
  if (info.Path == chat.Ctrl->SessionPath()) {
    chat.Notice(t.ResumeAlreadyActive);
    return;
  }
  if (chat.Ctrl->Running()) {
    chat.Notice(t.ResumeBusy);
    return;
  }
  // The chosen file is loaded before the open session is saved, so a bad file leaves everything as
  // it was.
  auto loaded = agent::LoadSession(info.Path);
  if (!loaded) {
    chat.Notice("resume: " + base::SanitizeTerminal(loaded.error().Message()));
    return;
  }
  // The open session is saved first; when that fails its unsaved turns would be lost, so the
  // switch does not happen.
  if (auto saved = chat.Ctrl->Snapshot(); !saved) {
    chat.Notice("resume: " + base::SanitizeTerminal(saved.error().Message()));
    return;
  }
  // From here the Controller holds the loaded conversation and saves to the chosen path; the
  // transcript is then redrawn from the active branch.
  chat.Ctrl->Resume(loaded->Conversation, info.Path);
  ReplayActiveBranch(chat, t.ResumedTitle);
  // Lines of the file that could not be read are reported in one notice, shown only when it is
  // non-empty.
  if (const std::string skipped = control::SkippedLinesNotice(info.Path, *loaded); !skipped.empty()) {
    chat.Notice(base::SanitizeTerminal(skipped));
  }
}

}  // namespace penlark::cli
