/*
 * Builds and drives the rewind picker. The first stage lists the checkpointed turns and the second
 * lists the six actions of RewindOptions; RewindPanel passes keys to RewindPickerKey and draws
 * with RenderRewind. On Apply the panel closes itself, and ApplyRewind carries out the choice
 * through the Controller: a fork replays the new branch, a summary runs as a command, and a scope
 * rewind may put the turn's prompt back into the input. OpenRewind and OpenRewindOver install the
 * panel as chat.Picker only when there is at least one checkpoint.
 */
#include "cli/panels/rewind.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "base/term.h"
#include "cli/panels/panels.h"
#include "cli/render/textfit.h"
#include "cli/render/theme.h"
#include "i18n/i18n.h"

namespace penlark::cli {

namespace {

// The labels follow the order of RewindOptions, so i must be below six.
std::string_view optionLabel(size_t i) {
  const auto& t = i18n::Active();
  const std::string_view labels[] = {t.RewindCodeConversation, t.RewindConversationOnly,
                                     t.RewindCodeOnly,         t.RewindFork,
                                     t.RewindSummarizeFrom,    t.RewindSummarizeUpto};
  return labels[i];
}

// The input's height refitted to its lines, 1 to 5.
void growInputToFit(tui::TextArea& input) {
  // The height changes only when it differs: a three-line value gives 3, and an eight-line value
  // stops at 5.
  const int rows = std::clamp(input.LineCount(), 1, 5);
  if (rows != input.Height()) input.SetHeight(rows);
}

class RewindPanel : public KeyPanel {
 public:
  explicit RewindPanel(RewindPicker p) : p_(std::move(p)) {}
  tui::Cmd Key(ChatTUI& chat, const std::string& key) override {
    // None returns no command and leaves the picker open; only Close and Apply touch chat.
    switch (RewindPickerKey(p_, key)) {
      case PickerKeyResult::None:
        return {};
      case PickerKeyResult::Close:
        chat.Picker.reset();
        return {};
      case PickerKeyResult::Apply: {
        // meta and option are copied before the reset, because chat.Picker may be the last owner
        // of this panel, and releasing it frees p_.
        const checkpoint::Meta meta = p_.Metas[static_cast<size_t>(p_.Sel)];
        const RewindOption option = RewindOptions()[static_cast<size_t>(p_.Scope)];
        chat.Picker.reset();  // closed before the Controller is asked: a refusal closes it too
        return ApplyRewind(chat, meta, option);
      }
    }
    return {};
  }
  std::string Render(const ChatTUI& chat) const override { return RenderRewind(p_, chat.Width); }
  std::string StatusHint() const override { return "⟲ rewind"; }

