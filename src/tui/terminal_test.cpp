#include "tui/terminal.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <thread>

namespace penlark::tui {
namespace {

TEST(TerminalTest, ParseBackgroundReply) {
  struct Case {
    std::string_view Reply;
    std::optional<Rgb> Want;
  };
  const Case cases[] = {
      {"\x1b]11;rgb:ffff/ffff/ffff\x07", Rgb{255, 255, 255}},
      {"\x1b]11;rgb:0000/0000/0000\x1b\\", Rgb{0, 0, 0}},
      {"\x1b]11;rgb:f/ff/fff\x07", Rgb{255, 255, 255}},
      {"\x1b]11;rgb:8/80/8000\x07", Rgb{136, 128, 127}},
      {"\x1b]11;rgba:1e1e/2020/3030/ffff\x07", Rgb{30, 32, 48}},
      {"\x1b]11;#1e2030\x07", Rgb{30, 32, 48}},
      {"junk\x1b]11; rgb:00/00/ff \x07", Rgb{0, 0, 255}},
      {"\x1b]11;rgb:ff/ff", std::nullopt},          // too few components
      {"\x1b]11;rgb:fffff/0/0\x07", std::nullopt},  // a component of 5 digits
      {"\x1b]11;rgb:gg/00/00\x07", std::nullopt},
      {"\x1b]11;#12345\x07", std::nullopt},
      {"\x1b]11;cmyk:0/0/0/0\x07", std::nullopt},
      {"\x1b]10;rgb:ff/ff/ff\x07", std::nullopt},  // the foreground, not the background
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseBackgroundReply(c.Reply), c.Want) << testing::PrintToString(std::string(c.Reply));
  }
}

// A pseudo-terminal whose far side answers the background query (or stays silent).
struct Pty {
  Pty() { openpty(&Master, &Slave, nullptr, nullptr, nullptr); }
  ~Pty() {
    close(Master);
    close(Slave);
  }
  int Master = -1, Slave = -1;
};

TEST(TerminalTest, QueryBackgroundColorOverATerminal) {
  Pty pty;
  struct termios before {};
  tcgetattr(pty.Slave, &before);
  std::thread answer([&] {
    std::string got;
    char buf[64];
    while (got.find("\x1b]11;?\x07") == std::string::npos) {
      ssize_t n = read(pty.Master, buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
    // The reply arrives in two pieces.
    std::string_view reply = "\x1b]11;rgb:fafa/f0f0/e6e6\x1b\\";
    ASSERT_GT(write(pty.Master, reply.data(), 10), 0);
    ASSERT_GT(write(pty.Master, reply.data() + 10, reply.size() - 10), 0);
  });
  std::optional<Rgb> rgb = QueryBackgroundColor(pty.Slave, pty.Slave, std::chrono::seconds(20));
  answer.join();
  EXPECT_EQ(rgb, (Rgb{250, 240, 230}));
  struct termios after {};
  tcgetattr(pty.Slave, &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag);  // the terminal is given back as it was
}

TEST(TerminalTest, QueryBackgroundColorWithoutAnAnswer) {
  Pty pty;
  // A silent terminal: no answer once the (short) timeout passes.
  EXPECT_EQ(QueryBackgroundColor(pty.Slave, pty.Slave, std::chrono::milliseconds(1)), std::nullopt);
  // Not a terminal at all: no query is sent.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(QueryBackgroundColor(p[0], p[1]), std::nullopt);
  close(p[0]);
  close(p[1]);
}

TEST(TerminalTest, ClipboardSequenceIsBase64) {
  EXPECT_EQ(ClipboardSeq(""), "\x1b]52;c;\x07");
  EXPECT_EQ(ClipboardSeq("f"), "\x1b]52;c;Zg==\x07");
  EXPECT_EQ(ClipboardSeq("fo"), "\x1b]52;c;Zm8=\x07");
  EXPECT_EQ(ClipboardSeq("foo"), "\x1b]52;c;Zm9v\x07");
  EXPECT_EQ(ClipboardSeq("héllo\n"), "\x1b]52;c;aMOpbGxvCg==\x07");
}

}  // namespace
}  // namespace penlark::tui
