// Whole turns through the real streaming clients of both wire dialects against the scripted
// model service on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "agent/fakes_test.h"
#include "provider/anthropic/anthropic.h"
#include "provider/openai/openai.h"
#include "provider/retry.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/fake_openai.h"

namespace penlark::agent {
namespace {

using namespace penlark::agent::testing;
using ::testing::ElementsAre;
using testsupport::AnthropicStream;
using testsupport::FakeModelServer;
using testsupport::OpenAIStream;
namespace stdfs = std::filesystem;

// Each test gets its own scripted server, a registry holding only read_file, a recorder and a
// session. SetUp removes every proxy variable so that none of them can affect how the real clients
// reach the local server.
class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
      unsetenv(n);
    // read_file always answers with this fixed text, and the tests look for that text in the
    // stored tool message and in the next request body.
    reg_->Add(std::make_shared<FakeTool>("read_file", true, Returns("It was a dark and stormy night.")));
  }

  // Errors from this provider carry a "ds:" prefix, as the retry assertions below show.
  std::shared_ptr<provider::Provider> OpenAI() { return testsupport::FakeOpenAI(srv_, "DS_KEY"); }
  // The base URL is the server's URL with a trailing slash added, and the key is a fixed string
  // that the scripted server receives.
  std::shared_ptr<provider::Provider> Anthropic() {
    auto p = provider::anthropic::New(provider::Config{
        .Name = "messages-svc", .BaseURL = srv_.URL() + "/", .Model = "m2", .APIKey = "ak", .Extra = {}});
    EXPECT_TRUE(p) << p.error().Message();
    return *p;
  }

  // A context whose retry waits return at once.
  base::Context NoWait(base::Context ctx = base::Context::Background()) {
    // Sleep returns Ok at once and Jitter is zero, so the 503 retry below goes ahead without a
    // real pause. The announced wait in the retry text still reads 500ms, because that text is
    // built before Sleep is called.
    return provider::WithRetryClock(ctx,
                                    {.Sleep = [](const base::Context&, base::Duration) { return base::Ok(); },
                                     .Jitter = [] { return base::Duration(0); }});
  }

  // The role of each stored session message, in order, which shows what a turn kept and what it
  // dropped.
  std::vector<std::string> Roles() const {
    std::vector<std::string> out;
    for (auto& m : sess_->Snapshot()) out.push_back(m.Role);
    return out;
  }

  FakeModelServer srv_;
  std::shared_ptr<tool::Registry> reg_ = std::make_shared<tool::Registry>();
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<Session> sess_ = NewSession("You help write novels.");
};

TEST_F(EndToEndTest, OpenAIStyleToolRoundWithRetryAndUsage) {
  // The first request fails with 503, so exactly one retry event comes before any model output.
  srv_.Enqueue(testsupport::Reply::Error(503, "busy"));
  // The tool call's arguments arrive in two chunks at index 0. The second chunk has an empty id
  // and name, so it extends call_1 and is not a new call.
  srv_.Enqueue(OpenAIStream()
                   .Reasoning("Read it first.")
                   .ToolCall(0, "call_1", "read_file", R"({"path":)")
                   .ToolCall(0, "", "", R"("ch1.md"})")
                   .Finish("tool_calls")
                   .Usage({{"prompt_tokens", 100},
                           {"completion_tokens", 20},
                           {"total_tokens", 120},
                           {"prompt_tokens_details", {{"cached_tokens", 80}}}})
                   .Done());
  // This second stream is served on the third request, after the tool round.
  srv_.Enqueue(OpenAIStream().Text("A storm ").Text("opens it.").Finish("stop").Done());
  auto a = New(OpenAI(), reg_, sess_, event::Sync(rec_), Options{});

  ASSERT_TRUE(a->Run(NoWait(), "How does chapter one open?"));

  // The partial dispatch is emitted while the stream is still open, before the assistant message.
  // Usage comes after that message, and the full dispatch comes only after it.
  EXPECT_THAT(rec_->Trace(),
              ElementsAre("turn_started", "provider_retry", "reasoning", "tool_dispatch(partial)", "message",
                          "usage", "tool_dispatch", "tool_result", "text", "message"));
  auto retry = rec_->OfKind(event::Kind::ProviderRetry).at(0);
  EXPECT_EQ(retry.RetryAttempt, 1);
  EXPECT_EQ(retry.RetryMax, provider::kMaxRetries);
  // What failed and how long the wait is, for the front ends to say.
  ASSERT_TRUE(retry.Err.has_value());
  EXPECT_EQ(retry.Err->Message(), "ds: status 503: busy");
  EXPECT_EQ(retry.Text, "retrying the model request (1/10) in 500ms: ds: status 503: busy");
  auto usage = rec_->OfKind(event::Kind::Usage).at(0);
  // With 100 prompt tokens and 80 of them cached, the hit is 80 and the miss is 100 − 80 = 20.
  EXPECT_EQ(usage.SessionHit, 80);
  EXPECT_EQ(usage.SessionMiss, 20);
  EXPECT_EQ(rec_->OfKind(event::Kind::Message).back().Text, "A storm opens it.");

  EXPECT_THAT(Roles(), ElementsAre("system", "user", "assistant", "tool", "assistant"));
  // There are three requests: the refused one, the tool round and the final answer. The last one
  // carries system, user, the assistant turn with the call, and the tool result.
  ASSERT_EQ(srv_.RequestCount(), 3u);
  auto body = srv_.Requests()[2].Json();
  auto& msgs = body["messages"];
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[3]["role"], "tool");
  EXPECT_EQ(msgs[3]["tool_call_id"], "call_1");
  EXPECT_EQ(msgs[3]["content"], "It was a dark and stormy night.");
  EXPECT_EQ(body["tools"][0]["function"]["name"], "read_file");
}

