#include "tool/builtin/rag.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace penlark::tool::builtin {
namespace {

using testsupport::Reply;

// n copies of a text.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The settings of each test are published by the test itself and put back afterwards.
class RAGTest : public testsupport::TempDirTest {
 protected:
  void TearDown() override {
    SetRAGConfig({});
    ::unsetenv("PENLARK_TEST_RAG_KEY");
    TempDirTest::TearDown();
  }
  // The output, or "error: " and the error text.
  static std::string call(const std::shared_ptr<Tool>& t, const std::string& args,
                          const base::Context& ctx = base::Context::Background()) {
    auto r = t->Execute(ctx, args);
    return r.Err ? "error: " + r.Err->Message() : r.Output;
  }
  static config::RAGConfig local(const std::string& path, int64_t top_k = 0) {
    config::RAGConfig c;
    c.Enabled = true;
    c.Mode = "local";
    c.LocalPath = path;
    c.TopK = top_k;
    return c;
  }
};

TEST(RAGTermsTest, SplitSearchTerms) {
  struct Case {
    std::string Query;
    std::vector<std::string> Want;
  };
  const Case cases[] = {
      {"玄幻 逆袭", {"玄幻", "逆袭"}},
      {"退婚，打脸。爽点、节奏；铺垫", {"退婚", "打脸", "爽点", "节奏", "铺垫"}},
      {"a 退婚\tab", {"退婚", "ab"}},     // one-character pieces go
      {"退", {}},                         // one character: no term at all
      {"退婚 退婚", {"退婚", "退婚"}},    // duplicates stay
      {"\u3000退婚\u3000，x", {"退婚"}},  // pieces are trimmed of Unicode spaces
      {"，，  、", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitSearchTerms(c.Query), c.Want) << c.Query;
}

TEST(RAGScoreTest, CountsCharactersNotBytes) {
  // 2,000 characters holding the term 3 times: 0.5 × 3 + 1000 × 3 ÷ 2000 = 3.0.
  std::string chapter = repeat("退婚", 3) + repeat("字", 1994);
  EXPECT_DOUBLE_EQ(ScoreText(chapter, {"退婚"}), 3.0);
  // Nine characters never match, whatever they hold; ten may.
  EXPECT_EQ(ScoreText("退婚退婚退婚退婚退", {"退婚"}), 0);
  EXPECT_GT(ScoreText("退婚退婚退婚退婚退婚", {"退婚"}), 0);
  // Case is ignored on both sides, occurrences do not overlap, a term given twice counts twice.
  EXPECT_DOUBLE_EQ(ScoreText("The DOCTOR and the Doctor", {"doctor"}), 0.5 * 2 + 1000.0 * 2 / 25);
  EXPECT_DOUBLE_EQ(ScoreText("aaaa......", {"aa"}), 0.5 * 2 + 1000.0 * 2 / 10);
  EXPECT_DOUBLE_EQ(ScoreText("ÉTÉ est là", {"été", "été"}), 0.5 * 2 + 1000.0 * 2 / 10);
  EXPECT_EQ(ScoreText("nothing to see here", {"doctor"}), 0);
}

TEST(RAGSnippetTest, WindowInCharacters) {
  // Multi-byte characters everywhere, so a window counted in bytes shows at once.
  std::string chapter = repeat("甲", 1000) + "退婚" + repeat("乙", 3998);
  std::string s = ExtractSnippet(chapter, {"退婚"});
  // Characters 834 to 1,333 with "..." on both sides.
  EXPECT_EQ(s, "..." + repeat("甲", 166) + "退婚" + repeat("乙", 332) + "...");

  // Near the end the window is moved back to end at the last character.
  std::string tail = repeat("甲", 990) + "退婚" + repeat("乙", 8);
  EXPECT_EQ(ExtractSnippet(tail, {"退婚"}), "..." + repeat("甲", 490) + "退婚" + repeat("乙", 8));
  // Near the start it begins at the first character.
  std::string head = repeat("甲", 10) + "退婚" + repeat("乙", 988);
  EXPECT_EQ(ExtractSnippet(head, {"退婚"}), repeat("甲", 10) + "退婚" + repeat("乙", 488) + "...");
  // The earliest of several terms decides, found without case.
  std::string two = repeat("甲", 600) + "DOCTOR" + repeat("乙", 100) + "退婚" + repeat("丙", 400);
  EXPECT_TRUE(ExtractSnippet(two, {"退婚", "doctor"}).starts_with("..." + repeat("甲", 166) + "DOCTOR"));
  // No occurrence: the first 500 characters; a short chapter whole, trimmed.
  EXPECT_EQ(ExtractSnippet(repeat("甲", 600), {"退婚"}), repeat("甲", 500) + "...");
  EXPECT_EQ(ExtractSnippet("  短章  \n", {"退婚"}), "短章");
}

TEST(RAGNamesTest, ChapterFilesAndSourceLabels) {
  struct Case {
    const char* Name;
    bool Chapter;
  };
  for (const Case& c :
       {Case{"chapter12.md", true}, Case{"Chapter 3.txt", true}, Case{"CHAPTER7.TXT", true},
        Case{"第12章.txt", true}, Case{"第 3 章.md", true}, Case{"第3章.txt", true}, Case{"notes.txt", false},
        Case{"chapter.txt", false}, Case{"第三章.txt", false}, Case{"chapter1.txt.bak", false},
        Case{"xchapter1.txt", false}, Case{"第3章.doc", false}}) {
    EXPECT_EQ(IsChapterFileName(c.Name), c.Chapter) << c.Name;
  }
  EXPECT_EQ(FormatSourcePath("xuanhuan/逆天剑尊/第3章.md"), "玄幻修仙 / 逆天剑尊 / 第3章.md");
  EXPECT_EQ(FormatSourcePath("tianchong/dushi/chapter1.txt"), "现言甜宠 / 都市网文 / chapter1.txt");
  EXPECT_EQ(FormatSourcePath("xuanhuanx/chapter1.txt"), "xuanhuanx / chapter1.txt");
  EXPECT_EQ(FormatSourcePath("chapter1.txt"), "chapter1.txt");
}

TEST_F(RAGTest, LocalCorpus) {
  auto t = NewRAGSearch();
  const std::string corpus = std::string(PENLARK_TESTDATA_DIR) + "/ragcorpus";
  SetRAGConfig(local(corpus));
  // notes.txt is no chapter and the nine-character chapter never matches; the highest scores
  // come first.
  EXPECT_EQ(call(t, R"({"query":"退婚，doctor","top_k":2})"),
            "Found 2 relevant chapter(s) for query: 退婚，doctor\n\n"
            "--- Reference 1 (score: 36.21) ---\n"
            "Source: 玄幻修仙 / 逆天剑尊 / 第12章.md\n"
            "药老现身，传授焚决。少年握紧拳头，想起那日退婚的屈辱。\n\n"
            "--- Reference 2 (score: 35.21) ---\n"
            "Source: 都市网文 / 神医归来 / Chapter 1.txt\n"
            "The Doctor returned to the city. 神医下山，第一天就被未婚妻上门退婚。\n"
            "He smiled: the doctor never forgets.");
  // The configured count applies when the call gives none.
  SetRAGConfig(local(corpus, 1));
  std::string one = call(t, R"({"query":"莫欺少年穷"})");
  EXPECT_TRUE(
      one.starts_with("Found 1 relevant chapter(s) for query: 莫欺少年穷\n\n--- Reference 1 (score: "))
      << one;
  EXPECT_NE(one.find("Source: 玄幻修仙 / 逆天剑尊 / 第3章.txt\n"), std::string::npos) << one;

  EXPECT_EQ(call(t, R"({"query":"退"})"), "No search terms extracted from query.");
  EXPECT_EQ(call(t, R"({"query":"不存在的词"})"),
            "No matching chapters found in " + corpus + " for query: 不存在的词");
  SetRAGConfig(local(path("missing")));
  EXPECT_EQ(call(t, R"({"query":"退婚"})"),
            "No matching chapters found in " + path("missing") + " for query: 退婚");
}

TEST_F(RAGTest, LocalWalkOpensRegularFilesOnlyAndStopsWhenCancelled) {
  std::filesystem::create_directories(path("corpus/xuanhuan"));
  write("corpus/xuanhuan/第1章.txt", "一个关于退婚的故事，写得很长很长。");
  write("outside.txt", "退婚退婚退婚退婚退婚退婚退婚退婚退婚退婚退婚");
  // A FIFO named like a chapter would block an ordinary open for ever; a link named like a
  // chapter leads out of the corpus; a linked folder too.
  ASSERT_EQ(::mkfifo(path("corpus/xuanhuan/第2章.txt").c_str(), 0600), 0);
  std::filesystem::create_symlink(path("outside.txt"), path("corpus/第3章.txt"));
  std::filesystem::create_directories(path("elsewhere"));
  write("elsewhere/第4章.txt", "退婚退婚退婚退婚退婚退婚退婚退婚退婚退婚退婚");
  std::filesystem::create_directory_symlink(path("elsewhere"), path("corpus/linked"));

  auto t = NewRAGSearch();
  SetRAGConfig(local(path("corpus")));
  std::string out = call(t, R"({"query":"退婚"})");
  EXPECT_TRUE(out.starts_with("Found 1 relevant chapter(s)")) << out;
  EXPECT_NE(out.find("Source: 玄幻修仙 / 第1章.txt"), std::string::npos) << out;

  // The corpus root itself may be a link: it is the folder the user named.
  std::filesystem::create_directory_symlink(path("corpus"), path("kb"));
  SetRAGConfig(local(path("kb")));
  EXPECT_TRUE(call(t, R"({"query":"退婚"})").starts_with("Found 1 relevant chapter(s)"));

  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  EXPECT_EQ(call(t, R"({"query":"退婚"})", ctx), "error: rag_search: walk local path: context canceled");
}

TEST_F(RAGTest, ArgumentsAndSettings) {
  auto t = NewRAGSearch();
  const std::string not_configured =
      "error: RAG search is not configured. Use /rag init <path> to set up local knowledge base, or /rag "
      "remote to "
      "configure a remote service.";
  EXPECT_EQ(call(t, R"({"query":"x"})"), not_configured);
  config::RAGConfig c = local(path(""));
  c.Enabled = false;
  SetRAGConfig(c);
  EXPECT_EQ(call(t, R"({"query":"退婚"})"), not_configured);

  SetRAGConfig(local(dir_));
  struct Case {
    const char* Args;
    const char* Want;
  };
  for (const Case& k : {Case{"[1]", "error: rag_search: invalid arguments: "},
                        Case{"{", "error: rag_search: invalid arguments: "},
                        Case{R"({"query":5})", "error: rag_search: invalid arguments: "},
                        Case{R"({"query":"x","top_k":"3"})", "error: rag_search: invalid arguments: "},
                        Case{R"({"query":""})", "error: rag_search: query is required"},
                        Case{"{}", "error: rag_search: query is required"}}) {
    EXPECT_TRUE(call(t, k.Args).starts_with(k.Want)) << k.Args << " gave " << call(t, k.Args);
  }
}

class RAGRemoteTest : public RAGTest {
 protected:
  void SetUp() override {
    RAGTest::SetUp();
    ::setenv("PENLARK_TEST_RAG_KEY", "sk-rag", 1);
    // The stub is on loopback; a client without proxies keeps the environment's proxy
    // variables away from it.
    netclient::ProxySpec off;
    off.Mode = "off";
    client_ = *netclient::NewHTTPClient({}, {}, {}, {}, off);
  }
  config::RAGConfig remote(const std::string& endpoint, int64_t top_k = 0) const {
    config::RAGConfig c;
    c.Enabled = true;
    c.Mode = "remote";
    c.Endpoint = endpoint;
    c.ApiKeyEnv = "PENLARK_TEST_RAG_KEY";
    c.IndexName = "novels";
    c.TopK = top_k;
    return c;
  }
  testsupport::FakeModelServer srv_;
  std::shared_ptr<netclient::HTTPClient> client_;
};

TEST_F(RAGRemoteTest, RequestAndAnswer) {
  auto t = NewRAGSearch(client_);
  // Trailing slashes of the endpoint go before "/search".
  SetRAGConfig(remote(srv_.URL() + "/kb//", 8));
  srv_.Enqueue(Reply::Json(200, R"({"results":[
      {"content":"第一段","score":0.876,"metadata":{"title":"逆天剑尊 第3章"}},
      {"content":"second <passage>","score":0.5,"metadata":{"title":7}},
      {"content":"third","score":0.1}],"took":3})"));
  EXPECT_EQ(call(t, R"({"query":"退婚 <打脸> & 爽点"})"),
            "Found 3 relevant novel reference(s) for query: 退婚 <打脸> & 爽点\n\n"
            "--- Reference 1 (relevance: 0.88) ---\nSource: 逆天剑尊 第3章\n第一段\n\n"
            "--- Reference 2 (relevance: 0.50) ---\nsecond <passage>\n\n"
            "--- Reference 3 (relevance: 0.10) ---\nthird");
  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Path, "/kb/search");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-rag");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Body, R"({"index_name":"novels","query":"退婚 \u003c打脸\u003e \u0026 爽点","top_k":8})");

