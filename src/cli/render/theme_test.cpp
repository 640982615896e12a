/*
 * Tests for the theme module: the colour decision; the mode and accent style that each mix of
 * configuration words, environment variables, COLORFGBG and background probe resolves to; palettes
 * per style; escape sequences and the text helpers; OSC 11 reply parsing; the shared styles and
 * the input area's theme; and the /theme listing and completion. The palette, the colour switch
 * and the probe are process-wide, so every test starts from a cleared theme environment with
 * colour on and the graphite style.
 */
#include "cli/render/theme.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/strings.h"
#include "tests/support/headless_terminal.h"
#include "tests/support/scoped_env.h"

namespace penlark::cli {
namespace {

// The fixture resets the process-wide theme state before and after each test; env_ records the
// environment changes the tests make.
class ThemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing these keeps the caller's shell settings, such as a set NO_COLOR or COLORTERM, from
    // changing the expected palettes and escape sequences.
    for (const char* v :
         {"PENLARK_THEME", "PENLARK_THEME_STYLE", "COLORFGBG", "COLORTERM", "TERM_PROGRAM", "NO_COLOR"}) {
      env_.Set(v, std::nullopt);
    }
    // Colour is forced on because DetectColor turns it off when standard output is not a terminal,
    // and then every styled expectation would come out as plain text.
    SetUseColor(true);
    SetThemeStyle("graphite");
  }
  // Tests switch styles and modes, so graphite is restored to give the next test the dark default.
  void TearDown() override { SetThemeStyle("graphite"); }
  testsupport::ScopedEnv env_;
};

TEST_F(ThemeTest, ColourDecision) {
  // Under ctest standard output is not a terminal: colour is off whatever the rest says.
  env_.Set("TERM", "xterm-256color");
  EXPECT_FALSE(DetectColor());
  // A non-empty NO_COLOR turns colour off on its own, whatever TERM says.
  env_.Set("NO_COLOR", "1");
  EXPECT_FALSE(DetectColor());
}

TEST_F(ThemeTest, ModeTable) {
  // Each row holds the environment overrides, the probe's answer, the configuration's theme word
  // and style, and the mode, style and accent hex expected at the end; std::nullopt leaves a
  // variable unset or makes the probe answer nothing.
  struct Case {
    std::optional<std::string> EnvTheme, EnvStyle, Colorfgbg;
    std::optional<tui::Rgb> Probe;
    std::string Theme, Style;
    std::string WantMode, WantStyle, WantAccent;
  };
  // Traces: PENLARK_THEME "ember" beats the configured "light" and, being a style name, gives both
  // its mode and its style; PENLARK_THEME_STYLE "glacier" is a light style, so under ember's dark
  // mode it falls back to graphite; " Glacier " is trimmed, lower-cased and beats the style
  // argument; COLORFGBG ending in 7 or 15 means light; a probe answer beats COLORFGBG, so
  // {30,30,30} gives dark even with "0;15".
  const Case cases[] = {
      {"ember", std::nullopt, std::nullopt, std::nullopt, "light", "", "dark", "ember", "#f06d38"},
      {"ember", "glacier", std::nullopt, std::nullopt, "", "", "dark", "graphite", "#d97757"},
      {"light", std::nullopt, std::nullopt, std::nullopt, "dark", "porcelain", "light", "porcelain",
       "#7d63c8"},
      {std::nullopt, "aurora", std::nullopt, std::nullopt, "dark", "", "dark", "aurora", "#34c3a6"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "light", "midnight", "light", "sandstone",
       "#c2613f"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "solarized", "", "dark", "graphite",
       "#d97757"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, " Glacier ", "ember", "light", "glacier",
       "#357fa8"},
      {std::nullopt, std::nullopt, "0;15", std::nullopt, "auto", "", "light", "sandstone", "#c2613f"},
      {std::nullopt, std::nullopt, "0;7", std::nullopt, "", "", "light", "sandstone", "#c2613f"},
      {std::nullopt, std::nullopt, "15;0", std::nullopt, "auto", "", "dark", "graphite", "#d97757"},
      {std::nullopt, std::nullopt, "default;default", std::nullopt, "auto", "", "dark", "graphite",
       "#d97757"},
      {std::nullopt, std::nullopt, "0;15", tui::Rgb{30, 30, 30}, "auto", "", "dark", "graphite", "#d97757"},
      {std::nullopt, std::nullopt, std::nullopt, tui::Rgb{255, 255, 255}, "AUTO", "linen", "light", "linen",
       "#bd5d4d"},
      // Luminance 150 exactly is light; just below is dark.
      {std::nullopt, std::nullopt, std::nullopt, tui::Rgb{150, 150, 150}, "auto", "", "light", "sandstone",
       "#c2613f"},
      {std::nullopt, std::nullopt, std::nullopt, tui::Rgb{149, 149, 149}, "auto", "", "dark", "graphite",
       "#d97757"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Theme + "/" + c.Style + " env " + c.EnvTheme.value_or("-") + "/" +
                 c.EnvStyle.value_or("-") + " fgbg " + c.Colorfgbg.value_or("-"));
    env_.Set("PENLARK_THEME", c.EnvTheme);
    env_.Set("PENLARK_THEME_STYLE", c.EnvStyle);
    env_.Set("COLORFGBG", c.Colorfgbg);
    int probed = 0;
    // The counting probe returns the row's answer; the previous probe is put back straight after
    // the call, before any check runs.
    auto saved = SetBackgroundProbe([&]() -> std::optional<tui::Rgb> {
      ++probed;
      return c.Probe;
    });
    ConfigureThemeWithStyle(c.Theme, c.Style);
    SetBackgroundProbe(saved);
    EXPECT_EQ(CurrentTheme().Name, c.WantMode);
    EXPECT_EQ(CurrentTheme().Style, c.WantStyle);
    EXPECT_EQ(CurrentTheme().Accent.Hex, c.WantAccent);
    // The selection colour follows the accent in every palette.
    EXPECT_EQ(CurrentTheme().Selection.Hex, c.WantAccent);
    // The terminal is asked once when the effective word (PENLARK_THEME if set, else the
    // configured one) is empty or "auto" in any case; a mode or style name never probes.
    const std::string word = c.EnvTheme.value_or(c.Theme);
    const bool asks = word.empty() || base::strings::ToLower(word) == "auto";
    EXPECT_EQ(probed, asks ? 1 : 0);
  }
}

