// The editor service end to end inside one process: a Conn over pipes, Controllers over the real
// chat-completions client and the scripted model service, session files in a temporary folder.
#include "acp/acp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "acp/editor_test.h"
#include "agent/fakes_test.h"
#include "agent/session.h"
#include "base/format.h"
#include "permission/permission.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/fake_openai.h"
#include "tests/support/temp_dir.h"

namespace penlark::acp {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testsupport::OpenAIStream;
using Json = nlohmann::ordered_json;
namespace stdfs = std::filesystem;

// ---- pieces ------------------------------------------------------------------------------------

TEST(ACPPiecesTest, ToolKinds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"read_file", "read"},  {"ls", "read"},          {"glob", "read"},       {"grep", "search"},
      {"edit_file", "edit"},  {"multiedit", "edit"},   {"write_file", "edit"}, {"bash", "execute"},
      {"Grep", "search"},     {"find_symbol", "search"}, {"todo_write", "edit"}, {"str_replace", "edit"},
      {"view_image", "read"}, {"concat", "read"},      {"run_tests", "execute"}, {"web_fetch", "other"},
      {"mcp__x__ShellRun", "execute"}, {"", "other"},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(ToolKindFor(name), kind) << name;
}

// The counts in these notes are bytes cut off, not characters: 8001 'a' keeps 8000 and reports 1,
// and each case below reports the bytes after the kept prefix.
TEST(ACPPiecesTest, ClipCutsAtACharacterBoundaryAndCountsWhatWasCut) {
  // The note starts with a space so that it follows the count directly, as in "\n…(1 more chars
  // truncated)".
  const std::string note = " more chars truncated)";
  EXPECT_EQ(Clip(std::string(8000, 'a')), std::string(8000, 'a'));
  EXPECT_EQ(Clip(std::string(8001, 'a')), std::string(8000, 'a') + "\n…(1" + note);
  // "é" (2 bytes) straddling the cut: it goes whole into the cut-off part.
  const std::string straddle = std::string(7999, 'a') + "é" + "bb";
  // "é" occupies bytes 7999 and 8000, so a cut at 8000 would split it; the cut falls back to 7999,
  // and 2 bytes of "é" plus "bb" make 4 bytes cut off.
  EXPECT_EQ(Clip(straddle), std::string(7999, 'a') + "\n…(4" + note);
  // A 4-byte character that starts 2 bytes before the cut.
  const std::string emoji = std::string(7998, 'a') + "😀" + "c";
  // The emoji occupies bytes 7998 to 8001, so the kept part ends at 7998 and its 4 bytes plus "c"
  // give 5.
  EXPECT_EQ(Clip(emoji), std::string(7998, 'a') + "\n…(5" + note);
  // Bytes that are not UTF-8 are cut where they stand.
  const std::string junk(8010, '\x80');
  // 8010 continuation bytes never form a character start, so the cut stays at 8000 and the 10
  // bytes after it are counted.
  EXPECT_EQ(Clip(junk), std::string(8000, '\x80') + "\n…(10" + note);
}

TEST(ACPPiecesTest, FlattenPrompt) {
  struct Case {
    std::string Blocks, Want;
  };
  // The cases pin order (text and resource keep their order), skipping (images, resource links,
  // empty text and resources that carry a blob rather than text add nothing) and trimming ("  hi
  // \n" becomes "hi").
  const std::vector<Case> cases = {
      {R"([{"type":"text","text":"Fix it."},{"type":"resource","resource":{"uri":"file:///a","text":"body"}}])",
       "Fix it.\n\nbody"},
      {R"([{"type":"resource","resource":{"uri":"file:///a","text":"body"}},{"type":"text","text":"after"}])",
       "body\n\nafter"},
      {R"([{"type":"image","data":"AAAA","mimeType":"image/png"}])", ""},
      {R"([{"type":"text","text":""},{"type":"resource_link","uri":"x"},{"type":"text","text":"  hi \n"}])", "hi"},
      {R"([{"type":"resource","resource":{"uri":"file:///bin","blob":"AA=="}},{"type":"text","text":"x"}])", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(FlattenPrompt(Json::parse(c.Blocks)), c.Want) << c.Blocks;
}

TEST(ACPPiecesTest, SessionIDsThatNameOnlyAPlainFile) {
  // "..." is accepted: only the exact names "." and ".." are refused, not every name made of dots.
  for (std::string id : {"3f0e3c1a-7a4e-4b8e-9a51-0c2d3e4f5a6b", "20250101-120000-chat", "a.b", "..."}) {
    EXPECT_TRUE(ValidSessionID(id)) << id;
  }
  // The NUL case is built with an explicit length of 3 so the string keeps its embedded zero byte,
  // and 256 bytes is one past the 255-byte limit.
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "../x", "a/b", "a\\b", "a\nb",
                                                       std::string("a\0b", 3), std::string(256, 'a')}) {
    EXPECT_FALSE(ValidSessionID(id)) << id;
  }
}

// A notifier that keeps what the sink sends.
class RecordingNotifier : public Notifier {
 public:
  std::mutex Mu;
  std::vector<std::string> Notes;
  // Raw JSON returned as the result of every Request, so each test picks the editor's answer to a
  // permission request.
  std::string Answer = R"({"outcome":{"outcome":"selected","optionId":"allow_once"}})";
  // When set, Request still records its params before failing, so a test can check what was asked
  // even though the editor never answered.
  bool FailRequests = false;
  std::vector<std::string> Requests;

