// The pickers' and views' exact text at three widths, with colour off and on, against the files in
// testdata/. PENLARK_UPDATE_GOLDEN=1 rewrites the files after a deliberate change; review the
// difference before committing it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/format.h"
#include "cli/panels/mcp_manager.h"
#include "cli/panels/mcp_report.h"
#include "cli/panels/resume.h"
#include "cli/panels/rewind.h"
#include "cli/panels/skill_manager.h"
#include "cli/panels/skills_views.h"
#include "cli/panels/views.h"
#include "cli/render/textfit.h"
#include "cli/render/theme.h"
#include "memory/memory.h"
#include "memory/store.h"
#include "tests/support/headless_terminal.h"
#include "tests/support/test_paths.h"
#include "tui/color.h"
#include "tui/renderer.h"

namespace penlark::cli {
namespace {

namespace stdfs = std::filesystem;

// Views are rendered at each of these widths, first with colour off and then with colour on, into
// one golden file.
constexpr int kWidths[] = {40, 80, 120};
// The managers draw below 40 columns as 40, and at 0 (width not known yet) as 80.
constexpr int kManagerWidths[] = {0, 30, 60, 120};

// Read in binary, so the comparison is byte for byte. A missing file yields an empty string, and
// the test fails instead of throwing.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Escape bytes written visibly, so the files read as text and a diff shows the styles.
std::string visible(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Only the escape byte is rewritten, as "\e". Every other byte, newlines included, passes
    // unchanged.
    if (c == '\x1b') {
      out += "\\e";
    } else {
      out += c;
    }
  }
  return out;
}

// Builds a session listing entry whose modification time is a fixed instant less `minutes_ago`, so
// ages shown in the picker stay the same across runs.
agent::SessionInfo session(std::string path, int64_t turns, std::string preview, int minutes_ago) {
  agent::SessionInfo s;
  s.Path = std::move(path);
  s.Turns = turns;
  s.Preview = std::move(preview);
  // A fixed instant: 2026-03-04 05:06 UTC, less the given minutes.
  s.ModTime = std::chrono::system_clock::time_point(std::chrono::seconds(1772600760)) -
              std::chrono::minutes(minutes_ago);
  return s;
}

checkpoint::Meta turn(int64_t n, std::string prompt, int files) {
  checkpoint::Meta m;
  m.Turn = n;
  m.Prompt = std::move(prompt);
  // Gives the checkpoint `files` paths: src/f0.txt, src/f1.txt and so on.
  for (int i = 0; i < files; ++i) m.Paths.push_back("src/f" + std::to_string(i) + ".txt");
  return m;
}

class GoldenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_tz_ = base::env::LookupEnv("TZ");
    // Pins the time zone to UTC and calls tzset, so times in the views do not depend on the
    // machine. The old value is saved for TearDown.
    base::env::Setenv("TZ", "UTC");
    ::tzset();
    saved_profile_ = tui::ColorProfile();
    // A fixed colour profile, theme mode and style keep the colour-on output identical everywhere.
    tui::SetColorProfile(tui::Profile::ANSI256);
    SetThemeMode("dark");
    SetThemeStyle("graphite");
  }
  // Turns colour off and restores the profile and TZ. TZ is unset again if it was absent before.
  void TearDown() override {
    SetUseColor(false);
    tui::SetColorProfile(saved_profile_);
    if (saved_tz_) {
      base::env::Setenv("TZ", *saved_tz_);
    } else {
      base::env::Unsetenv("TZ");
    }
    ::tzset();
  }

  // Renders view at each width with colour off, then on, and compares with the named file.
  void check(const std::string& file, const std::function<std::string(int)>& view) { check(file, kWidths, view); }
  // The array size is a template parameter, so each widths table can be passed as it stands.
  template <size_t N>
  void check(const std::string& file, const int (&widths)[N], const std::function<std::string(int)>& view) {
    std::string got;
    for (bool colour : {false, true}) {
      SetUseColor(colour);
      for (int w : widths) {
        got += "=== width " + std::to_string(w) + (colour ? ", colour on" : ", colour off") + " ===\n";
        got += visible(view(w)) + "\n";
      }
    }
    // Colour is switched off again, so later code is not affected by the last pass.
    SetUseColor(false);
    const std::string path = std::string(PENLARK_TESTDATA_DIR) + "/" + file;
    // Any non-empty PENLARK_UPDATE_GOLDEN writes the file before the comparison, so an updating
    // run passes against what it just wrote.
    if (!base::env::Getenv("PENLARK_UPDATE_GOLDEN").empty()) {
      stdfs::create_directories(stdfs::path(path).parent_path());
      std::ofstream(path, std::ios::binary) << got;
    }
    // The file name is printed with a failure, since one test checks several files.
    EXPECT_EQ(got, readFile(path)) << file;
  }

  std::optional<std::string> saved_tz_;
  tui::Profile saved_profile_ = tui::Profile::NoColor;
};

