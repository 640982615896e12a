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
#include "cli/panels/resume.h"
#include "cli/panels/rewind.h"
#include "cli/panels/views.h"
#include "cli/render/theme.h"
#include "memory/memory.h"
#include "memory/store.h"
#include "tests/support/test_paths.h"
#include "tui/color.h"

namespace penlark::cli {
namespace {

namespace stdfs = std::filesystem;

constexpr int kWidths[] = {40, 80, 120};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Escape bytes written visibly, so the files read as text and a diff shows the styles.
std::string visible(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\x1b') {
      out += "\\e";
    } else {
      out += c;
    }
  }
  return out;
}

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
  for (int i = 0; i < files; ++i) m.Paths.push_back("src/f" + std::to_string(i) + ".txt");
  return m;
}

class GoldenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_tz_ = base::env::LookupEnv("TZ");
    base::env::Setenv("TZ", "UTC");
    ::tzset();
    saved_profile_ = tui::ColorProfile();
    tui::SetColorProfile(tui::Profile::ANSI256);
    SetThemeMode("dark");
    SetThemeStyle("graphite");
  }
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
  void check(const std::string& file, const std::function<std::string(int)>& view) {
    std::string got;
    for (bool colour : {false, true}) {
      SetUseColor(colour);
      for (int w : kWidths) {
        got += "=== width " + std::to_string(w) + (colour ? ", colour on" : ", colour off") + " ===\n";
        got += visible(view(w)) + "\n";
      }
    }
    SetUseColor(false);
    const std::string path = std::string(PENLARK_TESTDATA_DIR) + "/" + file;
    if (!base::env::Getenv("PENLARK_UPDATE_GOLDEN").empty()) {
      stdfs::create_directories(stdfs::path(path).parent_path());
      std::ofstream(path, std::ios::binary) << got;
    }
    EXPECT_EQ(got, readFile(path)) << file;
  }

  std::optional<std::string> saved_tz_;
  tui::Profile saved_profile_ = tui::Profile::NoColor;
};

TEST_F(GoldenTest, ResumeListAndPicker) {
  const std::vector<agent::SessionInfo> list = {
      session("/s/open", 4, "tighten the second chapter's dialogue", 5),
      session("/s/long", 12,
              "rewrite the opening so that the narrator's voice carries through every scene of the first act", 90),
      session("/s/empty", 0, "", 60 * 24 * 3),
      session("/s/cjk", 2, "把第三章的结尾改得更有悬念一些，并且保留原来的人物关系和时间线，不要改动对话", 60 * 24 * 40),
  };
  check("resume_list.golden", [&](int) { return SessionsListText(list, "/s/open"); });
  check("resume_picker.golden", [&](int w) { return RenderResumePicker(NewResumePicker(list, "/s/open"), w); });
}

TEST_F(GoldenTest, RewindTurnsAndActions) {
  const std::vector<checkpoint::Meta> metas = {
      turn(0, "draft the outline", 0),
      turn(1, "fix the typo in chapter one", 1),
      turn(2, "split the long scene\ninto two parts\nand rename them", 3),
      turn(3, "把第二章改写成第一人称叙述，并且保留所有的对话与场景顺序不变", 2),
  };
  check("rewind_turns.golden", [&](int w) { return RenderRewind(NewRewindPicker(metas), w); });
  check("rewind_actions.golden", [&](int w) {
    RewindPicker p = NewRewindPicker(metas);
    (void)RewindPickerKey(p, "up");
    (void)RewindPickerKey(p, "enter");
    (void)RewindPickerKey(p, "down");
    return RenderRewind(p, w);
  });
}

TEST_F(GoldenTest, ModelList) {
  const std::vector<std::string> refs = {"deepseek/deepseek-chat", "deepseek/deepseek-reasoner",
                                         "local/a-model-with-a-rather-long-name-for-narrow-screens"};
  check("model_list.golden", [&](int w) { return RenderModels(w, refs, "deepseek/deepseek-reasoner"); });
}

TEST_F(GoldenTest, MemoryView) {
  memory::Set docs_only;
  docs_only.Docs = {{.Path = "/work/novel/penlark.md", .Scope = "project", .Body = "x"},
                    {.Path = "/home/writer/.config/penlark/AGENTS.md", .Scope = "user", .Body = "y"}};
  check("memory_docs.golden", [&](int w) { return RenderMemory(w, docs_only); });

  // Saved memories live in a directory whose name appears in the view: a fixed one.
  const std::string dir = "/tmp/penlark-panels-golden/memory";
  std::error_code ec;
  stdfs::remove_all("/tmp/penlark-panels-golden", ec);
  memory::Set saved = docs_only;
  saved.Store.Dir = dir;
  ASSERT_TRUE(saved.Store.Save({.Name = "house-style",
                                .Title = "Dialogue in double quotes, British spelling",
                                .Type = "project",
                                .Body = "b"}));
  ASSERT_TRUE(saved.Store.Save({.Name = "characters", .Description = "names and ages of the family", .Type = "project", .Body = "b"}));
  ASSERT_TRUE(saved.Store.Save({.Name = "plain", .Type = "project", .Body = "b"}));
  saved.Index = saved.Store.Index();
  check("memory_saved.golden", [&](int w) { return RenderMemory(w, saved); });
  stdfs::remove_all("/tmp/penlark-panels-golden", ec);
}

}  // namespace
}  // namespace penlark::cli
