/*
 * Tests the line-based JSON-RPC connection from both sides. Scripted cases write the whole input
 * to a temporary file, serve it to end of input, and compare the output lines after sorting both
 * lists. The pipe-based tests use the Editor helper to drive a live connection. They check that
 * replies leave in the order handlers finish, that outgoing requests get their results, errors and
 * shutdown failure, that cancellation ends a blocked read and the handlers' contexts, and which
 * arrival numbers handlers see.
 */
#include "acp/conn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "acp/editor_test.h"
#include "base/format.h"

namespace penlark::acp {
namespace {

using namespace std::chrono_literals;
using base::json::Value;

// A temporary file that holds one side of the connection.
struct TmpFile {
  std::string Path;
  int Fd = -1;
  TmpFile() {
    char tmpl[] = "/tmp/penlark-acp-XXXXXX";
    // mkstemp rewrites the XXXXXX in tmpl to a unique name and opens the file, so Path is copied
    // only afterwards.
    Fd = ::mkstemp(tmpl);
    Path = tmpl;
  }
  ~TmpFile() {
    ::close(Fd);
    ::unlink(Path.c_str());
  }
  void Write(const std::string& s) const {
    // pwrite at offset 0 leaves the descriptor's offset at the start, so the Conn that reads this
    // same descriptor sees the input from its first byte.
    ASSERT_EQ(::pwrite(Fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
  }
  std::string Read() const {
    std::string out;
    char buf[65536];
    off_t off = 0;
    // pread from an explicit offset ignores where the Conn's writes left the shared offset; the
    // loop stops at end of file (0) or on error (-1).
    for (ssize_t n; (n = ::pread(Fd, buf, sizeof buf, off)) > 0; off += n) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

// Splits on line feeds. A trailing fragment gets "<no line feed>" appended, so an unterminated
// reply fails the comparison instead of matching. For example, "a\nb" gives {"a", "b<no line
// feed>"}, and "" gives no lines.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(s.substr(start, nl - start));
  if (start < s.size()) out.push_back(s.substr(start) + "<no line feed>");
  return out;
}

void registerTestHandlers(Conn& c) {
  c.Handle("echo", [](const base::Context&, std::string_view p) -> base::Result<Value> {
    // A request with no params reaches the handler as an empty view, which echo answers with null.
    if (p.empty()) return Value();
    return base::json::Parse(p);
  });
  // p is the raw params text, so a JSON string parameter counts its two quote marks too.
  c.Handle("len", [](const base::Context&, std::string_view p) -> base::Result<Value> { return Value(p.size()); });
  c.Handle("wrapped", [](const base::Context&, std::string_view) -> base::Result<Value> {
    // The RPC error is wrapped with %w, so the connection must find its code inside the wrapper
    // while using the whole text as the message.
    return base::Fail(base::Errorf("session/x: %w", MakeRPCError(-32602, "bad params")));
  });
  c.Handle("plain", [](const base::Context&, std::string_view) -> base::Result<Value> {
    return base::Fail("it broke");
  });
  c.HandleNotify("note", [](const base::Context&, std::string_view) {});
}

struct Outcome {
  std::string Err;  // "" when Serve succeeded
  std::vector<std::string> Lines;
};

// The input is complete before Serve starts, so Serve reaches end of file and returns on its own;
// only then is the output file read.
Outcome serveInput(const std::string& input) {
  TmpFile in, out;
  in.Write(input);
  Conn c(in.Fd, out.Fd);
  registerTestHandlers(c);
  auto st = c.Serve(base::Context::Background());
  return {st ? "" : st.error().Message(), lines(out.Read())};
}

TEST(ConnTest, ScriptedInput) {
  // The request's framing is 36 bytes: 33 before the pad, then the closing quote and brace and the
  // line feed. That makes the first boundary line exactly kMaxMessageBytes long.
  const std::string big_pad(kMaxMessageBytes - 36, 'x');
  struct Case {
    std::string Name;
    std::string Input;
    std::vector<std::string> Want;
    // Empty means Serve is expected to return success.
    std::string Err = "";
  };
  const std::vector<Case> cases = {
      {"blank lines are skipped and CRLF is accepted",
       "\n   \t\r\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"echo\",\"params\":{\"a\":\"<&>\"}}\r\n\n",
       {R"({"jsonrpc":"2.0","id":1,"result":{"a":"<&>"}})"}},
      {"the last line needs no line feed", R"({"id":2,"method":"echo","params":[1]})",
       {R"({"jsonrpc":"2.0","id":2,"result":[1]})"}},
      {"a null id is a request and a missing result is null", R"({"jsonrpc":"2.0","id":null,"method":"echo"})" "\n",
       {R"({"jsonrpc":"2.0","id":null,"result":null})"}},
      {"string and long number ids are echoed byte for byte",
       R"({"id":"a\u0041\"b","method":"echo","params":1})" "\n"
       R"({"id":12345678901234567890123,"method":"echo","params":2})" "\n",
       {R"({"jsonrpc":"2.0","id":"a\u0041\"b","result":1})",
        R"({"jsonrpc":"2.0","id":12345678901234567890123,"result":2})"}},
      {"line breaks, NUL and the Unicode separators in a request come back escaped on one line",
       "{\"id\":5,\r\"method\":\"echo\",\r \"params\":{\"t\":\"a\\nb\\rc\\u0000d\xE2\x80\xA8\\u2029\"}}\n",
       {R"({"jsonrpc":"2.0","id":5,"result":{"t":"a\nb\rc\u0000d\u2028\u2029"}})"}},
      {"a batch array is a parse error", R"([{"id":1,"method":"echo"}])" "\n",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"}},
      {"text that is not JSON is a parse error", "{\"id\":1,\n",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"}},
      {"a method that is not a string is a parse error", R"({"id":1,"method":7})" "\n",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"}},
      {"neither method nor id", R"({"jsonrpc":"2.0","params":{}})" "\n",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})"}},
      {"an empty method counts as none", R"({"method":""})" "\n",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})"}},
      {"unknown method, and a notification-only method asked as a request",
       R"({"id":1,"method":"nope"})" "\n" R"({"id":2,"method":"note"})" "\n",
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: nope"}})",
        R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found: note"}})"}},
      {"notifications without handler, or for a request method, are dropped",
       R"({"method":"nope"})" "\n" R"({"method":"echo","params":{}})" "\n" R"({"method":"note"})" "\n",
       {}},
      {"a wrapped RPCError chooses the code and the full text is the message", R"({"id":"w","method":"wrapped"})" "\n",
       {R"({"jsonrpc":"2.0","id":"w","error":{"code":-32602,"message":"session/x: bad params"}})"}},
      {"any other error is -32603", R"({"id":3,"method":"plain"})" "\n",
       {R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"it broke"}})"}},
      {"responses with unknown, string or fractional ids are dropped",
       R"({"id":99,"result":{}})" "\n" R"({"id":"1","result":{}})" "\n" R"({"id":1.5,"error":{"code":1,"message":"m"}})" "\n",
       {}},
      {"a line of exactly the limit, its line feed included, is read",
       R"({"id":1,"method":"len","params":")" + big_pad + "\"}\n",
       {base::Sprintf(R"({"jsonrpc":"2.0","id":1,"result":%d})", big_pad.size() + 2)}},
      {"one byte more ends the connection",
       R"({"id":1,"method":"len","params":")" + big_pad + "x\"}\n" + R"({"id":2,"method":"echo"})" "\n",
       {},
       "acp: message exceeds size limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Guards the boundary case itself: if the framing arithmetic drifted, the test would no longer
    // probe the limit.
    if (c.Name.starts_with("a line of exactly")) {
      ASSERT_EQ(c.Input.size(), kMaxMessageBytes);
    }
    Outcome got = serveInput(c.Input);
    EXPECT_EQ(got.Err, c.Err);
    // Handlers run concurrently and answer in the order they finish, so only the set of output
    // lines is compared, not their order.
    auto sorted = got.Lines;
    auto want = c.Want;
    std::sort(sorted.begin(), sorted.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted, want);
  }
}