TEST_F(GoldenTest, ResumeListAndPicker) {
  // Four sessions: the current one, a preview longer than any width, zero turns with no preview,
  // and a CJK preview. Their ages are five minutes, ninety minutes, three days and forty days.
  const std::vector<agent::SessionInfo> list = {
      session("/s/open", 4, "tighten the second chapter's dialogue", 5),
      session("/s/long", 12,
              "rewrite the opening so that the narrator's voice carries through every scene of the first act", 90),
      session("/s/empty", 0, "", 60 * 24 * 3),
      session("/s/cjk", 2, "把第三章的结尾改得更有悬念一些，并且保留原来的人物关系和时间线，不要改动对话", 60 * 24 * 40),
  };
  // The plain list ignores the width, so its three blocks per colour setting are identical.
  check("resume_list.golden", [&](int) { return SessionsListText(list, "/s/open"); });
  check("resume_picker.golden", [&](int w) { return RenderResumePicker(NewResumePicker(list, "/s/open"), w); });
}

TEST_F(GoldenTest, RewindTurnsAndActions) {
  // Turns with no files, one file, three files with a multi-line prompt, and a CJK prompt longer
  // than a row.
  const std::vector<checkpoint::Meta> metas = {
      turn(0, "draft the outline", 0),
      turn(1, "fix the typo in chapter one", 1),
      turn(2, "split the long scene\ninto two parts\nand rename them", 3),
      turn(3, "把第二章改写成第一人称叙述，并且保留所有的对话与场景顺序不变", 2),
  };
  check("rewind_turns.golden", [&](int w) { return RenderRewind(NewRewindPicker(metas), w); });
  check("rewind_actions.golden", [&](int w) {
    // A fresh picker is driven by up, enter and down on each call. The file holds the state those
    // keys leave.
    RewindPicker p = NewRewindPicker(metas);
    (void)RewindPickerKey(p, "up");
    (void)RewindPickerKey(p, "enter");
    (void)RewindPickerKey(p, "down");
    return RenderRewind(p, w);
  });
}

TEST_F(GoldenTest, ModelList) {
  // The last ref is longer than the narrowest width. The second ref is passed as the current one.
  const std::vector<std::string> refs = {"deepseek/deepseek-chat", "deepseek/deepseek-reasoner",
                                         "local/a-model-with-a-rather-long-name-for-narrow-screens"};
  check("model_list.golden", [&](int w) { return RenderModels(w, refs, "deepseek/deepseek-reasoner"); });
}

TEST_F(GoldenTest, MemoryView) {
  memory::Set docs_only;
  // Instruction documents only, with no saved memories, to show that part of the view alone.
  docs_only.Docs = {{.Path = "/work/novel/penlark.md", .Scope = "project", .Body = "x"},
                    {.Path = "/home/writer/.config/penlark/AGENTS.md", .Scope = "user", .Body = "y"}};
  check("memory_docs.golden", [&](int w) { return RenderMemory(w, docs_only); });

  // Saved memories live in a directory whose name appears in the view: a fixed one.
  const std::string dir = "/tmp/penlark-panels-golden/memory";
  std::error_code ec;
  // Clears leftovers from earlier runs, so the store holds exactly the three memories saved below.
  stdfs::remove_all("/tmp/penlark-panels-golden", ec);
  memory::Set saved = docs_only;
  saved.Store.Dir = dir;
  // Three memories: one with a title, one with only a description, and one with neither.
  ASSERT_TRUE(saved.Store.Save({.Name = "house-style",
                                .Title = "Dialogue in double quotes, British spelling",
                                .Type = "project",
                                .Body = "b"}));
  ASSERT_TRUE(saved.Store.Save({.Name = "characters", .Description = "names and ages of the family", .Type = "project", .Body = "b"}));
  ASSERT_TRUE(saved.Store.Save({.Name = "plain", .Type = "project", .Body = "b"}));
  // The index is rebuilt after saving, so the view lists the new memories.
  saved.Index = saved.Store.Index();
  check("memory_saved.golden", [&](int w) { return RenderMemory(w, saved); });
  // The error_code overload keeps a failed cleanup from throwing.
  stdfs::remove_all("/tmp/penlark-panels-golden", ec);
}

