// The session list: order, counts, fallback titles, titles from the model and their cache.
#include "serve/sessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/fake_openai.h"
#include "tests/support/temp_dir.h"

namespace penlark::serve {
namespace {

using testsupport::OpenAIStream;
namespace stdfs = std::filesystem;

std::string line(const std::string& role, const std::string& content) {
  return base::json::Marshal(base::json::Value{{"role", role}, {"content", content}}) + "\n";
}

class SessionsTest : public testsupport::TempDirTest {
 protected:
  std::vector<SessionEntry> list(provider::Provider* prov = nullptr, const std::string& current = "") {
    return listSessions(base::Context::Background(), dir_, current, cache_, prov);
  }
  // Moves the file's modification time (a new version of the session).
  void touch(const std::string& name, int seconds) {
    auto p = path(name);
    stdfs::last_write_time(p, stdfs::last_write_time(p) + std::chrono::seconds(seconds));
  }
  TitleCache cache_{""};
  void SetUp() override {
    TempDirTest::SetUp();
    cache_.~TitleCache();
    new (&cache_) TitleCache(dir_);
  }
};

TEST_F(SessionsTest, OrderTurnsAndFallbackTitles) {
  const std::string sixty(60, 'x');
  const std::string fifty = std::string(49, 'y') + "é";
  write("a.jsonl", line("system", "sys") + line("user", "  first question  ") + line("assistant", "a") +
                       line("user", "second"));
  write("b.jsonl", line("user", "   ") + line("assistant", "hm"));
  write("c.jsonl", line("user", sixty));
  write("d.jsonl", line("user", fifty) + "not json\n" + line("user", "after the damage"));
  write("notes.txt", line("user", "not a session"));
  stdfs::create_directories(path("folder.jsonl"));
  write("e.jsonl", "");
  auto got = list(nullptr, path("a.jsonl"));
  std::vector<std::string> names;
  for (const auto& e : got) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"e", "d", "c", "b", "a"}));
  EXPECT_EQ(base::json::Marshal(ToJSON(got[4])),
            base::json::Marshal(base::json::Value{
                {"name", "a"}, {"path", path("a.jsonl")}, {"title", "first question"}, {"turns", 2}, {"current", true}}));
  EXPECT_EQ(got[3].Turns, 1);
  EXPECT_EQ(got[3].Title, "");  // a blank first message: no title key at all
  EXPECT_FALSE(ToJSON(got[3]).contains("title"));
  EXPECT_EQ(got[2].Title, std::string(47, 'x') + "...");
  EXPECT_EQ(got[1].Title, fifty);
  EXPECT_EQ(got[1].Turns, 1);  // reading stops at the damaged line
  EXPECT_EQ(base::json::Marshal(ToJSON(got[0])),
            base::json::Marshal(base::json::Value{{"name", "e"}, {"path", path("e.jsonl")}}));
}

TEST_F(SessionsTest, CleanTitle) {
  for (auto [in, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"  Fix the parser  ", "Fix the parser"},
           {"'Quoted title'", "Quoted title"},
           {"\"Double quoted\"\n", "Double quoted"},
           {"'", "'"},
           {"\"mismatched'", "\"mismatched'"},
           {"\" spaced \"", "spaced"},
       }) {
    EXPECT_EQ(cleanTitle(in), want) << in;
  }
}

// Titles come from the model once per version of a file; the cache file keeps them across
// servers, and a damaged cache file is replaced by a valid one.
TEST_F(SessionsTest, TitlesFromTheModelAreCached) {
  testsupport::FakeModelServer model;
  auto prov = testsupport::FakeOpenAI(model);
  write("s.jsonl", line("user", "please refactor the chapter loader"));
  write(kTitleCacheFile, "{not json");
  model.Enqueue(OpenAIStream().Text("\"Refactor ").Text("<b>loader</b>\"").Finish("stop").Done());
  auto got = list(prov.get());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Title, "Refactor <b>loader</b>");
  ASSERT_EQ(model.RequestCount(), 1u);
  auto req = model.Requests()[0].Json();
  EXPECT_EQ(req["messages"][1]["content"], "please refactor the chapter loader");
  EXPECT_FALSE(req.contains("tools"));
  EXPECT_EQ(req["max_tokens"], 20);

  // Same version: no model call, also for a fresh cache reading the file.
  TitleCache fresh(dir_);
  auto again = listSessions(base::Context::Background(), dir_, "", fresh, prov.get());
  EXPECT_EQ(again[0].Title, "Refactor <b>loader</b>");
  EXPECT_EQ(model.RequestCount(), 1u);
  auto cached = base::json::Parse(std::string(std::istreambuf_iterator<char>(std::ifstream(path(kTitleCacheFile)).rdbuf()), {}));
  ASSERT_TRUE(cached) << "the damaged cache file was rewritten whole";
  struct stat st {};
  ASSERT_EQ(::stat(path(kTitleCacheFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // titles are drawn from the conversations

  // A new version of the file asks again; a failing model falls back to the preview, uncached.
  touch("s.jsonl", 5);
  model.Enqueue(testsupport::Reply::Error(400, "bad request"));
  auto fallback = list(prov.get());
  EXPECT_EQ(fallback[0].Title, "please refactor the chapter loader");
  EXPECT_GE(model.RequestCount(), 2u);
}

}  // namespace
}  // namespace penlark::serve
