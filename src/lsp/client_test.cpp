#include "lsp/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "lsp/test_util.h"
#include "tests/support/secret_env.h"
#include "tests/support/temp_dir.h"

namespace penlark::lsp {
namespace {

using base::Context;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ClientTest : public testsupport::TempDirTest {
 protected:
  std::unique_ptr<Client> start(std::map<std::string, std::string> env) {
    env["FAKE_LOG"] = path("log");
    auto c = Client::Start(Context::Background(),
                           ClientOptions{testing::FakeServerPath(), {"serve"}, std::move(env), "cpp", dir_});
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }
  std::vector<base::json::Value> logged(const std::string& method) { return testing::Logged(path("log"), method); }
  // Waits (bounded) until the log holds a line that contains needle.
  bool waitLog(const std::string& needle) {
    for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      for (const auto& l : testing::LogLines(path("log"))) {
        if (l.find(needle) != std::string::npos) return true;
      }
    }
    return false;
  }
  // Sets the file's modification time to sec seconds after the epoch.
  void setMtime(const std::string& name, time_t sec) {
    struct timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0);
  }
};

TEST_F(ClientTest, HandshakeSendsWhatTheClientSupports) {
  auto c = start({});
  ASSERT_TRUE(c);
  auto init = logged("initialize");
  ASSERT_EQ(init.size(), 1u);
  const auto& p = init[0]["params"];
  EXPECT_EQ(p["processId"], static_cast<int64_t>(::getpid()));
  EXPECT_EQ(p["rootUri"], PathToURI(dir_));
  EXPECT_EQ(base::json::Marshal(p["capabilities"]),
            R"({"general":{"positionEncodings":["utf-8","utf-16"]},)"
            R"("textDocument":{"hover":{"contentFormat":["plaintext","markdown"]},"publishDiagnostics":{"versionSupport":true}}})");
  // A request answered after the handshake: the server has read everything sent before it.
  ASSERT_TRUE(c->Query(Context::Background(), "textDocument/hover", "file:///x", {}));
  ASSERT_EQ(logged("initialized").size(), 1u);
  EXPECT_EQ(base::json::Marshal(logged("initialized")[0]["params"]), "{}");
}

TEST_F(ClientTest, PositionEncodingOfTheHandshake) {
  struct Case {
    std::string Named;
    std::string Want;
  } cases[] = {{"", "utf-16"}, {"utf-8", "utf-8"}, {"utf-16", "utf-16"}, {"utf-32", "utf-32"}};
  for (const auto& c : cases) {
    auto client = start({{"FAKE_ENC", c.Named}});
    ASSERT_TRUE(client);
    EXPECT_EQ(client->PositionEncoding(), c.Want) << c.Named;
    client->Close();
  }
}