TEST_F(ThemeTest, WithoutProbeNeverAsksAndRestores) {
  int probed = 0;
  auto saved = SetBackgroundProbe([&]() -> std::optional<tui::Rgb> {
    ++probed;
    // The probe would answer white, so a light result here could only come from it.
    return tui::Rgb{255, 255, 255};
  });
  env_.Set("COLORFGBG", "15;0");
  // Inside WithoutTerminalProbe the probe never answers, so resolution falls back to COLORFGBG
  // "15;0", which reads as dark.
  WithoutTerminalProbe([] { ConfigureThemeWithStyle("auto", ""); });
  EXPECT_EQ(CurrentTheme().Name, "dark");
  EXPECT_EQ(probed, 0);
  // Switching the mode at run time never asks either.
  EXPECT_EQ(SetThemeMode("auto").Name, "dark");
  EXPECT_EQ(probed, 0);
  // The probe is back afterwards.
  ConfigureThemeWithStyle("auto", "");
  EXPECT_EQ(probed, 1);
  // The restored probe's white answer overrides COLORFGBG's dark reading.
  EXPECT_EQ(CurrentTheme().Name, "light");
  SetBackgroundProbe(saved);
}

TEST_F(ThemeTest, PalettesPerStyle) {
  for (const auto& s : AccentStyles()) {
    SCOPED_TRACE(std::string(s.Name));
    // A style built in its own mode takes the accent and the selection from the style and every
    // other colour from that mode's base palette; Faint and DiffAddBg are sampled.
    Palette p = BuildTheme(s.Mode, s.Name);
    const Palette& base = s.Mode == "light" ? LightBasePalette() : DarkBasePalette();
    EXPECT_EQ(p.Name, s.Mode);
    EXPECT_EQ(p.Style, s.Name);
    EXPECT_EQ(p.Accent.Hex, s.Accent.Hex);
    EXPECT_EQ(p.Selection.Xterm, s.Accent.Xterm);
    EXPECT_EQ(p.Faint.Hex, base.Faint.Hex);
    EXPECT_EQ(p.DiffAddBg.Xterm, base.DiffAddBg.Xterm);
    // A style of the other mode falls back to the mode's default.
    Palette other = BuildTheme(s.Mode == "light" ? "dark" : "light", s.Name);
    // Dark's default is graphite and light's is sandstone.
    EXPECT_EQ(other.Style, s.Mode == "light" ? "graphite" : "sandstone");
  }
  EXPECT_EQ(AccentStyles().size(), 8U);
  // An unknown name gives an empty optional and leaves the fixture's style current.
  EXPECT_FALSE(SetThemeStyle("nope"));
  EXPECT_EQ(CurrentTheme().Style, "graphite");
  // The name is trimmed and lower-cased, and a light style switches the mode to light as well.
  ASSERT_TRUE(SetThemeStyle(" Porcelain"));
  EXPECT_EQ(CurrentTheme().Name, "light");
  // Porcelain does not fit dark, so the dark default replaces it; aurora is a dark style and
  // survives the switch.
  EXPECT_EQ(SetThemeMode("dark").Style, "graphite");
  SetThemeStyle("aurora");
  EXPECT_EQ(SetThemeMode("dark").Style, "aurora");
}

