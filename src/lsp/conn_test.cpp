/*
 * Tests Conn against a scripted server process and against bare pipes. FramingCases has the fake
 * server play back a file's bytes as its whole output, so the first Call returns either its result
 * or the error that ended the read loop. WritesOneFramePerMessageWithSortedParams checks the exact
 * bytes written for a notification and two replies. CallEndsWithItsContext checks that cancelling
 * one call fails only that call. Each test builds its Conn in an inner scope, so the destructor
 * stops and joins the read task before the descriptors or the process are closed.
 */
#include "lsp/conn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/format.h"
#include "base/process.h"
#include "lsp/test_util.h"
#include "tests/support/temp_dir.h"

namespace penlark::lsp {
namespace {

using base::Context;

// The fixture's temporary directory holds the "out" file that a raw-mode server plays back; write
// and path come from TempDirTest.
class ConnTest : public testsupport::TempDirTest {};

// The header text must end with its own "\r\n"; this adds the empty line that ends the block. For
// example, frame("Content-Length: 2\r\n", "{}") gives "Content-Length: 2\r\n\r\n{}".
std::string frame(std::string_view headers, std::string_view body) {
  return std::string(headers) + "\r\n" + std::string(body);
}

// The first Call on a fresh Conn expects the answer to id 1, as the plain case shows. An answer
// with any other id, or a body that is not a message, is skipped rather than ending the
// connection.
constexpr std::string_view kAnswer = R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})";

TEST_F(ConnTest, FramingCases) {
  // What the server writes, and what the first call then gets: its result, or the error that
  // ended the connection.
  const std::string long_line(kMaxHeaderLine + 100, 'x');
  // Err empty means the call must succeed with exactly Result. Otherwise Err is the exact message
  // of the error that closed the connection; a negative length, for instance, reads as a missing
  // header.
  struct Case {
    std::string Name;
    std::string Output;
    std::string Result;
    std::string Err;
  } cases[] = {
      {"plain", base::Sprintf("Content-Length: %d\r\n", kAnswer.size()) + "\r\n" + std::string(kAnswer),
       R"({"ok":true})", ""},
      {"type header first",
       frame(base::Sprintf("Content-Type: application/vscode-jsonrpc; charset=utf-8\r\nContent-Length: %d\r\n",
                           kAnswer.size()),
             kAnswer),
       R"({"ok":true})", ""},
      {"later length wins", frame(base::Sprintf("Content-Length: 3\r\nContent-Length: %d\r\n", kAnswer.size()), kAnswer),
       R"({"ok":true})", ""},
      {"bare line feeds", base::Sprintf("Content-Length: %d\n\n", kAnswer.size()) + std::string(kAnswer),
       R"({"ok":true})", ""},
      {"empty body, then a frame",
       frame("Content-Length: 0\r\n", "") + frame(base::Sprintf("Content-Length: %d\r\n", kAnswer.size()), kAnswer),
       R"({"ok":true})", ""},
      {"body not a message, then a frame",
       frame("Content-Length: 5\r\n", "nope!") + frame(base::Sprintf("Content-Length: %d\r\n", kAnswer.size()), kAnswer),
       R"({"ok":true})", ""},
      {"a NUL byte after the message: not a message, then ours",
       frame("Content-Length: 42\r\n", std::string(R"({"jsonrpc":"2.0","id":1,"result":"first"})") + '\0') +
           frame(base::Sprintf("Content-Length: %d\r\n", kAnswer.size()), kAnswer),
       R"({"ok":true})", ""},
      {"stray answer, then ours",
       frame("Content-Length: 36\r\n", R"({"jsonrpc":"2.0","id":99,"result":1})") +
           frame(base::Sprintf("Content-Length: %d\r\n", kAnswer.size()), kAnswer),
       R"({"ok":true})", ""},
      {"lower-case name", frame(base::Sprintf("content-length: %d\r\n", kAnswer.size()), kAnswer), "",
       "missing Content-Length header"},
      {"no header at all", frame("", kAnswer), "", "missing Content-Length header"},
      {"negative length", frame("Content-Length: -5\r\n", kAnswer), "", "missing Content-Length header"},
      {"letters", frame("Content-Length: abc\r\n", kAnswer), "",
       R"(bad Content-Length " abc": parsing "abc": invalid syntax)"},
      {"over the cap", frame(base::Sprintf("Content-Length: %d\r\n", kMaxFrameBytes + 1), kAnswer), "",
       base::Sprintf("Content-Length %d exceeds the %d-byte frame cap", kMaxFrameBytes + 1, kMaxFrameBytes)},
      {"over-long header line", frame("X-Pad: " + long_line + "\r\nContent-Length: 2\r\n", "{}"), "",
       base::Sprintf("header line exceeds %d bytes", kMaxHeaderLine)},
      {"short body", "Content-Length: 100\r\n\r\n{\"id\":1", "", "unexpected EOF"},
      {"end of output", "", "", "EOF"},
  };
  // Each case gets a fresh server process. Raw mode writes the file only after the request's first
  // bytes arrive, so an answer can never precede its Call.
  for (const auto& c : cases) {
    write("out", c.Output);
    base::ProcessOptions po;
    po.Argv = {testing::FakeServerPath(), "raw", path("out")};
    // Stdin must be piped so that Conn can write the request that releases the server's output.
    po.PipeStdin = true;
    po.PipeStderr = false;
    auto p = base::Process::Start(po);
    ASSERT_TRUE(p) << p.error().Message();
    {
      // No callbacks are given, because no case sends the client a request or a notification. The
      // Conn borrows both descriptors from the process.
      Conn conn(p->StdinFd(), p->StdoutFd(), nullptr, nullptr);
      // The timeout bounds a case that would otherwise wait forever for an answer.
      auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(20));
      auto r = conn.Call(ctx, "x", std::nullopt);
      cancel();
      if (c.Err.empty()) {
        ASSERT_TRUE(r) << c.Name << ": " << r.error().Message();
        EXPECT_EQ(*r, c.Result) << c.Name;
      } else {
        ASSERT_FALSE(r) << c.Name << ": " << *r;
        EXPECT_EQ(r.error().Message(), c.Err) << c.Name;
        // Every later call fails with the same error.
        auto again = conn.Call(Context::Background(), "y", std::nullopt);
        ASSERT_FALSE(again) << c.Name;
        EXPECT_EQ(again.error().Message(), c.Err) << c.Name;
        EXPECT_TRUE(conn.Closed());
      }
    }
    // Closing stdin ends the raw server's final read loop, so Wait returns.
    p->CloseStdin();
    (void)p->Wait();
  }
}