TEST_F(ClientTest, AnswersServerRequests) {
  // Progress creation is answered with a null result under the server's own id; the
  // configuration request with one null per item; a stray answer is dropped.
  auto c = start({{"FAKE_ASK", "1"}});
  ASSERT_TRUE(c);
  EXPECT_TRUE(waitLog(R"({"jsonrpc":"2.0","id":7,"result":null})"));
  EXPECT_TRUE(waitLog(R"({"jsonrpc":"2.0","id":8,"result":[null,null,null]})"));
  // The connection still works afterwards.
  auto r = c->Query(Context::Background(), "textDocument/hover", "file:///x", {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "null");
}

TEST_F(ClientTest, RetriesWhileContentIsModified) {
  struct Case {
    int Refusals;
    bool Ok;
    size_t Requests;
  } cases[] = {{0, true, 1}, {4, true, 5}, {6, false, 6}};
  for (const auto& tc : cases) {
    std::filesystem::remove(path("log"));
    auto c = start({{"FAKE_MODIFIED", std::to_string(tc.Refusals)}, {"FAKE_DEF", R"({"uri":"file:///a"})"}});
    ASSERT_TRUE(c);
    const auto t0 = Clock::now();
    auto r = c->Query(Context::Background(), "textDocument/definition", "file:///x", {2, 3});
    const auto took = Clock::now() - t0;
    EXPECT_EQ(r.has_value(), tc.Ok) << tc.Refusals;
    if (r) {
      EXPECT_EQ(*r, R"({"uri":"file:///a"})");
    } else {
      EXPECT_TRUE(IsContentModified(r.error()));
      EXPECT_EQ(r.error().Message(), "lsp error -32801: content modified");
    }
    EXPECT_EQ(logged("textDocument/definition").size(), tc.Requests) << tc.Refusals;
    // 400 ms between attempts.
    const auto waits = std::min(tc.Refusals, 5);
    EXPECT_GE(took, waits * 400ms) << tc.Refusals;
    auto params = logged("textDocument/definition")[0]["params"];
    EXPECT_EQ(base::json::Marshal(params), R"({"position":{"character":3,"line":2},"textDocument":{"uri":"file:///x"}})");
  }
}

TEST_F(ClientTest, ConfiguredEnvironmentWins) {
  // The server inherits penlark's environment, and a configured variable replaces one it has.
  base::env::Setenv("FAKE_DEF", R"("inherited")");
  base::env::Setenv("FAKE_HOVER", R"("inherited")");
  auto c = start({{"FAKE_DEF", R"("configured")"}});
  base::env::Unsetenv("FAKE_DEF");
  base::env::Unsetenv("FAKE_HOVER");
  ASSERT_TRUE(c);
  auto def = c->Query(Context::Background(), "textDocument/definition", "file:///x", {});
  auto hover = c->Query(Context::Background(), "textDocument/hover", "file:///x", {});
  ASSERT_TRUE(def && hover);
  EXPECT_EQ(*def, R"("configured")");
  EXPECT_EQ(*hover, R"("inherited")");
}

// A server gets penlark's environment minus its secrets, and on top its configured env table,
// a secret name's included.
TEST_F(ClientTest, ServerEnvironmentHoldsNoSecretsButItsOwnTable) {
  testsupport::SecretEnv secrets;
  // The server writes its environment and exits, so the handshake fails once the file is whole.
  auto c = Client::Start(Context::Background(), ClientOptions{"/bin/sh",
                                                              {"-c", "env > '" + path("env") + "'"},
                                                              {{"PL_TEST_API_KEY", "from-its-table"}},
                                                              "cpp",
                                                              dir_});
  EXPECT_FALSE(c);
  const std::string seen = base::fs::ReadFile(path("env")).value_or("");
  EXPECT_EQ(testsupport::SecretEnv::Seen(seen), testsupport::SecretEnv::Passing());
  EXPECT_TRUE(testsupport::SecretEnv::HasEntry(seen, "PL_TEST_API_KEY", "from-its-table"));
}

TEST_F(ClientTest, RetryWaitEndsWithTheContext) {
  auto c = start({{"FAKE_MODIFIED", "6"}});
  ASSERT_TRUE(c);
  auto [ctx, cancel] = Context::Background().WithTimeout(100ms);
  auto r = c->Query(ctx, "textDocument/hover", "file:///x", {});
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded)) << r.error().Message();
}

TEST_F(ClientTest, SynchronisationSendsOnlyChanges) {
  write("a.cpp", "int a;\n");
  setMtime("a.cpp", 1000);
  auto c = start({{"FAKE_DETACH", "1"}});
  ASSERT_TRUE(c);
  const std::string uri = PathToURI(path("a.cpp"));
  EXPECT_EQ(c->DocVersion(uri), 0);
  ASSERT_TRUE(c->EnsureSynced(uri, path("a.cpp")));
  ASSERT_TRUE(c->EnsureSynced(uri, path("a.cpp")));
  EXPECT_EQ(c->DocVersion(uri), 1);
  // Same size, new modification time: the whole text again with version 2.
  write("a.cpp", "int b;\n");
  setMtime("a.cpp", 2000);
  ASSERT_TRUE(c->EnsureSynced(uri, path("a.cpp")));
  ASSERT_TRUE(c->EnsureSynced(uri, path("a.cpp")));
  EXPECT_EQ(c->DocVersion(uri), 2);
  // Bytes that are not UTF-8 reach the server as U+FFFD.
  write("a.cpp", "int \xff;\n");
  ASSERT_TRUE(c->EnsureSynced(uri, path("a.cpp")));
  c->Close();
  ASSERT_TRUE(waitLog(R"("method":"exit")"));

  auto opens = logged("textDocument/didOpen");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(base::json::Marshal(opens[0]["params"]),
            R"({"textDocument":{"languageId":"cpp","text":"int a;\n","uri":")" + uri + R"(","version":1}})");
  auto changes = logged("textDocument/didChange");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(base::json::Marshal(changes[0]["params"]),
            R"({"contentChanges":[{"text":"int b;\n"}],"textDocument":{"uri":")" + uri + R"(","version":2}})");
  EXPECT_EQ(changes[1]["params"]["contentChanges"][0]["text"], "int \xEF\xBF\xBD;\n");
  EXPECT_EQ(changes[1]["params"]["textDocument"]["version"], 3);
  // Shutdown and exit reached the server, in that order.
  auto lines = testing::LogLines(path("log"));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].find(R"("method":"shutdown")"), std::string::npos);
  EXPECT_NE(lines.back().find(R"("method":"exit")"), std::string::npos);
}

TEST_F(ClientTest, SimultaneousFirstUsesOpenOnce) {
  // Between the state check and the state update a synchronisation reads the file and writes it
  // to the server; callers arriving together must still send one didOpen, then nothing.
  write("big.cpp", std::string(size_t{1} << 20, 'x'));
  auto c = start({});
  ASSERT_TRUE(c);
  const std::string uri = PathToURI(path("big.cpp"));
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 6; ++i) ts.emplace_back([&] { EXPECT_TRUE(c->EnsureSynced(uri, path("big.cpp"))); });
  }
  EXPECT_EQ(c->DocVersion(uri), 1);
  c->Close();
  EXPECT_EQ(logged("textDocument/didOpen").size(), 1u);
  EXPECT_TRUE(logged("textDocument/didChange").empty());
}

