#include "tui/input.h"

#include <gtest/gtest.h>

#include <random>

namespace penlark::tui {
namespace {

// Renders decoded messages as one comparable text: key names, "paste(...)", mouse strings with
// coordinates, "focus", "blur".
std::string Describe(const std::vector<Msg>& msgs) {
  std::string s;
  for (const Msg& m : msgs) {
    if (!s.empty()) s += " | ";
    if (const auto* k = m.As<KeyMsg>()) {
      s += k->String();
    } else if (const auto* p = m.As<PasteMsg>()) {
      s += "paste(" + p->Text + ")";
    } else if (const auto* mm = m.As<MouseMsg>()) {
      s += mm->String() + "@" + std::to_string(mm->X) + "," + std::to_string(mm->Y);
    } else if (m.Is<FocusMsg>()) {
      s += "focus";
    } else if (m.Is<BlurMsg>()) {
      s += "blur";
    } else {
      s += "?";
    }
  }
  return s;
}

// Feeds every chunk, then flushes (as the program does after the escape timeout).
std::string Decode(std::initializer_list<std::string_view> chunks) {
  InputDecoder d;
  std::vector<Msg> out;
  for (std::string_view c : chunks) d.Feed(c, out);
  d.Flush(out);
  return Describe(out);
}

TEST(InputDecoderTest, Table) {
  struct Case {
    std::string_view Bytes;
    std::string Want;
  };
  const Case cases[] = {
      // Single bytes.
      {"a", "a"},
      {"A", "A"},
      {" ", "space"},
      {"\r", "enter"},
      {"\n", "ctrl+j"},
      {"\t", "tab"},
      {"\x7f", "backspace"},
      {"\x08", "backspace"},
      {"\x01", "ctrl+a"},
      {"\x03", "ctrl+c"},
      {"\x04", "ctrl+d"},
      {"\x0f", "ctrl+o"},
      {"\x16", "ctrl+v"},
      {"\x19", "ctrl+y"},
      {"\x1a", "ctrl+z"},
      {std::string_view("\x00", 1), "ctrl+@"},
      {"\x1f", "ctrl+_"},
      {"é你", "é | 你"},
      {"ab", "a | b"},
      // xterm cursor and editing keys.
      {"\x1b[A", "up"},
      {"\x1b[B", "down"},
      {"\x1b[C", "right"},
      {"\x1b[D", "left"},
      {"\x1bOA", "up"},
      {"\x1b[H", "home"},
      {"\x1b[F", "end"},
      {"\x1b[1~", "home"},
      {"\x1b[4~", "end"},
      {"\x1b[5~", "pgup"},
      {"\x1b[6~", "pgdown"},
      {"\x1b[3~", "delete"},
      {"\x1b[2~", "insert"},
      {"\x1b[Z", "shift+tab"},
      {"\x1bOP", "f1"},
      {"\x1b[15~", "f5"},
      {"\x1b[24~", "f12"},
      {"\x1b[1;5C", "ctrl+right"},
      {"\x1b[1;3A", "alt+up"},
      {"\x1b[1;2R", "shift+f3"},
      {"\x1b[3;5~", "ctrl+delete"},
      {"\x1b[12;40R", ""},  // a cursor position report is not a key
      // ESC-prefixed keys are alt.
      {"\x1b\r", "alt+enter"},
      {"\x1b"
       "a",
       "alt+a"},
      {"\x1b\x7f", "alt+backspace"},
      {"\x1b\x01", "ctrl+alt+a"},
      {"\x1b\x1b", "esc | esc"},
      // kitty keyboard protocol.
      {"\x1b[13;2u", "shift+enter"},
      {"\x1b[13;3u", "alt+enter"},
      {"\x1b[13u", "enter"},
      {"\x1b[9;2u", "shift+tab"},
      {"\x1b[27u", "esc"},
      {"\x1b[127u", "backspace"},
      {"\x1b[97;5u", "ctrl+a"},
      {"\x1b[106;5u", "ctrl+j"},
      {"\x1b[118;6u", "ctrl+shift+v"},
      {"\x1b[99;9u", "super+c"},
      {"\x1b[118;9u", "super+v"},
      {"\x1b[99;33u", "meta+c"},
      {"\x1b[118;33u", "meta+v"},
      {"\x1b[97;2u", "A"},
      {"\x1b[49:33;2u", "!"},
      {"\x1b[97;69u", "ctrl+a"},        // caps lock is ignored
      {"\x1b[97;5:3u", ""},             // a release is not a key press
      {"\x1b[57441u", ""},              // a lone modifier key
      {"\x1b[27;5;13~", "ctrl+enter"},  // xterm modifyOtherKeys
      // Mouse, SGR encoding; cells are 0-based.
      {"\x1b[<0;10;5M", "left press@9,4"},
      {"\x1b[<0;10;5m", "left release@9,4"},
      {"\x1b[<2;1;1M", "right press@0,0"},
      {"\x1b[<32;11;5M", "left motion@10,4"},
      {"\x1b[<35;11;5M", "none motion@10,4"},
      {"\x1b[<64;3;4M", "wheel up@2,3"},
      {"\x1b[<65;3;4M", "wheel down@2,3"},
      {"\x1b[<16;3;4M", "ctrl+left press@2,3"},
      // X10 mouse.
      {"\x1b[M !!", "left press@0,0"},
      {"\x1b[M#!!", "none release@0,0"},
      // Focus and replies.
      {"\x1b[I", "focus"},
      {"\x1b[O", "blur"},
      {"\x1b]11;rgb:0000/0000/0000\x07", ""},
      {"\x1b]11;rgb:ffff/ffff/ffff\x1b\\x", "x"},
      {"\x1b[?1u", ""},
      // Bracketed paste keeps its bytes as they are, escape sequences included.
      {"\x1b[200~hello\r\nworld\x1b[201~", "paste(hello\r\nworld)"},
      {"\x1b[200~a\x1b[Ab\x1b[201~x", "paste(a\x1b[Ab) | x"},
      {"\x1b[200~\x1b[201~", "paste()"},
      // A lone ESC (resolved by the flush) and incomplete sequences.
      {"\x1b", "esc"},
      {"\x1b[", "alt+["},
      {"\xff", "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode({c.Bytes}), c.Want) << "bytes: " << testing::PrintToString(std::string(c.Bytes));
  }
}

TEST(InputDecoderTest, EveryCtrlLetter) {
  // Legacy control bytes: 0x08, 0x09 and 0x0D are backspace, tab and enter; every other letter
  // is ctrl+letter. Through the kitty protocol every letter arrives as itself.
  for (char c = 'a'; c <= 'z'; ++c) {
    const std::string name = std::string("ctrl+") + c;
    const std::string legacy(1, static_cast<char>(c - 'a' + 1));
    const std::string want = c == 'h' ? "backspace" : c == 'i' ? "tab" : c == 'm' ? "enter" : name;
    EXPECT_EQ(Decode({legacy}), want);
    EXPECT_EQ(Decode({"\x1b[" + std::to_string(static_cast<int>(c)) + ";5u"}), name);
  }
}

TEST(InputDecoderTest, SequencesSplitAcrossReads) {
  struct Case {
    std::vector<std::string_view> Chunks;
    std::string Want;
  };
  const Case cases[] = {
      {{"\x1b", "[A"}, "up"},
      {{"\x1b[1;", "5C"}, "ctrl+right"},
      {{"\x1b[<0;1", "0;5M"}, "left press@9,4"},
      {{"\xe4", "\xbd\xa0"}, "你"},
      {{"\xf0\x9f", "\x98", "\x80"}, "\xf0\x9f\x98\x80"},
      {{"\x1b[200~hel", "lo", " world\x1b[20", "1~"}, "paste(hello world)"},
      {{"\x1b[20", "0~abc\x1b", "[201~"}, "paste(abc)"},
      {{"\x1b[200~a\x1b", "x\x1b[201~"}, "paste(a\x1bx)"},
      {{"\x1b]11;rgb:1/2", "/3\x07q"}, "q"},
  };
  for (const Case& c : cases) {
    InputDecoder d;
    std::vector<Msg> out;
    for (std::string_view chunk : c.Chunks) d.Feed(chunk, out);
    EXPECT_FALSE(d.Pending());
    EXPECT_EQ(Describe(out), c.Want) << testing::PrintToString(c.Chunks);
  }
}

TEST(InputDecoderTest, AnySplitOfTheInputDecodesTheSame) {
  const std::string_view pieces[] = {
      "hello ",
      "héllo 你好 \xf0\x9f\x98\x80",
      "\x1b[A",
      "\x1b[1;5C",
      "\x1b[13;2u",
      "\x1b[118;6u",
      "\r",
      "\x1b\r",
      "\x1b[<35;120;40M",
      "\x1b[<64;10;10M",
      "\x1b[<0;5;3m",
      "\x7f",
      "\x1bOP",
      "\x1b[M !!",
      "\x1b]11;rgb:0/0/0\x07",
      "\x1b[200~pasted \x1b[A text\nline\x1b[201~",
      "\x1b[5~",
      "\x03",
  };
  std::mt19937 rng(12345);
  std::string input;
  for (int i = 0; i < 2000; ++i) input += pieces[rng() % std::size(pieces)];
  const std::string whole = Describe(InputDecoder().Feed(input));
  for (int round = 0; round < 20; ++round) {
    InputDecoder d;
    std::vector<Msg> out;
    for (size_t off = 0; off < input.size();) {
      size_t n = 1 + rng() % 7;
      d.Feed(std::string_view(input).substr(off, n), out);
      off += n;
    }
    ASSERT_FALSE(d.Pending());
    ASSERT_EQ(Describe(out), whole) << "round " << round;
  }
}

TEST(InputDecoderTest, LoneEscWaitsForTimeoutButPrefixDoesNot) {
  InputDecoder d;
  EXPECT_EQ(Describe(d.Feed("\x1b")), "");
  EXPECT_TRUE(d.Pending());  // the program now waits kEscTimeoutMs for more
  EXPECT_EQ(Describe(d.Feed("[B")), "down");
  EXPECT_FALSE(d.Pending());

  EXPECT_EQ(Describe(d.Feed("x\x1b")), "x");
  EXPECT_TRUE(d.Pending());
  EXPECT_EQ(Describe(d.Flush()), "esc");
  EXPECT_FALSE(d.Pending());

  // A paste never ends by timeout: its text waits for the end marker.
  EXPECT_EQ(Describe(d.Feed("\x1b[200~abc")), "");
  EXPECT_TRUE(d.InPaste());
  EXPECT_EQ(Describe(d.Flush()), "");
  EXPECT_EQ(Describe(d.Feed("\x1b[201~")), "paste(abc)");
}

}  // namespace
}  // namespace penlark::tui