// No line of the skill manager's view is wider than the width it draws at.
void expectFits(const std::string& text, int width, const std::string& what) {
  // Mirrors the managers' width rule: 0 means 80, and anything under 40 means 40, so a width of 30
  // is checked against 40.
  const int room = width <= 0 ? 80 : std::max(width, 40);
  size_t start = 0;
  // `<=` also checks the piece after a final newline, which is empty and always fits.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(start, nl - start);
    EXPECT_LE(VisibleWidth(line), room) << what << " at " << width << ": " << line;
    // Moves past the newline; at the end this exceeds the size and stops the loop.
    start = nl + 1;
  }
}

// Defaults shared by every row; each case changes only what it needs.
MCPServerView mcpRow(std::string name, std::string status) {
  MCPServerView r;
  r.Name = std::move(name);
  r.Transport = "stdio";
  r.Status = std::move(status);
  r.AuthStatus = "none";
  r.Configured = true;
  r.Tier = "lazy";
  return r;
}

// Twelve user servers and the built-in one, the cursor in the middle so the window cuts both
// ends; a remote server needing a sign-in with credentials in its URL and a long failure.
MCPManager mcpFixture() {
  MCPManager m;
  m.Snapshot.ConfigPath = "/home/writer/.config/penlark/config.toml";
  MCPServerView fs = mcpRow("filesystem", "connected");
  fs.Tier = "eager";
  fs.Command = "npx";
  fs.Args = {"-y", "@scope/server-filesystem", "/home/writer/novels/the-long-winter"};
  fs.EnvKeys = {"FS_ROOT", "FS_TOKEN"};
  // Sixteen tools, more than the tools view shows at once.
  for (int i = 0; i < 16; ++i) {
    fs.ToolList.push_back({base::Sprintf("tool_%02d", i),
                           base::Sprintf("Reads or changes part %d of the manuscript and reports the result", i)});
  }
  fs.Tools = 16;
  fs.Resources = 3;
  MCPServerView remote = mcpRow("remote-archive-with-a-long-name", "failed");
  remote.Transport = "http";
  // The URL carries user information and a query parameter, and the error carries a JSON body and
  // a second line, so the golden files record how the detail and logs views show them.
  remote.URL = "https://writer:pw@archive.example/mcp?api_key=secret";
  remote.Error = "initialize: http 401: {\"error\":\"unauthorized\",\"detail\":\"the token expired; sign in again at "
                 "https://archive.example/authorize\"}\nretry after signing in";
  remote.AuthStatus = "required";
  remote.AuthURL = "https://archive.example/mcp";
  m.Snapshot.Servers = {fs, remote};
  // Ten deferred rows bring the list to thirteen entries with the built-in one, so a cursor at 8
  // has rows cut off above and below.
  for (int i = 0; i < 10; ++i) m.Snapshot.Servers.push_back(mcpRow(base::Sprintf("notes-%02d", i), "deferred"));
  MCPServerView cg = mcpRow("codegraph", "disabled");
  cg.BuiltIn = true;
  m.Snapshot.Servers.push_back(cg);
  return m;
}

TEST_F(GoldenTest, MCPManagerStages) {
  struct Case {
    std::string File;
    MCPStage Stage;
    std::string Server;  // "" keeps the cursor on the list
    int Sel;
  };
  const Case cases[] = {
      {"mcp_list_top.golden", MCPStage::List, "", 1},
      {"mcp_list_window.golden", MCPStage::List, "", 8},
      {"mcp_detail_connected.golden", MCPStage::Detail, "filesystem", 0},
      {"mcp_detail_remote.golden", MCPStage::Detail, "remote-archive-with-a-long-name", 1},
      {"mcp_tools.golden", MCPStage::Tools, "filesystem", 0},
      {"mcp_logs.golden", MCPStage::Logs, "remote-archive-with-a-long-name", 1},
      {"mcp_mode.golden", MCPStage::Mode, "filesystem", 0},
      {"mcp_confirm_remove.golden", MCPStage::ConfirmRemove, "filesystem", 0},
  };
  for (const auto& c : cases) {
    MCPManager m = mcpFixture();
    // Sel is set first, so a named server chosen by SelectName overrides it. Clamp then brings the
    // cursor and view into range for the stage.
    m.Sel = c.Sel;
    if (!c.Server.empty()) m.SelectName(c.Server);
    m.Stage = c.Stage;
    m.Confirm = 1;
    m.Clamp();
    // Every row, headings and fixed texts included, is cut at the width.
    check(c.File, kManagerWidths, [&](int w) { return RenderMCPManager(m, w) + "\n--- " + MCPManagerHint(m); });
  }
}