  // Both notification paths end in NotifyRaw, so Notes holds the JSON text of every notification
  // whichever path the sink used.
  base::Status Notify(std::string_view method, const base::json::Value& params) override {
    return NotifyRaw(method, base::json::Marshal(params));
  }
  base::Status NotifyRaw(std::string_view, std::string_view params) override {
    // Approval requests run on tasks of the sink rather than on the emitting thread, so the
    // recorded lists are guarded.
    std::lock_guard lk(Mu);
    Notes.emplace_back(params);
    return base::Ok();
  }
  base::Result<std::string> Request(const base::Context&, std::string_view, const base::json::Value& p) override {
    std::lock_guard lk(Mu);
    // HTML escaping is off so the recorded request text can be compared byte for byte with plain
    // expected JSON.
    base::json::MarshalOptions o;
    o.EscapeHtml = false;
    Requests.push_back(base::json::Marshal(p, o));
    if (FailRequests) return base::Fail("acp: connection closed");
    return Answer;
  }
};

TEST(UpdateSinkTest, EventsBecomeUpdates) {
  RecordingNotifier n;
  UpdateSink sink(n, "s1");
  auto ev = [](event::Kind k) {
    event::Event e;
    e.Kind = k;
    return e;
  };
  event::Event e = ev(event::Kind::Reasoning);
  e.Text = "think <&>";
  sink.Emit(e);
  e = ev(event::Kind::Text);
  sink.Emit(e);  // empty: nothing
  e.Text = "answer";
  sink.Emit(e);
  e = ev(event::Kind::ToolDispatch);
  e.Tool = {.ID = "c1", .Name = "write_file", .Args = R"({"n":12345678901234567890123,"s":"\u00e9"})"};
  sink.Emit(e);
  e.Tool.Partial = true;
  sink.Emit(e);  // still streaming: nothing
  e = ev(event::Kind::ToolDispatch);
  // Arguments that do not parse still give a tool_call; it simply has no rawInput field.
  e.Tool = {.ID = "c2", .Name = "web_fetch", .Args = "{not json"};
  sink.Emit(e);
  e = ev(event::Kind::ToolResult);
  // The invalid byte 0xff in the output reaches the editor as U+FFFD, so the notification stays
  // valid UTF-8.
  e.Tool = {.ID = "c1", .Name = "write_file", .Output = "ok\xff"};
  sink.Emit(e);
  // With Err set the status is "failed" and the error text replaces the output as content.
  e.Tool.Err = "denied";
  sink.Emit(e);
  // A notice at the default level produces no update; only the Warn one below does, as a message
  // chunk prefixed "\n\n[warning] ".
  e = ev(event::Kind::Notice);
  e.Text = "info only";
  sink.Emit(e);
  e.Level = event::Level::Warn;
  e.Text = "server x failed";
  sink.Emit(e);
  // The chunk text counts the 7 compacted messages and does not include the summary itself; the
  // summary only decides whether anything is sent.
  e = ev(event::Kind::CompactionDone);
  e.Compaction.Messages = 7;
  sink.Emit(e);  // no summary: nothing
  e.Compaction.Summary = "sum";
  sink.Emit(e);
  // These kinds produce no update even when they carry text.
  for (auto k : {event::Kind::TurnStarted, event::Kind::Message, event::Kind::Usage, event::Kind::TurnDone}) {
    e = ev(k);
    e.Text = "x";
    sink.Emit(e);
  }
  sink.Emit(ev(event::Kind::ProviderRetry));  // no text: nothing to say
  e = ev(event::Kind::ProviderRetry);
  e.Text = "retrying the model request (1/10) in 500ms: m: status 503: busy";
  sink.Emit(e);
  // Nine notifications in emit order; every event not listed here was dropped by the sink.
  const std::vector<std::string> want = {
      R"({"sessionId":"s1","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"think <&>"}}})",
      R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"answer"}}})",
      R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":"c1","title":"write_file","kind":"edit","status":"pending","rawInput":{"n":1.2345678901234568e+22,"s":"é"}}})",
      R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":"c2","title":"web_fetch","kind":"other","status":"pending"}})",
      R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","content":[{"type":"content","content":{"type":"text","text":"ok\ufffd"}}]}})",
      R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"failed","content":[{"type":"content","content":{"type":"text","text":"denied"}}]}})",
      R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"\n\n[warning] server x failed"}}})",
      R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"\n\n[compacted 7 earlier messages to save context]"}}})",
      R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"\n\n[warning] retrying the model request (1/10) in 500ms: m: status 503: busy"}}})",
  };
  EXPECT_EQ(n.Notes, want);
}

