// /rewind (and a double Esc): the turns that have a checkpoint, then the action for the chosen
// turn: restore code and conversation, one of them, fork there, or summarise from or up to it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "cli/chat/chat.h"
#include "cli/panels/resume.h"

namespace penlark::cli {

enum class RewindKind { Scope, Fork, SummarizeFrom, SummarizeUpTo };

struct RewindOption {
  RewindKind Kind;
  control::RewindScope Scope;
  char HotKey;
};
// The actions in the order the picker lists them.
const std::vector<RewindOption>& RewindOptions();

struct RewindPicker {
  std::vector<checkpoint::Meta> Metas;
  int Sel = 0;
  int Stage = 0;  // 0 choosing a turn, 1 choosing an action
  int Scope = 0;  // index into RewindOptions
};

// A picker on metas (not empty), on the newest turn.
RewindPicker NewRewindPicker(std::vector<checkpoint::Meta> metas);
// Stage moves; hot keys b/c/d/f/s/u select and apply in stage 1 only; Esc goes back, then closes.
PickerKeyResult RewindPickerKey(RewindPicker& p, std::string_view key);
std::string RenderRewind(const RewindPicker& p, int width);

// text on one line, trimmed, cut to limit columns with "…"; blank text is "(empty)".
std::string RewindOneLine(std::string_view text, int limit);
// The turn row's label: the prompt on one line, and "  (%d file[s])" when files were recorded.
std::string TurnLabel(const checkpoint::Meta& meta, int width);

// Opens the picker on the Controller's checkpoints, or notices that there are none.
tui::Cmd OpenRewind(ChatTUI& chat);
// The same over the given checkpoints.
tui::Cmd OpenRewindOver(ChatTUI& chat, std::vector<checkpoint::Meta> metas);
// Carries out option on meta. The summaries wait for the model: they run as a command.
tui::Cmd ApplyRewind(ChatTUI& chat, const checkpoint::Meta& meta, const RewindOption& option);

}  // namespace penlark::cli