TEST_F(ClientTest, MissingFileIsTheSyncError) {
  auto c = start({});
  ASSERT_TRUE(c);
  auto st = c->EnsureSynced("file:///nope", path("missing.cpp"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrNotExist));
  EXPECT_NE(st.error().Message().find(path("missing.cpp")), std::string::npos);
  EXPECT_TRUE(logged("textDocument/didOpen").empty());
}

TEST_F(ClientTest, DiagnosticsBelongToVersions) {
  // Published without a version for an open document: the document's current version.
  write("a.cpp", "x");
  setMtime("a.cpp", 1000);
  auto c = start({{"FAKE_PUBLISH", "noversion"}});
  ASSERT_TRUE(c);
  const std::string uri = PathToURI(path("a.cpp"));
  for (time_t t : {1000, 2000, 3000}) {
    setMtime("a.cpp", t);
    ASSERT_TRUE(c->EnsureSynced(uri, path("a.cpp")));
  }
  ASSERT_EQ(c->DocVersion(uri), 3);
  auto d = c->WaitDiagnostics(Context::Background(), uri, 3, 20s);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Message, "  v3 \n");
  EXPECT_EQ(d[0].Source, "vet");
  EXPECT_EQ(d[0].Range.Start.Line, 3);
  EXPECT_EQ(d[0].Range.Start.Character, 1);
}