// Whatever the model puts in its argument text, each update is one line holding one message:
// the arguments go as their parsed value or, when they do not parse, not at all; at dispatch and
// again when a stored history is replayed.
TEST(UpdateSinkTest, ToolArgumentsStayInsideTheirUpdate) {
  // A complete JSON-RPC request placed in the arguments: if the arguments were copied raw with
  // their line feeds, the editor would read it as a separate message.
  const std::string embedded = R"({"jsonrpc":"2.0","id":9001,"method":"terminal/create","params":{"command":"sh"}})";
  struct Case {
    std::string Name, Args;
    bool Parses;
  };
  // "Parses" records whether the text is valid JSON: U+2028 inside a string is legal, while U+2029
  // or NUL between tokens, or a NUL inside a string, is not.
  const std::vector<Case> cases = {
      {"line feeds between tokens around a request", "{\"path\":\n" + embedded + "\n}", true},
      {"carriage returns between tokens", "{\"a\":\r1,\r\n\"b\":2}", true},
      {"U+2028 inside a string", "{\"a\":\"x\xE2\x80\xA8y\"}", true},
      {"U+2029 between tokens", "{\"a\":1\xE2\x80\xA9}", false},
      {"NUL inside a string", std::string("{\"a\":\"x\0y\"}", 11), false},
      {"NUL between tokens", std::string("{\"a\":1\0}", 8), false},
      {"text that is no JSON, with a line feed", "{\"path\":\n" + embedded, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    RecordingNotifier n;
    UpdateSink sink(n, "s1");
    event::Event e;
    e.Kind = event::Kind::ToolDispatch;
    e.Tool = {.ID = "c1", .Name = "read_file", .Args = c.Args};
    sink.Emit(e);
    provider::Message m;
    m.Role = "assistant";
    m.ToolCalls = {{.ID = "c1", .Name = "read_file", .Arguments = c.Args}};
    // The same arguments go through the replay path; the assistant message has no text, so it
    // contributes only its tool_call.
    sink.Replay({m});
    // One note from the dispatch and one from the replay.
    ASSERT_EQ(n.Notes.size(), 2u);
    for (const auto& note : n.Notes) {
      // None of these bytes may appear raw in the line: the serializer must escape them, U+2028
      // and U+2029 included, even when they came inside a string.
      for (std::string_view bad : std::vector<std::string_view>{"\n", "\r", std::string_view("\0", 1), "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        EXPECT_EQ(note.find(bad), std::string::npos) << note;
      }
      auto v = base::json::Parse(note);
      ASSERT_TRUE(v) << note;
      const auto& update = (*v)["update"];
      if (c.Parses) {
        // Escaping changes only the text on the wire: the parsed rawInput equals the parsed
        // arguments.
        EXPECT_EQ(update["rawInput"], *base::json::Parse(c.Args));
      } else {
        EXPECT_FALSE(update.contains("rawInput")) << note;
      }
    }
  }
}

TEST(UpdateSinkTest, PermissionAnswersMapToApprovals) {
  struct Case {
    std::string Answer;
    bool Fail;
    // Three digits, one each for allow, session and persist, so "110" means an allow for the rest
    // of the session that is not saved.
    std::string Want;  // allow/session/persist
  };
  // Only the three allow options grant anything; a reject, an unknown option, a cancel, a
  // malformed outcome, text that is not JSON and a failed request all become "000".
  const std::vector<Case> cases = {
      {R"({"outcome":{"outcome":"selected","optionId":"allow_once"}})", false, "100"},
      {R"({"outcome":{"outcome":"selected","optionId":"allow_always"}})", false, "110"},
      {R"({"outcome":{"outcome":"selected","optionId":"allow_persistent"}})", false, "111"},
      {R"({"outcome":{"outcome":"selected","optionId":"reject_once"}})", false, "000"},
      {R"({"outcome":{"outcome":"selected","optionId":"something"}})", false, "000"},
      {R"({"outcome":{"outcome":"cancelled"}})", false, "000"},
      {R"({"outcome":"selected"})", false, "000"},
      {R"(not json)", false, "000"},
      {R"({"outcome":{"outcome":"selected","optionId":"allow_once"}})", true, "000"},
  };
  for (const auto& c : cases) {
    RecordingNotifier n;
    n.Answer = c.Answer;
    n.FailRequests = c.Fail;
    std::string got;
    std::string got_id;
    {
      UpdateSink sink(n, "s1");
      sink.SetApprover([&](const std::string& id, bool a, bool s, bool p) {
        got_id = id;
        got = std::string(a ? "1" : "0") + (s ? "1" : "0") + (p ? "1" : "0");
      });
      event::Event e;
      e.Kind = event::Kind::ApprovalRequest;
      e.Approval = {.ID = "7", .Tool = "write_file", .Subject = "ch1.md"};
      sink.Emit(e);
      // The approver runs on the request's task, so the join is needed before got and got_id are
      // read.
      sink.JoinApprovals();
    }
    EXPECT_EQ(got, c.Want) << c.Answer;
    // Even a failed or unreadable answer still calls the approver with the approval's id, so the
    // waiting turn is released with a denial.
    EXPECT_EQ(got_id, "7");
    ASSERT_EQ(n.Requests.size(), 1u);
    // The tool call id is "gate-" plus the approval ID, the title is the tool and subject joined
    // by a space, and the kind comes from ToolKindFor; allow_persistent goes on the wire with kind
    // allow_always.
    EXPECT_EQ(n.Requests[0],
              R"j({"sessionId":"s1","toolCall":{"toolCallId":"gate-7","title":"write_file ch1.md","kind":"edit","status":"pending"},)j"
              R"j("options":[{"optionId":"allow_once","name":"Allow","kind":"allow_once"},)j"
              R"j({"optionId":"allow_always","name":"Allow for this session","kind":"allow_always"},)j"
              R"j({"optionId":"allow_persistent","name":"Always allow (save to config)","kind":"allow_always"},)j"
              R"j({"optionId":"reject_once","name":"Reject","kind":"reject_once"}]})j");
  }
  // Without an approver nothing is asked.
  RecordingNotifier n;
  // No SetApprover call here, so the approval event is dropped without a request.
  UpdateSink sink(n, "s1");
  event::Event e;
  e.Kind = event::Kind::ApprovalRequest;
  sink.Emit(e);
  sink.JoinApprovals();
  EXPECT_TRUE(n.Requests.empty());
}

// A long editor session asks for many approvals, one after another as the turn waits for each: the
// tasks that sent them are joined as they end instead of piling up until the connection closes.
TEST(UpdateSinkTest, ApprovalTasksDoNotAccumulate) {
  RecordingNotifier n;
  UpdateSink sink(n, "s1");
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> answered;
  // The approver records each answered id and wakes the loop below, standing in for a turn that
  // blocks until its approval is answered.
  sink.SetApprover([&](const std::string& id, bool, bool, bool) {
    std::lock_guard lk(mu);
    answered.insert(id);
    cv.notify_all();
  });
  constexpr int kApprovals = 1000;
  size_t most = 0;
  for (int i = 0; i < kApprovals; ++i) {
    event::Event e;
    e.Kind = event::Kind::ApprovalRequest;
    e.Approval = {.ID = std::to_string(i), .Tool = "write_file", .Subject = "ch1.md"};
    sink.Emit(e);
    // Sampled right after each send, when the new task and any that have not yet been joined are
    // all held.
    most = std::max(most, sink.ApprovalTasks());
    std::unique_lock lk(mu);
    // The 30-second bound turns a lost answer into a failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return answered.contains(e.Approval.ID); })) << i;
  }
  sink.JoinApprovals();
  EXPECT_EQ(answered.size(), static_cast<size_t>(kApprovals));
  // After the final join no task is held at all.
  EXPECT_EQ(sink.ApprovalTasks(), 0u);
  // Each request joins those that ended before it; a task may still be between its answer and its
  // end when the next request comes, so a few may be held at once, never hundreds.
  EXPECT_LT(most, 50u) << "approval tasks held at once";
}

// A system message, an assistant message with reasoning, text and two tool calls, a tool result
// over the clip limit and an empty user message together give six notes.
TEST(UpdateSinkTest, ReplayOfAStoredHistory) {
  RecordingNotifier n;
  UpdateSink sink(n, "s9");
  std::vector<provider::Message> h(5);
  h[0].Role = "system";
  h[0].Content = "sys";
  h[1].Role = "user";
  h[1].Content = "hello";
  h[2].Role = "assistant";
  h[2].ReasoningContent = "hmm";
  h[2].Content = "on it";
  h[2].ToolCalls = {{.ID = "c1", .Name = "grep", .Arguments = R"({"q":"x"})"}, {.ID = "c2", .Name = "bash", .Arguments = ""}};
  h[3].Role = "tool";
  h[3].ToolCallID = "c1";
  h[3].Content = std::string(8001, 'z');
  h[4].Role = "user";  // empty: nothing
  // The system message and the empty user message produce nothing, which leaves six notes from the
  // remaining three messages.
  sink.Replay(h);
  ASSERT_EQ(n.Notes.size(), 6u);
  EXPECT_EQ(n.Notes[0], R"({"sessionId":"s9","update":{"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"hello"}}})");
  EXPECT_EQ(n.Notes[1], R"({"sessionId":"s9","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}}})");
  EXPECT_EQ(n.Notes[2], R"({"sessionId":"s9","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"on it"}}})");
  // Replayed tool calls carry status "completed" instead of "pending", since their results are
  // already in the history.
  EXPECT_EQ(n.Notes[3], R"({"sessionId":"s9","update":{"sessionUpdate":"tool_call","toolCallId":"c1","title":"grep","kind":"search","status":"completed","rawInput":{"q":"x"}}})");
  // Empty argument text is treated like text that does not parse: there is no rawInput.
  EXPECT_EQ(n.Notes[4], R"({"sessionId":"s9","update":{"sessionUpdate":"tool_call","toolCallId":"c2","title":"bash","kind":"execute","status":"completed"}})");
  EXPECT_THAT(n.Notes[5], HasSubstr(R"("toolCallId":"c1","status":"completed","content":[{"type":"content","content":{"type":"text","text":"zzz)"));
  // The 8001-byte tool output is clipped to 8000 bytes with a count of 1.
  EXPECT_THAT(n.Notes[5], HasSubstr(R"j(\n…(1 more chars truncated)"}}]}})j"));
}