 private:
  RewindPicker p_;
};

}  // namespace

const std::vector<RewindOption>& RewindOptions() {
  static const std::vector<RewindOption> kOptions = {
      {RewindKind::Scope, control::RewindScope::Both, 'b'},
      {RewindKind::Scope, control::RewindScope::Conversation, 'c'},
      {RewindKind::Scope, control::RewindScope::Code, 'd'},
      {RewindKind::Fork, control::RewindScope::Code, 'f'},
      {RewindKind::SummarizeFrom, control::RewindScope::Code, 's'},
      {RewindKind::SummarizeUpTo, control::RewindScope::Code, 'u'},
  };
  return kOptions;
}

RewindPicker NewRewindPicker(std::vector<checkpoint::Meta> metas) {
  RewindPicker p;
  p.Metas = std::move(metas);
  // The picker starts on the last entry: three metas give Sel 2, and none give 0.
  p.Sel = std::max(static_cast<int>(p.Metas.size()) - 1, 0);
  return p;
}

PickerKeyResult RewindPickerKey(RewindPicker& p, std::string_view key) {
  const int last_turn = std::max(static_cast<int>(p.Metas.size()) - 1, 0);
  const int last_option = static_cast<int>(RewindOptions().size()) - 1;
  // One cursor serves both stages, Sel while a turn is chosen and Scope while an action is chosen,
  // and each stops at 0 and at its own last index.
  int& cursor = p.Stage == 0 ? p.Sel : p.Scope;
  const int last = p.Stage == 0 ? last_turn : last_option;
  if (key == "up" || key == "k") {
    cursor = std::max(cursor - 1, 0);
  } else if (key == "down" || key == "j") {
    cursor = std::min(cursor + 1, last);
  } else if (key == "enter") {
    if (p.Stage == 1) return PickerKeyResult::Apply;
    // With no turns, Enter stays in stage 0, so stage 1 never indexes an empty Metas.
    if (!p.Metas.empty()) p.Stage = 1;
  } else if (key == "esc") {
    if (p.Stage == 0) return PickerKeyResult::Close;
    p.Stage = 0;
  } else if (p.Stage == 1 && key.size() == 1) {
    const auto& options = RewindOptions();
    for (size_t i = 0; i < options.size(); ++i) {
      if (options[i].HotKey == key[0]) {
        p.Scope = static_cast<int>(i);
        return PickerKeyResult::Apply;
      }
    }
  }
  return PickerKeyResult::None;
}

std::string RewindOneLine(std::string_view text, int limit) {
  std::string line(text);
  std::replace(line.begin(), line.end(), '\n', ' ');
  const std::string trimmed(base::strings::TrimSpace(line));
  if (trimmed.empty()) return std::string(i18n::Active().RewindEmpty);
  return CompactEnd(base::SanitizeTerminal(trimmed), limit);
}

std::string TurnLabel(const checkpoint::Meta& meta, int width) {
  // The prompt gets the width less 30, at least 20 columns: width 80 gives 50, and width 40 gives
  // 20.
  std::string label = RewindOneLine(meta.Prompt, std::max(width - 30, 20));
  const size_t n = meta.Paths.size();
  // Three paths give "  (3 files)", and one gives "  (1 file)".
  if (n > 0) label += Dim(base::Sprintf("  (%d file%s)", static_cast<int>(n), n == 1 ? "" : "s"));
  return label;
}

std::string RenderRewind(const RewindPicker& p, int width) {
  const auto& t = i18n::Active();
  const int w = std::max(width, 10);
  std::string out;
  if (p.Stage == 0) {
    out = Accent(t.RewindPickTitle) + "\n";
    for (size_t i = 0; i < p.Metas.size(); ++i) {
      const auto& m = p.Metas[i];
      // Rows are numbered from Turn + 1, so turn 0 shows as 1.
      out += RowLine(static_cast<int>(i) == p.Sel, static_cast<int>(m.Turn + 1), "", TurnLabel(m, w), false) +
             "\n";
    }
    out += Dim(t.RewindPickHint);
  } else {
    // Stage 1 is reached only with a non-empty Metas, so Sel indexes a real entry.
    const auto& m = p.Metas[static_cast<size_t>(p.Sel)];
    out = Accent(base::Sprintf(t.RewindRestoreTitleFmt, static_cast<int>(m.Turn + 1))) +
          Dim(RewindOneLine(m.Prompt, 48)) + "\n";
    for (size_t i = 0; i < RewindOptions().size(); ++i) {
      out +=
          RowLine(static_cast<int>(i) == p.Scope, static_cast<int>(i + 1), "", optionLabel(i), false) + "\n";
    }
    out += Dim(t.RewindApplyHint);
  }
  return Styles().PanelFrame.Width(w).Render(out);
}

tui::Cmd OpenRewind(ChatTUI& chat) {
  std::vector<checkpoint::Meta> metas;
  // Without a Controller the list stays empty, and the call only posts the notice that there is
  // nothing to rewind.
  if (chat.Ctrl) metas = chat.Ctrl->Checkpoints();
  return OpenRewindOver(chat, std::move(metas));
}

tui::Cmd OpenRewindOver(ChatTUI& chat, std::vector<checkpoint::Meta> metas) {
  if (metas.empty()) {
    chat.Notice(i18n::Active().RewindNone);
    return {};
  }
  chat.Picker = std::make_shared<RewindPanel>(NewRewindPicker(std::move(metas)));
  return {};
}

tui::Cmd ApplyRewind(ChatTUI& chat, const checkpoint::Meta& meta, const RewindOption& option) {
  if (!chat.Ctrl) return {};
  switch (option.Kind) {
    case RewindKind::Fork:
      // The branch is replayed only when the Controller accepts the fork.
      if (chat.Ctrl->Fork(meta.Turn))
        ReplayActiveBranch(chat, base::Sprintf("branched from turn %d", static_cast<int>(meta.Turn + 1)));
      return {};
    case RewindKind::SummarizeFrom:
    case RewindKind::SummarizeUpTo: {
      // The summary waits for the model: it runs off the update step with a context nobody
      // cancels, and the Controller's notices report the outcome.
      std::shared_ptr<control::Controller> ctrl = chat.Ctrl;
      const int64_t turn = meta.Turn;
      const bool from = option.Kind == RewindKind::SummarizeFrom;
      // The closure holds its own Controller pointer and turn, not chat, and ignores the context
      // it is given; it yields an empty Msg.
      return [ctrl, turn, from](const base::Context&) -> tui::Msg {
        const base::Context bg = base::Context::Background();
        if (from) {
          (void)ctrl->SummarizeFrom(bg, turn);
        } else {
          (void)ctrl->SummarizeUpTo(bg, turn);
        }
        return {};
      };
    }
    case RewindKind::Scope:
      break;
  }
  // A rewind of the code changes the files behind the status bar's git figures: they are fetched
  // again after every rewind (a refused one costs a needless fetch, nothing more).
  if (!chat.Ctrl->Rewind(meta.Turn, option.Scope)) return chat.RefreshGitStatus();
  // After a rewind that restores the conversation, a non-blank prompt of that turn is put back in
  // the input for editing; a code-only rewind leaves the input alone.
  if (option.Scope != control::RewindScope::Code && !base::strings::TrimSpace(meta.Prompt).empty()) {
    chat.Input.SetValue(meta.Prompt);
    growInputToFit(chat.Input);
  }
  return chat.RefreshGitStatus();
}

}  // namespace penlark::cli