TEST_F(GoldenTest, MCPStatusReport) {
  std::vector<plugin::ServerStatus> servers = {{"filesystem", "stdio", 16, 2, 1, {}},
                                               {"remote-archive-with-a-long-name", "http", 3, 0, 0, {}}};
  plugin::Prompt p;
  p.Server = "filesystem";
  p.Name = "mcp__filesystem__outline_the_chapter_in_three_levels";
  p.Raw = "outline_the_chapter_in_three_levels";
  p.Description = "Outlines the open chapter as parts, scenes and beats, with the characters present";
  // A copy with its description cleared, to show a prompt without one.
  plugin::Prompt q = p;
  q.Name = "mcp__filesystem__recap";
  q.Raw = "recap";
  q.Description = "";
  std::vector<plugin::Resource> resources = {
      {"filesystem", "file:///home/writer/novels/the-long-winter/chapters/01.md", "Chapter one", "", "text/markdown"}};
  check("mcp_status.golden", kManagerWidths, [&](int w) {
    // A failed server with its error message is listed after the prompts and resources.
    return RenderMCPStatus(w, servers, {p, q}, resources,
                           {{"broken", "stdio", "spawn node: no such file or directory (is it installed?)"}});
  });
}

skill::Skill skillOf(std::string name, skill::Scope scope, std::string body, std::string desc, std::string path) {
  skill::Skill s;
  s.Name = std::move(name);
  s.Scope = scope;
  s.Body = std::move(body);
  s.Description = std::move(desc);
  s.Path = std::move(path);
  return s;
}

SkillPicker skillFixture() {
  const std::string root = "/home/writer/novels/the-long-winter/.penlark/skills";
  // Skills with a description, a long body and no description, CJK names, and a built-in entry
  // whose path is not a file.
  std::vector<skill::Skill> skills = {
      skillOf("continuity-check", skill::Scope::Project,
              "Read the chapter against the outline.\nList every place where a name, a date or a place disagrees.\n"
              "Quote the line and the earlier one.",
              "Finds contradictions between chapters and the outline", root + "/continuity-check/SKILL.md"),
      skillOf("dialogue-pass", skill::Scope::Project, std::string(1200, 'w'), "", root + "/dialogue-pass.md"),
      skillOf("人物小传", skill::Scope::Project, "为每个主要人物写一段小传，包括年龄、职业和动机。", "人物设定",
              root + "/人物小传/SKILL.md"),
      skillOf("review", skill::Scope::Builtin, "Review the change.", "Reviews the latest change", "(builtin)"),
  };
  // One source folder is reported as present and one as missing, so the sources view shows both
  // states.
  std::vector<skill::Root> roots = {{root, skill::Scope::Project, 0, skill::PathStatus::Ok},
                                    {"/home/writer/.penlark/skills", skill::Scope::Global, 1,
                                     skill::PathStatus::Missing}};
  return SkillPicker(skills, roots, {"dialogue-pass"});
}

TEST_F(GoldenTest, SkillManagerModes) {
  struct Case {
    std::string File;
    std::vector<std::string> Keys;
  };
  const Case cases[] = {
      {"skills_list.golden", {"j"}},
      {"skills_search.golden", {"/", "d", "i"}},
      {"skills_detail.golden", {"l"}},
      {"skills_sources.golden", {"s"}},
      {"skills_source_skills.golden", {"s", "l"}},
      {"skills_confirm_delete.golden", {}},
  };
  for (const auto& c : cases) {
    SkillPicker p = skillFixture();
    // Each case replays its keys before rendering. The picker stays the same for every width and
    // colour pass.
    for (const auto& k : c.Keys) p.HandleKey(panelKeyMsg(k));
    if (c.Keys.empty()) {
      // The folders above are not on disk, so no delete action is offered: the confirmation is
      // set up as its action leaves it.
      p.DeleteSkill = p.Skills[0];
      p.DetailSkill = p.Skills[0];
      p.CurrentMode = SkillPicker::Mode::ConfirmDelete;
      p.Confirm = 1;
    }
    check(c.File, kManagerWidths, [&](int w) {
      const std::string text = renderSkillPicker(p, w, 30);
      // Every rendered block is checked for width before it is joined with the hint and compared.
      expectFits(text, w, c.File);
      return text + "\n--- " + skillPickerHint(p);
    });
  }
}

