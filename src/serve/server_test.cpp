// The HTTP API on 127.0.0.1, driven by a real HTTP client: who may call it, each route's replies,
// turns, approvals and switches against the scripted model service.
#include "serve/server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "agent/fakes_test.h"
#include "agent/save.h"
#include "agent/session.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "config/config.h"
#include "config/test_home.h"
#include "control/control.h"
#include "memory/memory.h"
#include "permission/permission.h"
#include "serve/test_util.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/fake_openai.h"

namespace penlark::serve {
namespace {

using agent::testing::Eventually;
using agent::testing::FakeTool;
using agent::testing::Returns;
using namespace std::chrono_literals;
using testsupport::FakeModelServer;
using testsupport::OpenAIStream;
namespace stdfs = std::filesystem;

testsupport::Reply answer(const std::string& text) { return OpenAIStream().Text(text).Finish("stop").Done(); }

// Reads an event stream on its own task and keeps its payloads.
class StreamReader {
 public:
  StreamReader(int port, const std::string& token) {
    task_ = std::thread([this, port, token] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(30, 0);
      auto res = cli.Get(("/events?token=" + token).c_str(), [this](const char* data, size_t n) {
        std::lock_guard lk(mu_);
        raw_.append(data, n);
        return !stop_;
      });
      std::lock_guard lk(mu_);
      status_ = res ? res->status : -1;
      ended_ = true;
    });
  }
  ~StreamReader() {
    stop_ = true;
    if (task_.joinable()) task_.join();
  }
  std::string Raw() const {
    std::lock_guard lk(mu_);
    return raw_;
  }
  // The payloads of the kind seen so far.
  std::vector<base::json::Value> Of(const std::string& kind) const {
    std::vector<base::json::Value> out;
    const std::string raw = Raw();
    size_t pos = 0;
    while ((pos = raw.find("data: ", pos)) != std::string::npos) {
      size_t end = raw.find("\n\n", pos);
      if (end == std::string::npos) break;
      auto v = base::json::Parse(std::string_view(raw).substr(pos + 6, end - pos - 6));
      if (v && (*v)["kind"] == kind) out.push_back(*v);
      pos = end;
    }
    return out;
  }
  bool Ended() const {
    std::lock_guard lk(mu_);
    return ended_;
  }
  void Stop() { stop_ = true; }

 private:
  mutable std::mutex mu_;
  std::string raw_;
  int status_ = 0;
  bool ended_ = false;
  std::atomic<bool> stop_{false};
  std::thread task_;
};

class ServerTest : public config::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      unsetenv(n);
    }
    sessions_ = root_ + "/sessions";
    stdfs::create_directories(sessions_);
    reg_->Add(std::make_shared<FakeTool>("read_file", true, Returns("chapter text")));
    reg_->Add(std::make_shared<FakeTool>("write_file", false, Returns("written")));
  }

  void TearDown() override {
    stop();
    if (wallet_) {
      wallet_->stop();
      wallet_task_.join();
    }
    TempHomeTest::TearDown();
  }

  // A balance endpoint on its own task, named in the Controller's options; it ends with the test.
  void startWallet(httplib::Server::Handler handler) {
    wallet_ = std::make_unique<httplib::Server>();
    wallet_->set_keep_alive_max_count(1);  // no idle connection holds its stop
    wallet_->Get("/balance", std::move(handler));
    const int port = wallet_->bind_to_any_port("127.0.0.1");
    wallet_task_ = std::thread([this] { wallet_->listen_after_bind(); });
    ASSERT_TRUE(Eventually([&] { return wallet_->is_running(); }, 10s));
    extra_.BalanceURL = base::Sprintf("http://127.0.0.1:%d/balance", port);
    extra_.BalanceKey = "wallet-key";
  }

  // Sends a request on a connection of its own and expects its answer well before the server's
  // own ten-second limits; then the connection closes or carries the next request.
  void expectAnsweredAtOnce(const std::string& request, const std::string& status, const std::string& body,
                            bool closes) {
    testing::RawConn c(port_);
    ASSERT_TRUE(c.Send(request));
    const std::string reply = c.ReadUntil("\r\n\r\n" + body, 5s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + status + " ")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + body)) << reply;
    c.Take();
    if (closes) {
      EXPECT_TRUE(c.ClosedWithin(5s));
    } else {
      ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n"));
      EXPECT_TRUE(c.ReadUntil("\r\n\r\n", 5s).starts_with("HTTP/1.1 200 ")) << c.Take();
    }
  }

  std::shared_ptr<control::Controller> makeController(const std::string& label = "ds") {
    auto agent = agent::New(testsupport::FakeOpenAI(model_, "DS_KEY"), reg_, agent::NewSession("sys"),
                            event::Sync(bc_), agent::Options{});
    control::Options o = extra_;
    o.Executor = agent;
    o.Runner = agent;
    o.Sink = bc_;
    o.Label = label;
    o.SessionDir = sessions_;
    o.SessionPath = sessions_ + "/20260101-000000-" + label + ".jsonl";
    o.Policy = permission::New("ask", {}, {}, {});
    o.Policy.OutsideRead = outside_read_;
    o.CheckpointRoot = root_;
    return control::New(std::move(o));
  }

  void start(Options opts = {}) {
    opts.LoadTitleProvider = false;
    opts.PingEvery = ping_every_;
    ctrl_ = makeController();
    srv_ = New(ctrl_, bc_, std::move(opts));
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    cancel_ = cancel;
    std::promise<int> bound;
    auto port = bound.get_future();
    run_ = std::async(std::launch::async, [this, ctx, &bound] {
      return srv_->RunGraceful(ctx, "127.0.0.1", 0, [&bound](int p) { bound.set_value(p); });
    });
    ASSERT_EQ(port.wait_for(10s), std::future_status::ready);
    port_ = port.get();
  }

  void stop() {
    if (cancel_) {
      (*cancel_)();
      cancel_.reset();
      ASSERT_EQ(run_.wait_for(10s), std::future_status::ready);
      auto st = run_.get();
      EXPECT_TRUE(st) << st.error().Message();
    }
  }

  httplib::Headers auth(httplib::Headers h = {}) {
    h.emplace("X-Penlark-Token", srv_->Token());
    return h;
  }
  httplib::Client client() {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(20, 0);
    return cli;
  }
  httplib::Result post(const std::string& path, const std::string& body) {
    auto cli = client();
    return cli.Post(path.c_str(), auth(), body, "application/json");
  }
  httplib::Result get(const std::string& path) {
    auto cli = client();
    return cli.Get(path.c_str(), auth());
  }

  std::string writeSession(const std::string& name, const std::vector<std::pair<std::string, std::string>>& msgs) {
    std::string text;
    for (const auto& [role, content] : msgs) {
      base::json::Value v = base::json::Value::object();
      v["role"] = role;
      v["content"] = content;
      text += base::json::Marshal(v) + "\n";
    }
    const std::string p = sessions_ + "/" + name;
    write(p, text);
    return p;
  }

  // Set before start: options of the Controller beyond those makeController fills in, and the
  // policy's judgement of reads outside the workspace.
  control::Options extra_;
  std::function<std::string(std::string_view, std::string_view)> outside_read_;
  // Set before start: a short interval lets a reader that is done hang up without waiting for an event.
  std::chrono::milliseconds ping_every_ = 100ms;
  std::unique_ptr<httplib::Server> wallet_;
  std::thread wallet_task_;
  FakeModelServer model_;
  std::shared_ptr<Broadcaster> bc_ = NewBroadcaster();
  std::shared_ptr<tool::Registry> reg_ = std::make_shared<tool::Registry>();
  std::shared_ptr<control::Controller> ctrl_;
  std::shared_ptr<Server> srv_;
  std::optional<base::CancelFunc> cancel_;
  std::future<base::Status> run_;
  std::string sessions_;
  int port_ = 0;
};