  // The count: the call's, else the configured one, else 5; never above 20. The index name is
  // sent even when empty.
  struct Count {
    int64_t Configured;
    const char* Args;
    int64_t Want;
  };
  for (const Count& k :
       {Count{8, R"({"query":"q","top_k":0})", 8}, Count{8, R"({"query":"q","top_k":50})", 20},
        Count{0, R"({"query":"q"})", 5}, Count{30, R"({"query":"q"})", 20},
        Count{8, R"({"query":"q","top_k":-2})", 8}, Count{8, R"({"query":"q","top_k":3})", 3}}) {
    auto c = remote(srv_.URL(), k.Configured);
    c.IndexName = "";
    SetRAGConfig(c);
    srv_.Enqueue(Reply::Json(200, R"({"results":[]})"));
    EXPECT_EQ(
        call(t, k.Args),
        "No relevant novel references found for this query. Try a different query or broader search terms.");
    EXPECT_EQ(srv_.Requests().back().Body,
              base::Sprintf(R"({"index_name":"","query":"q","top_k":%d})", k.Want))
        << k.Args;
  }
}

TEST_F(RAGRemoteTest, AnswerShapesAndStatuses) {
  auto t = NewRAGSearch(client_);
  SetRAGConfig(remote(srv_.URL()));
  const std::string none =
      "No relevant novel references found for this query. Try a different query or broader search terms.";
  struct Case {
    int Status;
    std::string Body;
    std::string Want;
  };
  const Case cases[] = {
      {200, "plain answer text", "plain answer text"},  // not JSON: returned as it came
      {200, "{}", none},
      {200, R"({"results":null})", none},
      {200, "null", none},
      {200, R"({"results":"many"})", R"({"results":"many"})"},                    // wrong type
      {200, R"({"results":[{"content":1}]})", R"({"results":[{"content":1}]})"},  // wrong type
      {200, R"({"results":[{"content":"c","score":"high"}]})",
       R"({"results":[{"content":"c","score":"high"}]})"},
      {200, R"([{"content":"c"}])", R"([{"content":"c"}])"},
      {201, R"({"results":[]})", R"(error: rag_search: server returned 201: {"results":[]})"},
      {401, "bad key", "error: rag_search: server returned 401: bad key"},
      {500, "", "error: rag_search: server returned 500: "},
  };
  for (const auto& c : cases) {
    srv_.Enqueue(Reply(c.Status).ContentType("application/json").Write(c.Body));
    EXPECT_EQ(call(t, R"({"query":"q"})"), c.Want) << c.Status << " " << c.Body;
  }
}