using testing::Editor;

TEST(ConnTest, AnswersGoOutInTheOrderHandlersFinish) {
  Editor ed;
  Conn c(ed.In[0], ed.Out[1]);
  // fast_done stays uncancelled until the test has read the fast answer, so the slow handler
  // cannot finish first.
  auto [fast_done, finish_slow] = base::Context::Background().WithCancel();
  c.Handle("slow", [&, fast_done = fast_done](const base::Context&, std::string_view) -> base::Result<Value> {
    // The 10 s bound keeps a broken connection from hanging the test.
    EXPECT_TRUE(fast_done.WaitFor(10s));
    return Value("slow");
  });
  c.Handle("fast", [&](const base::Context&, std::string_view) -> base::Result<Value> { return Value("fast"); });
  // Serve blocks until the input ends, so it runs on its own thread and is joined after
  // CloseInput.
  std::thread serve([&] { EXPECT_TRUE(c.Serve(base::Context::Background())); });
  ed.Send(R"({"id":1,"method":"slow"})");
  ed.Send(R"({"id":2,"method":"fast"})");
  EXPECT_EQ(ed.NextLine(), R"({"jsonrpc":"2.0","id":2,"result":"fast"})");
  finish_slow();
  EXPECT_EQ(ed.NextLine(), R"({"jsonrpc":"2.0","id":1,"result":"slow"})");
  ed.CloseInput();
  serve.join();
}