TEST_F(ServerTest, WhoMayCall) {
  start();
  const std::string self = "127.0.0.1:" + std::to_string(port_);
  struct Row {
    std::string Name;
    std::string Method;
    std::string Path;
    httplib::Headers Headers;
    std::string ContentType;
    std::string Body;
    int Status;
    std::string Reply;  // checked when not empty
  };
  const std::string token = srv_->Token();
  const std::string bad_token(token.size(), '0');
  const Row rows[] = {
      {"no token", "GET", "/history", {}, "", "", 401, "missing or bad token\n"},
      {"wrong token", "GET", "/history", {{"X-Penlark-Token", bad_token}}, "", "", 401, ""},
      {"short token", "GET", "/status", {{"X-Penlark-Token", token.substr(1)}}, "", "", 401, ""},
      {"query token counts only on /events", "GET", "/history?token=" + token, {}, "", "", 401, ""},
      {"token", "GET", "/status", {{"X-Penlark-Token", token}}, "", "", 200, ""},
      {"rebinding host", "GET", "/status", {{"X-Penlark-Token", token}, {"Host", "evil.example"}}, "", "", 403,
       "forbidden host\n"},
      {"rebinding host, page", "GET", "/", {{"Host", "evil.example:" + std::to_string(port_)}}, "", "", 403, ""},
      {"host without the port", "GET", "/", {{"Host", "127.0.0.1"}}, "", "", 403, ""},
      {"localhost host", "GET", "/", {{"Host", "localhost:" + std::to_string(port_)}}, "", "", 200, ""},
      {"foreign origin", "POST", "/submit",
       {{"X-Penlark-Token", token}, {"Origin", "http://127.0.0.1:" + std::to_string(port_ + 1)}}, "application/json",
       R"({"input":"hi"})", 403, "forbidden origin\n"},
      {"foreign origin, read", "GET", "/history", {{"X-Penlark-Token", token}, {"Origin", "https://evil.example"}},
       "", "", 403, ""},
      {"own origin", "GET", "/status", {{"X-Penlark-Token", token}, {"Origin", "http://" + self}}, "", "", 200, ""},
      {"page without token", "GET", "/", {}, "", "", 200, ""},
      {"any unrouted GET is the page", "GET", "/no/such/page", {}, "", "", 200, ""},
      {"GET on a POST route is the page", "GET", "/submit", {}, "", "", 200, ""},
      {"DELETE", "DELETE", "/history", {{"X-Penlark-Token", token}}, "", "", 405, ""},
      {"POST on a GET route", "POST", "/history", {{"X-Penlark-Token", token}}, "application/json", "{}", 405, ""},
      {"plain text post", "POST", "/submit", {{"X-Penlark-Token", token}}, "text/plain", R"({"input":"x"})", 415,
       "Content-Type must be application/json\n"},
      {"capitalised type", "POST", "/submit", {{"X-Penlark-Token", token}}, "Application/JSON", "{}", 415, ""},
      {"unrouted post", "POST", "/nowhere", {{"X-Penlark-Token", token}}, "text/plain", "", 415, ""},
      {"post without token", "POST", "/cancel", {}, "application/json", "", 401, ""},
      {"events bad query token", "GET", "/events?token=" + bad_token, {}, "", "", 401, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    httplib::Client cli("127.0.0.1", port_);
    httplib::Result res = r.Method == "GET"      ? cli.Get(r.Path.c_str(), r.Headers)
                          : r.Method == "DELETE" ? cli.Delete(r.Path.c_str(), r.Headers)
                                                 : cli.Post(r.Path.c_str(), r.Headers, r.Body, r.ContentType.c_str());
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, r.Status) << res->body;
    if (!r.Reply.empty()) {
      EXPECT_EQ(res->body, r.Reply);
    }
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    if (r.Status >= 400) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    }
  }
  auto page = client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<title>Penlark</title>"), std::string::npos);
  // The page holds no data of the session and no token.
  EXPECT_EQ(page->body.find(srv_->Token()), std::string::npos);
}

TEST_F(ServerTest, BadBodies) {
  start();
  struct Row {
    std::string Path;
    std::string Body;
    int Status;
    std::string Reply;
  };
  const Row rows[] = {
      {"/submit", "", 400, "missing input\n"},
      {"/submit", "{}", 400, "missing input\n"},
      {"/submit", R"({"input":5})", 400, "missing input\n"},
      {"/submit", "[1]", 400, "missing input\n"},
      {"/approve", "{}", 400, "missing id\n"},
      {"/approve", R"({"id":"a","allow":"yes"})", 400, "missing id\n"},
      {"/approve", R"({"ID":"nobody-asked","Allow":true})", 204, ""},
      {"/plan", "nope", 400, "bad body\n"},
      {"/plan", R"({"on":1})", 400, "bad body\n"},
      {"/bypass", "", 400, "bad body\n"},
      {"/answer", "{}", 400, "missing id\n"},
      {"/answer", R"({"id":"q","answers":[{"QUESTIONID":"a","Selected":["x"]}]})", 204, ""},
      {"/resume", "{}", 400, "missing path\n"},
      {"/plan", R"({"on":true} trailing words)", 204, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Path + " " + r.Body);
    auto res = post(r.Path, r.Body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, r.Status);
    EXPECT_EQ(res->body, r.Reply);
  }
  EXPECT_TRUE(ctrl_->PlanMode());
}