TEST_F(RAGRemoteTest, SettingsThatStopTheRequest) {
  auto t = NewRAGSearch(client_);
  // Local mode without a path searches remotely.
  auto c = remote("");
  c.Mode = "local";
  SetRAGConfig(c);
  EXPECT_EQ(call(t, R"({"query":"q"})"),
            "error: RAG remote endpoint is not configured. Set [rag].endpoint in penlark.toml.");
  c = remote(srv_.URL());
  c.ApiKeyEnv = "PENLARK_TEST_RAG_KEY_UNSET";
  SetRAGConfig(c);
  EXPECT_EQ(
      call(t, R"({"query":"q"})"),
      "error: RAG API key not found: environment variable PENLARK_TEST_RAG_KEY_UNSET is empty or not set");
  ::setenv("PENLARK_TEST_RAG_KEY", "", 1);
  SetRAGConfig(remote(srv_.URL()));
  EXPECT_EQ(call(t, R"({"query":"q"})"),
            "error: RAG API key not found: environment variable PENLARK_TEST_RAG_KEY is empty or not set");
  EXPECT_EQ(srv_.RequestCount(), 0u);

  // The key is read on every call, not when the settings are published.
  ::setenv("PENLARK_TEST_RAG_KEY", "sk-later", 1);
  srv_.Enqueue(Reply::Json(200, "{}"));
  call(t, R"({"query":"q"})");
  EXPECT_EQ(srv_.Requests().back().Header("Authorization"), "Bearer sk-later");

  srv_.Stop();
  std::string out = call(t, R"({"query":"q"})");
  EXPECT_TRUE(out.starts_with("error: rag_search: request failed: ")) << out;
  SetRAGConfig(remote("not a url"));
  out = call(t, R"({"query":"q"})");
  EXPECT_TRUE(out.starts_with("error: rag_search: create request: ")) << out;
}