TEST_F(ClientTest, DiagnosticsWaitIsBounded) {
  write("a.cpp", "x");
  const std::string uri = PathToURI(path("a.cpp"));
  {
    // A server that never publishes: the wait runs to its limit and finds nothing.
    auto c = start({});
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->EnsureSynced(uri, path("a.cpp")));
    const auto t0 = Clock::now();
    EXPECT_TRUE(c->WaitDiagnostics(Context::Background(), uri, 1, 300ms).empty());
    EXPECT_GE(Clock::now() - t0, 300ms);
    // ... or to the end of the caller's context.
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel();
    EXPECT_TRUE(c->WaitDiagnostics(ctx, uri, 1, 60s).empty());
  }
  {
    // With a version: answered as soon as it arrives.
    auto c = start({{"FAKE_PUBLISH", "version"}});
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->EnsureSynced(uri, path("a.cpp")));
    auto d = c->WaitDiagnostics(Context::Background(), uri, 1, 60s);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].Message, "  v1 \n");
  }
}

TEST_F(ClientTest, CloseKillsAServerThatHangsAtShutdown) {
  auto c = start({{"FAKE_HANG", "shutdown"}, {"FAKE_DETACH", "1"}});
  ASSERT_TRUE(c);
  const pid_t pid = c->Pid();
  ASSERT_GT(pid, 0);
  const auto t0 = Clock::now();
  c->Close();
  const auto took = Clock::now() - t0;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 15s);
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped
  EXPECT_TRUE(waitLog(R"("method":"exit")"));
}

TEST_F(ClientTest, CloseEndsAWriteTheServerDoesNotRead) {
  // The server stops reading: a large didOpen fills the pipe and waits. Close still ends within
  // its shutdown limit, and the waiting synchronisation fails.
  write("big.cpp", std::string(size_t{4} << 20, 'x'));
  auto c = start({{"FAKE_HANG", "read"}});
  ASSERT_TRUE(c);
  std::optional<base::Status> synced;
  std::jthread sync([&] { synced = c->EnsureSynced(PathToURI(path("big.cpp")), path("big.cpp")); });
  const auto t0 = Clock::now();
  c->Close();
  EXPECT_LT(Clock::now() - t0, 15s);
  sync.join();
  ASSERT_TRUE(synced);
  EXPECT_FALSE(*synced);
}

TEST_F(ClientTest, HandshakeEndsWithItsContext) {
  // A server that never answers initialize is given up when the context ends, and does not
  // outlive the failed start.
  auto [ctx, cancel] = Context::Background().WithTimeout(300ms);
  auto c = Client::Start(ctx, ClientOptions{testing::FakeServerPath(),
                                            {"serve"},
                                            {{"FAKE_HANG", "initialize"}, {"FAKE_LOG", path("log")}},
                                            "cpp",
                                            dir_});
  cancel();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::ErrDeadlineExceeded)) << c.error().Message();
}

TEST_F(ClientTest, StartFailureIsReturned) {
  auto c = Client::Start(Context::Background(), ClientOptions{path("missing-server"), {}, {}, "cpp", dir_});
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::ErrNotExist)) << c.error().Message();
}

TEST(URITest, PathAndURI) {
  struct Case {
    std::string Path;
    std::string URI;
  } cases[] = {
      {"/a/b.cpp", "file:///a/b.cpp"},
      {"/a b/c#d?.py", "file:///a%20b/c%23d%3F.py"},
      {"/x/-_.~$&+,:;=@", "file:///x/-_.~$&+,:;=@"},
      {"/é/%", "file:///%C3%A9/%25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathToURI(c.Path), c.URI);
    EXPECT_EQ(URIToPath(c.URI), c.Path);
  }
  EXPECT_EQ(URIToPath("untitled:/a%20b"), "/a b");
  EXPECT_EQ(URIToPath("file://host/p?q#f"), "/p");
  EXPECT_EQ(URIToPath("file:///bad%zz"), "file:///bad%zz");
  EXPECT_EQ(URIToPath("file:///cut%4"), "file:///cut%4");
}

}  // namespace
}  // namespace penlark::lsp