// Only a session the list offers may be loaded: a regular file directly in the session
// directory whose name ends in ".jsonl"; never a link, never a file elsewhere.
TEST_F(ServerTest, ResumeOnlyListedSessions) {
  start();
  const std::string good = writeSession("20250101-000000-ds.jsonl", {{"user", "old question"}, {"assistant", "old answer"}});
  write(root_ + "/outside.jsonl", "{\"role\":\"user\",\"content\":\"secret\"}\n");
  stdfs::create_symlink(root_ + "/outside.jsonl", sessions_ + "/link.jsonl");
  write(sessions_ + "/notes.txt", "{\"role\":\"user\",\"content\":\"x\"}\n");
  stdfs::create_directories(sessions_ + "/sub");
  write(sessions_ + "/sub/deep.jsonl", "{\"role\":\"user\",\"content\":\"x\"}\n");
  ASSERT_EQ(::mkfifo((sessions_ + "/fifo.jsonl").c_str(), 0600), 0);
  for (const std::string& p : {root_ + "/outside.jsonl", sessions_ + "/link.jsonl", sessions_ + "/notes.txt",
                               sessions_ + "/sub/deep.jsonl", sessions_ + "/fifo.jsonl",
                               sessions_ + "/../outside.jsonl", sessions_ + "/missing.jsonl",
                               std::string("relative.jsonl")}) {
    SCOPED_TRACE(p);
    base::json::Value body = {{"path", p}};
    auto res = post("/resume", base::json::Marshal(body));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, "bad session path\n");
  }
  auto res = post("/resume", base::json::Marshal(base::json::Value{{"path", good}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204) << res->body;
  EXPECT_EQ(ctrl_->SessionPath(), good);
  auto hist = get("/history");
  ASSERT_TRUE(hist);
  EXPECT_EQ(hist->body, R"([{"role":"user","content":"old question"},{"role":"assistant","content":"old answer"}])");
}

TEST_F(ServerTest, HistoryIsCached) {
  start();
  auto empty = get("/history");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, R"([{"role":"system","content":"sys"}])");
  model_.Enqueue(answer("hello there"));
  ASSERT_EQ(post("/submit", R"({"input":"hi"})")->status, 202);
  ASSERT_TRUE(Eventually([&] { return !ctrl_->Running() && ctrl_->History().size() >= 3; }));
  auto first = get("/history");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  const std::string tag = first->get_header_value("ETag");
  EXPECT_EQ(tag.size(), 66u);
  EXPECT_EQ(first->get_header_value("Cache-Control"), "private, max-age=0, must-revalidate");
  auto cli = client();
  auto again = cli.Get("/history", auth({{"If-None-Match", tag}}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  EXPECT_EQ(again->body, "");
  auto weak = cli.Get("/history", auth({{"If-None-Match", "W/" + tag}}));
  EXPECT_EQ(weak->status, 200);
  auto ctx = get("/context");
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->body.find("{\"used\":"), 0u) << ctx->body;
}

// A turn through the page's routes: the stream carries the events, input sent while the turn
// runs is refused (not reported as sent), and an approval is answered through /approve.
TEST_F(ServerTest, TurnWithApprovalOverTheStream) {
  start();
  StreamReader stream(port_, srv_->Token());
  ASSERT_TRUE(Eventually([&] { return stream.Raw().starts_with(": connected\n\n"); }));
  model_.Enqueue(OpenAIStream()
                     .Reasoning("thinking")
                     .ToolCall(0, "c1", "write_file", R"({"path":"\"><img src=x onerror=alert(1)>"})")
                     .Finish("tool_calls")
                     .Done());
  model_.Enqueue(answer("done writing"));
  auto res = post("/submit", R"({"input":"write it"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);
  ASSERT_TRUE(Eventually([&] { return !stream.Of("approval_request").empty(); }, 10s)) << stream.Raw();

  auto busy = post("/submit", R"({"input":"another"})");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 409);
  EXPECT_EQ(busy->body, "input dropped: a turn is running or the session is switching\n");
  auto sw = post("/submit", R"({"input":"/model other"})");
  EXPECT_EQ(sw->status, 500);
  EXPECT_EQ(sw->body, "cannot switch model while a turn is running\n");

  const auto approval = stream.Of("approval_request").front()["approval"];
  EXPECT_EQ(approval["tool"], "write_file");
  base::json::Value body = {{"id", approval["id"]}, {"allow", true}};
  EXPECT_EQ(post("/approve", base::json::Marshal(body))->status, 204);
  ASSERT_TRUE(Eventually([&] { return !stream.Of("turn_done").empty(); }, 10s)) << stream.Raw();
  EXPECT_FALSE(stream.Of("turn_done").front().contains("err"));
  ASSERT_FALSE(stream.Of("tool_result").empty());
  EXPECT_EQ(stream.Of("tool_result").front()["tool"]["output"], "written");
  // The stream's JSON escapes markup characters, so no payload can end a script or open a tag.
  EXPECT_EQ(stream.Raw().find("<img"), std::string::npos);

  auto status = get("/status");
  ASSERT_TRUE(status);
  auto s = base::json::Parse(status->body);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["label"], "ds");
  EXPECT_EQ((*s)["running"], false);
  EXPECT_EQ((*s)["cwd"], sessions_);
}