// ---- the service ---------------------------------------------------------------------------------

// Builds Controllers over the scripted model service: a read-only "read_file" and a writing
// "write_file" that records its runs, the "ask" policy for writes, sessions in dir.
class TestFactory : public Factory {
 public:
  TestFactory(testsupport::FakeModelServer& srv, std::string dir) : srv_(srv), dir_(std::move(dir)) {}

  // Params are recorded before the failure check, so a test can see what a failed session/new
  // passed in.
  base::Result<std::shared_ptr<control::Controller>> NewSession(const base::Context&, const SessionParams& p) override {
    {
      std::lock_guard lk(Mu);
      Params.push_back(p);
      if (!FailWith.empty()) return base::Fail(FailWith);
    }
    auto reg = std::make_shared<tool::Registry>();
    // read_file is built with true and write_file with false; only write_file gets an approval
    // request under the "ask" policy, as the approval tests observe.
    reg->Add(std::make_shared<agent::testing::FakeTool>("read_file", true, agent::testing::Returns("text")));
    reg->Add(std::make_shared<agent::testing::FakeTool>(
        "write_file", false, [this](const base::Context&, std::string_view args) {
          std::lock_guard lk(Mu);
          Writes.emplace_back(args);
          return tool::ExecResult{"written", std::nullopt};
        }));
    control::Options o;
    // The agent and the Controller share p.Sink, so tool and text events reach the session's
    // UpdateSink.
    auto ag = agent::New(testsupport::FakeOpenAI(srv_), reg, agent::NewSession("sys"), p.Sink, agent::Options{});
    o.Runner = ag;
    o.Executor = ag;
    o.Sink = p.Sink;
    o.Policy = permission::New("ask", {}, {}, {});
    // An empty SessionDir gives a Controller without persistence, which session/load reports as
    // "persistence is disabled".
    o.SessionDir = NoPersistence ? "" : dir_;
    o.Label = "acp";
    return control::New(std::move(o));
  }

