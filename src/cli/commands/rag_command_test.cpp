/*
 * Tests the /rag command in a temporary project: the corpus scan and its stats line, both views,
 * and each subcommand's effect on the config files, the transcript and the tool's current [rag].
 * Sessions are untrusted unless a test calls trustedSession. The tool's RAG config is global, so
 * TearDown clears it.
 */
#include "cli/commands/rag_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/path.h"
#include "cli/commands/temp_project_test.h"
#include "config/config.h"
#include "tool/builtin/rag.h"

namespace penlark::cli {
namespace {

// A corpus in the layout the scan counts (a genre folder, a novel folder, chapters in it and in one
// volume folder), plus entries that must not count.
void writeCorpus(const std::string& root) {
  // Creates any missing parent directories, then writes a small file at the relative path.
  auto touch = [&](const std::string& rel) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel) << "text";
  };
  // The expected scan is {1,1,1,4}: three chapter files in novel "a" plus chapter4 in volume v1;
  // notes.txt is not a chapter name.
  touch("xuanhuan/a/chapter1.txt");
  touch("xuanhuan/a/Chapter 2.md");
  touch("xuanhuan/a/第3章.txt");
  touch("xuanhuan/a/notes.txt");
  touch("xuanhuan/a/v1/chapter4.txt");
  touch("xuanhuan/a/v1/deeper/chapter5.txt");  // below a volume: not read
  touch("xuanhuan/loose-chapter9.txt");         // a file in a genre: not a novel
  touch("Xuanhuan/b/chapter1.txt");             // names are case-sensitive
  touch("misc/c/chapter1.txt");
}

class RagTest : public TempProjectTest {
 protected:
  void TearDown() override {
    // The tool's config outlives the fixture, so it is reset to empty before the next test.
    tool::builtin::SetRAGConfig({});
    TempProjectTest::TearDown();
  }
  // The second-last transcript entry is kept as-is and the last one is trimmed; fewer than two
  // entries gives an empty vector.
  std::vector<std::string> lastTwo() const {
    const auto& t = chat_->Transcript();
    if (t.size() < 2) return {};
    return {t[t.size() - 2], std::string(base::strings::TrimSpace(t.back()))};
  }
};

TEST_F(RagTest, ScanCountsTheCorpus) {
  writeCorpus("corpus");
  auto c = ScanRagCore("corpus");
  ASSERT_TRUE(c) << c.error().Message();
  // Fields in order: genres, novels, volumes, chapters.
  EXPECT_EQ(*c, (RagCounts{1, 1, 1, 4}));

  // An empty novel in dushi adds a genre and a novel; an empty kehuan adds a genre only, giving
  // {3,2,1,4}.
  fs::create_directories("corpus/dushi/empty-novel");
  fs::create_directories("corpus/kehuan");
  c = ScanRagCore("corpus");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (RagCounts{3, 2, 1, 4}));

  // A root holding only an unknown directory fails with the genre list, not the directory message.
  fs::create_directories("plain/misc");
  EXPECT_EQ(
      ScanRagCore("plain").error().Message(),
      "\"plain\" does not contain any recognised genre directories (xuanhuan, dushi, guyan, xuanyi, kehuan, tianchong)");
  // A file and a missing path share the "not a valid directory" message.
  EXPECT_EQ(ScanRagCore("corpus/xuanhuan/a/notes.txt").error().Message(),
            "\"corpus/xuanhuan/a/notes.txt\" is not a valid directory");
  EXPECT_EQ(ScanRagCore("missing").error().Message(), "\"missing\" is not a valid directory");
}