TEST_F(ThemeTest, EscapeSequences) {
  // Graphite's accent is index 173 and hex #d97757, which is 217,119,87 in the true-colour form.
  const CliColor accent = CurrentTheme().Accent;
  EXPECT_EQ(FgSgr(accent), "\x1b[38;5;173m");
  EXPECT_EQ(BgSgr(accent), "\x1b[48;5;173m");
  // COLORTERM is lower-cased before the check, so "TrueColor" turns on the 24-bit form.
  env_.Set("COLORTERM", "TrueColor");
  EXPECT_EQ(FgSgr(accent), "\x1b[38;2;217;119;87m");
  EXPECT_EQ(BgSgr(accent), "\x1b[48;2;217;119;87m");
  // A hex value that does not parse falls back to the index.
  EXPECT_EQ(FgSgr({"#12345", 42}), "\x1b[38;5;42m");
  // ThemeLipColor follows the same switch: the hex under true colour, the index as text otherwise.
  EXPECT_EQ(ThemeLipColor(accent).Text(), "#d97757");
  env_.Set("COLORTERM", std::nullopt);
  for (const char* prog : {"vscode", "WezTerm", "iTerm.app"}) {
    env_.Set("TERM_PROGRAM", prog);
    EXPECT_TRUE(SupportsTrueColor()) << prog;
  }
  // TERM_PROGRAM is matched case-sensitively, so "wezterm" does not count.
  env_.Set("TERM_PROGRAM", "wezterm");
  EXPECT_FALSE(SupportsTrueColor());
  EXPECT_EQ(ThemeLipColor(accent).Text(), "173");

  EXPECT_EQ(Accent("x"), "\x1b[38;5;173mx\x1b[0m");
  // Even empty text gets the escape and the reset while colour is on.
  EXPECT_EQ(Bold(""), "\x1b[1m\x1b[0m");
  // Dim uses the dark base's faint colour, index 245.
  EXPECT_EQ(Dim("d"), "\x1b[38;5;245md\x1b[0m");
  // With colour off every text helper returns its input unchanged and ThemeStyle sets no
  // foreground.
  SetUseColor(false);
  for (const std::string& s :
       {Accent("x"), Dim("x"), Green("x"), Yellow("x"), Red("x"), Bold("x"), Italic("x"), Reverse("x")}) {
    EXPECT_EQ(s, "x");
  }
  EXPECT_FALSE(ThemeStyle(accent).GetForeground().Valid());
}

