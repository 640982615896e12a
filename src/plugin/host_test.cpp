/*
 * Tests the plugin client's transports against the reference server and a peer that echoes request
 * headers, then the host: parallel start with failures, abort on error, an empty start, the
 * background listing, concurrent Add, Remove and Close, and the lazy tools. eventually polls a
 * condition for up to kGuard. processesWith scans /proc for a marker passed on a server's command
 * line, so tests can check that every process of a server has ended. HostTest points
 * XDG_CONFIG_HOME at a temporary directory, so schema caches and stats land there, and raises both
 * side limits to kGuard, restoring them afterwards.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/env.h"
#include "base/fdreader.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "config/config.h"
#include "plugin/internal.h"
#include "plugin/peers_test.h"
#include "tests/support/process_probe.h"
#include "tests/support/temp_dir.h"

namespace penlark::plugin {
namespace {

using testing::EverythingSpec;
using testing::NodeSpec;
using testing::ShellSpec;
namespace json = base::json;

// The unbounded context used for every call that needs no limit or cancellation.
const base::Context kBg = base::Context::Background();

// Returns null when no tool has that name; callers assert on the result before using it.
std::shared_ptr<tool::Tool> find(const Tools& tools, const std::string& name) {
  for (const auto& t : tools) {
    if (t->Name() == name) return t;
  }
  return nullptr;
}

// How long a server that is expected to start may take, and the longest wait for anything else
// that is expected to happen: a guard against a hang, not a measure of speed. A test returns as
// soon as what it waits for happens, so a busy machine only makes it slower.
constexpr auto kGuard = std::chrono::milliseconds(120000);

// Waits for cond, at most kGuard.
template <class F>
bool eventually(F cond) {
  // Polls every 10 ms; one last check after the deadline counts a condition that became true just
  // as time ran out.
  const auto end = std::chrono::steady_clock::now() + kGuard;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// The pids of processes whose command line holds marker.
std::vector<pid_t> processesWith(const std::string& marker) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Only the numeric entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read: its file then fails to read, and it is gone.
    auto cmd = base::fs::ReadFile((e.path() / "cmdline").string());
    if (!cmd) continue;
    // A pid that ProcessGone reports as gone is left out even though its entry could still be
    // read.
    if (cmd->find(marker) != std::string::npos && !testsupport::ProcessGone(std::stoi(name))) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

// The checks every transport must pass against the reference server.
void checkEverything(const std::shared_ptr<Client>& c, const std::string& server) {
  EXPECT_TRUE(c->HasPrompts());
  EXPECT_TRUE(c->HasResources());
  auto tools = c->ListTools(kBg);
  ASSERT_TRUE(tools) << tools.error().Message();
  // Tool names take the form mcp__<server>__<raw name>, so server "ev" gives "mcp__ev__echo".
  auto echo = find(*tools, "mcp__" + server + "__echo");
  ASSERT_TRUE(echo);
  EXPECT_TRUE(echo->ReadOnly());
  auto schema = json::Parse(echo->Schema());
  ASSERT_TRUE(schema);
  EXPECT_EQ((*schema)["properties"]["message"]["type"], "string");
  auto out = echo->Execute(kBg, R"({"message":"hi there"})");
  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_EQ(out.Output, "Echo: hi there");
  // Arguments the server rejects come back as an error of the call.
  auto bad = echo->Execute(kBg, R"({"message":5})");
  EXPECT_TRUE(bad.Err.has_value());
  auto arr = echo->Execute(kBg, "[1]");
  ASSERT_TRUE(arr.Err);
  // Arguments that are not a JSON object give an error starting with "invalid args: ".
  EXPECT_TRUE(arr.Err->Message().starts_with("invalid args: ")) << arr.Err->Message();
  auto infos = c->Tools();
  ASSERT_FALSE(infos.empty());
  // Client::Tools is expected in name order.
  EXPECT_TRUE(std::is_sorted(infos.begin(), infos.end(), [](auto& a, auto& b) { return a.Name < b.Name; }));

  auto prompts = c->ListPrompts(kBg);
  ASSERT_TRUE(prompts) << prompts.error().Message();
  const Prompt* args_prompt = nullptr;
  for (const auto& p : *prompts) {
    if (p.Raw == "args-prompt") args_prompt = &p;
  }
  ASSERT_NE(args_prompt, nullptr);
  EXPECT_EQ(args_prompt->Name, "mcp__" + server + "__args-prompt");
  // The prompt is expected to have two arguments, the first of them required.
  ASSERT_EQ(args_prompt->Args.size(), 2u);
  EXPECT_TRUE(args_prompt->Args[0].Required);
  auto text = args_prompt->Get(kBg, {{"city", "Lyon"}});
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_NE(text->find("Lyon"), std::string::npos) << *text;

  auto resources = c->ListResources(kBg);
  ASSERT_TRUE(resources) << resources.error().Message();
  ASSERT_FALSE(resources->empty());
  EXPECT_EQ((*resources)[0].Server, c->Name());
  std::string text_uri, blob_uri;
  for (const auto& r : *resources) {
    if (r.URI.find("/text/") != std::string::npos && text_uri.empty()) text_uri = r.URI;
    if (r.URI.find("/blob/") != std::string::npos && blob_uri.empty()) blob_uri = r.URI;
  }
  // Falls back to the first resource when none has a text URI.
  if (text_uri.empty()) text_uri = (*resources)[0].URI;
  auto body = c->ReadResource(kBg, text_uri);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_FALSE(body->empty());
  // Falls back to a fixed URI when the listing shows no blob.
  if (blob_uri.empty()) blob_uri = "demo://resource/dynamic/blob/1";
  auto blob = c->ReadResource(kBg, blob_uri);
  ASSERT_TRUE(blob) << blob.error().Message();
  // Binary content is not returned; a placeholder naming the URI and ending in "base64 bytes
  // omitted]" stands in for it.
  EXPECT_TRUE(blob->starts_with("[binary resource " + blob_uri + ", ")) << *blob;
  EXPECT_TRUE(blob->ends_with(" base64 bytes omitted]")) << *blob;
}

TEST(Everything, OverStdio) {
  auto c = Client::Start(kBg, kBg, EverythingSpec("ev"));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->TransportKind(), "stdio");
  checkEverything(*c, "ev");
  (*c)->Close();
}

// A free port on all interfaces (the reference server listens on all of them).
int freePort() {
  // Binding to port 0 on the all-zero address lets the kernel pick a free port; the socket is
  // closed so the server can bind that port itself.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(Everything, OverStreamableHTTP) {
  const int port = freePort();
  auto env = base::env::Environ();
  env.push_back("PORT=" + std::to_string(port));
  base::ProcessOptions opts;
  opts.Argv = {"node", testing::Peer("node_modules/@modelcontextprotocol/server-everything/dist/index.js"),
               "streamableHttp"};
  opts.Env = env;
  opts.NewSession = true;
  opts.StdinNull = true;
  opts.PipeStdout = false;
  opts.PipeStderr = false;
  auto p = base::Process::Start(opts);
  ASSERT_TRUE(p) << p.error().Message();
  Spec s;
  s.Name = "web";
  // A padded, upper-case type still selects the HTTP transport, as the check on TransportKind
  // shows.
  s.Type = " HTTP ";
  s.URL = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  std::shared_ptr<Client> client;
  // Retries the connection until the server is listening, at most kGuard.
  ASSERT_TRUE(eventually([&] {
    auto c = Client::Start(kBg, kBg, s);
    if (c) client = *c;
    return c.has_value();
  }));
  EXPECT_EQ(client->TransportKind(), "http");
  checkEverything(client, "web");
  client->Close();
}

TEST(Everything, SessionHeaderIsSentBack) {
  auto p = testing::StartPeer("mcp/http_headers.mjs");
  ASSERT_TRUE(p);
  base::FdReader rd(p->StdoutFd());
  auto line = rd.ReadLine(100);
  ASSERT_TRUE(line);
  Spec s;
  s.Name = "hdr";
  s.Type = "streamable_http";
  // The peer's first line carries its port after a five-character prefix.
  s.URL = "http://127.0.0.1:" + line->substr(5) + "/mcp";
  s.Headers = {{"x-token", "t"}};
  auto c = Client::Start(kBg, kBg, s);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->TransportKind(), "streamable_http");
  auto tools = (*c)->ListTools(kBg);
  ASSERT_TRUE(tools) << tools.error().Message();
  auto out = find(*tools, "mcp__hdr__headers")->Execute(kBg, "{}");
  ASSERT_FALSE(out.Err) << out.Err->Message();
  auto seen = json::Parse(out.Output);
  // One entry of headers per request received: the first request carries no session id, while the
  // second and the last carry the same one, and the custom header is sent from the start.
  ASSERT_TRUE(seen && seen->size() >= 3) << out.Output;
  EXPECT_FALSE((*seen)[0].contains("mcp-session-id"));
  const std::string sid = (*seen)[1].value("mcp-session-id", "");
  EXPECT_FALSE(sid.empty());
  EXPECT_EQ((*seen)[seen->size() - 1].value("mcp-session-id", ""), sid);
  EXPECT_EQ((*seen)[0].value("x-token", ""), "t");
}

TEST(ClientTypes, TransportChoice) {
  Spec s;
  s.Name = "x";
  s.Type = "sse";
  auto c = Client::Start(kBg, kBg, s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            "plugin \"x\": legacy sse transport not yet supported — use type=\"http\" (Streamable HTTP)");
  s.Type = " Pipe";
  c = Client::Start(kBg, kBg, s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), R"(unknown transport type " Pipe" (want stdio|http|sse))");
}

// ---- host -------------------------------------------------------------------------------------------

// The starts on first use and the listings beside a session get kGuard rather than their five
// seconds: here they are expected to succeed, however busy the machine.
class HostTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    old_ = base::env::Getenv("XDG_CONFIG_HOME");
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    // The lazy start and listing limits become kGuard, so only a real failure or Close ends them
    // in these tests.
    old_limits_ = internal::SetSideLimits({kGuard, kGuard});
  }
  void TearDown() override {
    internal::SetSideLimits(old_limits_);
    ::setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
    TempDirTest::TearDown();
  }
  std::string old_;
  internal::SideLimits old_limits_{};
};

TEST_F(HostTest, ParallelStartRecordsFailuresInSpecOrder) {
  // The silent server fails at the start deadline, which must leave the Node servers time to
  // start however loaded the machine is: it is a multiple of what starting both took in this run
  // without one.
  const auto t0 = std::chrono::steady_clock::now();
  {
    auto warm =
        Start(kBg, {NodeSpec("echo", "mcp/echo_stdio.mjs"), NodeSpec("echo2", "mcp/echo_stdio.mjs")}, {});
    ASSERT_TRUE(warm) << warm.error().Message();
    ASSERT_EQ(warm->Tools.size(), 2u);
    warm->Server->Close();
  }
  const auto baseline =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  // For example, a baseline of 800 ms gives 4000 ms, and one of 400 ms gives the floor of 3000 ms.
  const auto deadline = std::max(std::chrono::milliseconds(3000), 5 * baseline);
  // 0 lets all four start at once, 1 starts them one at a time, and 8 is above the spec count, so
  // it is capped at 4.
  for (int concurrency : {0, 1, 8}) {
    SCOPED_TRACE(concurrency);
    std::vector<Spec> specs = {
        NodeSpec("echo", "mcp/echo_stdio.mjs"), NodeSpec("quits", "mcp/exit_at_once.mjs"),
        ShellSpec("silent", "exec sleep 300"), NodeSpec("echo2", "mcp/echo_stdio.mjs")};
    // The deadline, the concurrency, and no abort, so failures are recorded rather than returned.
    auto res = Start(kBg, specs, {deadline, concurrency, false});
    ASSERT_TRUE(res) << res.error().Message();
    auto& host = res->Server;
    // Only the servers that started are kept, in spec order.
    EXPECT_EQ(host->ServerNames(), (std::vector<std::string>{"echo", "echo2"}));
    ASSERT_EQ(res->Tools.size(), 2u);
    EXPECT_EQ(res->Tools[0]->Name(), "mcp__echo__echo");
    EXPECT_EQ(res->Tools[1]->Name(), "mcp__echo2__echo");
    auto out = res->Tools[1]->Execute(kBg, R"({"text":"x"})");
    EXPECT_EQ(out.Output, "x");
    auto failures = host->Failures();
    // Failures are listed in spec order, whatever order the starts finished in.
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].Name, "quits");
    // It may be gone before the handshake is written or after: a write or a read error.
    EXPECT_TRUE(failures[0].Error.starts_with(R"(start plugin "quits": plugin "quits": )"))
        << failures[0].Error;
    EXPECT_TRUE(failures[0].Error.ends_with("stderr: exit_at_once: giving up")) << failures[0].Error;
    EXPECT_EQ(failures[1].Name, "silent");
    // The silent server never answers, so only the deadline ends its start.
    EXPECT_TRUE(failures[1].Error.starts_with(R"(start plugin "silent": context deadline exceeded)"))
        << failures[1].Error;
    auto status = host->Servers();
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0].Tools, 1);
    EXPECT_EQ(status[0].Transport, "stdio");
    host->Close();
  }
  // The cache and statistics of the started servers were written before Close returned.
  EXPECT_TRUE(LoadCachedSchema("echo", SpecFingerprint(NodeSpec("echo", "mcp/echo_stdio.mjs"))));
  EXPECT_TRUE(std::filesystem::exists(config::CacheDir() + "/mcp/quits.stats.json"));
}

TEST_F(HostTest, AbortOnErrorReturnsTheFirstFailureAndLeavesNothingRunning) {
  // The marker is passed as an extra argument, so this server's processes can be found in /proc.
  const std::string marker = "penlark-abort-" + std::to_string(::getpid());
  std::vector<Spec> specs = {NodeSpec("ok", "mcp/echo_stdio.mjs", {marker}),
                             NodeSpec("quits", "mcp/exit_at_once.mjs")};
  // The deadline, a concurrency of 8, and abort on error.
  auto res = Start(kBg, specs, {kGuard, 8, true});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Message().starts_with(R"(start plugin "quits": )")) << res.error().Message();
  // The server that did start must be shut down by the failed Start.
  EXPECT_TRUE(eventually([&] { return processesWith(marker).empty(); }));
}

TEST_F(HostTest, EmptyStart) {
  auto res = Start(kBg, {}, {});
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->Tools.empty());
  EXPECT_TRUE(res->Server->ServerNames().empty());
}

TEST_F(HostTest, BackgroundPhaseAddRemoveAndClose) {
  const std::string marker = "penlark-host-" + std::to_string(::getpid());
  auto res = Start(kBg, {EverythingSpec("ev")}, {kGuard, 8, false});
  ASSERT_TRUE(res) << res.error().Message();
  auto host = res->Server;
  // Start lists only tools; prompts appear once the background phase has run.
  EXPECT_TRUE(host->Prompts().empty());
  std::mutex mu;
  std::vector<std::string> ready;
  host->StartPhaseB(kBg, std::make_shared<event::FuncSink>([&](const event::Event& e) {
                      EXPECT_EQ(e.Kind, event::Kind::McpReady);
                      std::lock_guard lk(mu);
                      ready.push_back(e.Text);
                    }));
  // One event comes for prompts and one for resources, in either order, hence the sort below.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return ready.size() == 2;
  }));
  {
    std::lock_guard lk(mu);
    std::sort(ready.begin(), ready.end());
    EXPECT_EQ(ready[0], base::Sprintf("ev: prompts ready (%d items)", host->Prompts().size()));
    EXPECT_EQ(ready[1], base::Sprintf("ev: resources ready (%d items)", host->Resources().size()));
  }
  EXPECT_FALSE(host->Prompts().empty());
  EXPECT_EQ(host->Servers()[0].Prompts, static_cast<int>(host->Prompts().size()));
  auto read = host->ReadResource(kBg, "ev", host->Resources()[0].URI);
  EXPECT_TRUE(read) << read.error().Message();
  auto none = host->ReadResource(kBg, "nope", "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), R"(no MCP server named "nope")");

  // Add under contention: one name connects once.
  host->RecordFailure(ShellSpec("my echo", ""), base::Error("earlier\nfailure"));
  EXPECT_EQ(host->Failures()[0].Error, "earlier failure");
  std::atomic<int> ok{0}, taken{0};
  std::vector<std::thread> adders;
  // Four Adds of one name race; exactly one connects, the other three are refused, and one process
  // runs.
  for (int i = 0; i < 4; ++i) {
    adders.emplace_back([&] {
      auto r = host->Add(kBg, NodeSpec("my echo", "mcp/echo_stdio.mjs", {marker}));
      if (r) {
        ++ok;
      } else if (r.error().Message() == R"(server "my echo" is already connected)") {
        ++taken;
      }
    });
  }
  for (auto& t : adders) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(taken.load(), 3);
  EXPECT_TRUE(host->Failures().empty());
  EXPECT_EQ(host->ServerNames(), (std::vector<std::string>{"ev", "my echo"}));
  EXPECT_EQ(processesWith(marker).size(), 1u);

  // Remove returns the prefix built from the normalized name; a second Remove finds nothing.
  EXPECT_EQ(host->Remove("my echo"), "mcp__my_echo_" + NormalizeName("my echo").substr(8) + "__");
  EXPECT_EQ(host->Remove("my echo"), std::nullopt);
  EXPECT_TRUE(eventually([&] { return processesWith(marker).empty(); }));

  auto again = host->Add(kBg, NodeSpec("again", "mcp/echo_stdio.mjs", {marker}));
  ASSERT_TRUE(again) << again.error().Message();
  // A name that is connected cannot be added again, even with a different spec.
  auto dup = host->Add(kBg, NodeSpec("again", "mcp/echo_stdio.mjs"));
  ASSERT_FALSE(dup);
  host->Close();
  EXPECT_TRUE(eventually([&] { return processesWith(marker).empty(); }));
  // An Add after Close fails and leaves no process behind.
  auto after = host->Add(kBg, NodeSpec("late", "mcp/echo_stdio.mjs", {marker}));
  EXPECT_FALSE(after);
  EXPECT_TRUE(eventually([&] { return processesWith(marker).empty(); }));
}

// ---- lazy start -------------------------------------------------------------------------------------

TEST_F(HostTest, CachedLazyToolsComeFirstThenTheRealOnes) {
  const Spec spec = NodeSpec("echo", "mcp/echo_stdio.mjs");
  // One eager start writes the cache.
  {
    // A plain start writes the schema cache that the lazy tools below are built from.
    auto res = Start(kBg, {spec}, {kGuard, 8, false});
    ASSERT_TRUE(res);
    res->Server->Close();
  }
  auto cached = LoadCachedSchema("echo", SpecFingerprint(spec));
  ASSERT_TRUE(cached);
  ASSERT_EQ(cached->Tools.size(), 1u);
  EXPECT_EQ(cached->Tools[0].Name, "echo");
  EXPECT_TRUE(cached->Tools[0].ReadOnly);

  auto host = Start(kBg, {}, {})->Server;
  auto reg = std::make_shared<tool::Registry>();
  // Not eager, so nothing starts until the first call.
  for (const auto& t : LazyToolset(cached, spec, host, reg, kBg, false)) reg->Add(t);
  auto lazy = reg->Get("mcp__echo__echo");
  ASSERT_TRUE(lazy);
  EXPECT_TRUE(lazy->ReadOnly());
  EXPECT_NE(lazy->Schema().find("\"text\""), std::string::npos);
  // The first call waits for the start and runs the real tool.
  auto out = lazy->Execute(kBg, R"({"text":"first"})");
  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_EQ(out.Output, "first");
  EXPECT_NE(reg->Get("mcp__echo__echo"), lazy);  // swapped for the real tool
  EXPECT_EQ(host->ServerNames(), std::vector<std::string>{"echo"});
  // Calls of the old lazy tool still forward.
  EXPECT_EQ(lazy->Execute(kBg, R"({"text":"again"})").Output, "again");
  host->Close();
}

TEST_F(HostTest, PlaceholderStartsTheServerAndIsReplaced) {
  const Spec spec = NodeSpec("echo", "mcp/echo_stdio.mjs");
  auto host = Start(kBg, {}, {})->Server;
  auto reg = std::make_shared<tool::Registry>();
  for (const auto& t : LazyToolset(std::nullopt, spec, host, reg, kBg, false)) reg->Add(t);
  EXPECT_EQ(reg->Names(), std::vector<std::string>{"mcp__echo__connect"});
  auto placeholder = reg->Get("mcp__echo__connect");
  EXPECT_EQ(placeholder->Schema(), R"({"type":"object"})");
  // A placeholder returns at once with a hint, while the start goes on in the background.
  auto first = placeholder->Execute(kBg, "{}");
  ASSERT_TRUE(first.Err);
  EXPECT_EQ(
      first.Err->Message(),
      "MCP server \"echo\" is initializing on first use — call again on the next turn for its real tools");
  ASSERT_TRUE(eventually([&] { return reg->Get("mcp__echo__echo") != nullptr; }));
  // The swap removes the placeholder once the real tools are in.
  EXPECT_EQ(reg->Get("mcp__echo__connect"), nullptr);
  host->Close();
}

// A server started on first use lists its prompts and resources like an eager one, although the
// start's own context ends once the connection is made.
TEST_F(HostTest, LazyStartListsPromptsAndResources) {
  auto host = Start(kBg, {}, {})->Server;
  auto reg = std::make_shared<tool::Registry>();
  for (const auto& t : LazyToolset(std::nullopt, EverythingSpec("ev"), host, reg, kBg, false)) reg->Add(t);
  ASSERT_TRUE(reg->Get("mcp__ev__connect"));
  (void)reg->Get("mcp__ev__connect")->Execute(kBg, "{}");
  // The listing runs under the host's context, so it outlives the ended start context.
  ASSERT_TRUE(eventually([&] { return !host->Prompts().empty() && !host->Resources().empty(); }))
      << "prompts=" << host->Prompts().size() << " resources=" << host->Resources().size();
  auto status = host->Servers();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].Prompts, static_cast<int>(host->Prompts().size()));
  EXPECT_EQ(status[0].Resources, static_cast<int>(host->Resources().size()));
  // The prompts are bound to the session's connection, which outlives the listing's.
  const auto prompts = host->Prompts();
  auto simple =
      std::find_if(prompts.begin(), prompts.end(), [](const Prompt& p) { return p.Raw == "simple-prompt"; });
  ASSERT_NE(simple, prompts.end());
  auto text = simple->Get(kBg, {});
  EXPECT_TRUE(text) << text.error().Message();
  host->Close();
}

// The registry holds the lazy tools; they must not hold it in turn, or a session's whole registry
// (and everything its tools hold) would never be freed.
TEST_F(HostTest, LazyToolsDoNotKeepTheRegistryAlive) {
  // The same server spec is tried with and without a cached schema.
  const Spec spec = NodeSpec("echo", "mcp/echo_stdio.mjs");
  auto host = Start(kBg, {}, {})->Server;
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached schema" : "placeholder");
    auto reg = std::make_shared<tool::Registry>();
    std::optional<CachedSchema> schema;
    if (cached) schema = CachedSchema{.Tools = {{.Name = "echo", .Description = "d", .Schema = "null"}}};
    for (const auto& t : LazyToolset(schema, spec, host, reg, kBg, false)) reg->Add(t);
    std::weak_ptr<tool::Registry> weak = reg;
    // Dropping the only strong reference must free the registry.
    reg.reset();
    EXPECT_TRUE(weak.expired());
  }
  host->Close();
}

TEST_F(HostTest, BackgroundTierAndFailures) {
  auto host = Start(kBg, {}, {})->Server;
  auto reg = std::make_shared<tool::Registry>();
  const Spec quits = NodeSpec("quits", "mcp/exit_at_once.mjs");
  CachedSchema rec;
  rec.Tools = {{"go", "", "null", false}};
  // Eager, so the start fails in the background before any call.
  auto tools = LazyToolset(rec, quits, host, reg, kBg, true);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]->Schema(), R"({"type":"object"})");  // a stored null offers the default
  ASSERT_TRUE(eventually([&] { return !host->Failures().empty(); }));
  auto r = tools[0]->Execute(kBg, "{}");
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(
      r.Err->Message().starts_with(R"(MCP server "quits" failed to start: plugin "quits": read: EOF)"))
      << r.Err->Message();
  // A failed start is not retried: later calls return the same error.
  EXPECT_EQ(tools[0]->Execute(kBg, "{}").Err->Message(), r.Err->Message());

  // A cached tool the server no longer has.
  CachedSchema stale;
  stale.Tools = {{"gone", "", "", false}};
  // The cache names a tool the real server does not have, so the call fails once the server is up.
  auto st = LazyToolset(stale, NodeSpec("echo", "mcp/echo_stdio.mjs"), host, reg, kBg, false);
  auto gone = st[0]->Execute(kBg, "{}");
  ASSERT_TRUE(gone.Err);
  EXPECT_EQ(gone.Err->Message(),
            R"(MCP server "echo" did not expose tool "mcp__echo__gone" (the cached schema may be stale))");
  host->Close();
}

TEST_F(HostTest, ServerThatNeverAnswersDoesNotHoldTheSession) {
  const std::string marker = "penlark-mute-" + std::to_string(::getpid());
  auto host = Start(kBg, {}, {})->Server;
  auto reg = std::make_shared<tool::Registry>();
  CachedSchema rec;
  rec.Tools = {{"t", "", "", false}};
  // The shell command never speaks the protocol; the marker after it lets the test find its
  // process.
  auto tools = LazyToolset(rec, ShellSpec("mute", "sleep 300; : " + marker), host, reg, kBg, false);
  // The call is cancelled once the server runs, while the call waits for its handshake.
  auto [ctx, cancel] = kBg.WithCancel();
  std::thread canceller([&, c = cancel] {
    // Cancels only once the server's process is running, so the call is waiting on the handshake.
    eventually([&] { return !processesWith(marker).empty(); });
    c();
  });
  auto r = tools[0]->Execute(ctx, "{}");
  canceller.join();
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->Is(base::ErrCanceled)) << r.Err->Message();
  // The start goes on after the call is cancelled, so the next call finds it still running.
  EXPECT_EQ(tools[0]->Execute(kBg, "{}").Err->Message(),
            "MCP server \"mute\" is still initializing — call this tool again on the next turn");
  // Closing ends the start at once: the failure it leaves is the cancellation, not the start's
  // limit running out.
  host->Close();
  const auto failures = host->Failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Name, "mute");
  // The host's Close ends the start before its kGuard limit, so the recorded failure is the
  // cancellation.
  EXPECT_EQ(failures[0].Error.find("deadline"), std::string::npos) << failures[0].Error;
  EXPECT_TRUE(eventually([&] { return processesWith(marker).empty(); }));
}

}  // namespace
}  // namespace penlark::plugin