// Notify and Reply must each write exactly one frame, in call order. Object keys come out sorted
// (zeta was inserted first). <, & and > are escaped, and so are NUL, U+2028 and U+2029, while é
// stays raw.
TEST_F(ConnTest, WritesOneFramePerMessageWithSortedParams) {
  int to_server[2];
  int from_server[2];
  ASSERT_EQ(::pipe(to_server), 0);
  ASSERT_EQ(::pipe(from_server), 0);
  std::string written;
  {
    std::vector<std::string> requests;
    Conn conn(to_server[1], from_server[0], nullptr,
              [&](const std::string& id, const std::string& method, std::string_view) {
                requests.push_back(id + " " + method);
              });
    base::json::Value params = base::json::Value::object();
    params["zeta"] = 1;
    params["alpha"] = "<&>";
    // A document's text may hold anything; the body escapes it and the length counts bytes.
    params["text"] = std::string("a\nb\r\0c", 6) + "\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9";
    ASSERT_TRUE(conn.Notify("note", params));
    // The id is raw JSON: "7" is written as the number 7 and "\"s1\"" as a string.
    ASSERT_TRUE(conn.Reply("7", nullptr));
    ASSERT_TRUE(conn.Reply(R"("s1")", base::json::Value::array({nullptr})));
    ::close(to_server[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(to_server[0], buf, sizeof buf)) > 0;) written.append(buf, static_cast<size_t>(n));
    ::close(from_server[1]);
  }
  ::close(to_server[0]);
  ::close(from_server[0]);
  const std::string note = R"({"jsonrpc":"2.0","method":"note","params":{"alpha":"\u003c\u0026\u003e","text":"a\nb\r\u0000c\u2028\u2029é","zeta":1}})";
  const std::string r1 = R"({"jsonrpc":"2.0","id":7,"result":null})";
  const std::string r2 = R"({"jsonrpc":"2.0","id":"s1","result":[null]})";
  EXPECT_EQ(written, EncodeFrame(note) + EncodeFrame(r1) + EncodeFrame(r2));
  EXPECT_EQ(EncodeFrame("{}"), "Content-Length: 2\r\n\r\n{}");
  // The length counts bytes, so the two-byte é and the raw UTF-8 of the escaped characters are
  // counted by note.size().
  EXPECT_TRUE(written.starts_with(base::Sprintf("Content-Length: %d\r\n\r\n", note.size())));
}

// A Call's context ends only that call. The server never answers, yet after the cancel the
// connection stays open and Closed() is false.
TEST_F(ConnTest, CallEndsWithItsContext) {
  int to_server[2];
  int from_server[2];
  ASSERT_EQ(::pipe(to_server), 0);
  ASSERT_EQ(::pipe(from_server), 0);
  {
    Conn conn(to_server[1], from_server[0], nullptr, nullptr);
    auto [ctx, cancel] = Context::Background().WithCancel();
    // The cancel may land before or after Call starts waiting; either order must yield
    // ErrCanceled.
    std::thread t([c = cancel] {
      std::this_thread::yield();
      c();
    });
    auto r = conn.Call(ctx, "never", std::nullopt);
    t.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrCanceled)) << r.error().Message();
    EXPECT_FALSE(conn.Closed());
  }
  // The Conn never owned these descriptors, so all four pipe ends are closed here after it is
  // gone.
  for (int fd : {to_server[0], to_server[1], from_server[0], from_server[1]}) ::close(fd);
}

}  // namespace
}  // namespace penlark::lsp