TEST(ConnTest, RequestsToTheEditorGetTheirAnswersErrorsAndTheShutdown) {
  Editor ed;
  Conn c(ed.In[0], ed.Out[1]);
  std::thread serve([&] { EXPECT_TRUE(c.Serve(base::Context::Background())); });

  // Each Result starts out holding a value, so a request thread that never assigned it would be
  // caught by the later ASSERT_FALSE checks.
  base::Result<std::string> first = std::string(), second = std::string(), third = std::string();
  std::thread a([&] { first = c.Request(base::Context::Background(), "ask", Value{{"q", "<1>"}}); });
  // Reading request 1 before starting thread b fixes the id order, so the second request is known
  // to get id 2.
  EXPECT_EQ(ed.NextLine(), R"({"jsonrpc":"2.0","id":1,"method":"ask","params":{"q":"<1>"}})");
  std::thread b([&] { second = c.Request(base::Context::Background(), "ask", Value{{"q", 2}}); });
  EXPECT_EQ(ed.NextLine(), R"({"jsonrpc":"2.0","id":2,"method":"ask","params":{"q":2}})");
  // Answered out of order, the second with an error.
  ed.Send(R"({"jsonrpc":"2.0","id":2,"error":{"code":-1,"message":"no thanks","data":{}}})");
  b.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "no thanks");
  // The result comes back as raw JSON text, with the space and "1.50" kept exactly as sent.
  ed.Send(R"({"jsonrpc":"2.0","id":1,"result":{"n": 1.50}})");
  a.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, R"({"n": 1.50})");

  // A request still waiting when the input ends fails once the connection has shut down.
  std::thread t([&] { third = c.Request(base::Context::Background(), "ask", Value::object()); });
  EXPECT_EQ(ed.NextLine(), R"({"jsonrpc":"2.0","id":3,"method":"ask","params":{}})");
  ed.CloseInput();
  serve.join();
  t.join();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Message(), "acp: connection closed");

  // After the shutdown notifications still go out and requests fail at once after writing.
  EXPECT_TRUE(c.Notify("late", Value{{"a", "&"}}));
  EXPECT_EQ(ed.NextLine(), R"({"jsonrpc":"2.0","method":"late","params":{"a":"&"}})");
  // The id counter keeps running after shutdown: this request is written with id 4 and then fails
  // at once.
  auto late = c.Request(base::Context::Background(), "ask", Value::object());
  EXPECT_EQ(ed.NextLine(), R"({"jsonrpc":"2.0","id":4,"method":"ask","params":{}})");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "acp: connection closed");
}

TEST(ConnTest, CancellationWakesABlockedReadAndEndsEveryHandlerContext) {
  Editor ed;
  Conn c(ed.In[0], ed.Out[1]);
  auto [started, mark_started] = base::Context::Background().WithCancel();
  c.Handle("wait", [&, mark_started = mark_started](const base::Context& ctx, std::string_view) -> base::Result<Value> {
    // Signalling from inside the handler ensures cancel() hits a handler that is already running,
    // not a queued message.
    mark_started();
    ctx.Wait();
    return Value("ended");
  });
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  base::Status st = base::Ok();
  std::thread serve([&, ctx = ctx] { st = c.Serve(ctx); });
  ed.Send(R"({"id":1,"method":"wait"})");
  ASSERT_TRUE(started.WaitFor(10s));
  cancel();
  serve.join();  // the input is still open: only the context ended the read
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled));
  // The handler's answer still goes out after cancellation ends its context.
  EXPECT_EQ(ed.NextLine(), R"({"jsonrpc":"2.0","id":1,"result":"ended"})");
}

TEST(ConnTest, HandlersSeeTheOrderTheirMessagesArrived) {
  TmpFile in, out;
  // Blank lines are skipped and get no arrival number, so the messages are numbered 1, 2 and 3.
  // The notification is the second message, and the second request is the third.
  in.Write(R"({"id":1,"method":"arrival"})" "\n\n" R"({"method":"seen"})" "\n" R"({"id":2,"method":"arrival"})" "\n");
  Conn c(in.Fd, out.Fd);
  // Atomic because the notification handler runs on a task of its own while the test thread reads
  // the value.
  std::atomic<uint64_t> seen{0};
  c.Handle("arrival", [](const base::Context& ctx, std::string_view) -> base::Result<Value> {
    return Value(ArrivalOf(ctx));
  });
  c.HandleNotify("seen", [&](const base::Context& ctx, std::string_view) { seen = ArrivalOf(ctx); });
  ASSERT_TRUE(c.Serve(base::Context::Background()));
  auto got = lines(out.Read());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":1})",
                                           R"({"jsonrpc":"2.0","id":2,"result":3})"}));
  EXPECT_EQ(seen.load(), 2u);
  // A context that did not come from the connection reports arrival 0.
  EXPECT_EQ(ArrivalOf(base::Context::Background()), 0u);
}

}  // namespace
}  // namespace penlark::acp