TEST_F(ThemeTest, Osc11Replies) {
  struct Case {
    std::string Reply;
    std::optional<tui::Rgb> Want;
  };
  // Replies end with BEL or ESC backslash; "rgb:" takes one to four hex digits per channel scaled
  // to 0..255 (8 gives 136, 80 gives 128, 8000 gives 127), "rgba:" ignores the alpha; five digits
  // or two channels fail.
  const Case cases[] = {
      {"\x1b]11;rgb:ffff/ffff/ffff\x07", tui::Rgb{255, 255, 255}},
      {"\x1b]11;#FFFFFF\x1b\\", tui::Rgb{255, 255, 255}},
      {"\x1b]11;rgb:1e1e/1e1e/1e1e\x07", tui::Rgb{30, 30, 30}},
      {"\x1b]11;rgba:0000/0000/0000/ffff\x07", tui::Rgb{0, 0, 0}},
      {"\x1b]11;rgb:8/80/8000\x07", tui::Rgb{136, 128, 127}},
      {"\x1b]11;rgb:fffff/0/0\x07", std::nullopt},
      {"\x1b]11;rgb:ff/ff\x07", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseOsc11Response(c.Reply);
    // substr(1) drops the leading ESC so a failure message does not start an escape sequence in
    // the log.
    EXPECT_EQ(got, c.Want) << c.Reply.substr(1);
  }
}

TEST_F(ThemeTest, SharedStylesFollowThePalette) {
  // The 256-colour profile lets rendered colours be compared as table indices.
  tui::SetColorProfile(tui::Profile::ANSI256);
  testsupport::HeadlessTerminal term(10, 3);
  // PanelFrame at width 6 renders three terminal lines: rule, text, rule.
  term.WriteLines(Styles().PanelFrame.Width(6).Render("ab"));
  // Rule above, the text with one column of padding, rule below; the rule in the accent.
  EXPECT_EQ(term.Line(1), " ab");
  // "─" is three bytes in UTF-8, so these bytes are the line's first cell.
  EXPECT_EQ(term.Line(0).substr(0, 3), "─");
  EXPECT_EQ(term.Attrs(0, 0).FgIndex, 173);
  // Changing the style rebuilds the shared styles, so the rule takes glacier's index 74 with no
  // explicit refresh.
  SetThemeStyle("glacier");
  testsupport::HeadlessTerminal term2(10, 3);
  term2.WriteLines(Styles().PanelFrame.Width(6).Render("ab"));
  EXPECT_EQ(term2.Attrs(0, 0).FgIndex, 74);
  // SetUseColor rebuilds them too: the frame keeps its rules but loses their colour, reported as
  // index -1.
  SetUseColor(false);
  testsupport::HeadlessTerminal term3(10, 3);
  term3.WriteLines(Styles().PanelFrame.Width(6).Render("ab"));
  EXPECT_EQ(term3.Attrs(0, 0).FgIndex, -1);
  EXPECT_EQ(term3.Line(2).substr(0, 3), "─");
  EXPECT_TRUE(Styles().Selection.GetReverse());
}

TEST_F(ThemeTest, TextareaTheme) {
  tui::SetColorProfile(tui::Profile::ANSI256);
  tui::TextArea area;
  // In graphite the cursor gets the accent (173) and the prompt the faint colour (245); blurred
  // text gets no foreground.
  ApplyTextareaTheme(area);
  EXPECT_EQ(area.CursorColor.Text(), "173");
  EXPECT_EQ(area.FocusedStyle.Prompt.GetForeground().Text(), "245");
  EXPECT_FALSE(area.BlurredStyle.Text.GetForeground().Valid());
  // Re-theming the same area with colour off clears the colours set before.
  SetUseColor(false);
  ApplyTextareaTheme(area);
  EXPECT_FALSE(area.CursorColor.Valid());
  EXPECT_FALSE(area.BlurredStyle.Placeholder.GetForeground().Valid());
}

TEST_F(ThemeTest, ListingAndCompletion) {
  // Colour off keeps escape sequences out of the listing so it compares as text.
  SetUseColor(false);
  SetThemeStyle("ember");
  const std::string listing = DescribeThemes();
  EXPECT_EQ(listing.substr(0, listing.find('\n')), "modes:  auto · light · dark");
  // The current style is marked with "›" in place of the indent; the padded name column lines up
  // modes and descriptions.
  EXPECT_NE(listing.find("› ember      dark  hot orange accent\n"), std::string::npos);
  EXPECT_NE(listing.find("  glacier    light  cool blue light accent"), std::string::npos);
  // The listing ends on the last description, with no trailing line feed.
  EXPECT_EQ(listing.back(), 't');
  size_t marks = 0;
  // "›" spans several bytes; the count proves only ember is marked.
  for (size_t at = listing.find("›"); at != std::string::npos; at = listing.find("›", at + 1)) ++marks;
  EXPECT_EQ(marks, 1U);

  // Start is the byte offset where the argument begins, 7 after "/theme "; items match by prefix,
  // and the hint is the style's mode and description.
  auto r = ThemeArgItems("/theme gl");
  ASSERT_TRUE(r.Handled);
  EXPECT_EQ(r.Start, 7U);
  ASSERT_EQ(r.Items.size(), 1U);
  EXPECT_EQ(r.Items[0].Label, "glacier");
  EXPECT_EQ(r.Items[0].Insert, "glacier");
  EXPECT_EQ(r.Items[0].Hint, "light · cool blue light accent");

  // An empty argument lists 3 modes then 8 styles; the current style's hint reads "current".
  r = ThemeArgItems("/theme ");
  ASSERT_EQ(r.Items.size(), 11U);
  EXPECT_EQ(r.Items[0].Hint, "mode · detect terminal background");
  EXPECT_EQ(r.Items[4].Label, "ember");
  EXPECT_EQ(r.Items[4].Hint, "current");
  // Prefix matching ignores case.
  EXPECT_EQ(ThemeArgItems("/theme L").Items.size(), 2U);  // light, linen

  // A second argument is still claimed by /theme but offers nothing; "/themes " or "/theme"
  // without its space is not handled.
  r = ThemeArgItems("/theme dark x");
  EXPECT_TRUE(r.Handled);
  EXPECT_TRUE(r.Items.empty());
  EXPECT_FALSE(ThemeArgItems("/themes ").Handled);
  EXPECT_FALSE(ThemeArgItems("/theme").Handled);
}

}  // namespace
}  // namespace penlark::cli