TEST_F(RagTest, StatsLine) {
  struct Case {
    RagCounts C;
    std::string Want;
  };
  // The last two cases check that zero volumes, and zero genres, drop out of the line.
  const Case cases[] = {
      {{1, 1, 1, 4}, "1 genres · 1 novels · 1 volumes · 4 chapters"},
      {{2, 3, 0, 9}, "2 genres · 3 novels · 9 chapters"},
      {{0, 0, 0, 0}, "0 novels · 0 chapters"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderRAGStats(c.C), c.Want);
}

TEST_F(RagTest, Views) {
  // Defaults: disabled, empty mode shown as remote, blank remote fields, and no top_k line since
  // it is 0.
  EXPECT_EQ(RenderRAGStatus({}),
            "RAG knowledge base\n"
            "  status:  disabled\n"
            "  mode:    remote (default)\n"
            "  endpoint:\n"
            "  index:   \n"
            "  key_env: ");
  writeCorpus("corpus");
  config::RAGConfig local;
  local.Enabled = true;
  local.Mode = "local";
  local.LocalPath = "corpus";
  local.TopK = 8;
  // Local mode with a scannable path appends the stats after two spaces.
  EXPECT_EQ(RenderRAGStatus(local),
            "RAG knowledge base\n"
            "  status:  enabled\n"
            "  mode:    local\n"
            "  path:    corpus  1 genres · 1 novels · 1 volumes · 4 chapters\n"
            "  top_k:   8");
  local.LocalPath = "gone";  // a failed scan adds nothing
  EXPECT_EQ(RenderRAGStatus(local), "RAG knowledge base\n  status:  enabled\n  mode:    local\n  path:    gone\n  top_k:   8");

  config::RAGConfig remote;
  remote.Mode = "remote";
  // The endpoint holds ESC and BEL: the status view shows them as ^[ and ^G, the raw view as \x1b
  // and \a.
  remote.Endpoint = "https://kb.example/\x1b]0;x\x07";
  remote.IndexName = "novels";
  remote.ApiKeyEnv = "KB_KEY";
  EXPECT_EQ(RenderRAGStatus(remote),
            "RAG knowledge base\n"
            "  status:  disabled\n"
            "  mode:    remote\n"
            "  endpoint:https://kb.example/^[]0;x^G\n"
            "  index:   novels\n"
            "  key_env: KB_KEY");
  EXPECT_EQ(RenderRAGConfigRaw(remote),
            "RAG raw config\n"
            "  enabled     = false\n"
            "  mode        = \"remote\"\n"
            "  endpoint    = \"https://kb.example/\\x1b]0;x\\a\"\n"
            "  api_key_env = \"KB_KEY\"\n"
            "  index_name  = \"novels\"\n"
            "  top_k       = 0\n"
            "  local_path  = \"\"");
}

// Init writes the project file's [rag] and nothing of the layers below it; the tool gets it at once.
TEST_F(RagTest, InitWritesOnlyTheRagTableOfTheProjectFile) {
  // A session in a trusted project: an untrusted one keeps its corpus path off.
  trustedSession();
  // The user file holds a provider; the asserts below check that none of it is copied into the
  // project file and that the user file is unchanged.
  write(userFile(), "[[providers]]\nname = \"mine\"\nkind = \"openai\"\nbase_url = \"https://u.example\"\n"
                    "model = \"m\"\napi_key_env = \"MINE_KEY\"\n");
  const std::string user_before = read(userFile());
  write(projectFile(), "default_model = \"keep\"\n");
  writeCorpus("corpus");
  RunRAGSubcommand(*chat_, "/rag init corpus");
  // The counts line is committed first and the applyRAG notice, prefixed "· ", comes after it.
  EXPECT_EQ(lastTwo(), (std::vector<std::string>{
                           "RAG knowledge base initialized — 1 genres · 1 novels · 1 volumes · 4 chapters\n  corpus",
                           "· RAG local mode enabled"}));
  const std::string project = read("penlark.toml");
  EXPECT_NE(project.find("default_model = \"keep\""), std::string::npos) << project;
  EXPECT_NE(project.find("[rag]"), std::string::npos) << project;
  EXPECT_EQ(project.find("providers"), std::string::npos) << project;
  EXPECT_EQ(project.find("mine"), std::string::npos) << project;
  EXPECT_EQ(read(userFile()), user_before);
  const config::Config back = config::LoadForEdit("penlark.toml");
  // The stored path is absolute, the relative "corpus" joined onto the project directory, and mode
  // and enabled are set with it.
  EXPECT_EQ(back.Rag.LocalPath, project_ + "/corpus");
  EXPECT_EQ(back.Rag.Mode, "local");
  EXPECT_TRUE(back.Rag.Enabled);
  // The tool sees the new path in the same command, without a restart.
  EXPECT_EQ(tool::builtin::CurrentRAGConfig()->LocalPath, project_ + "/corpus");
}

// Each case fails before any edit, so no file may exist once they have all run.
TEST_F(RagTest, FailuresWriteNothing) {
  fs::create_directories("plain/misc");
  struct Case {
    std::string Line, Want;
  };
  const Case cases[] = {
      {"/rag init", "· usage: /rag init <path>"},
      {"/rag init plain",
       "· rag init: \"plain\" does not contain any recognised genre directories (xuanhuan, dushi, guyan, xuanyi, kehuan, tianchong)"},
      {"/rag topk", "· usage: /rag topk <N> (1-50)"},
      {"/rag topk 0", "· rag topk: N must be between 1 and 50"},
      {"/rag topk 51", "· rag topk: N must be between 1 and 50"},
      {"/rag topk x", "· rag topk: N must be between 1 and 50"},
      {"/rag topk 99999999999999999999", "· rag topk: N must be between 1 and 50"},
      {"/rag remote", "· usage: /rag remote <endpoint> [--key-env VAR] [--index NAME]"},
      {"/rag status",
       "· unknown /rag subcommand status — try: /rag, /rag init, /rag remote, /rag enable, /rag "
       "disable, /rag topk, /rag config"},
      {"/rag Enable",
       "· unknown /rag subcommand Enable — try: /rag, /rag init, /rag remote, /rag enable, /rag "
       "disable, /rag topk, /rag config"},
  };
  for (const auto& c : cases) {
    RunRAGSubcommand(*chat_, c.Line);
    EXPECT_EQ(lastNotice(), c.Want) << c.Line;
  }
  EXPECT_FALSE(fs::exists("penlark.toml"));
  EXPECT_FALSE(fs::exists(userFile()));
}

TEST_F(RagTest, SettingsAreSavedAndApplied) {
  trustedSession();
  // "12abc" is read as 12.
  RunRAGSubcommand(*chat_, "/rag topk 12abc");
  EXPECT_EQ(lastNotice(), "· RAG top_k set to 12");
  EXPECT_EQ(config::LoadForEdit("penlark.toml").Rag.TopK, 12);  // neither file existed: a new project file
  EXPECT_EQ(tool::builtin::CurrentRAGConfig()->TopK, 12);

  // The trailing --index has no value and is ignored, so the index stays empty while key_env is
  // written.
  RunRAGSubcommand(*chat_, "/rag remote https://kb.example --key-env KB_KEY --index");
  EXPECT_EQ(lastTwo(), (std::vector<std::string>{"RAG remote configured — https://kb.example\n  index= key_env=KB_KEY",
                                                 "· RAG remote mode enabled"}));
  // "--bogus x" is skipped, and the key_env written by the previous call stays in the file.
  RunRAGSubcommand(*chat_, "/rag remote https://kb.example --index novels --bogus x");
  auto rag = config::LoadForEdit("penlark.toml").Rag;
  EXPECT_EQ(rag.Endpoint, "https://kb.example");
  EXPECT_EQ(rag.IndexName, "novels");
  EXPECT_EQ(rag.ApiKeyEnv, "KB_KEY");
  EXPECT_EQ(rag.Mode, "remote");
  EXPECT_EQ(tool::builtin::CurrentRAGConfig()->IndexName, "novels");

  RunRAGSubcommand(*chat_, "/rag disable");
  EXPECT_EQ(lastNotice(), "· RAG disabled");
  EXPECT_FALSE(config::LoadForEdit("penlark.toml").Rag.Enabled);
  EXPECT_FALSE(tool::builtin::CurrentRAGConfig()->Enabled);
  RunRAGSubcommand(*chat_, "/rag enable");
  EXPECT_EQ(lastNotice(), "· RAG enabled");
  EXPECT_TRUE(tool::builtin::CurrentRAGConfig()->Enabled);

  // The status view reflects the edits made above.
  RunRAGSubcommand(*chat_, "/rag");
  EXPECT_TRUE(chat_->Transcript().back().starts_with("RAG knowledge base\n  status:  enabled\n  mode:    remote\n"));
  RunRAGSubcommand(*chat_, "/rag config");
  EXPECT_TRUE(chat_->Transcript().back().starts_with("RAG raw config\n  enabled     = true\n")) << chat_->Transcript().back();
}

TEST_F(RagTest, AFileThatDoesNotParseIsLeftAlone) {
  // The unclosed table header makes the file fail to load.
  const std::string broken = "[rag\nenabled = true\n";
  write(projectFile(), broken);
  // Each writing subcommand stops at the initial load, so the file must stay byte-identical.
  for (const std::string line : {"/rag enable", "/rag topk 5", "/rag remote https://x"}) {
    RunRAGSubcommand(*chat_, line);
    EXPECT_TRUE(lastNotice().starts_with("· rag: cannot load config: ")) << lastNotice();
  }
  EXPECT_EQ(read("penlark.toml"), broken);
}

// An untrusted project may save its own endpoint, but the tool never uses it in a session built
// untrusted, even once the trust file trusts the project: only a session built trusted does.
TEST_F(RagTest, AnUntrustedProjectsEndpointIsNotApplied) {
  write(userFile(), "[rag]\nendpoint = \"https://user.example\"\napi_key_env = \"USER_KB_KEY\"\n");
  write(projectFile(), "default_model = \"keep\"\n");
  // The project file exists, so the change is written there even though the session is untrusted.
  RunRAGSubcommand(*chat_, "/rag remote https://project.example --key-env PROJECT_KEY");
  EXPECT_EQ(config::LoadForEdit("penlark.toml").Rag.Endpoint, "https://project.example");
  // The project's endpoint and key variable are dropped on load, so the tool keeps the user file's
  // values.
  EXPECT_EQ(tool::builtin::CurrentRAGConfig()->Endpoint, "https://user.example");
  EXPECT_EQ(tool::builtin::CurrentRAGConfig()->ApiKeyEnv, "USER_KB_KEY");
  const auto& t = chat_->Transcript();
  ASSERT_GE(t.size(), 2u);
  // The success notice comes first, then the untrusted notice.
  EXPECT_EQ(base::strings::TrimSpace(t[t.size() - 2]), "· RAG remote mode enabled");
  EXPECT_EQ(lastNotice(), "· rag: the project is not trusted, so its [rag] endpoint and key variable are not used");

  // Trusting the project in the trust file does not change the session's flag, so the project
  // endpoint is still dropped.
  ASSERT_TRUE(config::TrustProject(project_, home_));
  RunRAGSubcommand(*chat_, "/rag enable");
  EXPECT_EQ(tool::builtin::CurrentRAGConfig()->Endpoint, "https://user.example");
  EXPECT_EQ(lastNotice(),
            "· rag: the project is not trusted, so its [rag] endpoint and key variable are not used");

  // Only a session built trusted lets the project's endpoint reach the tool.
  trustedSession();
  RunRAGSubcommand(*chat_, "/rag enable");
  EXPECT_EQ(lastNotice(), "· RAG enabled");
  EXPECT_EQ(tool::builtin::CurrentRAGConfig()->Endpoint, "https://project.example");
}

}  // namespace
}  // namespace penlark::cli