TEST_F(EndToEndTest, AnthropicStyleSignedThinkingAndToolRound) {
  // The tool_use input comes in two fragments, and the stored call must hold them joined into one
  // JSON string. The signature must stay attached to the thinking text.
  srv_.Enqueue(AnthropicStream()
                   .MessageStart(50)
                   .Thinking("Let me look.")
                   .Signature("sig-abc")
                   .ToolUse("toolu_1", "read_file", {R"({"path":)", R"("ch1.md"})"})
                   .StopReason("tool_use", 12)
                   .MessageStop());
  // There is no retry in this dialect's script, so exactly two requests are expected.
  srv_.Enqueue(AnthropicStream().MessageStart(80).Text("Stormy.").StopReason("end_turn", 3).MessageStop());
  auto a = New(Anthropic(), reg_, sess_, event::Sync(rec_), Options{});

  ASSERT_TRUE(a->Run(NoWait(), "How does chapter one open?"));

  auto msgs = sess_->Snapshot();
  ASSERT_THAT(Roles(), ElementsAre("system", "user", "assistant", "tool", "assistant"));
  EXPECT_EQ(msgs[2].ReasoningContent, "Let me look.");
  EXPECT_EQ(msgs[2].ReasoningSignature, "sig-abc");
  EXPECT_EQ(msgs[2].ToolCalls.at(0).Arguments, R"({"path":"ch1.md"})");
  EXPECT_EQ(msgs[3].Content, "It was a dark and stormy night.");
  EXPECT_EQ(msgs[4].Content, "Stormy.");
  EXPECT_EQ(srv_.RequestCount(), 2u);
}

TEST_F(EndToEndTest, CancelWhileTheServiceHangsEndsTheTurn) {
  // Hang keeps the connection open after the first text, so only cancellation can end the turn.
  srv_.Enqueue(OpenAIStream().Text("Once upon").Hang());
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // Cancelling on the first Text event means the cancel lands while the client is blocked waiting
  // for more bytes.
  rec_->OnEmit([c = cancel](const event::Event& e) {
    if (e.Kind == event::Kind::Text) c();
  });
  auto a = New(OpenAI(), reg_, sess_, event::Sync(rec_), Options{});

  auto st = a->Run(NoWait(ctx), "Tell a story.");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled)) << st.error().Message();
  // The partial "Once upon" is not stored, so the session keeps only what existed before the turn.
  EXPECT_THAT(Roles(), ElementsAre("system", "user"));
}

// ---- nothing outlives a turn ---------------------------------------------------------------------

