/*
 * Table-driven tests for the colour module. They cover profile detection from an injected
 * environment map, the profile override, SGR output per profile including downsampling, and
 * rejection of malformed colour texts. They also cover the palette round trip and hex parsing.
 */
#include "tui/color.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace penlark::tui {
namespace {

TEST(ColorProfile, DetectedFromEnvironment) {
  using EnvVars = std::map<std::string, std::string>;
  struct Case {
    const char* Name;
    EnvVars Env;
    Profile Want;
  };
  const Case cases[] = {
      {"nothing set", {}, Profile::NoColor},
      {"plain xterm", {{"TERM", "xterm"}}, Profile::ANSI16},
      {"256 colours", {{"TERM", "xterm-256color"}}, Profile::ANSI256},
      {"truecolor", {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}}, Profile::TrueColor},
      {"24bit any case", {{"TERM", "xterm"}, {"COLORTERM", "24BIT"}}, Profile::TrueColor},
      {"terminal program", {{"TERM", "xterm"}, {"TERM_PROGRAM", "WezTerm"}}, Profile::TrueColor},
      {"empty NO_COLOR leaves colour on", {{"TERM", "xterm-256color"}, {"NO_COLOR", ""}}, Profile::ANSI256},
      {"NO_COLOR wins", {{"NO_COLOR", "1"}, {"COLORTERM", "truecolor"}, {"TERM", "xterm"}}, Profile::NoColor},
      {"dumb terminal", {{"TERM", "dumb"}, {"COLORTERM", "truecolor"}}, Profile::NoColor},
  };
  for (const auto& c : cases) {
    // Reads only the case's map, so an absent key is an unset variable (nullopt) and an empty
    // entry is set but empty.
    auto get = [&](std::string_view k) -> std::optional<std::string> {
      auto it = c.Env.find(std::string(k));
      if (it == c.Env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(DetectProfile(get), c.Want) << c.Name;
  }
}

TEST(ColorProfile, SettableByTheApplication) {
  // The profile is process-wide, so the test restores the earlier value for later tests.
  Profile before = ColorProfile();
  SetColorProfile(Profile::ANSI16);
  EXPECT_EQ(ColorProfile(), Profile::ANSI16);
  SetColorProfile(before);
}

TEST(Color, SequencesPerProfile) {
  struct Case {
    const char* Color;
    penlark::tui::Profile Profile;
    bool Background;
    const char* Want;
  };
  // Downsampling checks: #d97757 lands on palette 173 (215,135,95); #808080 matches grey 244
  // exactly, beating cube entry 102 (135,135,135); #000080 is nearest basic blue 4, giving
  // background 44.
  const Case cases[] = {
      // Given forms pass through when the profile shows them.
      {"#d97757", Profile::TrueColor, false, "38;2;217;119;87"},
      {"#D97757", Profile::TrueColor, true, "48;2;217;119;87"},
      {"173", Profile::TrueColor, false, "38;5;173"},
      {"173", Profile::ANSI256, true, "48;5;173"},
      // Downsampling.
      {"#d97757", Profile::ANSI256, false, "38;5;173"},
      {"#ffffff", Profile::ANSI256, true, "48;5;231"},
      {"#808080", Profile::ANSI256, false, "38;5;244"},
      {"#ff0000", Profile::ANSI16, false, "91"},
      {"#000080", Profile::ANSI16, true, "44"},
      {"9", Profile::ANSI16, false, "91"},
      {"2", Profile::ANSI16, false, "32"},
      {"196", Profile::ANSI16, false, "91"},
      // No colour at all.
      {"#d97757", Profile::NoColor, false, ""},
      {"173", Profile::NoColor, true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Color(c.Color).Sgr(c.Profile, c.Background), c.Want)
        << c.Color << " " << ProfileName(c.Profile) << (c.Background ? " bg" : " fg");
  }
}

TEST(Color, MalformedTextsAreNoColour) {
  // Each text breaks a different rule: empty, not hex or digits, five or seven hex digits, a
  // non-hex digit, an index above 255, a sign, and digits mixed with a letter.
  for (const char* text : {"", "red", "#12345", "#1234567", "#gg0000", "256", "-1", "1a"}) {
    Color c(text);
    EXPECT_FALSE(c.Valid()) << text;
    EXPECT_EQ(c.Sgr(Profile::TrueColor, false), "") << text;
  }
}

TEST(Color, PaletteRoundTrip) {
  // Every cube and grey entry maps back to itself.
  for (int i = 16; i < 256; ++i) {
    // Indices 0..15 are left out because RgbTo256 returns only 16..255.
    EXPECT_EQ(RgbTo256(Xterm256ToRgb(i)), i) << i;
  }
}


TEST(ColorTest, ParseHex) {
  EXPECT_EQ(ParseHex("#D97757"), (Rgb{217, 119, 87}));
  EXPECT_EQ(ParseHex("d97757"), (Rgb{217, 119, 87}));
  // Exactly six hex digits must follow the optional '#', so five, seven, a non-hex digit, empty
  // text and a lone '#' all fail.
  for (const char* bad : {"#d9775", "#d977570", "#g97757", "", "#"}) EXPECT_FALSE(ParseHex(bad)) << bad;
}
}  // namespace
}  // namespace penlark::tui