// A read outside the workspace waits for no one: without a page it is refused with the text that
// says how to allow it; with a page open it is an approval like any other.
TEST_F(ServerTest, ReadOutsideTheWorkspaceNeedsAPage) {
  outside_read_ = [](std::string_view tool, std::string_view) -> std::string {
    return tool == "read_file" ? "/outside/secret.md" : "";
  };
  start();
  auto read_turn = [&] {
    model_.Enqueue(OpenAIStream()
                       .ToolCall(0, "c1", "read_file", R"({"path":"../outside/secret.md"})")
                       .Finish("tool_calls")
                       .Done());
    model_.Enqueue(answer("read"));
    auto res = post("/submit", R"({"input":"read it"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 202);
  };
  read_turn();
  ASSERT_TRUE(Eventually([&] { return model_.RequestCount() == 2 && !ctrl_->Running(); }, 10s));
  const auto sent = model_.Requests()[1].Json()["messages"];
  EXPECT_EQ(sent.back()["content"],
            "blocked: " + permission::OutsideReadRefusal("read_file", "/outside/secret.md"));

  StreamReader stream(port_, srv_->Token());
  ASSERT_TRUE(Eventually([&] { return stream.Raw().starts_with(": connected\n\n"); }));
  read_turn();
  ASSERT_TRUE(Eventually([&] { return !stream.Of("approval_request").empty(); }, 10s)) << stream.Raw();
  const auto approval = stream.Of("approval_request").front()["approval"];
  EXPECT_EQ(approval["subject"], "/outside/secret.md");
  base::json::Value body = {{"id", approval["id"]}, {"allow", true}, {"session", true}};
  EXPECT_EQ(post("/approve", base::json::Marshal(body))->status, 204);
  ASSERT_TRUE(Eventually([&] { return !stream.Of("turn_done").empty(); }, 10s)) << stream.Raw();
  EXPECT_EQ(stream.Of("tool_result").front()["tool"]["output"], "chapter text");

  // Granted for the session, the same read passes once the page has gone.
  stream.Stop();
  ASSERT_TRUE(Eventually([&] { return bc_->Subscribers() == 0; }, 10s));
  read_turn();
  ASSERT_TRUE(Eventually([&] { return model_.RequestCount() == 6 && !ctrl_->Running(); }, 10s));
  EXPECT_EQ(model_.Requests()[5].Json()["messages"].back()["content"], "chapter text");
}

TEST_F(ServerTest, CancelAndBlankInput) {
  start();
  model_.Enqueue(OpenAIStream().Text("slow").Pause(30s).Text("never").Finish("stop").Done());
  // Three blanks are input, not "missing input": they reach the Controller untrimmed.
  EXPECT_EQ(post("/submit", R"({"input":"   "})")->status, 202);
  ASSERT_TRUE(Eventually([&] { return model_.RequestCount() == 1; }));
  EXPECT_EQ(post("/cancel", "")->status, 204);
  EXPECT_TRUE(Eventually([&] { return !ctrl_->Running(); }, 10s));
}

// A switch builds a new runtime, carries the conversation and the session file over and keeps the
// page's stream; a failed build leaves the old Controller in place.
TEST_F(ServerTest, ModelSwitch) {
  std::vector<std::string> refs;
  std::mutex refs_mu;
  Options opts;
  opts.Build = [&](const base::Context&, const std::string& ref) -> base::Result<std::shared_ptr<control::Controller>> {
    {
      std::lock_guard lk(refs_mu);
      refs.push_back(ref);
    }
    if (ref == "broken") return base::Fail("unknown model \"broken\"");
    return makeController("other");
  };
  start(std::move(opts));
  StreamReader stream(port_, srv_->Token());
  model_.Enqueue(answer("first answer"));
  ASSERT_EQ(post("/submit", R"({"input":"first"})")->status, 202);
  ASSERT_TRUE(Eventually([&] { return !stream.Of("turn_done").empty(); }, 10s));
  const std::string path = ctrl_->SessionPath();

  auto bad = post("/submit", R"({"input":"/model broken"})");
  EXPECT_EQ(bad->status, 500);
  EXPECT_EQ(bad->body, "switch model: unknown model \"broken\"\n");
  EXPECT_EQ(srv_->ctl(), ctrl_);

  auto ok = post("/submit", R"({"input":"  /model   other/m2  "})");
  EXPECT_EQ(ok->status, 204) << ok->body;
  EXPECT_EQ(refs.back(), "other/m2");
  auto now = srv_->ctl();
  ASSERT_NE(now, ctrl_);
  EXPECT_EQ(now->SessionPath(), path);
  EXPECT_EQ(now->Label(), "other");
  model_.Enqueue(answer("second answer"));
  ASSERT_EQ(post("/submit", R"({"input":"second"})")->status, 202);
  ASSERT_TRUE(Eventually([&] { return stream.Of("turn_done").size() == 2; }, 10s));
  // The new model saw the whole conversation.
  auto msgs = model_.Requests().back().Json()["messages"];
  ASSERT_GE(msgs.size(), 4u);
  EXPECT_EQ(msgs[1]["content"], "first");
  EXPECT_EQ(msgs[2]["content"], "first answer");
  // "/model" alone is not a switch: the Controller answers it (the model list, as a notice).
  const size_t notices = stream.Of("notice").size();
  const int64_t calls = model_.RequestCount();
  EXPECT_EQ(post("/submit", R"({"input":"/model"})")->status, 202);
  ASSERT_TRUE(Eventually([&] { return stream.Of("notice").size() > notices; }, 10s));
  EXPECT_EQ(model_.RequestCount(), calls);
  EXPECT_EQ(srv_->ctl(), now);
}

// Input goes through the Controller's own handling of raw lines: a turn whose @-reference is read
// into the prompt, and a slash word the Controller answers itself.
TEST_F(ServerTest, SubmitTakesRawInput) {
  write(project_ + "/chapter.txt", "THE CHAPTER TEXT");
  start();
  StreamReader stream(port_, srv_->Token());
  ASSERT_TRUE(Eventually([&] { return stream.Raw().starts_with(": connected\n\n"); }));
  model_.Enqueue(answer("read it"));
  const std::string ref = "look at @" + project_ + "/chapter.txt";
  ASSERT_EQ(post("/submit", base::json::Marshal(base::json::Value{{"input", ref}}))->status, 202);
  ASSERT_TRUE(Eventually([&] { return stream.Of("turn_done").size() == 1; }, 10s));
  const auto msgs = model_.Requests().back().Json()["messages"];
  EXPECT_NE(msgs.back()["content"].get<std::string>().find("THE CHAPTER TEXT"), std::string::npos);
  // An unknown slash word is answered by the Controller, not sent to the model.
  ASSERT_EQ(post("/submit", R"({"input":"/no-such-command"})")->status, 202);
  ASSERT_TRUE(Eventually([&] {
    for (const auto& n : stream.Of("notice")) {
      if (n["text"] == "unknown command: /no-such-command") return true;
    }
    return false;
  }, 10s)) << stream.Raw();
  EXPECT_EQ(model_.RequestCount(), 1);
}

TEST_F(ServerTest, TooManyStreamsAndPromptShutdown) {
  start();
  std::vector<std::unique_ptr<StreamReader>> streams;
  for (int i = 0; i < kMaxStreams; ++i) streams.push_back(std::make_unique<StreamReader>(port_, srv_->Token()));
  ASSERT_TRUE(Eventually([&] { return srv_->OpenStreams() == kMaxStreams; }, 10s));
  auto extra = client().Get(("/events?token=" + srv_->Token()).c_str());
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->status, 503);
  EXPECT_EQ(extra->body, "too many event streams\n");
  // Other routes still have workers.
  EXPECT_EQ(get("/status")->status, 200);

  // An interrupt with every stream open ends them and returns success promptly.
  const auto t0 = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  for (auto& s : streams) EXPECT_TRUE(Eventually([&] { return s->Ended(); }, 5s));
}