// Threads of this process.
size_t ThreadCount() {
  // Each entry under /proc/self/task is one thread. If a read fails, the loop stops and returns
  // the count so far.
  std::error_code ec;
  size_t n = 0;
  for (auto it = stdfs::directory_iterator("/proc/self/task", ec); !ec && it != stdfs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// Child processes of this process, running or not yet reaped.
size_t ChildCount() {
  // Only numeric /proc entries are processes. A child is any process whose parent-pid field
  // matches this pid.
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  size_t n = 0;
  for (auto it = stdfs::directory_iterator("/proc", ec); !ec && it != stdfs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    std::getline(stat, line);  // pid (comm) state ppid ...; comm may hold spaces and parentheses
    // Scanning from the last ')' skips the whole comm field, so the next two words are state and
    // ppid. An unreadable stat file yields an empty line and is skipped.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) ++n;
  }
  return n;
}

// A finished turn, a turn cancelled mid-stream and a stream dropped unread (its reader blocked on
// the network, or on handing over a chunk) leave no thread and no child process behind, with
// both clients. The baseline is taken after a warm-up turn of each, which starts the pools and
// helper threads that live for the whole process.
TEST_F(EndToEndTest, NoThreadOrChildOutlivesATurnOrAStream) {
  // Each client gets four scripts. Answer ends normally; CutOff sends text and then hangs; Silent
  // hangs before sending any bytes; LongAnswer has 200 text chunks, so the reader still has chunks
  // to hand over when nobody reads them.
  struct Dialect {
    std::string Name;
    std::shared_ptr<provider::Provider> Prov;
    testsupport::Reply Answer, CutOff, Silent, LongAnswer;
  };
  OpenAIStream openai_long;
  AnthropicStream anthropic_long;
  anthropic_long.MessageStart(1);
  for (int i = 0; i < 200; ++i) {
    openai_long.Text("word ");
    anthropic_long.Text("word ");
  }
  std::vector<Dialect> dialects{
      {"openai", OpenAI(), OpenAIStream().Text("Done.").Finish("stop").Done(),
       OpenAIStream().Text("Once upon").Hang(), OpenAIStream().Hang(), openai_long.Finish("stop").Done()},
      {"anthropic", Anthropic(),
       AnthropicStream().MessageStart(1).Text("Done.").StopReason("end_turn", 1).MessageStop(),
       AnthropicStream().MessageStart(1).Text("Once upon").Hang(), AnthropicStream().Hang(),
       anthropic_long.StopReason("end_turn", 200).MessageStop()}};

  auto finished_turn = [&](const Dialect& d) {
    srv_.Enqueue(d.Answer);
    // Each turn uses a fresh session and the Nop sink, so the turns share no history and emit no
    // recorded events.
    auto a = New(d.Prov, reg_, NewSession("You help write novels."), event::Nop, Options{});
    return a->Run(NoWait(), "Write the ending.");
  };
  // This warm-up turn runs once per client before the baseline is taken.
  for (const auto& d : dialects) ASSERT_TRUE(finished_turn(d)) << d.Name;
  const size_t threads = ThreadCount();
  const size_t children = ChildCount();
  // settled reports whether both counts return to the baseline within the polling that Eventually
  // allows.
  auto settled = [&] {
    return Eventually([&] { return ThreadCount() == threads && ChildCount() == children; });
  };

  for (const auto& d : dialects) {
    SCOPED_TRACE(d.Name);
    ASSERT_TRUE(finished_turn(d));
    EXPECT_TRUE(settled()) << "after a finished turn: " << ThreadCount() << " threads, " << threads
                           << " before";

    srv_.Enqueue(d.CutOff);
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    auto cancelling = std::make_shared<Recorder>();
    // This uses a separate recorder, so the cancel fires only for this turn's first Text event.
    cancelling->OnEmit([c = cancel](const event::Event& e) {
      if (e.Kind == event::Kind::Text) c();
    });
    auto st = New(d.Prov, reg_, NewSession("You help write novels."), event::Sync(cancelling), Options{})
                  ->Run(NoWait(ctx), "Tell a story.");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(base::ErrCanceled)) << st.error().Message();
    EXPECT_TRUE(settled()) << "after a cancelled turn: " << ThreadCount() << " threads, " << threads
                           << " before";

    // Dropped unread: the reader waits for bytes that never come, or for a consumer to take a chunk.
    for (const testsupport::Reply& r : {d.Silent, d.LongAnswer}) {
      srv_.Enqueue(r);
      // Stream is called directly, without an agent, with a single user message, and its chunks
      // are never read.
      auto stream =
          d.Prov->Stream(NoWait(), provider::Request{.Messages = {{.Role = "user", .Content = "hi"}}});
      ASSERT_TRUE(stream) << stream.error().Message();
      // Right after the stream opens, the thread count must be above the baseline. That shows the
      // reader task exists, so the later return to the baseline proves the drop ended it.
      EXPECT_GT(ThreadCount(), threads) << "the stream's reader task runs";
      // Dropped on a helper task, so a reader that ignores the drop fails the test instead of
      // hanging it: the server is then stopped, which releases the reader.
      std::promise<void> dropped;
      // The moved stream is destroyed inside the inner block, so its destructor runs on the helper
      // thread, and the promise is set only once that destructor returns.
      std::thread dropper([&, s = std::move(*stream)]() mutable {
        { provider::ChunkStream gone = std::move(s); }
        dropped.set_value();
      });
      const bool quick = dropped.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
      // The server is stopped before join, because a reader that ignored the drop would otherwise
      // block the helper thread and the join forever.
      if (!quick) srv_.Stop();
      dropper.join();
      ASSERT_TRUE(quick) << "dropping the stream must stop its reader at once";
      EXPECT_TRUE(settled()) << "after a dropped stream: " << ThreadCount() << " threads, " << threads
                             << " before";
    }
  }
}

}  // namespace
}  // namespace penlark::agent
