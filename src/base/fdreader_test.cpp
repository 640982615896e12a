#include "base/fdreader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace penlark::base {
namespace {

// A pipe whose write end is fed and closed up front (small inputs fit the pipe buffer).
struct Pipe {
  int Fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(Fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int d : Fds) {
      if (d >= 0) ::close(d);
    }
  }
  void write(std::string_view s) const { ASSERT_EQ(::write(Fds[1], s.data(), s.size()), ssize_t(s.size())); }
  void closeWriter() {
    ::close(Fds[1]);
    Fds[1] = -1;
  }
};

TEST(FdReader, LinesAndExactReadsShareOneBuffer) {
  Pipe p;
  p.write("Content-Length: 5\r\n\r\nhello{\"a\":1}\nlast");
  p.closeWriter();
  FdReader r(p.Fds[0]);
  EXPECT_EQ(r.ReadLine(100).value(), "Content-Length: 5\r");
  EXPECT_EQ(r.ReadLine(100).value(), "\r");
  EXPECT_EQ(r.ReadFull(5).value(), "hello");
  EXPECT_EQ(r.ReadLine(100).value(), "{\"a\":1}");
  EXPECT_EQ(r.ReadLine(100).value(), "last");  // no final line break
  auto end = r.ReadLine(100);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrEOF));
}

TEST(FdReader, EndOfInputPartWayIsUnexpected) {
  Pipe p;
  p.write("abc");
  p.closeWriter();
  FdReader r(p.Fds[0]);
  auto got = r.ReadFull(10);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrUnexpectedEOF));
  auto again = r.ReadFull(1);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrEOF));
}

TEST(FdReader, LineCapHoldsWithAndWithoutLineBreak) {
  for (const std::string& input : {std::string(40, 'x') + "\n", std::string(40, 'x')}) {
    Pipe p;
    p.write(input);
    p.closeWriter();
    FdReader r(p.Fds[0]);
    auto got = r.ReadLine(32);
    ASSERT_FALSE(got) << input.size();
    EXPECT_EQ(got.error().Message(), "line exceeds 32 bytes");
  }
  Pipe p;
  p.write(std::string(32, 'y') + "\n");
  p.closeWriter();
  FdReader r(p.Fds[0]);
  EXPECT_EQ(r.ReadLine(32).value(), std::string(32, 'y'));
}

TEST(FdReader, LongInputAcrossManyReads) {
  Pipe p;
  FdReader r(p.Fds[0]);
  // A writer thread: the frame is larger than the pipe buffer.
  const std::string frame(1 << 20, 'z');
  std::thread writer([&] {
    p.write("header\n");
    p.write(frame);
    p.write("\ntail\n");
    p.closeWriter();
  });
  EXPECT_EQ(r.ReadLine(64).value(), "header");
  auto body = r.ReadFull(frame.size());
  writer.join();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, frame);
  EXPECT_EQ(r.ReadLine(64).value(), "");
  EXPECT_EQ(r.ReadLine(64).value(), "tail");
}

TEST(FdReader, EndOfContextWakesABlockedRead) {
  Pipe p;  // nothing is ever written, and the writer stays open
  auto [ctx, cancel] = Context::Background().WithCancel();
  FdReader r(p.Fds[0], ctx);
  Result<std::string> got;
  std::thread reader([&] { got = r.ReadLine(100); });
  cancel();
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCanceled));
  // A reader made from a context that has already ended fails at once.
  FdReader late(p.Fds[0], ctx);
  EXPECT_TRUE(late.ReadFull(1).error().Is(ErrCanceled));
}

}  // namespace
}  // namespace penlark::base