// A stop that comes at any moment ends the server, before its accept loop has begun included:
// here the interrupt comes from the banner's own callback, right after the bind, or had come
// before the server started.
TEST_F(ServerTest, AStopBeforeTheAcceptLoopEndsTheServer) {
  for (bool before_start : {false, true}) {
    SCOPED_TRACE(before_start ? "stopped before the start" : "stopped at the banner");
    auto s = New(makeController(), bc_, Options{.LoadTitleProvider = false});
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    if (before_start) cancel();
    auto run = std::async(std::launch::async, [&, ctx = ctx, cancel = cancel] {
      return s->RunGraceful(ctx, "127.0.0.1", 0, [&](int) { cancel(); });
    });
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "the stop was lost; the server still accepts";
    auto st = run.get();
    EXPECT_TRUE(st) << st.error().Message();
  }
}

TEST_F(ServerTest, RefusesAnotherAddress) {
  auto c = makeController();
  auto s = New(c, bc_, Options{.LoadTitleProvider = false});
  auto st = s->RunGraceful(base::Context::Background(), "0.0.0.0", 0);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("loopback only"), std::string::npos);
}

}  // namespace
}  // namespace penlark::serve

namespace penlark::serve {
namespace {

// A provider list with the one entry the test Controller's label names.
class EffortSwitchTest : public ServerTest {
 protected:
  std::string dsProvider() const {
    return base::Sprintf("[[providers]]\nname = \"ds\"\nkind = \"anthropic\"\nbase_url = \"%s/v1/\"\n"
                         "model = \"m1\"\napi_key_env = \"DS_KEY\"\n",
                         model_.URL());
  }
};

// "/effort LEVEL" writes the user's file and rebuilds on the resolved entry; a trusted project
// whose own provider list overrides the entry makes it refuse to rebuild.
TEST_F(EffortSwitchTest, WritesUserFileAndRebuilds) {
  extra_.ProjectTrusted = true;  // a session built in a trusted project
  write(userFile(), dsProvider());
  std::vector<std::string> refs;
  Options opts;
  opts.ProjectRoot = project_;
  opts.Build = [&](const base::Context&, const std::string& ref) -> base::Result<std::shared_ptr<control::Controller>> {
    refs.push_back(ref);
    return makeController("ds");
  };
  start(std::move(opts));

  auto bad = post("/submit", R"({"input":"/effort sideways"})");
  EXPECT_EQ(bad->status, 500);
  EXPECT_TRUE(refs.empty());

  auto ok = post("/submit", R"({"input":"/effort high"})");
  EXPECT_EQ(ok->status, 204) << ok->body;
  EXPECT_EQ(refs, std::vector<std::string>{"ds/m1"});
  const std::string saved = read(userFile());
  std::string packed;  // the file without blanks: the writer aligns its "=" signs
  for (char c : saved) {
    if (c != ' ') packed += c;
  }
  EXPECT_NE(packed.find("\neffort=\"high\""), std::string::npos) << saved;
  EXPECT_NE(packed.find("\nthinking=\"adaptive\""), std::string::npos) << saved;

  write(projectFile(), dsProvider());
  auto overridden = post("/submit", R"({"input":"/effort max"})");
  EXPECT_EQ(overridden->status, 500);
  EXPECT_EQ(overridden->body, "effort: saved to " + userFile() + ", but " + projectFile() +
                                  " defines [[providers]] and overrides it\n");
  EXPECT_EQ(refs.size(), 1u);  // no rebuild
}

}  // namespace
}  // namespace penlark::serve

