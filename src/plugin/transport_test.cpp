/*
 * Tests drive both transports against real peers. Stdio servers are small shell scripts or Node
 * programs started through NewStdioTransport; HTTP servers are a scripted in-process cpp-httplib
 * server or a Node peer. The stdio cases check id numbering, which lines count as replies, stored
 * read errors with the stderr tail, timeouts, shutdown of stubborn servers, command lookup through
 * PATH and the login shell, and the environment the child gets. The HTTP cases check JSON and
 * event-stream replies, status errors, header merging, and the session id carried from a response
 * into later requests.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/env.h"
#include "base/fdreader.h"
#include "base/fs.h"
#include "base/json.h"
#include "plugin/internal.h"
#include "plugin/peers_test.h"
#include "tests/support/secret_env.h"
#include "tests/support/temp_dir.h"

namespace penlark::plugin {
namespace {

using testing::NodeSpec;
using testing::ShellSpec;
namespace json = base::json;

// Starts with the background context, so only Close or destruction ends the server; a start
// failure is recorded as a test failure and yields null.
std::unique_ptr<Transport> stdio(const Spec& spec) {
  auto t = NewStdioTransport(base::Context::Background(), spec);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().Message());
  return t ? std::move(*t) : nullptr;
}

// Parses the raw result text; a failed call records a test failure and returns an empty value.
json::Value call(Transport& t, const std::string& method, base::Context ctx = base::Context::Background()) {
  auto r = t.Call(ctx, method, json::Value::object());
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? *json::Parse(*r) : json::Value();
}

// The mirror peer answers each call with the request it received and the notifications seen since
// the last call. The second call shows that ids count 1 then 2 and that the notification carried
// no id.
TEST(StdioTransport, IdsParamsAndTheNotification) {
  auto t = stdio(NodeSpec("mirror", "mcp/mirror_stdio.mjs"));
  ASSERT_TRUE(t);
  auto first = call(*t, "a");
  EXPECT_EQ(first["request"]["id"], 1);
  EXPECT_EQ(first["request"]["jsonrpc"], "2.0");
  EXPECT_EQ(first["request"]["params"], json::Value::object());
  ASSERT_TRUE(t->Notify(base::Context::Background(), "notifications/initialized", json::Value::object()));
  auto second = call(*t, "b");
  EXPECT_EQ(second["request"]["id"], 2);
  ASSERT_EQ(second["notes"].size(), 1u);
  EXPECT_FALSE(second["notes"][0].contains("id"));
  EXPECT_EQ(second["notes"][0]["params"], json::Value::object());
  auto err = t->Call(base::Context::Background(), "fail", json::Value::object());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), R"(plugin "mirror": rpc error -32000: failed)");
}

// Each case: what the server prints after reading one request, and the result or error expected.
TEST(StdioTransport, ScriptedReplies) {
  struct Case {
    const char* Name;
    std::string Script;
    std::string WantResult;  // empty: an error is expected
    std::string WantErr;
  };
  const std::string reply = R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})";
  // The trailing sleep keeps the server alive, so a success can come only from a reply line. A
  // line holding a NUL byte is not read as a reply, and a string id "1" does not match call 1.
  std::vector<Case> cases = {
      {"server request and noise skipped",
       "read l; printf '\\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\\nnot json\\n\\n" + reply +
           "\\n'; sleep 30",
       R"({"ok":true})", ""},
      {"unknown id dropped", "read l; printf '{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":1}\\n" + reply + "\\n'; sleep 30",
       R"({"ok":true})", ""},
      {"a NUL byte after a reply makes it no reply",
       "read l; printf '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"first\"}\\000\\n" + reply +
           "\\n'; sleep 30",
       R"({"ok":true})", ""},
      {"string id is not a reply", "read l; printf '{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":1}\\n" + reply +
                                       "\\n'; sleep 30",
       R"({"ok":true})", ""},
      {"exit before the reply", "read l; echo 'it broke' >&2; exit 1", "",
       R"(plugin "s": read: EOF: stderr: it broke)"},
      {"exit without stderr", "read l; exit 0", "", R"(plugin "s": read: EOF)"},
      {"line over 16 MiB", "read l; head -c 17000000 /dev/zero | tr '\\0' a; echo", "",
       R"(plugin "s": read: line exceeds 16 MiB)"},
  };
  // The 17,000,000-byte line exceeds 16 MiB, which is 16,777,216 bytes, so the read loop fails
  // with its fixed text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case gets a fresh server named s, so every expected error starts with plugin "s".
    auto t = stdio(ShellSpec("s", c.Script));
    ASSERT_TRUE(t);
    auto r = t->Call(base::Context::Background(), "x", json::Value::object());
    if (!c.WantResult.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.WantResult);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.WantErr);
      // Every later call fails the same way at once.
      auto again = t->Call(base::Context::Background(), "x", json::Value::object());
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().Message(), c.WantErr);
    }
  }
}

// 20,000 bytes of 'a' and a final 'b' go to stderr; the error keeps only the last 16384 bytes,
// ending in 'b'.
TEST(StdioTransport, StderrTailKeepsTheLastBytes) {
  auto t = stdio(ShellSpec("s", "read l; head -c 20000 /dev/zero | tr '\\0' a >&2; printf 'b' >&2; exit 1"));
  ASSERT_TRUE(t);
  auto r = t->Call(base::Context::Background(), "x", json::Value::object());
  ASSERT_FALSE(r);
  const std::string prefix = R"(plugin "s": read: EOF: stderr: )";
  ASSERT_TRUE(r.error().Message().starts_with(prefix));
  std::string tail = r.error().Message().substr(prefix.size());
  EXPECT_EQ(tail.size(), 16384u);
  EXPECT_EQ(tail.back(), 'b');
}

TEST(StdioTransport, TimedOutCallLeavesTheNextOneIntact) {
  // The first reply comes only after the second request arrived.
  auto t = stdio(ShellSpec("s",
                           "read a; read b; printf '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":1}\\n"
                           "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":2}\\n'; sleep 30"));
  ASSERT_TRUE(t);
  // The 100 ms deadline passes while the server still waits for a second line, so call 1 times out
  // and its id is unregistered. Call 2's request releases both replies; the reply for id 1 is
  // dropped and call 2 gets "2".
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::milliseconds(100));
  auto r = t->Call(ctx, "x", json::Value::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded));
  auto next = t->Call(base::Context::Background(), "y", json::Value::object());
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(*next, "2");
}

// The server ignores SIGTERM, yet Close must return within four seconds, and a later call still
// fails with the plugin's name.
TEST(StdioTransport, CloseEndsAServerThatIgnoresItsInput) {
  auto t = stdio(ShellSpec("s", "trap '' TERM; exec sleep 300"));
  ASSERT_TRUE(t);
  const auto t0 = std::chrono::steady_clock::now();
  t->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  auto r = t->Call(base::Context::Background(), "x", json::Value::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(R"(plugin "s": )")) << r.error().Message();
}

// With stdout closed, the read loop sees EOF at once while the process keeps running. The call
// therefore waits only kStderrExitWait for an exit that never comes, then returns with the stderr
// tail.
TEST(StdioTransport, ServerThatClosedItsOutputButRunsDoesNotHoldCalls) {
  auto t = stdio(ShellSpec("s", "exec 1>&-; echo closing >&2; exec sleep 300"));
  ASSERT_TRUE(t);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = t->Call(base::Context::Background(), "x", json::Value::object());
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  EXPECT_EQ(r.error().Message(), R"(plugin "s": read: EOF: stderr: closing)");
}

TEST(StdioTransport, StartFailures) {
  Spec empty;
  empty.Name = "e";
  empty.Command = "  ";
  auto r = NewStdioTransport(base::Context::Background(), empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(stdio plugin "e": command is required)");

  // The probe is replaced by one that returns nothing, so the host's login shell cannot add a
  // PATH; the old probe is restored before any assertion can end the test.
  auto prev = internal::SetStdioShellPATHFunc([](const base::Context&) { return std::string(); });
  Spec missing;
  missing.Name = "m";
  missing.Command = "no-such-server-xyz";
  // "." and "bin" are relative and skipped, "/nonexistent" holds nothing, and the error quotes the
  // PATH as searched.
  missing.Env["PATH"] = "/nonexistent:.:bin";
  r = NewStdioTransport(base::Context::Background(), missing);
  internal::SetStdioShellPATHFunc(prev);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            R"(stdio plugin "m": command "no-such-server-xyz" not found on PATH; GUI launches and non-interactive )"
            R"(sessions may not inherit your shell PATH. Use an absolute command path or set PATH in the MCP server )"
            R"(env. PATH="/nonexistent:.:bin")");
}

class ShellProbe : public testsupport::TempDirTest {};

// The fake shell prints two markers, and the later one supplies the login PATH, which goes in
// front of the spec's PATH. The server echoes the PATH it received, bin:/usr/bin:/bin, with the
// duplicate /usr/bin dropped.
TEST_F(ShellProbe, LoginShellPathFindsTheServerAndLastMarkerWins) {
  const std::string bin = path("bin");
  std::filesystem::create_directories(bin);
  write("bin/my-server",
        "#!/bin/sh\nread l; printf '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"path\":\"%s\"}}\\n' \"$PATH\"\n");
  std::filesystem::permissions(path("bin/my-server"), std::filesystem::perms::owner_all);
  write("fake-shell", "#!/bin/sh\nprintf '\\n__penlark_PATH__=/early/marker\\n__penlark_PATH__=" + bin +
                          ":/usr/bin\\n'\n");
  std::filesystem::permissions(path("fake-shell"), std::filesystem::perms::owner_all);
  // Saved so SHELL can be restored right after the start, before assertions that could end the
  // test early.
  const std::string old_shell = base::env::Getenv("SHELL");
  ::setenv("SHELL", path("fake-shell").c_str(), 1);
  EXPECT_EQ(internal::DefaultStdioShellPATH(base::Context::Background()), bin + ":/usr/bin");
  Spec s;
  s.Name = "p";
  s.Command = "my-server";
  s.Env["PATH"] = "/usr/bin:/bin";
  auto t = NewStdioTransport(base::Context::Background(), s);
  ::setenv("SHELL", old_shell.c_str(), 1);
  ASSERT_TRUE(t) << t.error().Message();
  auto r = (*t)->Call(base::Context::Background(), "x", json::Value::object());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*json::Parse(*r))["path"], bin + ":/usr/bin:/bin");
}

// A server gets penlark's environment minus its secrets, and on top the values its own env
// table passes on purpose, a secret name's included.
TEST_F(ShellProbe, ServerEnvironmentHoldsNoSecretsButItsOwnTable) {
  testsupport::SecretEnv secrets;
  const std::map<std::string, std::string> tables[] = {
      {},
      {{testsupport::kConfiguredKeyName, "from-its-table"}, {"PL_TEST_API_KEY", "also-from-its-table"}},
  };
  // The first table is empty and the second names secret keys on purpose. Each run compares the
  // secrets the child saw with SecretEnv::Passing and requires every table entry to be present.
  for (const auto& table : tables) {
    SCOPED_TRACE(table.size());
    // The server writes its environment and exits before it answers, so the call fails once the
    // file is whole.
    Spec s = ShellSpec("env", "read l; env > '" + path("env") + "'; exit 1");
    s.Env = table;
    auto t = stdio(s);
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->Call(base::Context::Background(), "x", json::Value::object()));
    const std::string seen = base::fs::ReadFile(path("env")).value_or("");
    EXPECT_EQ(testsupport::SecretEnv::Seen(seen), testsupport::SecretEnv::Passing());
    for (const auto& [k, v] : table) EXPECT_TRUE(testsupport::SecretEnv::HasEntry(seen, k, v)) << k;
  }
}

// "junk" has no '=', so it is never matched. A has two entries and the last wins; setting A
// collapses both into one entry at the first one's place, and a new key is appended. With PATH
// ".:bin:/bin", only /bin is searched.
TEST(EnvLists, Operations) {
  std::vector<std::string> env = {"A=1", "junk", "B=2", "A=3"};
  EXPECT_EQ(internal::EnvValue(env, "A"), "3");
  EXPECT_EQ(internal::EnvValue(env, "junk"), std::nullopt);
  EXPECT_EQ(internal::SetEnvValue(env, "A", "9"), (std::vector<std::string>{"A=9", "junk", "B=2"}));
  EXPECT_EQ(internal::SetEnvValue(env, "C", "4"), (std::vector<std::string>{"A=1", "junk", "B=2", "A=3", "C=4"}));
  EXPECT_EQ(internal::MergePathLists("/a::/b", "/b:/c:"), "/a:/b:/c");
  EXPECT_EQ(internal::LookPathInEnv("sh", {"PATH=.:bin:/bin"}), "/bin/sh");
  EXPECT_EQ(internal::LookPathInEnv("sh", {"PATH="}), std::nullopt);
}

// ---- HTTP -----------------------------------------------------------------------------------------

// A scripted HTTP peer on 127.0.0.1: each request gets the next scripted answer; requests are kept.
class ScriptedHTTP {
 public:
  struct Answer {
    int Status = 200;
    std::string ContentType = "application/json";
    std::string Body;
    std::map<std::string, std::string> Headers{};
  };
  // Answers are used first in, first out; when none are left, a request gets the default 200 JSON
  // answer with an empty body. Every request is kept for later checks.
  ScriptedHTTP() {
    svr_.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      Answer a = answers_.empty() ? Answer{} : answers_.front();
      if (!answers_.empty()) answers_.erase(answers_.begin());
      res.status = a.Status;
      for (const auto& [k, v] : a.Headers) res.set_header(k, v);
      res.set_content(a.Body, a.ContentType);
    });
    svr_.set_keep_alive_max_count(1);  // no idle connection holds stop()
    // bind_to_any_port picks a free loopback port before the listener thread starts.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    // Listening runs on its own thread, and the loop after it waits until the server is running,
    // so the first request cannot race the start.
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::yield();
  }
  ~ScriptedHTTP() {
    // stop ends listen_after_bind, so the join returns.
    svr_.stop();
    thread_.join();
  }
  void Push(Answer a) {
    std::lock_guard lk(mu_);
    answers_.push_back(std::move(a));
  }
  std::vector<httplib::Request> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  Spec MakeSpec() const {
    Spec s;
    s.Name = "h";
    s.Type = "http";
    s.URL = "http://127.0.0.1:" + std::to_string(port_) + "/mcp";
    return s;
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Answer> answers_;
  std::vector<httplib::Request> requests_;
};

TEST(HTTPTransport, Answers) {
  struct Case {
    const char* Name;
    ScriptedHTTP::Answer Reply;
    std::string WantResult;
    std::string WantErr;
  };
  // The error body is two spaces and 10,000 'e's; 4096 bytes are read, and trimming removes the
  // spaces, leaving 4094 'e's.
  const std::string big(10000, 'e');
  std::vector<Case> cases = {
      {"json", {200, "application/json", R"( {"jsonrpc":"2.0","id":99,"result":{"a":1}} )"}, R"({"a":1})", ""},
      {"missing content type is json", {200, "", R"({"jsonrpc":"2.0","id":1,"result":2})"}, "2", ""},
      {"sse with progress first and data split over lines",
       {200, "text/event-stream; charset=utf-8",
        "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
        ": comment\nid: 5\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\n"
        "data: \"result\":{\"b\":2}}\n\n"},
       "{\"b\":2}", ""},
      {"sse reply for another id then ours without a final empty line",
       {200, "text/event-stream",
        "data: {\"jsonrpc\":\"2.0\",\"id\":4,\"result\":1}\r\n\r\ndata:{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":3}"},
       "3", ""},
      {"sse without our reply",
       {200, "text/event-stream", "data: {\"jsonrpc\":\"2.0\",\"id\":4,\"result\":1}\n\n"},
       "",
       R"(plugin "h": SSE stream ended without a response to id 1)"},
      {"sse error reply",
       {200, "text/event-stream", "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-1,\"message\":\"no\"}}\n\n"},
       "",
       R"(plugin "h": rpc error -1: no)"},
      {"json error reply", {200, "application/json", R"({"jsonrpc":"2.0","id":1,"error":{"code":5,"message":"bad"}})"},
       "", R"(plugin "h": rpc error 5: bad)"},
      {"202 with empty body", {202, "application/json", ""}, "", "plugin \"h\": decode response: "},
      {"error body cut at 4096", {500, "text/plain", "  " + big}, "",
       "plugin \"h\": x: http 500: " + std::string(4096 - 2, 'e')},
  };
  // Each case sends one call, id 1, to a fresh server; the first case's reply carries id 99 and is
  // still accepted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ScriptedHTTP srv;
    srv.Push(c.Reply);
    auto t = NewHTTPTransport(srv.MakeSpec());
    ASSERT_TRUE(t);
    auto r = (*t)->Call(base::Context::Background(), "x", json::Value::object());
    if (!c.WantResult.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.WantResult);
    } else {
      ASSERT_FALSE(r);
      // A prefix match, because the 202 case's parse error text comes from the JSON library.
      EXPECT_TRUE(r.error().Message().starts_with(c.WantErr)) << r.error().Message();
    }
  }
}

// Four answers script the session: s1 from the first call, nothing from the second, and s2 from a
// 202 answer to the notification. Requests 2 and 3 carry s1, and request 4 carries s2.
TEST(HTTPTransport, HeadersAndTheSessionId) {
  ScriptedHTTP srv;
  const std::string ok = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  srv.Push({200, "application/json", ok, {{"Mcp-Session-Id", "s1"}}});
  srv.Push({200, "application/json", ok, {}});
  srv.Push({202, "application/json", "", {{"Mcp-Session-Id", "s2"}}});
  srv.Push({200, "application/json", ok, {}});
  Spec spec = srv.MakeSpec();
  // Configured keys are canonicalized, so "accept" replaces the default Accept and x-api-key
  // arrives as X-Api-Key.
  spec.Headers = {{"x-api-key", "k"}, {"accept", "application/json"}};
  auto t = NewHTTPTransport(spec);
  ASSERT_TRUE(t);
  const auto bg = base::Context::Background();
  ASSERT_TRUE((*t)->Call(bg, "a", json::Value::object()));
  ASSERT_TRUE((*t)->Call(bg, "b", json::Value::object()));
  ASSERT_TRUE((*t)->Notify(bg, "n", json::Value::object()));
  ASSERT_TRUE((*t)->Call(bg, "c", json::Value::object()));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_FALSE(reqs[0].has_header("Mcp-Session-Id"));
  EXPECT_EQ(reqs[1].get_header_value("Mcp-Session-Id"), "s1");
  EXPECT_EQ(reqs[2].get_header_value("Mcp-Session-Id"), "s1");
  EXPECT_EQ(reqs[3].get_header_value("Mcp-Session-Id"), "s2");
  EXPECT_EQ(reqs[0].get_header_value("Accept"), "application/json");
  EXPECT_EQ(reqs[0].get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].get_header_value("X-Api-Key"), "k");
  // The second call got id 2, and the notification body has no id.
  EXPECT_EQ(*json::Parse(reqs[1].body), json::Value::parse(R"({"jsonrpc":"2.0","id":2,"method":"b","params":{}})"));
  EXPECT_EQ(*json::Parse(reqs[2].body), json::Value::parse(R"({"jsonrpc":"2.0","method":"n","params":{}})"));
  EXPECT_EQ(internal::CanonicalHeaderKey("x-API-key"), "X-Api-Key");
}

TEST(HTTPTransport, Failures) {
  Spec s;
  s.Name = "h";
  auto t = NewHTTPTransport(s);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), R"(http plugin "h": url is required)");

  ScriptedHTTP srv;
  srv.Push({404, "text/plain", "nope"});
  auto ok = NewHTTPTransport(srv.MakeSpec());
  ASSERT_TRUE(ok);
  // A non-2xx answer to a notification fails with the status but without the body text.
  auto n = (*ok)->Notify(base::Context::Background(), "n", json::Value::object());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), R"(plugin "h": n: http 404)");

  Spec closed = srv.MakeSpec();
  // Port 1 on the loopback is expected to refuse the connection, so the error comes from the
  // connection, prefixed with the method.
  closed.URL = "http://127.0.0.1:1/mcp";
  auto c = NewHTTPTransport(closed);
  auto r = (*c)->Call(base::Context::Background(), "m", json::Value::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(R"(plugin "h": m: )")) << r.error().Message();
}

TEST(HTTPTransport, UnauthorizedPeerNamesItsStatus) {
  // The peer prints a line whose text after its first five characters is its port; initialize
  // through Client::Start must fail, naming the 401 and the body.
  auto p = testing::StartPeer("mcp/http_401.mjs");
  ASSERT_TRUE(p);
  base::FdReader rd(p->StdoutFd());
  auto line = rd.ReadLine(100);
  ASSERT_TRUE(line);
  Spec s;
  s.Name = "auth";
  s.Type = "http";
  s.URL = "http://127.0.0.1:" + line->substr(5) + "/mcp";
  auto c = Client::Start(base::Context::Background(), base::Context::Background(), s);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with(R"(plugin "auth": initialize: http 401: {"error":"unauthorized")"))
      << c.error().Message();
}

}  // namespace
}  // namespace penlark::plugin