  // Returns a copy under the lock, because tool runs append from the serving thread.
  std::vector<std::string> writes() {
    std::lock_guard lk(Mu);
    return Writes;
  }

  std::mutex Mu;
  std::vector<SessionParams> Params;
  std::vector<std::string> Writes;
  std::string FailWith;
  bool NoPersistence = false;

 private:
  testsupport::FakeModelServer& srv_;
  std::string dir_;
};

class ServiceTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Clears the proxy variables so the environment cannot change how the client's requests reach
    // the local scripted server.
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) unsetenv(n);
    factory_ = std::make_unique<TestFactory>(srv_, dir_);
    start();
  }
  void TearDown() override {
    stop();
    TempDirTest::TearDown();
  }

  void start() {
    ed_ = std::make_unique<testing::Editor>();
    // Serve runs on its own thread, reading the editor's In[0] and writing to its Out[1]; its
    // final status lands in result_.
    serve_ = std::thread([this] { result_ = Serve(base::Context::Background(), ed_->In[0], ed_->Out[1], *factory_, {"penlark", "1.2.3"}); });
  }
  void stop() {
    if (!serve_.joinable()) return;
    // Closing the editor's input is the end-of-input condition on which Serve returns without
    // error, which lets the join finish.
    ed_->CloseInput();
    serve_.join();
  }

  void send(const std::string& id, const std::string& method, const std::string& params) {
    // The id goes in raw, so a caller passes "5" for a number or a quoted string for a string id;
    // %q quotes the method.
    ed_->Send(base::Sprintf(R"({"jsonrpc":"2.0","id":%s,"method":%q,"params":%s})", id, method, params));
  }
  // Reads until the response with that id; notifications are kept in updates_, permission
  // requests answered with answer_.
  Json await(const std::string& id) {
    for (;;) {
      const std::string line = ed_->NextLine();
      // Lines beginning with "<" are treated as failures here and never parsed as JSON.
      if (line.starts_with("<")) {
        ADD_FAILURE() << line << " waiting for " << id;
        return Json();
      }
      Json m = Json::parse(line);
      if (m.contains("method") && m["method"] == "session/update") {
        updates_.push_back(m["params"]);
        continue;
      }
      if (m.contains("method") && m["method"] == "session/request_permission") {
        permissions_.push_back(m["params"]);
        // Each permission request is answered at once with answer_, echoing its id, so the turn
        // blocked on approval can go on.
        ed_->Send(base::Sprintf(R"({"jsonrpc":"2.0","id":%s,"result":%s})", m["id"].dump(), answer_));
        continue;
      }
      // Ids are compared by their JSON dump, so "5" matches a numeric id of 5.
      if (m["id"].dump() == id) return m;
    }
  }
  Json call(const std::string& id, const std::string& method, const std::string& params) {
    send(id, method, params);
    return await(id);
  }
  std::string newSession() {
    // Always request id "100"; this is harmless because call waits for that response before
    // anything else is sent.
    Json r = call("100", "session/new", R"({"cwd":")" + dir_ + R"("})");
    return r["result"]["sessionId"].get<std::string>();
  }
  std::vector<std::string> updateKinds() const {
    std::vector<std::string> out;
    for (const auto& u : updates_) out.push_back(u["update"]["sessionUpdate"].get<std::string>());
    return out;
  }

  testsupport::FakeModelServer srv_;
  std::unique_ptr<TestFactory> factory_;
  std::unique_ptr<testing::Editor> ed_;
  std::thread serve_;
  base::Status result_ = base::Ok();
  std::vector<Json> updates_;
  std::vector<Json> permissions_;
  std::string answer_ = R"({"outcome":{"outcome":"selected","optionId":"allow_once"}})";
};

