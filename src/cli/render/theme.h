// Colour for the terminal front ends: whether colour is used at all, the current palette (a dark
// or light base with one of eight accent styles), theme resolution from the environment, the
// configuration and the terminal's own background, escape sequences for palette colours, the
// shared styled frames of the chat screen and the texts of the /theme command.
//
// The process-wide state (colour on or off, the palette, the shared styles, the background probe)
// belongs to the interface thread: it is changed only there or before the interface starts.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/style.h"
#include "tui/textarea.h"

namespace penlark::cli {

// One palette colour: "#rrggbb" for terminals with 24-bit colour, an index of the 256-colour
// table otherwise. Every palette colour carries both; neither is converted into the other.
struct CliColor {
  std::string Hex;
  int Xterm = 0;
};

// The current colours. Name is the mode ("dark" or "light"), Style the accent style applied.
struct Palette {
  std::string Name;
  std::string Style;
  CliColor Accent, Muted, Faint, Success, Warn, Err, Danger, Border, Selection, UserBubbleBg,
      DiffAddBg, DiffDelBg, ToolRead, ToolProc;
};

// One accent style of the table below.
struct AccentStyle {
  std::string_view Name;
  std::string_view Mode;
  CliColor Accent;
  std::string_view Desc;
};

// The eight accent styles in listing order; the first is the dark mode's default.
const std::vector<AccentStyle>& AccentStyles();
// The style with that name (trimmed and lower-cased first).
std::optional<AccentStyle> AccentStyleByName(std::string_view name);

// The base palettes, before an accent style is applied.
const Palette& DarkBasePalette();
const Palette& LightBasePalette();

// ---- colour on or off ----

// Off when NO_COLOR is set to a non-empty value or TERM is exactly "dumb"; otherwise on exactly
// when standard output is a terminal.
bool DetectColor();
// Whether colour is used: DetectColor at first use, unless set.
bool UseColor();
// Overrides the decision (tests, and front ends that know better); rebuilds the shared styles.
void SetUseColor(bool on);

// ---- escape sequences ----

// COLORTERM (lower-cased) holding "truecolor" or "24bit", or TERM_PROGRAM exactly "vscode",
// "WezTerm" or "iTerm.app". Read on every call.
bool SupportsTrueColor();
// "\e[38;2;r;g;bm" / "\e[48;2;r;g;bm" under true colour when Hex parses, else "\e[38;5;Nm" /
// "\e[48;5;Nm". They do not look at UseColor.
std::string FgSgr(const CliColor& c);
std::string BgSgr(const CliColor& c);


// The styling library's colour for a palette colour: Hex under true colour, else the index.
tui::Color ThemeLipColor(const CliColor& c);
// A style with that foreground; empty when colour is off.
tui::Style ThemeStyle(const CliColor& c);
// The style with its foreground (of all its borders) set; unchanged when colour is off.
tui::Style WithThemeFg(const tui::Style& s, const CliColor& c);
tui::Style WithThemeBorderFg(const tui::Style& s, const CliColor& c);

// ---- text functions: the text unchanged when colour is off, else escape + text + "\e[0m" ----

std::string Sgr(std::string_view escape, std::string_view text);
std::string ThemeFg(const CliColor& c, std::string_view text);
std::string Accent(std::string_view text);  // accent
std::string Dim(std::string_view text);     // faint
std::string Green(std::string_view text);   // success
std::string Yellow(std::string_view text);  // warn
std::string Red(std::string_view text);     // err
std::string Bold(std::string_view text);
std::string Italic(std::string_view text);
std::string Reverse(std::string_view text);

// ---- theme selection ----

// The palette every drawing reads.
const Palette& CurrentTheme();

// Applies PENLARK_THEME and PENLARK_THEME_STYLE, resolves the palette, makes it current and
// rebuilds the shared styles. theme is the configuration's "dark", "light" or "auto" (or an
// accent style's name); style an accent style's name or empty.
void ConfigureThemeWithStyle(std::string_view theme, std::string_view style);
// The palette for a theme word and a style name (no environment overrides).
Palette ResolveThemeWithStyle(std::string_view theme, std::string_view style);
// "dark" or "light" for a theme word; "" and "auto" ask the terminal, then COLORFGBG.
std::string ResolveThemeMode(std::string_view theme);
// The base palette of mode with the style applied (the mode's default style when the style is
// unknown or of the other mode).
Palette BuildTheme(std::string_view mode, std::string_view style);
// Switches the mode at run time, keeping the style name when it fits; never asks the terminal.
Palette SetThemeMode(std::string_view mode);
// Switches to a known style (and its mode); false and no change for an unknown name.
std::optional<Palette> SetThemeStyle(std::string_view name);

// ---- terminal background ----

// Answers the terminal's background colour, or nothing.
using BackgroundProbe = std::function<std::optional<tui::Rgb>()>;
// Replaces the probe (tests); returns the previous one.
BackgroundProbe SetBackgroundProbe(BackgroundProbe probe);
// Runs fn with a probe that never answers, restoring the previous probe afterwards.
void WithoutTerminalProbe(const std::function<void()>& fn);
// The default probe: the OSC 11 query on standard input and output (80 ms at most); nothing when
// colour is off or either is not a terminal.
std::optional<tui::Rgb> QueryTerminalBackground();
// Parses the terminal's reply to the OSC 11 query.
std::optional<tui::Rgb> ParseOsc11Response(std::string_view reply);
// COLORFGBG's last field is 7 or 15.
bool ColorFgBgLooksLight();

// ---- shared styles ----

struct SharedStyles {
  tui::Style InputBox;
  tui::Style ApprovalBanner;
  tui::Style TodoPanel;
  tui::Style StatusLine;
  tui::Style ActivityLine;
  tui::Style CompletionSelected;
  tui::Style PanelFrame;
  tui::Style ScrollThumb;
  tui::Style ScrollTrack;
  tui::Style Selection;  // reverse video, never rebuilt
};
// The shared styles of the current palette.
const SharedStyles& Styles();
// Rebuilds them from the current palette (done by every change of the palette).
void RefreshStyles();

// Themes the chat's input area: unstyled base, text and cursor line; faint numbers, end of
// buffer, placeholder and prompt; the cursor in the accent colour.
void ApplyTextareaTheme(tui::TextArea& area);

// ---- the /theme command ----

// The listing: the modes, then one line per accent style, the current one marked.
std::string DescribeThemes();

// One completion row.
struct CompItem {
  std::string Label;
  std::string Insert;
  std::string Hint;
  bool Descend = false;
};
struct CompletionResult {
  std::vector<CompItem> Items;
  size_t Start = 0;
  bool Handled = false;
};
// Completion of /theme's argument for the whole input line.
CompletionResult ThemeArgItems(std::string_view line);

}  // namespace penlark::cli
