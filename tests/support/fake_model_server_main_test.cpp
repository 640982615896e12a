// The fake-model-server program, driven through both model clients as penlark's whole-program
// tests use it: a script of each reply kind, the routes and the request log.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fdreader.h"
#include "base/fs.h"
#include "base/process.h"
#include "provider/anthropic/anthropic.h"
#include "provider/openai/openai.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace penlark::testsupport {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Four replies, taken in order by the four POSTs below: an openai stream, an anthropic stream, an
// openai stream that drops, and a 401 error. The openai usage step comes after its finish step,
// and "lo <b>&" checks that markup characters pass through the JSON encoding unchanged. The
// balance body "down" is a string that does not parse as JSON, so it is served as text/plain.
constexpr const char* kScript = R"({
  "replies": [
    {"dialect": "openai", "steps": [
      {"reasoning": "Let me look."},
      {"text": "Hel"}, {"text": "lo <b>&"},
      {"tool_call": {"id": "call_1", "name": "write_file", "arguments": "{\"path\":\"a.txt\"}"}},
      {"pause_ms": 20},
      {"finish": "tool_calls"},
      {"usage": {"prompt_tokens": 12, "completion_tokens": 5, "total_tokens": 17}}
    ]},
    {"dialect": "anthropic", "steps": [
      {"usage": {"input_tokens": 20, "output_tokens": 3}},
      {"reasoning": "Hmm."},
      {"text": "Done."},
      {"tool_call": {"id": "toolu_1", "name": "ls", "arguments": "{\"path\":\".\"}"}},
      {"finish": "tool_use"}
    ]},
    {"dialect": "openai", "steps": [{"text": "cut"}, {"drop": true}]},
    {"error": {"status": 401, "headers": {"X-Request-Id": "r1"},
               "body": {"error": {"message": "invalid key", "type": "auth"}}}}
  ],
  "routes": [
    {"method": "GET", "path": "/v1/models", "body": {"data": [{"id": "m1"}]}},
    {"method": "GET", "path": "/user/balance", "status": 503, "body": "down"}
  ]
})";

// Port stays 0 when the program could not be started or did not print its port line.
struct Server {
  base::Process Proc;
  int Port = 0;
};

// Runs the program with both flags and reads its first stdout line, waiting at most 10s. The
// program prints "port N" only after the script has loaded, so getting the line also means the
// server is listening.
Server start(const std::string& script, const std::string& log) {
  Server s;
  base::ProcessOptions opts;
  opts.Argv = {kFakeModelServer, "--script", script, "--log", log};
  auto p = base::Process::Start(opts);
  EXPECT_TRUE(p) << p.error().Message();
  // The Server is returned with Port 0, so the caller's ASSERT_GT ends the test.
  if (!p) return s;
  s.Proc = std::move(*p);
  auto [ctx, cancel] = base::Context::Background().WithTimeout(10s);
  base::FdReader r(s.Proc.StdoutFd(), ctx);
  auto line = r.ReadLine(100);
  EXPECT_TRUE(line) << line.error().Message();
  // "port 41234" gives substr(5) == "41234" and Port 41234; any other first line leaves Port at 0.
  if (line && line->starts_with("port ")) s.Port = std::stoi(line->substr(5));
  return s;
}

// Text and Reasoning join the fragments in order; Usage keeps the last usage chunk; Error holds
// the last error message.
struct Collected {
  std::string Text, Reasoning;
  std::vector<provider::ToolCall> Calls;
  std::optional<provider::Usage> Usage;
  bool Done = false;
  std::string Error;
};