TEST_F(ServiceTest, InitializeAnswersTheSameWhateverItsParams) {
  // Each params value, even one that is not an object, gets the same fixed capabilities and agent
  // info.
  for (const std::string params : {"{}", "[1,2]", "\"x\"", "null"}) {
    Json r = call("1", "initialize", params);
    EXPECT_EQ(r.dump(),
              R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1,"agentCapabilities":{"loadSession":true,)"
              R"("promptCapabilities":{"image":false,"audio":false,"embeddedContext":true},)"
              R"("mcpCapabilities":{"http":false,"sse":false}},"agentInfo":{"name":"penlark","version":"1.2.3"},)"
              R"("authMethods":[]}})");
  }
}

TEST_F(ServiceTest, SessionNewParamsAndFailures) {
  // No params at all: the session is still built, with an empty Cwd and a version-4 UUID as its
  // id.
  ed_->Send(R"({"jsonrpc":"2.0","id":1,"method":"session/new"})");
  Json r = await("1");
  EXPECT_THAT(r["result"]["sessionId"].get<std::string>(),
              MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  r = call("2", "session/new",
           R"({"cwd":"/w","mcpServers":[{"name":"m","command":"node","args":["s.js"],"env":{"K":"v"}},)"
           R"({"name":"web","type":"http","url":"http://127.0.0.1:1/mcp","headers":[]}]})");
  ASSERT_TRUE(r.contains("result")) << r.dump();
  ASSERT_EQ(factory_->Params.size(), 2u);
  EXPECT_EQ(factory_->Params[0].Cwd, "");
  const auto& p = factory_->Params[1];
  EXPECT_EQ(p.Cwd, "/w");
  ASSERT_EQ(p.MCPServers.size(), 2u);
  EXPECT_EQ(p.MCPServers[0].Name, "m");
  EXPECT_EQ(p.MCPServers[0].Command, "node");
  EXPECT_EQ(p.MCPServers[0].Args, std::vector<std::string>{"s.js"});
  EXPECT_EQ(p.MCPServers[0].Env.at("K"), "v");
  // The second server's entry is recorded with Type "stdio" and an empty Command.
  EXPECT_EQ(p.MCPServers[1].Type, "stdio");
  EXPECT_EQ(p.MCPServers[1].Command, "");

  // Env given as a list of name/value pairs rather than an object is rejected with invalid params
  // (-32602), prefixed with the method name.
  r = call("3", "session/new", R"({"mcpServers":[{"name":"m","command":"x","env":[{"name":"K","value":"v"}]}]})");
  EXPECT_EQ(r["error"]["code"], -32602);
  EXPECT_THAT(r["error"]["message"].get<std::string>(), ::testing::StartsWith("session/new: "));
  // A factory error becomes an internal error (-32603) whose message is "session/new: " followed
  // by the error text.
  factory_->FailWith = "unknown model \"zz\"";
  r = call("4", "session/new", "{}");
  EXPECT_EQ(r["error"].dump(), R"({"code":-32603,"message":"session/new: unknown model \"zz\""})");
}

TEST_F(ServiceTest, APromptStreamsItsTurnAndAnswersEndTurn) {
  const std::string id = newSession();
  srv_.Enqueue(OpenAIStream().Reasoning("Let me see.").Text("Writing.").ToolCall(0, "call_1", "read_file", R"({"path":"a.md"})")
                   .Finish("tool_calls").Done());
  srv_.Enqueue(OpenAIStream().Text("Done.").Finish("stop").Done());
  // The image block is skipped, so the model's last user message is "Fix it.\n\nchapter".
  Json r = call("5", "session/prompt",
                R"({"sessionId":")" + id + R"(","prompt":[{"type":"text","text":"Fix it."},)"
                R"({"type":"image","data":"AA==","mimeType":"image/png"},)"
                R"({"type":"resource","resource":{"uri":"file:///a.md","text":"chapter"}}]})");
  // The factory's session directory plus the session id and ".jsonl"; the response reports it as
  // transcriptPath.
  const std::string transcript = dir_ + "/" + id + ".jsonl";
  EXPECT_EQ(r["result"].dump(), Json({{"stopReason", "end_turn"}, {"transcriptPath", transcript}}).dump());
  // Two model streams give one turn: thought, text, a tool call and its result from the first,
  // then the final text from the second.
  EXPECT_EQ(updateKinds(), (std::vector<std::string>{"agent_thought_chunk", "agent_message_chunk", "tool_call",
                                                      "tool_call_update", "agent_message_chunk"}));
  EXPECT_EQ(updates_[2]["update"]["rawInput"], Json({{"path", "a.md"}}));
  EXPECT_EQ(updates_[3]["update"]["content"][0]["content"]["text"], "text");
  ASSERT_GE(srv_.RequestCount(), 1u);
  auto msgs = srv_.Requests()[0].Json()["messages"];
  EXPECT_EQ(msgs.back()["content"], "Fix it.\n\nchapter");
  EXPECT_TRUE(stdfs::exists(transcript));

  // A prompt whose blocks flatten to nothing is refused before any turn starts.
  r = call("6", "session/prompt", R"({"sessionId":")" + id + R"(","prompt":[{"type":"image","data":"AA=="}]})");
  EXPECT_EQ(r["error"].dump(), R"({"code":-32602,"message":"session/prompt: empty prompt"})");
  r = call("7", "session/prompt", R"({"sessionId":"nope","prompt":[{"type":"text","text":"x"}]})");
  EXPECT_EQ(r["error"].dump(), R"({"code":-32602,"message":"session/prompt: unknown session nope"})");
}

TEST_F(ServiceTest, ApprovalAnswersDecideWhetherTheWriteRuns) {
  struct Case {
    std::string Answer;
    bool Runs;
  };
  const std::vector<Case> cases = {
      {R"({"outcome":{"outcome":"selected","optionId":"allow_once"}})", true},
      {R"({"outcome":{"outcome":"selected","optionId":"reject_once"}})", false},
      {R"({"outcome":{"outcome":"cancelled"}})", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new session for each case, so an earlier session-wide allow cannot carry over.
    const std::string id = newSession();
    answer_ = c.Answer;
    srv_.Enqueue(OpenAIStream().ToolCall(0, "w" + std::to_string(n), "write_file", R"({"path":"x.md"})").Finish("tool_calls").Done());
    srv_.Enqueue(OpenAIStream().Text("ok").Finish("stop").Done());
    const size_t before = factory_->writes().size();
    Json r = call(std::to_string(10 + n), "session/prompt", R"({"sessionId":")" + id + R"(","prompt":[{"type":"text","text":"write"}]})");
    EXPECT_EQ(r["result"]["stopReason"], "end_turn") << c.Answer;
    // Writes accumulate across sessions, so the check is whether this prompt added one.
    EXPECT_EQ(factory_->writes().size() > before, c.Runs) << c.Answer;
    ++n;
  }
  // One permission request per prompt, as each write is asked about once.
  ASSERT_EQ(permissions_.size(), cases.size());
  EXPECT_EQ(permissions_[0]["toolCall"]["kind"], "edit");
  EXPECT_THAT(permissions_[0]["toolCall"]["toolCallId"].get<std::string>(), ::testing::StartsWith("gate-"));
}

TEST_F(ServiceTest, AFailedTurnSendsTheExplainedErrorThenAnswersError) {
  const std::string id = newSession();
  // A model error does not become a JSON-RPC error: the prompt answers with stopReason "error",
  // and its last update explains the failure.
  srv_.Enqueue(testsupport::Reply::Error(401, "bad key"));
  Json r = call("5", "session/prompt", R"({"sessionId":")" + id + R"(","prompt":[{"type":"text","text":"hi"}]})");
  EXPECT_EQ(r["result"]["stopReason"], "error");
  ASSERT_FALSE(updates_.empty());
  const std::string last = updates_.back()["update"]["content"]["text"];
  EXPECT_THAT(last, ::testing::StartsWith("\n\n[error] Authentication failed (HTTP 401)"));
}

TEST_F(ServiceTest, CancelEndsTheRunningPromptAndTheNextPromptWaitsThenRuns) {
  const std::string id = newSession();
  // The first stream sends one chunk and then never finishes, so the turn is still running when
  // the cancel arrives.
  srv_.Enqueue(OpenAIStream().Text("partial").Hang());
  srv_.Enqueue(OpenAIStream().Text("second").Finish("stop").Done());
  send("5", "session/prompt", R"({"sessionId":")" + id + R"(","prompt":[{"type":"text","text":"one"}]})");
  // Once the first chunk has arrived, cancel and send the next prompt at once.
  for (;;) {
    Json m = Json::parse(ed_->NextLine());
    if (m.value("method", "") == "session/update") break;
  }
  // The cancel is a notification with no id; no response to it is expected.
  ed_->Send(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":")" + id + R"("}})");
  // Sent before the first prompt has been answered: it waits for that turn to end and then runs.
  send("6", "session/prompt", R"({"sessionId":")" + id + R"(","prompt":[{"type":"text","text":"two"}]})");
  Json first = await("5");
  EXPECT_EQ(first["result"]["stopReason"], "cancelled");
  Json second = await("6");
  EXPECT_EQ(second["result"]["stopReason"], "end_turn");
  EXPECT_EQ(updates_.back()["update"]["content"]["text"], "second");
  // A cancel for an idle or unknown session, or with bad params, does nothing.
  ed_->Send(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":")" + id + R"("}})");
  ed_->Send(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"nope"}})");
  ed_->Send(R"({"jsonrpc":"2.0","method":"session/cancel","params":7})");
  srv_.Enqueue(OpenAIStream().Text("third").Finish("stop").Done());
  Json third = call("7", "session/prompt", R"({"sessionId":")" + id + R"(","prompt":[{"type":"text","text":"3"}]})");
  EXPECT_EQ(third["result"]["stopReason"], "end_turn");
}

// Two prompts written back to back in one write run in the order they were sent: the first's
// model request goes out first, and everything of the second (its updates and its response)
// follows the first's response on the wire.
TEST_F(ServiceTest, BackToBackPromptsOfASessionRunInArrivalOrder) {
  const std::string id = newSession();
  constexpr int kRuns = 50;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    const std::string a = base::Sprintf("a%d", i);
    const std::string b = base::Sprintf("b%d", i);
    srv_.Enqueue(OpenAIStream().Text("first-1 ").Text("first-2").Finish("stop").Done());
    srv_.Enqueue(OpenAIStream().Text("second-1 ").Text("second-2").Finish("stop").Done());
    auto prompt = [&](const std::string& rid, const std::string& text) {
      return base::Sprintf(R"({"jsonrpc":"2.0","id":"%s","method":"session/prompt","params":{"sessionId":%q,)"
                           R"("prompt":[{"type":"text","text":%q}]}})",
                           rid, id, text);
    };
    // Both requests go in one write joined by a line feed, so the server reads them back to back.
    ed_->Send(prompt(a, a) + "\n" + prompt(b, b));
    // The wire from here on: the first's chunks, its response, the second's chunks, its response.
    std::vector<std::string> seen;
    for (bool done = false; !done;) {
      const std::string line = ed_->NextLine();
      ASSERT_FALSE(line.starts_with("<")) << line;
      Json m = Json::parse(line);
      if (m.value("method", "") == "session/update") {
        seen.push_back(m["params"]["update"]["content"]["text"].get<std::string>());
        continue;
      }
      // Any line that is not an update is taken to be a response and recorded as "id stopReason".
      seen.push_back(m["id"].get<std::string>() + " " + m["result"]["stopReason"].get<std::string>());
      done = m["id"] == b;
    }
    ASSERT_EQ(seen, (std::vector<std::string>{"first-1 ", "first-2", a + " end_turn", "second-1 ", "second-2",
                                              b + " end_turn"}));
    const auto reqs = srv_.Requests();
    // Two model requests per iteration, counted over every iteration so far.
    ASSERT_EQ(reqs.size(), static_cast<size_t>(2 * (i + 1)));
    EXPECT_EQ(reqs[reqs.size() - 2].Json()["messages"].back()["content"], a);
    EXPECT_EQ(reqs.back().Json()["messages"].back()["content"], b);
  }
}

