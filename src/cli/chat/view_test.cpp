/*
 * Renders the chat's frame through a renderer into a headless terminal and compares the whole
 * screen with goldens. Each golden is built from top rows, blank filler and bottom rows. The
 * fixture turns color off and fixes the theme so screens are plain text, and builds each chat with
 * no controller, a fixed model label and an initial window size. Other cases call the helpers
 * directly: token shortening, context and cache tags, the to-do panel, status and running lines,
 * and the manager area's layout.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/render/theme.h"
#include "tests/support/headless_terminal.h"
#include "tui/renderer.h"

namespace penlark::cli {
namespace {

class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without color and with a fixed theme, the rendered rows are plain text that compare
    // character for character.
    SetUseColor(false);
    SetThemeStyle("graphite");
    queue_ = std::make_shared<EventQueue>(kEventQueueCapacity);
  }

  std::unique_ptr<ChatTUI> chat(int w, int h) {
    // With no controller, the cache, context and jobs tags are empty. The right status line then
    // shows only the model label and any balance.
    auto c = std::make_unique<ChatTUI>(nullptr, "", queue_, w);
    c->Label = "demo-model";
    // The size message lays out the viewport and the wrapping before the first frame is drawn.
    c->Update(tui::WindowSizeMsg{w, h});
    return c;
  }

  // What a person sees: the frame through the renderer on a terminal of that size.
  static std::string screen(ChatTUI& c, int w, int h) {
    // Writing the renderer's output into a terminal of the given size gives the rows as a person
    // would see them, after cutting and cursor movement.
    testsupport::HeadlessTerminal term(w, h);
    tui::Renderer r(w, h);
    term.Write(r.Render(c.View()));
    return term.Screen();
  }

  std::shared_ptr<EventQueue> queue_;
};

event::Event notice(std::string text) {
  event::Event e;
  e.Kind = event::Kind::Notice;
  e.Text = std::move(text);
  return e;
}

// A whole screen: the rows from the top, blank rows, then the rows at the bottom.
std::string golden(int rows, const std::vector<std::string>& top, const std::vector<std::string>& bottom) {
  std::vector<std::string> all = top;
  while (all.size() + bottom.size() < static_cast<size_t>(rows)) all.emplace_back();
  all.insert(all.end(), bottom.begin(), bottom.end());
  std::string out;
  for (size_t i = 0; i < all.size(); ++i) out += (i > 0 ? "\n" : "") + all[i];
  return out;
}

std::string rule(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "─";
  return out;
}

// The transcript's two opening rows for a chat labelled demo-model on a wide enough terminal.
const std::vector<std::string> kBanner = {"◆ penlark chat  · demo-model",
                                          "  Context is kept across turns. Type 'exit' or Ctrl-D to quit."};

TEST_F(ViewTest, IdleScreensAtThreeSizes) {
  {
    // Narrower than 10 columns is drawn 10 wide; the bottom of the frame stays on screen.
    auto c = chat(8, 5);
    // At 10 columns, the left status line is cut to "   Auto  …" and the model tag to "
    // demo-mo…".
    EXPECT_EQ(screen(*c, 10, 5), golden(5, {rule(10), "", rule(10), "   Auto  …", "  demo-mo…"}, {}));
  }
  {
    auto c = chat(80, 24);
    c->Update(AgentEventMsg{notice("hello")});
    EXPECT_EQ(screen(*c, 80, 24),
              golden(24, {kBanner[0], kBanner[1], "  · hello"},
                     {rule(80), "", rule(80), "   Auto  · ready (shift+tab to cycle)", "  demo-model"}));
  }
  {
    auto c = chat(200, 60);
    // A running turn with two queued interjections. The running line shows 12345 tokens as ↓12.3K
    // and "✎ 2 queued", and the queued items are listed above the input box.
    c->State = TuiState::Running;
    c->Elapsed = 7;
    c->TurnTokens = 12345;
    c->PendingInterject = {"a", "b"};
    c->EffortLevel = "high";
    c->Balance = "¥12.00";
    c->Update(AgentEventMsg{notice("x")});
    EXPECT_EQ(screen(*c, 200, 60),
              golden(60, {kBanner[0], kBanner[1], "  · x"},
                     {"  ⣾  thinking… (7s · Esc cancels) · ↓12.3K · ✎ 2 queued", "    [1] a", "    [2] b", rule(200), "",
                      rule(200),
                      "   Auto  · ready (shift+tab to cycle) · effort high", "  demo-model · ¥12.00"}));
  }
}

// The transcript area is one column narrower than the terminal (the scrollbar): an answer is
// wrapped to the area's width, so a line exactly as wide as the area is one row and a line that
// would fill the whole terminal is wrapped once, not twice.
TEST_F(ViewTest, AnswersWrapToTheTranscriptAreasWidth) {
  const std::string full = "The lamps along the quay had burned all night and no one on the boats could keep";
  const std::string exact = "By morning the harbour was quiet; the gulls had gone, and the tide was far out,";
  // The transcript area is 79 columns at an 80-column terminal, so "exact" fits one row and "full"
  // must wrap once.
  ASSERT_EQ(full.size(), 80u);
  ASSERT_EQ(exact.size(), 79u);
  auto c = chat(80, 24);
  event::Event text;
  text.Kind = event::Kind::Text;
  text.Text = full + " them lit.\n\n" + exact + " Mara slept.";
  c->Update(AgentEventMsg{text});
  event::Event done;
  done.Kind = event::Kind::TurnDone;
  // The turn-done event ends the turn, so the status line is back to the idle "ready" hint.
  c->Update(AgentEventMsg{done});
  EXPECT_EQ(screen(*c, 80, 24),
            golden(24,
                   {kBanner[0], kBanner[1],
                    "The lamps along the quay had burned all night and no one on the boats could",
                    "keep them lit.", "", exact, "Mara slept."},
                   {rule(80), "", rule(80), "   Auto  · ready (shift+tab to cycle)", "  demo-model"}));
}

TEST_F(ViewTest, ApprovalBannerHidesTheComposerAndCutsTheSubject) {
  const std::vector<std::string> choices = {" 1. Allow once", " 2. Allow similar calls this session",
                                            " 3. Always allow (save to config)", " 4. Deny",
                                            " Choose [1/2/3/4] (y/a/p/n also work)"};
  auto banner = [&](std::vector<std::string> lines) {
    std::vector<std::string> out = {rule(80), " ⏸ Permission required", ""};
    out.insert(out.end(), lines.begin(), lines.end());
    out.insert(out.end(), choices.begin(), choices.end());
    out.push_back(rule(80));
    // The approval hint is longer than 80 columns and is cut with an ellipsis.
    out.push_back("   Auto  · 1 approve once · 2 allow this session · 3 always allow (save) · 4 de…");
    out.push_back("  demo-model");
    return out;
  };
  struct Case {
    std::string Tool;
    std::vector<std::string> Bottom;
  };
  const Case cases[] = {
      {"bash", banner({" Will call tool bash " + std::string(51, 'x') + "….", " Source: built-in tool"})},
      {"mcp__srv__understand_image",
       banner({" Will call tool understand_image", " " + std::string(51, 'x') + "….",
               " It will read provided image input for image understanding.", " Source: srv"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Tool);
    auto ch = chat(80, 24);
    event::Event a;
    a.Kind = event::Kind::ApprovalRequest;
    // The third field is the subject and no call is given. The banner therefore cuts the
    // 200-character subject instead of wrapping it.
    a.Approval = {"1", c.Tool, std::string(200, 'x')};
    ch->Update(AgentEventMsg{a});
    EXPECT_EQ(screen(*ch, 80, 24), golden(24, kBanner, c.Bottom));
    // While the approval holds the keys, the composer is hidden and the frame carries no cursor.
    EXPECT_FALSE(ch->View().Cursor.has_value());
  }
  EXPECT_EQ(TruncateSubject(std::string(200, 'x'), 80), std::string(51, 'x') + "…");
  // At width 30, 30 − 28 = 2 is below the floor, so 16 columns are used: 15 characters plus the
  // ellipsis.
  EXPECT_EQ(TruncateSubject(std::string(200, 'x'), 30), std::string(15, 'x') + "…");
}

// A question about a read the workspace does not cover shows the line as the model wrote it,
// whole and wrapped, and why it is asked.
TEST_F(ViewTest, ApprovalBannerShowsTheWholeLineAndTheReason) {
  std::string line = "cat";
  // Builds a call well over 150 characters, so the banner must wrap it across several rows rather
  // than cut it.
  for (int i = 0; line.size() < 150; ++i) line += " chapters/part-" + std::to_string(i) + ".md";
  line += " /srv/notes/plan.md";
  auto ch = chat(80, 40);
  event::Event a;
  a.Kind = event::Kind::ApprovalRequest;
  a.Approval = {.ID = "1",
                .Tool = "bash",
                .Subject = "/srv/notes/plan.md",
                .Call = line,
                .Reason = "reads /srv/notes/plan.md, outside the project"};
  ch->Update(AgentEventMsg{a});
  // The screen's lines joined again where the banner wrapped them.
  std::string shown;
  const std::string frame = screen(*ch, 80, 40);
  // Trims each row and rejoins the rows with single spaces. A line the banner wrapped at spaces
  // can then be found whole.
  for (size_t at = 0; at < frame.size();) {
    size_t end = frame.find('\n', at);
    if (end == std::string::npos) end = frame.size();
    shown += std::string(base::strings::TrimSpace(std::string_view(frame).substr(at, end - at))) + " ";
    at = end + 1;
  }
  EXPECT_NE(shown.find("Will call tool bash " + line + "."), std::string::npos) << shown;
  EXPECT_NE(shown.find("reads /srv/notes/plan.md, outside the project"), std::string::npos) << shown;
}

TEST_F(ViewTest, TodoPanel) {
  // In the generated list, the first "completed" items are done, the next is in progress with an
  // activeForm, and the rest are pending. Item 4 has level 1.
  auto todos = [](int n, int completed) {
    base::json::Value list = base::json::Value::array();
    for (int i = 0; i < n; ++i) {
      list.push_back({{"content", "item " + std::to_string(i)},
                      {"status", i < completed ? "completed" : i == completed ? "in_progress" : "pending"},
                      {"activeForm", i == completed ? "Doing item " + std::to_string(i) : ""},
                      {"level", i == 4 ? 1 : 0}});
    }
    return base::json::Value({{"todos", list}}).dump();
  };
  auto c = chat(80, 24);
  c->TodoArgs = todos(10, 2);
  c->Update(tui::Msg());
  // Ten items with two done: eight are drawn, item 4 is indented deeper, and "+2 more" counts the
  // rest.
  EXPECT_EQ(screen(*c, 80, 24),
            golden(24, kBanner,
                   {rule(80), " To-dos 2/10", "   ✔ item 0", "   ✔ item 1", "   ▶ Doing item 2", "   ○ item 3",
                    "       ○ item 4", "   ○ item 5", "   ○ item 6", "   ○ item 7", "   +2 more", rule(80), "",
                    rule(80), "   Auto  · ready (shift+tab to cycle)", "  demo-model"}));
  // An all-completed list, text that is not JSON, and an empty list all produce no panel.
  for (const auto& args : {todos(3, 3), std::string("not json"), std::string(R"({"todos":[]})")}) {
    c->TodoArgs = args;
    EXPECT_EQ(c->RenderTodoPanel(), "") << args;
  }
}

TEST_F(ViewTest, ShortTokensAndTags) {
  struct Tok {
    int64_t N;
    std::string Want;
  };
  // The cases sit on both sides of the K and M cut-overs, including 999950, where "%.1fK" would
  // round to 1000.0K.
  for (const auto& t : {Tok{999, "999"}, Tok{1000, "1.0K"}, Tok{999949, "999.9K"}, Tok{999950, "1.0M"},
                        Tok{12345678, "12.3M"}}) {
    EXPECT_EQ(ShortTokens(t.N), t.Want) << t.N;
  }
  // Color is on so the expected strings carry the theme's warn and danger styling.
  SetUseColor(true);
  const auto& th = CurrentTheme();
  struct Ctx {
    int64_t Used;
    double Ratio;
    std::string Want;
  };
  // With ratio 0, the used / window form switches color at 60% and 85%. With ratio 0.8, the
  // distance to 80% is dim above 10 points, warn at 10 or less, and danger at the threshold. A
  // zero usage gives no tag.
  const Ctx cases[] = {
      {59, 0, Dim("59 / 100 ctx (59%)")},
      {60, 0, ThemeFg(th.Warn, "60 / 100 ctx (60%)")},
      {84, 0, ThemeFg(th.Warn, "84 / 100 ctx (84%)")},
      {85, 0, ThemeFg(th.Danger, "85 / 100 ctx (85%)")},
      {69, 0.8, Dim("69 ctx (69%) · 11% to compact")},
      {70, 0.8, ThemeFg(th.Warn, "70 ctx (70%) · 10% to compact")},
      {80, 0.8, ThemeFg(th.Danger, "80 ctx (80%) · compacting soon")},
      {0, 0.8, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ContextTagFor(c.Used, 100, c.Ratio), c.Want) << c.Used << " " << c.Ratio;
  SetUseColor(false);
  EXPECT_EQ(CacheRateLabel("turn hit %s", 1, 3), "turn hit 33.33%");
  EXPECT_EQ(CacheRateLabel("turn hit %s", 1, 0), "");
}

TEST_F(ViewTest, ShellModeAndStatusLineOutput) {
  auto c = chat(80, 24);
  c->Input.SetValue("!ls");
  EXPECT_NE(c->ModeBadge().find("Shell"), std::string::npos);
  EXPECT_NE(c->LeftStatusLine().find("Enter runs shell"), std::string::npos);
  c->StatuslineCmd = "my-status";
  // The command is set but has printed nothing yet, so the usual tags still fill the line.
  EXPECT_EQ(c->RightStatusLine(), "  demo-model");  // empty output keeps the tags
  c->StatuslineOut = "custom";
  EXPECT_EQ(c->RightStatusLine(), "  custom");
}

// Notices and the banner's tip wrap under their own indent in a narrow window, as answers and
// diffs do, never back to column 0.
TEST_F(ViewTest, NoticesWrapUnderTheirIndent) {
  const std::string text = "the project at this folder is not trusted, so its own settings stay off";
  // At 26 columns, the text wraps into these rows, each continuing under a four-column indent.
  const std::vector<std::string> rows = {"the project at this", "folder is not", "trusted, so its own",
                                         "settings stay off"};
  struct Case {
    std::string Name;
    std::function<void(ChatTUI&)> Add;
    std::string Head;
  };
  const std::vector<Case> cases = {
      {"a notice event", [&](ChatTUI& c) { c.Update(AgentEventMsg{notice(text)}); }, "  · "},
      {"a warning",
       [&](ChatTUI& c) {
         auto e = notice(text);
         e.Level = event::Level::Warn;
         c.Update(AgentEventMsg{e});
       },
       "  ! "},
      {"a notice of the chat", [&](ChatTUI& c) { c.Notice(text); }, "  · "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    auto c = chat(26, 20);
    k.Add(*c);
    // Resizing after the entry is added checks that lines already in the transcript are wrapped
    // again under their indent.
    c->Update(tui::WindowSizeMsg{26, 20});
    // The banner itself wraps at 26 columns, with its tip indented by two.
    std::vector<std::string> top = {"◆ penlark chat  ·", "demo-model", "  Context is kept across",
                                    "  turns. Type 'exit' or", "  Ctrl-D to quit."};
    top.push_back(k.Head + rows[0]);
    for (size_t i = 1; i < rows.size(); ++i) top.push_back("    " + rows[i]);
    EXPECT_EQ(screen(*c, 26, 20), golden(20, top, {rule(26), "", rule(26), "   Auto  · ready (shift+t…", "  demo-model"}));
  }
}

// The running line says what the chat waits for: the model, a retry, the writer, a compaction.
TEST_F(ViewTest, RunningLineSaysWhatIsHappening) {
  struct Case {
    std::string Name;
    std::function<void(ChatTUI&)> Set;
    std::string Want;  // empty: no running line
  };
  const std::vector<Case> cases = {
      {"idle", [](ChatTUI&) {}, ""},
      {"a turn", [](ChatTUI& c) { c.State = TuiState::Running; }, "thinking… ("},
      {"a retry",
       [](ChatTUI& c) {
         c.State = TuiState::Running;
         c.RetryAttempt = 2;
         c.RetryMax = 5;
       },
       "retrying (2/5)…"},
      {"an approval",
       [](ChatTUI& c) {
         c.State = TuiState::Running;
         // A pending approval during a running turn turns the thinking line into waiting on the
         // writer.
         c.PendingApproval = event::Approval{"1", "write_file", "a.md"};
       },
       "waiting for you ("},
      {"a compaction", [](ChatTUI& c) { c.Compacting = true; }, "⋯ compacting conversation…"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    auto c = chat(80, 24);
    k.Set(*c);
    const std::string line = c->RunningLine();
    if (k.Want.empty()) {
      EXPECT_EQ(line, "");
      continue;
    }
    EXPECT_NE(line.find(k.Want), std::string::npos) << line;
    // Drawn above the composer, whatever the state.
    EXPECT_NE(screen(*c, 80, 24).find(k.Want), std::string::npos);
  }
}

TEST_F(ViewTest, ManagerFrame) {
  // At 20 columns, the transcript area is 19 wide, so every expected row is padded to 19.
  auto c = chat(20, 10);
  for (int i = 0; i < 4; ++i) c->Update(AgentEventMsg{notice("t" + std::to_string(i))});
  std::string manager;
  for (int i = 0; i < 10; ++i) manager += "m" + std::to_string(i) + "\n";
  // Ten manager lines at height 5 keep only the first five, leaving no room for the transcript.
  c->Viewport.SetHeight(5);
  EXPECT_EQ(c->RenderTranscriptWithMainManager(manager),
            "m0                 \nm1                 \nm2                 \nm3                 \nm4                 ");
  // Room left: the last transcript lines, a blank separator, the manager, blank rows.
  c->Viewport.SetHeight(7);
  EXPECT_EQ(c->RenderTranscriptWithMainManager("a\nb"),
            "  · t0             \n  · t1             \n  · t2             \n  · t3             \n                   \n"
            "a                  \nb                  ");
}

}  // namespace
}  // namespace penlark::cli
