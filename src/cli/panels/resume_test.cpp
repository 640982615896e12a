#include "cli/panels/resume.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/save.h"
#include "agent/session.h"
#include "cli/panels/rewind.h"
#include "cli/render/theme.h"
#include "config/test_home.h"
#include "control/control.h"
#include "permission/permission.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/fake_openai.h"
#include "tool/tool.h"
#include "tui/text.h"

namespace penlark::cli {
namespace {

namespace stdfs = std::filesystem;

tui::KeyMsg key(tui::KeyType type, std::string runes = "", uint8_t mods = tui::ModNone) {
  tui::KeyMsg k;
  k.Type = type;
  k.Runes = std::move(runes);
  k.Mods = mods;
  return k;
}

// A real Controller over a session directory holding saved sessions, and a chat on it.
class ResumeTest : public config::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetUseColor(false);
    SetThemeStyle("graphite");
    sessions_ = root_ + "/sessions";
    stdfs::create_directories(sessions_);
    auto agent = agent::New(testsupport::FakeOpenAI(model_), std::make_shared<tool::Registry>(),
                            agent::NewSession("sys"), nullptr, agent::Options{});
    control::Options o;
    o.Executor = agent;
    o.Runner = agent;
    o.Label = "t";
    o.SessionDir = sessions_;
    o.SessionPath = sessions_ + "/open.jsonl";
    o.Policy = permission::New("ask", {}, {}, {});
    ctrl_ = control::New(std::move(o));
    chat_ = std::make_unique<ChatTUI>(ctrl_, "", std::make_shared<EventQueue>(kEventQueueCapacity), 80);
    chat_->Update(tui::WindowSizeMsg{80, 24});
  }

  // A saved session with one user message, its modification time a few seconds apart from the
  // others so the listing order is fixed (newer: larger age_rank is older).
  std::string save(const std::string& name, const std::string& user, int age_rank) {
    auto s = agent::NewSession("sys");
    s->Add(provider::Message{.Role = "user", .Content = user});
    s->Add(provider::Message{.Role = "assistant", .Content = "answer to " + user});
    const std::string path = sessions_ + "/" + name + ".jsonl";
    EXPECT_TRUE(s->Save(path));
    const auto t = stdfs::file_time_type::clock::now() - std::chrono::seconds(10 * age_rank);
    stdfs::last_write_time(path, t);
    return path;
  }

  // Runs the command and applies what its work returns, as the program would.
  void run(std::string_view line) {
    tui::Cmd cmd = RunResumeCommand(*chat_, line);
    ASSERT_TRUE(cmd);
    chat_->Update(cmd.node()->Func(base::Context::Background()));
  }

  std::string last() const { return chat_->Transcript().empty() ? "" : chat_->Transcript().back(); }
  bool shown(std::string_view text) const {
    for (const auto& e : chat_->Transcript()) {
      if (e.find(text) != std::string::npos) return true;
    }
    return false;
  }

  testsupport::FakeModelServer model_;
  std::string sessions_;
  std::shared_ptr<control::Controller> ctrl_;
  std::unique_ptr<ChatTUI> chat_;
};

TEST_F(ResumeTest, NoSavedSessionOpensNothing) {
  run("/resume");
  EXPECT_NE(last().find("no saved session"), std::string::npos) << last();
  EXPECT_EQ(chat_->Picker, nullptr);
}

TEST_F(ResumeTest, BadNumbersAreRefused) {
  save("a", "first", 2);
  save("b", "second", 1);
  for (const char* line : {"/resume 0", "/resume 3", "/resume x", "/resume -1", "/resume 1x"}) {
    run(line);
    EXPECT_NE(last().find("pick a session 1–2"), std::string::npos) << line << ": " << last();
    EXPECT_EQ(ctrl_->SessionPath(), sessions_ + "/open.jsonl");
  }
}

TEST_F(ResumeTest, NumberSwitchesAndReplays) {
  save("a", "older question", 2);
  const std::string b = save("b", "newer question", 1);
  run("/resume 1");
  EXPECT_EQ(ctrl_->SessionPath(), b);
  EXPECT_TRUE(shown("resumed session"));
  EXPECT_TRUE(shown("newer question"));
  const auto history = ctrl_->History();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back().Content, "answer to newer question");

  run("/resume 1");
  EXPECT_NE(last().find("already in that session"), std::string::npos) << last();
}

TEST_F(ResumeTest, PickerListsNewestFirstAndEnterSwitches) {
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i)
    paths.push_back(save("s" + std::to_string(i), "question " + std::to_string(i), i));
  run("/resume");
  ASSERT_NE(chat_->Picker, nullptr);
  const std::string list = last();
  EXPECT_NE(list.find("1  "), std::string::npos);
  EXPECT_NE(list.find("question 0"), std::string::npos);
  EXPECT_NE(list.find("question 9"), std::string::npos);
  EXPECT_EQ(list.find("question 10"), std::string::npos);  // ten of twelve
  EXPECT_LT(list.find("question 0"), list.find("question 1 "));
  EXPECT_TRUE(chat_->HideComposer());
  EXPECT_TRUE(tui::StripAnsi(chat_->LeftStatusLine()).starts_with("   Auto  · ↑/↓ move · Enter resume · Esc cancel"))
      << chat_->LeftStatusLine();
  // The open session is not listed: the picker starts on the first entry.
  chat_->Update(key(tui::KeyType::Down));
  chat_->Update(key(tui::KeyType::Enter));
  EXPECT_EQ(chat_->Picker, nullptr);
  EXPECT_EQ(ctrl_->SessionPath(), paths[1]);

  // Now the open session is the second entry: the picker opens on the third, marks the second.
  run("/resume");
  ASSERT_NE(chat_->Picker, nullptr);
  const std::string panel = chat_->Picker->Render(*chat_);
  EXPECT_NE(panel.find("2. 1 turns · question 1 (active)"), std::string::npos) << panel;
  EXPECT_NE(panel.find("❯ 3. 1 turns · question 2"), std::string::npos) << panel;
  chat_->Update(key(tui::KeyType::Char, "c", tui::ModCtrl));  // ignored while the picker is open
  ASSERT_NE(chat_->Picker, nullptr);
  chat_->Update(key(tui::KeyType::Up));
  chat_->Update(key(tui::KeyType::Enter));  // the active entry
  EXPECT_EQ(chat_->Picker, nullptr);
  EXPECT_NE(last().find("already in that session"), std::string::npos) << last();
}