// Sends one user message "hi". Each call takes the next queued reply on the server, so the order
// of collect calls must match the order of kScript's replies.
Collected collect(provider::Provider& p) {
  Collected c;
  provider::Request req;
  provider::Message m;
  m.Role = "user";
  m.Content = "hi";
  req.Messages.push_back(m);
  auto [ctx, cancel] = base::Context::Background().WithTimeout(20s);
  auto stream = p.Stream(ctx, req);
  // A failure to open the stream and a later error chunk both end up in Error, so the checks need
  // not know which path a failure took.
  if (!stream) {
    c.Error = stream.error().Message();
    return c;
  }
  while (auto ch = stream->Receive(ctx)) {
    switch (ch->Type) {
      case provider::ChunkText: c.Text += ch->Text; break;
      case provider::ChunkReasoning: c.Reasoning += ch->Text; break;
      case provider::ChunkToolCall: c.Calls.push_back(*ch->ToolCall); break;
      case provider::ChunkUsage: c.Usage = ch->Usage; break;
      case provider::ChunkDone: c.Done = true; break;
      case provider::ChunkError: c.Error = ch->Err->Message(); break;
      default: break;
    }
  }
  return c;
}

using FakeModelServerProgramTest = TempDirTest;

TEST_F(FakeModelServerProgramTest, ScriptedRepliesReachBothClientsAndEveryRequestIsLogged) {
  const std::string script = path("script.json");
  const std::string log = path("requests.jsonl");
  ASSERT_TRUE(base::fs::WriteFile(script, kScript));
  Server srv = start(script, log);
  ASSERT_GT(srv.Port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(srv.Port);

  // The openai base carries "/v1" and the anthropic base does not; the log checks below expect
  // /v1/chat/completions and /v1/messages.
  provider::Config oc{.Name = "o", .BaseURL = url + "/v1", .Model = "m1", .APIKey = "sk-o", .Extra = {}};
  provider::Config ac{.Name = "a", .BaseURL = url, .Model = "m2", .APIKey = "ak", .Extra = {}};
  auto openai = provider::openai::New(oc);
  auto anthropic = provider::anthropic::New(ac);
  ASSERT_TRUE(openai && anthropic);

  Collected o = collect(**openai);
  EXPECT_EQ(o.Error, "");
  EXPECT_TRUE(o.Done);
  EXPECT_EQ(o.Reasoning, "Let me look.");
  // The two text steps "Hel" and "lo <b>&" are joined.
  EXPECT_EQ(o.Text, "Hello <b>&");
  ASSERT_EQ(o.Calls.size(), 1u);
  EXPECT_EQ(o.Calls[0].ID, "call_1");
  EXPECT_EQ(o.Calls[0].Name, "write_file");
  EXPECT_EQ(o.Calls[0].Arguments, R"({"path":"a.txt"})");
  ASSERT_TRUE(o.Usage);
  EXPECT_EQ(o.Usage->PromptTokens, 12);
  EXPECT_EQ(o.Usage->CompletionTokens, 5);
  // The finish reason is expected together with the usage counts, even though the script sends the
  // usage event after the finish event.
  EXPECT_EQ(o.Usage->FinishReason, "tool_calls");

  Collected a = collect(**anthropic);
  EXPECT_EQ(a.Error, "");
  EXPECT_TRUE(a.Done);
  EXPECT_EQ(a.Reasoning, "Hmm.");
  EXPECT_EQ(a.Text, "Done.");
  ASSERT_EQ(a.Calls.size(), 1u);
  EXPECT_EQ(a.Calls[0].ID, "toolu_1");
  EXPECT_EQ(a.Calls[0].Name, "ls");
  EXPECT_EQ(a.Calls[0].Arguments, R"({"path":"."})");
  ASSERT_TRUE(a.Usage);
  // 20 comes from message_start and 3 from the message_delta of the finish step, both taken from
  // the one usage step.
  EXPECT_EQ(a.Usage->PromptTokens, 20);
  EXPECT_EQ(a.Usage->CompletionTokens, 3);

  // A dropped stream ends in an error, never in a clean end.
  Collected d = collect(**openai);
  EXPECT_EQ(d.Text, "cut");
  EXPECT_FALSE(d.Done);
  EXPECT_NE(d.Error, "");

  Collected e = collect(**openai);
  // Only the status reaches the message that is checked; the JSON error body is not.
  EXPECT_NE(e.Error.find("HTTP 401"), std::string::npos) << e.Error;

  // GET requests hit the routes and take nothing from the reply queue.
  httplib::Client http("127.0.0.1", srv.Port);
  auto models = http.Get("/v1/models");
  ASSERT_TRUE(models);
  EXPECT_EQ(models->status, 200);
  EXPECT_EQ(Json::parse(models->body)["data"][0]["id"], "m1");
  auto balance = http.Get("/user/balance");
  ASSERT_TRUE(balance);
  EXPECT_EQ(balance->status, 503);
  EXPECT_EQ(balance->body, "down");
  // The queue is spent: a further POST gets the 500 "no scripted reply".
  auto extra = http.Post("/v1/chat/completions", "{}", "application/json");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->status, 500);

  std::ifstream in(log);
  std::vector<Json> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(Json::parse(l));
  // Seven lines: four model POSTs (0 to 3), the two GETs (4 and 5) and the extra POST (6).
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0]["method"], "POST");
  EXPECT_EQ(lines[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(lines[0]["headers"]["Authorization"], "Bearer sk-o");
  // The body is logged as text, so it has to be parsed a second time.
  Json body0 = Json::parse(lines[0]["body"].get<std::string>());
  EXPECT_EQ(body0["model"], "m1");
  EXPECT_EQ(body0["messages"].back()["content"], "hi");
  EXPECT_EQ(lines[1]["path"], "/v1/messages");
  EXPECT_EQ(Json::parse(lines[1]["body"].get<std::string>())["model"], "m2");
  EXPECT_EQ(lines[4]["method"], "GET");
  EXPECT_EQ(lines[4]["path"], "/v1/models");
  EXPECT_EQ(lines[6]["body"], "{}");

  // SIGTERM ends the program's wait; it then stops the server and exits with 0.
  ASSERT_TRUE(srv.Proc.Signal(SIGTERM));
  auto code = srv.Proc.Wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

// Argument errors exit with 2 (usage) and script errors with 1. Each one happens before the port
// line, so stdout stays empty.
TEST_F(FakeModelServerProgramTest, BadScriptsAndArgumentsFailBeforeListening) {
  struct Case {
    std::string Name, Script;
    std::vector<std::string> Args;
    int Code;
  };
  const std::vector<Case> cases = {
      {"no arguments", "", {}, 2},
      {"unknown flag", "{}", {"--port", "1"}, 2},
      {"not JSON", "{", {}, 1},
      {"unknown dialect", R"({"replies":[{"dialect":"x","steps":[]}]})", {}, 1},
      {"unknown step", R"({"replies":[{"dialect":"openai","steps":[{"bogus":1}]}]})", {}, 1},
      {"replies not an array", R"({"replies":{}})", {}, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kFakeModelServer};
    // An empty Script means no --script flag is passed, which the program rejects with its usage
    // message.
    if (!c.Script.empty()) {
      // The same file is rewritten for each case.
      const std::string file = path("s.json");
      ASSERT_TRUE(base::fs::WriteFile(file, c.Script));
      argv.insert(argv.end(), {"--script", file});
    }
    // "--port" is not a known flag, so that case exits with 2 even though its script is valid.
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    auto [ctx, cancel] = base::Context::Background().WithTimeout(10s);
    base::ProcessOptions opts;
    opts.Argv = argv;
    auto r = base::RunProcess(ctx, opts);
    ASSERT_TRUE(r) << c.Name;
    EXPECT_EQ(r->ExitCode, c.Code) << c.Name << ": " << r->StderrText;
    EXPECT_EQ(r->StdoutText, "") << c.Name;
  }
}

}  // namespace
}  // namespace penlark::testsupport