// What a person sees of a chat with a panel open, at 80 columns by 24 and 20 rows: the managers
// take the transcript area with their title at its top and their key hints under it; the status
// line names the open panel.
TEST_F(GoldenTest, ScreensWithAPanelOpen) {
  struct Case {
    std::string File;
    std::function<void(ChatTUI&)> Open;
  };
  const std::vector<checkpoint::Meta> metas = {turn(0, "draft the outline", 0),
                                               turn(1, "fix the typo in chapter one", 1)};
  const Case cases[] = {
      {"screen_mcp_manager.golden", [](ChatTUI& c) { (void)OpenMCPManagerOver(c, mcpFixture()); }},
      {"screen_skill_manager.golden", [](ChatTUI& c) { (void)OpenSkillPickerOver(c, skillFixture()); }},
      {"screen_rewind.golden", [&](ChatTUI& c) { (void)OpenRewindOver(c, metas); }},
  };
  SetUseColor(false);
  for (const auto& c : cases) {
    std::string got;
    for (int h : {24, 20}) {
      // A fresh chat for each height, with an event queue, so one case leaves no state for the
      // next.
      ChatTUI chat(nullptr, "", std::make_shared<EventQueue>(kEventQueueCapacity), 80);
      chat.Label = "demo-model";
      // The window size is set before any notices, so the transcript is laid out for this height.
      chat.Update(tui::WindowSizeMsg{80, h});
      // Thirty notices fill more than the transcript area, so the panel covers a full transcript.
      for (int i = 0; i < 30; ++i) chat.Notice(base::Sprintf("earlier line %d", i));
      c.Open(chat);
      chat.Update(tui::Msg());
      testsupport::HeadlessTerminal term(80, h);
      tui::Renderer r(80, h);
      // The renderer's output goes through a headless terminal, and the comparison uses the
      // resulting screen, not the raw escape stream.
      term.Write(r.Render(chat.View()));
      got += base::Sprintf("=== 80x%d ===\n", h) + term.Screen() + "\n";
    }
    const std::string path = std::string(PENLARK_TESTDATA_DIR) + "/" + c.File;
    // Unlike check, this does not create the data directory before writing.
    if (!base::env::Getenv("PENLARK_UPDATE_GOLDEN").empty()) std::ofstream(path, std::ios::binary) << got;
    EXPECT_EQ(got, readFile(path)) << c.File;
  }
}

// Lists whose entries are longer than a row (a long name, a wide CJK description): every row is
// cut at the width with "…", none runs past the edge onto the next row.
TEST_F(GoldenTest, ListRowsAreCutToTheWidth) {
  constexpr int kListWidths[] = {60, 80};
  const std::vector<skill::Skill> skills = {
      skillOf("continuity-check-against-the-outline-and-every-earlier-chapter", skill::Scope::Project, "b",
              "Finds contradictions between chapters and the outline", "/s/a.md"),
      skillOf("人物小传", skill::Scope::Project, "b",
              "为每个主要人物写一段小传，包括年龄、职业、动机、秘密以及他们与主角之间的关系和冲突",
              "/s/b.md"),
  };
  MCPManager m = mcpFixture();
  m.SelectName("filesystem");
  m.Stage = MCPStage::Tools;
  auto& tools = m.Snapshot.Servers[0].ToolList;
  // Keeps two of the fixture's tools and adds one with a long name and one with a wide CJK
  // description.
  tools.resize(2);
  tools.push_back({"search_the_whole_manuscript_for_a_phrase", "Searches every chapter for a phrase"});
  tools.push_back({"人物关系", "列出所有人物之间的关系，包括亲属、朋友、敌人以及他们在每一章中的变化"});
  // Clamp runs again after the tool list changed size.
  m.Clamp();
  const std::vector<std::string> refs = {
      "local/一个名字很长很长的本地模型，用来在窄屏幕上测试截断与对齐的效果"};
  check("list_rows.golden", kListWidths, [&](int w) {
    // The three lists are joined with separators and checked for fit as one text.
    const std::string text = RenderSkillList(w, skills, {"人物小传"}) + "\n---\n" + RenderMCPManager(m, w) +
                             "\n---\n" + RenderModels(w, refs, refs[0]);
    expectFits(text, w, "list_rows.golden");
    return text;
  });
}

}  // namespace
}  // namespace penlark::cli