// A saved session with a bad line in its middle resumes without it, and the chat names the line.
TEST_F(ResumeTest, BadLineIsSkippedAndNamed) {
  const std::string path = save("a", "first question", 1);
  std::string text;
  {
    std::ifstream in(path);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t second_line = text.find('\n') + 1;
  text.insert(second_line, "{\"role\":\"user\",\"content\":7}\n");
  std::ofstream(path, std::ios::trunc) << text;
  run("/resume 1");
  EXPECT_EQ(ctrl_->SessionPath(), path);
  EXPECT_TRUE(shown("answer to first question"));
  // The notice as one line, whatever the width wrapped.
  std::string told;
  for (const auto& e : chat_->Transcript()) {
    if (e.find("skipped") == std::string::npos) continue;
    for (size_t i = 0; i < e.size(); ++i) {
      if (e[i] != '\n') {
        told += e[i];
        continue;
      }
      told += ' ';
      while (i + 1 < e.size() && e[i + 1] == ' ') ++i;
    }
  }
  EXPECT_NE(told.find("session file " + path +
                      ": line 2 skipped (field \"content\" is not a string); the rest is "
                      "resumed; the file as it was is kept in " +
                      path + ".damaged"),
            std::string::npos)
      << told;
}

TEST_F(ResumeTest, FailedSaveKeepsTheOpenSession) {
  const std::string target = save("a", "elsewhere", 1);
  // The open session has unsaved turns and a path whose directory cannot exist (a file is in the
  // way), so saving it fails.
  std::ofstream(root_ + "/blocker") << "x";
  const std::string open = root_ + "/blocker/open.jsonl";
  auto unsaved = agent::NewSession("sys");
  unsaved->Add(provider::Message{.Role = "user", .Content = "unsaved turn"});
  ctrl_->Resume(unsaved, open);

  run("/resume 1");
  EXPECT_NE(last().find("resume: "), std::string::npos) << last();
  EXPECT_EQ(ctrl_->SessionPath(), open);
  const auto history = ctrl_->History();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back().Content, "unsaved turn");
  EXPECT_NE(target, open);
}

TEST_F(ResumeTest, CompletionRowsOnlyBeforeTheNumber) {
  save("a", "older question", 2);
  save("b", "newer question", 1);
  struct Case {
    std::string V;
    bool Handled;
    size_t Start;
    std::vector<std::string> Labels;
  };
  const Case cases[] = {
      {"/resume ", true, 8, {"1", "2"}},
      {"/resume\t  ", true, 10, {"1", "2"}},
      {"/resume 1", true, 8, {}},  // a number is typed: no rows, the popup closes
      {"/resume x ", true, 10, {}},
      {"/resume", false, 0, {}},
      {"/resumes ", false, 0, {}},
      {"/rewind ", false, 0, {}},
      {" /resume ", false, 0, {}},
  };
  for (const auto& c : cases) {
    const CompletionResult r = ResumeArgItems(*chat_, c.V);
    EXPECT_EQ(r.Handled, c.Handled) << c.V;
    if (!c.Handled) continue;
    EXPECT_EQ(r.Start, c.Start) << c.V;
    std::vector<std::string> labels;
    for (const auto& it : r.Items) labels.push_back(it.Label);
    EXPECT_EQ(labels, c.Labels) << c.V;
  }
  const CompletionResult r = ResumeArgItems(*chat_, "/resume ");
  ASSERT_EQ(r.Items.size(), 2u);
  EXPECT_EQ(r.Items[0].Insert, "1");
  EXPECT_FALSE(r.Items[0].Descend);
  // "01-02 15:04 · 1 turns · newer question"
  EXPECT_EQ(r.Items[0].Hint.find(" · 1 turns · newer question"), 11u) << r.Items[0].Hint;
  EXPECT_NE(r.Items[1].Hint.find("older question"), std::string::npos) << r.Items[1].Hint;

  // Without a Controller the word is still recognised, with no rows.
  ChatTUI bare(nullptr, "", std::make_shared<EventQueue>(kEventQueueCapacity), 80);
  const CompletionResult none = ResumeArgItems(bare, "/resume ");
  EXPECT_TRUE(none.Handled);
  EXPECT_TRUE(none.Items.empty());
}

TEST_F(ResumeTest, RewindWithoutCheckpointsOpensNothing) {
  EXPECT_FALSE(OpenRewind(*chat_));
  EXPECT_NE(last().find("nothing to rewind yet"), std::string::npos) << last();
  EXPECT_EQ(chat_->Picker, nullptr);
}

}  // namespace
}  // namespace penlark::cli