// Settings published while calls run: every call sees one whole set of settings, the one before
// or the one after, never a mix.
TEST_F(RAGTest, SettingsSwappedDuringCalls) {
  for (const char* book : {"a", "bb"}) {
    std::filesystem::create_directories(path(book));
    write(std::string(book) + "/第1章.txt", std::string("章节内容：") + book + " 的故事，退婚之后。");
  }
  const config::RAGConfig first = local(path("a"), 3);
  config::RAGConfig second = local(path("bb"), 4);
  second.IndexName = "an index name long enough to live outside any short-string buffer";
  SetRAGConfig(first);

  auto t = NewRAGSearch();
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::vector<std::string> bad;
  std::mutex bad_mu;
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      while (!stop.load()) {
        std::string out = call(t, R"({"query":"退婚"})");
        bool whole_a = out.find("Source: 第1章.txt\n章节内容：a 的故事") != std::string::npos;
        bool whole_b = out.find("Source: 第1章.txt\n章节内容：bb 的故事") != std::string::npos;
        if (!out.starts_with("Found 1 relevant chapter(s) for query: 退婚") || whole_a == whole_b) {
          std::lock_guard lk(bad_mu);
          bad.push_back(out);
        }
        calls.fetch_add(1);
      }
    });
  }
  std::thread publisher([&] {
    for (int i = 0; i < 400 || calls.load() < 60; ++i) {
      SetRAGConfig(i % 2 == 0 ? second : first);
      auto seen = CurrentRAGConfig();
      if (*seen != first && *seen != second) {
        std::lock_guard lk(bad_mu);
        bad.push_back("a snapshot that was never published");
      }
    }
    stop.store(true);
  });
  publisher.join();
  for (auto& c : callers) c.join();
  EXPECT_TRUE(bad.empty()) << bad.front();
  EXPECT_GE(calls.load(), 60);
}

}  // namespace
}  // namespace penlark::tool::builtin