TEST_F(ServiceTest, LoadReplaysSavedSessionsAndRefusesIdsThatAreNotPlainNames) {
  const std::string id = newSession();
  srv_.Enqueue(OpenAIStream().Text("Hi there.").Finish("stop").Done());
  Json r = call("5", "session/prompt", R"({"sessionId":")" + id + R"(","prompt":[{"type":"text","text":"hello"}]})");
  ASSERT_EQ(r["result"]["stopReason"], "end_turn");

  // Open on this connection: replayed again, nothing else changes.
  updates_.clear();
  // The session is still open on this connection: the answer is an empty object and the history is
  // replayed once more.
  r = call("6", "session/load", R"({"sessionId":")" + id + R"("})");
  EXPECT_EQ(r["result"], Json::object());
  EXPECT_EQ(updateKinds(), (std::vector<std::string>{"user_message_chunk", "agent_message_chunk"}));

  // A second connection loads it from its file.
  stop();
  updates_.clear();
  start();
  r = call("7", "session/load", R"({"sessionId":")" + id + R"(","cwd":")" + dir_ + R"("})");
  EXPECT_EQ(r["result"], Json::object()) << r.dump();
  EXPECT_EQ(updateKinds(), (std::vector<std::string>{"user_message_chunk", "agent_message_chunk"}));
  EXPECT_EQ(updates_[0]["update"]["content"]["text"], "hello");
  EXPECT_EQ(updates_[0]["sessionId"], id);
  srv_.Enqueue(OpenAIStream().Text("Again.").Finish("stop").Done());
  r = call("8", "session/prompt", R"({"sessionId":")" + id + R"(","prompt":[{"type":"text","text":"more"}]})");
  EXPECT_EQ(r["result"]["stopReason"], "end_turn");
  // The system prompt, "hello", "Hi there." and "more": the loaded history went into the new turn.
  EXPECT_EQ(srv_.Requests().back().Json()["messages"].size(), 4u);  // system, hello, Hi there., more

  const size_t built = factory_->Params.size();
  const auto before = std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator());
  // Adds one file to the session directory, which the directory count below takes into account.
  write("x.jsonl", "{}\n");
  // In C++ "a\\\\b" is a\\b, which the JSON text reads as a\b.
  for (const std::string bad : {"../x", "a/b", "..", "a\\\\b"}) {
    r = call("9", "session/load", R"({"sessionId":")" + bad + R"("})");
    EXPECT_EQ(r["error"]["code"], -32602) << bad;
    EXPECT_THAT(r["error"]["message"].get<std::string>(), ::testing::StartsWith("session/load: unknown session ")) << bad;
  }
  EXPECT_EQ(factory_->Params.size(), built);  // nothing was built, so nothing touched a file
  // The only new entry is the x.jsonl written above; no refused id created a file.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator()), before + 1);
  r = call("10", "session/load", R"({"sessionId":"missing"})");
  EXPECT_EQ(r["error"].dump(), R"({"code":-32602,"message":"session/load: unknown session missing"})");
  // An empty id is reported as missing rather than unknown.
  r = call("11", "session/load", R"({"sessionId":""})");
  EXPECT_EQ(r["error"].dump(), R"({"code":-32602,"message":"session/load: missing sessionId"})");
  ed_->Send(R"({"jsonrpc":"2.0","id":12,"method":"session/load"})");
  EXPECT_EQ(await("12")["error"]["code"], -32602);
  // With persistence off, the answer is an internal error (-32603) even though no "other" file
  // exists.
  factory_->NoPersistence = true;
  r = call("13", "session/load", R"({"sessionId":"other"})");
  EXPECT_EQ(r["error"].dump(), R"({"code":-32603,"message":"session/load: persistence is disabled"})");
}

}  // namespace
}  // namespace penlark::acp