namespace penlark::serve {
namespace {

// Every request input of the conversation operations is checked before anything is touched; a
// turn number must name a checkpoint of the open session.
TEST_F(ServerTest, ConversationOperationsRefuseBadInput) {
  start();
  struct Row {
    std::string Path;
    std::string Body;
    std::string Reply;
  };
  const Row rows[] = {
      {"/rewind", "", "missing turn\n"},
      {"/rewind", "{}", "missing turn\n"},
      {"/rewind", R"({"turn":-1})", "missing turn\n"},
      {"/rewind", R"({"turn":"0"})", "missing turn\n"},
      {"/rewind", R"({"turn":0.5})", "missing turn\n"},
      {"/rewind", R"({"turn":18446744073709551615})", "missing turn\n"},
      {"/rewind", R"({"turn":0,"scope":"cod"})", "scope must be 'code', 'conversation' or 'both'\n"},
      {"/rewind", R"({"turn":0,"scope":1})", "scope must be text\n"},
      {"/rewind", R"({"turn":0})", "no checkpoint for turn 0\n"},
      {"/rewind", R"({"TURN":7,"Scope":"Code"})", "no checkpoint for turn 7\n"},
      {"/fork", R"({"name":"x"})", "missing turn\n"},
      {"/fork", R"({"turn":0,"name":["x"]})", "name must be text\n"},
      {"/fork", R"({"turn":3,"name":""})", "no checkpoint for turn 3\n"},
      {"/summarize", R"({"turn":-1,"mode":"sideways"})", "missing turn\n"},
      {"/summarize", R"({"turn":2,"mode":"sideways"})", "mode must be 'from' or 'upto'\n"},
      {"/summarize", R"({"turn":2})", "mode must be 'from' or 'upto'\n"},
      {"/summarize", R"({"turn":2,"mode":"FROM"})", "mode must be 'from' or 'upto'\n"},
      {"/summarize", R"({"turn":2,"mode":"upto"})", "no checkpoint for turn 2\n"},
      {"/forget", "{}", "missing name\n"},
      {"/forget", R"({"name":"   "})", "missing name\n"},
      {"/forget", R"({"name":5})", "missing name\n"},
      {"/forget", R"({"name":"never saved"})", "no memory named \"never saved\"\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Path + " " + r.Body);
    auto res = post(r.Path, r.Body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, r.Reply);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
  auto cps = get("/checkpoints");
  ASSERT_TRUE(cps);
  EXPECT_EQ(cps->status, 200);
  EXPECT_EQ(cps->body, "[]\n");
}

// While a turn runs, every operation that rewrites or swaps the conversation answers 409 and
// changes nothing.
TEST_F(ServerTest, ConversationOperationsDuringATurn) {
  start();
  model_.Enqueue(OpenAIStream().Text("slow").Pause(30s).Text("never").Finish("stop").Done());
  ASSERT_EQ(post("/submit", R"({"input":"take your time"})")->status, 202);
  ASSERT_TRUE(Eventually([&] { return model_.RequestCount() == 1; }));
  // The running turn has its checkpoint, so only the turn stands in the way.
  ASSERT_EQ(ctrl_->Checkpoints().size(), 1u);
  const struct {
    std::string Path;
    std::string Body;
    std::string Reply;
  } rows[] = {
      {"/compact", "", "a turn is already running\n"},
      {"/rewind", R"({"turn":0,"scope":"both"})", "cannot rewind while a turn is running\n"},
      {"/fork", R"({"turn":0,"name":""})", "cannot fork while a turn is running\n"},
      {"/summarize", R"({"turn":0,"mode":"from"})", "cannot summarize while a turn is running\n"},
      {"/submit", R"({"input":"/compact"})", ""},  // started as its own task; it reports its refusal as a notice
      {"/submit", R"({"input":"more"})", "input dropped: a turn is running or the session is switching\n"},
  };
  const std::string path = ctrl_->SessionPath();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Path + " " + r.Body);
    auto res = post(r.Path, r.Body);
    ASSERT_TRUE(res);
    if (r.Reply.empty()) {
      EXPECT_EQ(res->status, 202);
      continue;
    }
    EXPECT_EQ(res->status, 409);
    EXPECT_EQ(res->body, r.Reply);
  }
  EXPECT_EQ(ctrl_->SessionPath(), path);
  EXPECT_EQ(post("/cancel", "")->status, 204);
  EXPECT_TRUE(Eventually([&] { return !ctrl_->Running(); }, 10s));
}

// Two turns make two checkpoints; a fork saves a new session of the first turn and switches to
// it; the original, resumed from its file, is rewound to its first turn.
TEST_F(ServerTest, CheckpointsForkBranchesAndRewind) {
  start();
  model_.Enqueue(answer("first answer"));
  model_.Enqueue(answer("second answer"));
  ASSERT_EQ(post("/submit", R"({"input":"first"})")->status, 202);
  ASSERT_TRUE(Eventually([&] { return !ctrl_->Running() && ctrl_->History().size() == 3; }, 10s));
  ASSERT_EQ(post("/submit", R"({"input":"second"})")->status, 202);
  ASSERT_TRUE(Eventually([&] { return !ctrl_->Running() && ctrl_->History().size() == 5; }, 10s));
  const std::string original = ctrl_->SessionPath();

  auto cps = get("/checkpoints");
  ASSERT_TRUE(cps);
  EXPECT_EQ(cps->body, R"([{"turn":0,"prompt":"first","files":0},{"turn":1,"prompt":"second","files":0}])" "\n");

  auto fork = post("/fork", R"({"turn":1,"name":"alt take"})");
  ASSERT_TRUE(fork);
  ASSERT_EQ(fork->status, 200) << fork->body;
  auto forked = base::json::Parse(fork->body);
  ASSERT_TRUE(forked);
  ASSERT_EQ(forked->size(), 1u);
  const std::string fork_path = (*forked)["path"].get<std::string>();
  EXPECT_NE(fork_path, original);
  EXPECT_EQ(base::path::DirOf(fork_path), sessions_);
  EXPECT_EQ(ctrl_->SessionPath(), fork_path);
  auto hist = get("/history");
  EXPECT_EQ(hist->body, R"([{"role":"system","content":"sys"},{"role":"user","content":"first"},)"
                        R"({"role":"assistant","content":"first answer"}])");

  auto branches = get("/branches");
  ASSERT_TRUE(branches);
  ASSERT_EQ(branches->status, 200) << branches->body;
  auto b = base::json::Parse(branches->body);
  ASSERT_TRUE(b);
  ASSERT_EQ((*b)["branches"].size(), 2u) << branches->body;
  const auto& child = (*b)["branches"][1];
  EXPECT_EQ(child["name"], "alt take");
  EXPECT_EQ(child["parent_id"], agent::BranchID(original));
  EXPECT_EQ(child["fork_turn"], 1);
  EXPECT_EQ(child["Path"], fork_path);
  EXPECT_EQ(child["Turns"], 1);
  EXPECT_FALSE((*b)["branches"][0].contains("name"));  // empty metadata keys are left out
  const std::string tree = (*b)["tree"].get<std::string>();
  EXPECT_TRUE(tree.starts_with("branches:\n")) << tree;
  EXPECT_NE(tree.find("alt take"), std::string::npos) << tree;
  EXPECT_NE(tree.find("current"), std::string::npos) << tree;

  // The forked session has no checkpoints of its own.
  EXPECT_EQ(post("/rewind", R"({"turn":0})")->body, "no checkpoint for turn 0\n");

  // Back on the original, whose turn boundaries come from its checkpoint files.
  auto resumed = post("/resume", base::json::Marshal(base::json::Value{{"path", original}}));
  ASSERT_EQ(resumed->status, 204) << resumed->body;
  auto rewound = post("/rewind", R"({"turn":1,"scope":"conversation"})");
  ASSERT_TRUE(rewound);
  EXPECT_EQ(rewound->status, 204) << rewound->body;
  EXPECT_EQ(get("/history")->body, hist->body);
}

// Compaction and summaries run the model for their summary; both rewrite the conversation.
TEST_F(ServerTest, CompactAndSummarize) {
  start();
  model_.Enqueue(answer("first answer"));
  model_.Enqueue(answer("second answer"));
  ASSERT_EQ(post("/submit", R"({"input":"first"})")->status, 202);
  ASSERT_TRUE(Eventually([&] { return !ctrl_->Running() && ctrl_->History().size() == 3; }, 10s));
  ASSERT_EQ(post("/submit", R"({"input":"second"})")->status, 202);
  ASSERT_TRUE(Eventually([&] { return !ctrl_->Running() && ctrl_->History().size() == 5; }, 10s));

  model_.Enqueue(answer("SUMMARY OF THE SECOND TURN"));
  auto sum = post("/summarize", R"({"turn":1,"mode":"from"})");
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->status, 204) << sum->body;
  auto hist = get("/history")->body;
  EXPECT_NE(hist.find("SUMMARY OF THE SECOND TURN"), std::string::npos) << hist;
  EXPECT_EQ(hist.find("second answer"), std::string::npos) << hist;
  EXPECT_NE(hist.find("first answer"), std::string::npos) << hist;
  // The summary made the turn boundaries stale: summarising again is refused by the Controller.
  auto again = post("/summarize", R"({"turn":0,"mode":"upto"})");
  EXPECT_EQ(again->status, 500);

