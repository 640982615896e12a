/*
 * Tests the resume and rewind pickers as plain state driven by key names, their rendered text and
 * labels, the shared menu row, and which rewind choices fetch the git figures again. The info and
 * meta helpers build session records and checkpoint metadata. Each case checks selection, stage,
 * scope, key result or text with colour off and one theme set, so the expected strings carry no
 * escape codes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "cli/panels/panels.h"
#include "cli/panels/resume.h"
#include "cli/panels/rewind.h"
#include "cli/render/theme.h"
#include "control/control.h"
#include "tui/text.h"

namespace penlark::cli {
namespace {

// A session record with only path, turn count and preview set; the other fields keep their
// defaults.
agent::SessionInfo info(std::string path, int64_t turns, std::string preview) {
  agent::SessionInfo s;
  s.Path = std::move(path);
  s.Turns = turns;
  s.Preview = std::move(preview);
  return s;
}

// Checkpoint metadata whose Paths holds `files` placeholder names ("f0", "f1", …). Only their
// count matters, for the "(n files)" suffix.
checkpoint::Meta meta(int64_t turn, std::string prompt, int files) {
  checkpoint::Meta m;
  m.Turn = turn;
  m.Prompt = std::move(prompt);
  for (int i = 0; i < files; ++i) m.Paths.push_back("f" + std::to_string(i));
  return m;
}

class PickersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUseColor(false);
    SetThemeStyle("graphite");
  }
};

TEST_F(PickersTest, ResumePickerStartsAfterTheOpenSession) {
  const std::vector<agent::SessionInfo> list = {info("/s/a", 1, "a"), info("/s/b", 2, "b"),
                                                info("/s/c", 3, "c")};
  struct Case {
    std::string Current;
    int Sel, Active;
  };
  // The open session is found by path, and the selection starts one row after it. /s/a gives Sel
  // 1, /s/b gives 2, the last entry /s/c falls back to 0, and an unknown or empty path gives
  // Active -1 and Sel 0.
  for (const Case& c :
       {Case{"/s/a", 1, 0}, Case{"/s/b", 2, 1}, Case{"/s/c", 0, 2}, Case{"/s/x", 0, -1}, Case{"", 0, -1}}) {
    const ResumePicker p = NewResumePicker(list, c.Current);
    EXPECT_EQ(p.Sel, c.Sel) << c.Current;
    EXPECT_EQ(p.Active, c.Active) << c.Current;
  }
}

TEST_F(PickersTest, ResumePickerKeys) {
  const std::vector<agent::SessionInfo> list = {info("/s/a", 1, "a"), info("/s/b", 2, "b"),
                                                info("/s/c", 3, "c")};
  struct Case {
    std::vector<std::string> Keys;
    int Sel;
    PickerKeyResult Last;
  };
  // Every case starts at Sel 1. up and k move up, down and j move down, both clamped to the list.
  // Unknown keys such as ctrl+c, digits and space change nothing and return None. esc closes and
  // enter applies.
  const Case cases[] = {
      {{"up"}, 0, PickerKeyResult::None},  // clamps at the first entry
      {{"k", "k"}, 0, PickerKeyResult::None},
      {{"down"}, 2, PickerKeyResult::None},
      {{"j", "j", "down"}, 2, PickerKeyResult::None},  // clamps at the last entry
      {{"down", "up"}, 1, PickerKeyResult::None},
      {{"ctrl+c"}, 1, PickerKeyResult::None},
      {{"1"}, 1, PickerKeyResult::None},
      {{"space"}, 1, PickerKeyResult::None},
      {{"esc"}, 1, PickerKeyResult::Close},
      {{"up", "enter"}, 0, PickerKeyResult::Apply},
  };
  for (const auto& c : cases) {
    ResumePicker p = NewResumePicker(list, "/s/a");  // opens on entry 1
    PickerKeyResult last = PickerKeyResult::None;
    for (const auto& k : c.Keys) last = ResumePickerKey(p, k);
    EXPECT_EQ(p.Sel, c.Sel) << ::testing::PrintToString(c.Keys);
    EXPECT_EQ(last, c.Last) << ::testing::PrintToString(c.Keys);
  }
}

TEST_F(PickersTest, SessionLabelsCutInThePickerOnly) {
  // A 70-column preview is kept whole in the summary. The picker label ends at 59 columns plus an
  // ellipsis.
  const std::string long_preview(70, 'x');
  EXPECT_EQ(SessionSummary(info("/p", 0, "")), "0 turns · (no user message yet)");
  EXPECT_EQ(SessionSummary(info("/p", 3, long_preview)), "3 turns · " + long_preview);
  EXPECT_EQ(SessionPickerLabel(info("/p", 3, long_preview)), "3 turns · " + std::string(59, 'x') + "…");
  // Wide characters count two columns each.
  const std::string cjk =
      "你好你好你好你好你好你好你好你好你好你好你好你好你好你好你好你好";  // 32 chars, 64 columns
  // The wide-character preview is cut by display width, not by character count, and ends with the
  // ellipsis.
  EXPECT_EQ(SessionPickerLabel(info("/p", 1, cjk)),
            "1 turns · 你好你好你好你好你好你好你好你好你好你好你好你好你好你好你…");
  // A preview cannot move the cursor or change colours.
  EXPECT_EQ(SessionSummary(info("/p", 1, "hi\x1b[2Jthere")).find('\x1b'), std::string::npos);
}

TEST_F(PickersTest, SessionListMarksTheOpenSession) {
  const std::vector<agent::SessionInfo> list = {info("/s/a", 2, "first"), info("/s/b", 0, "")};
  // One header line, then one line per session numbered from 1. The open session's line starts
  // with "› " and the others with two spaces; the trailing newline is trimmed, so there are
  // exactly three lines.
  const std::string text = SessionsListText(list, "/s/a");
  const auto lines = tui::SplitLines(text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "  · sessions (/resume <n> to switch)");
  EXPECT_TRUE(lines[1].starts_with("› 1  ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("  2 turns · first")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("  2  ")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with("  0 turns · (no user message yet)")) << lines[2];
}

TEST_F(PickersTest, ResumePickerPanel) {
  const std::vector<agent::SessionInfo> list = {info("/s/a", 2, "first"), info("/s/b", 1, "second")};
  // The active session's row carries "(active)". The selection opens on the next row, so "❯" marks
  // row 2.
  const std::string panel = RenderResumePicker(NewResumePicker(list, "/s/a"), 40);
  EXPECT_NE(panel.find("Resume a saved session"), std::string::npos) << panel;
  EXPECT_NE(panel.find("  1. 2 turns · first (active)"), std::string::npos) << panel;
  EXPECT_NE(panel.find("❯ 2. 1 turns · second"), std::string::npos) << panel;
  EXPECT_NE(panel.find("↑/↓ move · Enter resume · Esc cancel"), std::string::npos) << panel;
}

TEST_F(PickersTest, RewindPickerKeys) {
  // Stage 0 picks a turn and opens on the newest; enter moves to stage 1, which picks one of six
  // actions through Scope 0–5. In stage 1, b, c, d, f, s and u apply Scope 0–5 at once. esc
  // returns from stage 1 to stage 0 with the Scope kept, and closes from stage 0.
  const std::vector<checkpoint::Meta> metas = {meta(0, "a", 0), meta(1, "b", 0), meta(2, "c", 0)};
  struct Case {
    std::vector<std::string> Keys;
    int Sel, Stage, Scope;
    PickerKeyResult Last;
  };
  const Case cases[] = {
      {{}, 2, 0, 0, PickerKeyResult::None},                 // opens on the newest turn
      {{"down"}, 2, 0, 0, PickerKeyResult::None},           // and stops there
      {{"up", "k", "up"}, 0, 0, 0, PickerKeyResult::None},  // up to the oldest, no further
      {{"b"}, 2, 0, 0, PickerKeyResult::None},              // hot keys do nothing in stage 0
      {{"c", "d", "f", "s", "u"}, 2, 0, 0, PickerKeyResult::None},
      {{"enter"}, 2, 1, 0, PickerKeyResult::None},
      {{"enter", "j", "j", "down"}, 2, 1, 3, PickerKeyResult::None},
      {{"enter", "down", "down", "down", "down", "down", "down"}, 2, 1, 5, PickerKeyResult::None},
      {{"enter", "up"}, 2, 1, 0, PickerKeyResult::None},
      {{"enter", "3"}, 2, 1, 0, PickerKeyResult::None},  // digits are ignored
      {{"enter", "ctrl+c"}, 2, 1, 0, PickerKeyResult::None},
      {{"enter", "esc"}, 2, 0, 0, PickerKeyResult::None},  // back to the turns
      {{"enter", "esc", "esc"}, 2, 0, 0, PickerKeyResult::Close},
      {{"enter", "down", "esc", "up", "enter"}, 1, 1, 1, PickerKeyResult::None},  // the action is kept
      {{"enter", "enter"}, 2, 1, 0, PickerKeyResult::Apply},
      {{"up", "enter", "b"}, 1, 1, 0, PickerKeyResult::Apply},
      {{"enter", "c"}, 2, 1, 1, PickerKeyResult::Apply},
      {{"enter", "d"}, 2, 1, 2, PickerKeyResult::Apply},
      {{"enter", "f"}, 2, 1, 3, PickerKeyResult::Apply},
      {{"enter", "s"}, 2, 1, 4, PickerKeyResult::Apply},
      {{"enter", "u"}, 2, 1, 5, PickerKeyResult::Apply},
  };
  for (const auto& c : cases) {
    RewindPicker p = NewRewindPicker(metas);
    PickerKeyResult last = PickerKeyResult::None;
    for (const auto& k : c.Keys) last = RewindPickerKey(p, k);
    const std::string keys = ::testing::PrintToString(c.Keys);
    EXPECT_EQ(p.Sel, c.Sel) << keys;
    EXPECT_EQ(p.Stage, c.Stage) << keys;
    EXPECT_EQ(p.Scope, c.Scope) << keys;
    EXPECT_EQ(last, c.Last) << keys;
  }
}

TEST_F(PickersTest, RewindOptionsTable) {
  using control::RewindScope;
  // The order is the three rewind scopes, then fork, summarize-from and summarize-up-to, which
  // matches the hot keys b c d f s u and Scope 0–5.
  const auto& o = RewindOptions();
  ASSERT_EQ(o.size(), 6u);
  EXPECT_EQ(o[0].Scope, RewindScope::Both);
  EXPECT_EQ(o[1].Scope, RewindScope::Conversation);
  EXPECT_EQ(o[2].Scope, RewindScope::Code);
  EXPECT_EQ(o[3].Kind, RewindKind::Fork);
  EXPECT_EQ(o[4].Kind, RewindKind::SummarizeFrom);
  EXPECT_EQ(o[5].Kind, RewindKind::SummarizeUpTo);
}

TEST_F(PickersTest, TurnLabels) {
  struct Case {
    checkpoint::Meta M;
    int Width;
    std::string Want;
  };
  // Whitespace and line breaks collapse into single spaces and the ends are trimmed, and a blank
  // prompt shows "(empty)". The file count adds "(1 file)" or "(n files)". At width 40 the label
  // keeps 20 columns (19 plus the ellipsis), at width 80 it keeps 50.
  const Case cases[] = {
      {meta(0, "fix the bug", 0), 80, "fix the bug"},
      {meta(0, "fix the bug", 1), 80, "fix the bug  (1 file)"},
      {meta(0, "fix the bug", 3), 80, "fix the bug  (3 files)"},
      {meta(0, "  \n ", 2), 80, "(empty)  (2 files)"},
      {meta(0, " first\nsecond \n", 0), 80, "first second"},
      {meta(0, std::string(30, 'y'), 0), 40, std::string(19, 'y') + "…"},  // at least 20 columns
      {meta(0, std::string(60, 'y'), 0), 80, std::string(49, 'y') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(TurnLabel(c.M, c.Width), c.Want) << c.M.Prompt;
}

TEST_F(PickersTest, RewindPanelNumbersRowsByTurn) {
  // Rows are numbered Turn + 1, so turn 3 shows as "4." and turn 7 as "8.". The newest turn is
  // selected.
  RewindPicker p = NewRewindPicker({meta(3, "third", 1), meta(7, "eighth", 3)});
  std::string panel = RenderRewind(p, 80);
  EXPECT_NE(panel.find("⟲ Rewind — pick a turn"), std::string::npos) << panel;
  EXPECT_NE(panel.find("  4. third  (1 file)"), std::string::npos) << panel;
  EXPECT_NE(panel.find("❯ 8. eighth  (3 files)"), std::string::npos) << panel;
  (void)RewindPickerKey(p, "enter");
  panel = RenderRewind(p, 80);
  EXPECT_NE(panel.find("⟲ Restore to turn 8 eighth"), std::string::npos) << panel;
  EXPECT_NE(panel.find("❯ 1. Code + conversation"), std::string::npos) << panel;
  EXPECT_NE(panel.find("  6. Summarize up to here"), std::string::npos) << panel;
  EXPECT_NE(panel.find("↑/↓ · Enter apply · Esc back"), std::string::npos) << panel;
}

TEST_F(PickersTest, RowLineMarksTheSelectedRow) {
  // The selected row starts with "❯ " and the others with two spaces. The number comes next, then
  // the prefix, then the label.
  EXPECT_EQ(RowLine(true, 2, "", "two", false), "❯ 2. two");
  EXPECT_EQ(RowLine(false, 3, "* ", "three", true), "  3. * three");
  // With colour on, the selected row carries a bold escape sequence; colour is turned off again
  // before anything else is checked.
  SetUseColor(true);
  const std::string sel = RowLine(true, 1, "", "one", false);
  SetUseColor(false);
  EXPECT_NE(sel.find("\x1b[1m"), std::string::npos);
}

// Every rewind scope fetches the status bar's git figures again, or runs the status-line command
// when one is set; a fork or a summary leaves the files alone and fetches nothing.
TEST_F(PickersTest, ARewindRefreshesTheGitFigures) {
  // The hook counts fetches of the status bar's git figures in place of the real fetch.
  std::atomic<int> fetches{0};
  SetGitStatusFetch([&] {
    ++fetches;
    return tui::Cmd();
  });
  ChatTUI chat(control::New(control::Options{}), "", std::make_shared<EventQueue>(16), 80);
  const auto& options = RewindOptions();
  for (size_t i = 0; i < options.size(); ++i) {
    SCOPED_TRACE(i);
    const int before = fetches;
    (void)ApplyRewind(chat, meta(0, "the first chapter", 1), options[i]);
    // Only options of kind Scope touch the files, so each of them adds exactly one fetch, and fork
    // and the summaries add none.
    const bool scope = options[i].Kind == RewindKind::Scope;
    EXPECT_EQ(fetches - before, scope ? 1 : 0);
  }
  // With a status-line command set, a scope rewind does not fetch the git figures.
  chat.StatuslineCmd = "my-status";
  const int before = fetches;
  EXPECT_TRUE(ApplyRewind(chat, meta(0, "the first chapter", 1), options[0]));
  EXPECT_EQ(fetches, before);
  // The hook is cleared so later tests get the normal fetch.
  SetGitStatusFetch({});
}

}  // namespace
}  // namespace penlark::cli