  model_.Enqueue(answer("COMPACT SUMMARY"));
  auto compact = post("/compact", "");
  ASSERT_TRUE(compact);
  EXPECT_EQ(compact->status, 204) << compact->body;
  hist = get("/history")->body;
  EXPECT_NE(hist.find("COMPACT SUMMARY"), std::string::npos) << hist;
  // The compacted conversation is saved.
  EXPECT_NE(read(ctrl_->SessionPath()).find("COMPACT SUMMARY"), std::string::npos);
}

TEST_F(ServerTest, ForgetRemovesOnlyAStoredFact) {
  const std::string dir = root_ + "/facts";
  stdfs::create_directories(dir);
  write(dir + "/old-fact.md", "---\nname: old fact\ndescription: d\ntype: project\n---\nbody\n");
  auto set = std::make_shared<memory::Set>();
  set->Store.Dir = dir;
  extra_.Memory = set;
  start();
  auto res = post("/forget", R"({"name":"Old Fact"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204) << res->body;
  EXPECT_FALSE(stdfs::exists(dir + "/old-fact.md"));
  // A name whose slug leaves the store's folder does not reach the file system.
  write(root_ + "/outside.md", "x");
  auto escape = post("/forget", R"({"name":"../outside"})");
  EXPECT_EQ(escape->status, 400);
  EXPECT_TRUE(stdfs::exists(root_ + "/outside.md"));
}

// The account balance joins the status when the endpoint answers; a failing endpoint leaves it out.
TEST_F(ServerTest, StatusCarriesTheBalance) {
  std::atomic<bool> broken{false};
  startWallet([&](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_header_value("Authorization"), "Bearer wallet-key");
    if (broken) return res.set_content("not a balance", "text/plain");
    res.set_content(R"({"is_available":true,"balance_infos":[{"currency":"USD","total_balance":"3.00",)"
                    R"("granted_balance":"1.00","topped_up_balance":"2.00"},{"currency":"CNY","total_balance":" 12.50 ",)"
                    R"("granted_balance":"0","topped_up_balance":"12.50"}]})",
                    "application/json");
  });
  start(Options{.BalanceFresh = 0ms});

  auto res = get("/status");
  ASSERT_TRUE(res);
  auto s = base::json::Parse(res->body);
  ASSERT_TRUE(s);
  const auto& bal = (*s)["balance"];
  EXPECT_EQ(bal["Available"], true);
  ASSERT_EQ(bal["Infos"].size(), 2u);
  EXPECT_EQ(bal["Infos"][0], (base::json::Value{{"Currency", "USD"},
                                                 {"TotalBalance", "3.00"},
                                                 {"GrantedBalance", "1.00"},
                                                 {"ToppedUpBalance", "2.00"}}));
  EXPECT_EQ(bal["display"], "¥12.50");

  broken = true;
  auto failed = base::json::Parse(get("/status")->body);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->contains("balance"));
  EXPECT_TRUE(failed->contains("label"));
}

// The balance is fetched once for many status requests: concurrent ones share the fetch in
// flight, later ones reuse its answer for a while.
TEST_F(ServerTest, StatusSharesOneBalanceFetch) {
  std::atomic<int> hits{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  startWallet([&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    released.wait_for(10s);
    res.set_content(R"({"is_available":true,"balance_infos":[{"currency":"CNY","total_balance":"5.00",)"
                    R"("granted_balance":"0","topped_up_balance":"5.00"}]})",
                    "application/json");
  });
  start();

  constexpr int kCallers = 12;
  std::atomic<int> sent{0};
  std::atomic<int> with_balance{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      ++sent;
      auto res = get("/status");
      if (res && res->status == 200 && base::json::Parse(res->body)->contains("balance")) ++with_balance;
    });
  }
  ASSERT_TRUE(Eventually([&] { return hits.load() >= 1 && sent.load() == kCallers; }, 10s));
  release.set_value();
  for (auto& t : callers) t.join();
  EXPECT_EQ(with_balance.load(), kCallers);
  auto later = base::json::Parse(get("/status")->body);
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)["balance"]["display"], "¥5.00");
  EXPECT_EQ(hits.load(), 1);
}

// Requests whose head alone decides: refused at once, and their connection closed when a body
// they announced was not read.
TEST_F(ServerTest, HeadsRefusedAtOnce) {
  start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string token = "X-Penlark-Token: " + srv_->Token() + "\r\n";
  struct Row {
    std::string Name;
    std::string Request;
    std::string Status;
    std::string Body;
    bool Closes;
  };
  const Row rows[] = {
      {"a foreign second Host", "GET /status HTTP/1.1\r\n" + host + "Host: evil.example\r\n" + token + "\r\n", "403",
       "forbidden host\n", false},
      {"a foreign first Host", "GET / HTTP/1.1\r\nHost: evil.example\r\n" + host + "\r\n", "403", "forbidden host\n",
       false},
      {"an unread body", "POST /submit HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 14\r\n\r\n{\"input\":\"hi\"}",
       "401", "missing or bad token\n", true},
      {"no token, no body", "GET /history HTTP/1.1\r\n" + host + "\r\n", "401", "missing or bad token\n", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    expectAnsweredAtOnce(r.Request, r.Status, r.Body, r.Closes);
  }
  EXPECT_FALSE(ctrl_->Running()) << "no input was taken";
}

// A POST framed by neither Content-Length nor Transfer-Encoding has an empty body (what
// `curl -X POST` sends): the routes that read no body answer it at once and the connection
// carries the next request; a route that needs a body answers 411 with its own text and closes,
// since the bytes that follow are most likely the body the client did not frame.
TEST_F(ServerTest, PostsWithoutALengthHaveAnEmptyBody) {
  start();
  const std::string head = "Host: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nX-Penlark-Token: " + srv_->Token() + "\r\nContent-Type: application/json\r\n";
  struct Row {
    std::string Path;
    std::string Status;
    std::string Body;
    bool Closes;
  };
  const Row rows[] = {
      {"/cancel", "204", "", false},
      {"/new", "204", "", false},
      {"/compact", "204", "", false},
      {"/submit", "411", "missing input\n", true},
      {"/approve", "411", "missing id\n", true},
      {"/plan", "411", "bad body\n", true},
      {"/rewind", "411", "missing turn\n", true},
      {"/resume", "411", "missing path\n", true},
      {"/forget", "411", "missing name\n", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Path);
    // The client's unframed body follows the head where the route would want one.
    expectAnsweredAtOnce(
        "POST " + r.Path + " HTTP/1.1\r\n" + head + "\r\n" + (r.Closes ? "{\"input\":\"hi\"}" : ""), r.Status,
        r.Body, r.Closes);
  }
  // A framed empty body reaches the route, which answers as it does for any empty body.
  testing::RawConn c(port_);
  ASSERT_TRUE(c.Send("POST /submit HTTP/1.1\r\n" + head + "Content-Length: 0\r\n\r\n"));
  EXPECT_TRUE(c.ReadUntil("missing input\n", 5s).starts_with("HTTP/1.1 400 ")) << c.Take();
  EXPECT_FALSE(ctrl_->Running()) << "no input was taken";
}

// A browser that closes its event stream and reconnects at once gets a stream, though every
// slot was taken: the old stream's slot is freed when its connection closes, not at its next write.
TEST_F(ServerTest, AClosedStreamsSlotIsFreedAtOnce) {
  ping_every_ = std::chrono::hours(1);
  start();
  const std::string request = "GET /events?token=" + srv_->Token() + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port_) + "\r\n\r\n";
  std::vector<std::unique_ptr<testing::RawConn>> streams;
  for (int i = 0; i < kMaxStreams; ++i) {
    streams.push_back(std::make_unique<testing::RawConn>(port_));
    ASSERT_TRUE(streams.back()->Send(request));
    ASSERT_NE(streams.back()->ReadUntil(": connected", 20s).find(": connected"), std::string::npos);
  }
  streams.front()->Close();
  testing::RawConn again(port_);
  ASSERT_TRUE(again.Send(request));
  const std::string reply = again.ReadUntil(": connected", 20s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
  EXPECT_EQ(srv_->OpenStreams(), kMaxStreams);
}

// Connections that stall in their head or never read their event stream take no worker from
// the token holder: its status requests are answered while all of them are still open.
TEST_F(ServerTest, StalledPeersLeaveTheTokenHolderServed) {
  start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  std::vector<std::unique_ptr<testing::RawConn>> stalled;
  for (int i = 0; i < 64; ++i) {
    stalled.push_back(std::make_unique<testing::RawConn>(port_));
    ASSERT_TRUE(stalled.back()->Send("GET / HTTP/1.1\r\n" + host + "X-Slow: "));
  }
  std::vector<std::unique_ptr<testing::RawConn>> streams;
  for (int i = 0; i < kMaxStreams; ++i) {
    streams.push_back(std::make_unique<testing::RawConn>(port_));
    ASSERT_TRUE(streams.back()->Send("GET /events?token=" + srv_->Token() + " HTTP/1.1\r\n" + host + "\r\n"));
  }
  ASSERT_TRUE(Eventually([&] { return srv_->OpenStreams() == kMaxStreams; }, 20s));

  std::chrono::steady_clock::duration slowest{}, total{};
  for (int i = 0; i < 100; ++i) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(5, 0);
    const auto t0 = std::chrono::steady_clock::now();
    auto res = cli.Get("/status", auth());
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(res) << "round " << i << ": " << httplib::to_string(res.error());
    ASSERT_EQ(res->status, 200) << "round " << i;
    slowest = std::max(slowest, took);
    total += took;
  }
  // Still open: none of them was cut to make room.
  for (auto& s : stalled) {
    pollfd p{s->Fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a stalled head was answered or closed";
  }
  EXPECT_EQ(srv_->OpenStreams(), kMaxStreams);
  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  RecordProperty("status_slowest_ms", std::to_string(ms(slowest)));
  std::printf("status with 64 stalled heads and %d stalled streams: 100 answered, slowest %.1f ms, mean %.2f ms\n",
              kMaxStreams, ms(slowest), ms(total) / 100);
}

}  // namespace
}  // namespace penlark::serve

namespace penlark::serve {
namespace {

// Connections without the token that hold every slot, and more of them past the cap, do not lock
// the token holder out: its requests (token in the header, or in the stream's query) are served,
// while a tokenless request past the cap is still refused.
TEST_F(ServerTest, TheTokenHolderIsServedWhileOthersHoldEverySlot) {
  ping_every_ = std::chrono::hours(1);
  start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // Far past the cap: some silent, some with a head begun, none with the token.
  std::vector<std::unique_ptr<testing::RawConn>> others;
  for (int i = 0; i < 200; ++i) {
    others.push_back(std::make_unique<testing::RawConn>(port_));
    ASSERT_TRUE(others.back()->Ok());
    if (i % 2 == 1) {
      ASSERT_TRUE(others.back()->Send("GET /status HTTP/1.1\r\n" + host + "X-Slow: "));
    }
  }
  struct Case {
    std::string Name;
    std::string Request;
    std::string Expect;
  };
  const std::vector<Case> cases = {
      {"status, token in the header",
       "GET /status HTTP/1.1\r\n" + host + "X-Penlark-Token: " + srv_->Token() + "\r\n\r\n", "HTTP/1.1 200 "},
      {"submit, token in the header",
       "POST /submit HTTP/1.1\r\n" + host + "x-penlark-token: " + srv_->Token() +
           "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 400 "},
      {"event stream, token in the query", "GET /events?token=" + srv_->Token() + " HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 200 "},
      {"no token", "GET /status HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 503 "},
      {"a wrong token", "GET /status HTTP/1.1\r\n" + host + "X-Penlark-Token: " + std::string(64, '0') + "\r\n\r\n",
       "HTTP/1.1 503 "},
  };
  std::vector<std::unique_ptr<testing::RawConn>> mine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    mine.push_back(std::make_unique<testing::RawConn>(port_));
    ASSERT_TRUE(mine.back()->Send(c.Request));
    const std::string reply = mine.back()->ReadUntil("\r\n\r\n", 20s);
    EXPECT_TRUE(reply.starts_with(c.Expect)) << reply;
  }
}

}  // namespace
}  // namespace penlark::serve
