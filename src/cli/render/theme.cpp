/*
 * Keeps the terminal colour theme: two base palettes, eight named accent styles that recolour
 * Accent and Selection, and one process-wide State holding the current palette, the cached colour
 * decision, the background probe and the shared tui styles derived from the palette. Configure and
 * Set functions resolve a theme word and style into a Palette, store it in State and then call
 * RefreshStyles so the shared styles match; Styles() builds them lazily if no such call came
 * first. Every coloured output is gated by UseColor, and escapes use 24-bit colour when
 * SupportsTrueColor holds and the hex parses, otherwise the xterm 256-colour index.
 */
#include "cli/render/theme.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "tui/terminal.h"

namespace penlark::cli {

namespace {

// Trims and lowercases byte by byte, so theme words and style names match regardless of case and
// surrounding blanks.
std::string lowerTrim(std::string_view s) {
  std::string out(base::strings::TrimSpace(s));
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Each colour pairs a hex value for true-colour terminals with an xterm 256-colour index used
// otherwise; sgrOf and ThemeLipColor choose between them.
Palette makeDark() {
  Palette p;
  p.Name = "dark";
  p.Accent = {"#d97757", 173};
  p.Muted = {"#c0c4cc", 251};
  p.Faint = {"#858b96", 245};
  p.Success = {"#74b87a", 108};
  p.Warn = {"#d9a441", 179};
  p.Err = {"#e0696a", 167};
  p.Danger = {"#e5484d", 167};
  p.Border = {"#343945", 237};
  p.Selection = {"#d97757", 173};
  p.UserBubbleBg = {"#222631", 235};
  p.DiffAddBg = {"#14351d", 22};
  p.DiffDelBg = {"#3a1619", 52};
  p.ToolRead = {"#56b6c2", 80};
  p.ToolProc = {"#c678dd", 176};
  return p;
}

Palette makeLight() {
  Palette p;
  p.Name = "light";
  p.Accent = {"#2f5fa8", 25};
  p.Muted = {"#555049", 239};
  p.Faint = {"#82796f", 243};
  p.Success = {"#5d9b66", 65};
  p.Warn = {"#b68120", 136};
  p.Err = {"#b94b4d", 131};
  p.Danger = {"#e5484d", 167};
  p.Border = {"#ded4c6", 252};
  p.Selection = {"#6f91d9", 68};
  p.UserBubbleBg = {"#f5f0e8", 255};
  p.DiffAddBg = {"#e5f3e7", 254};
  p.DiffDelBg = {"#fae8e8", 255};
  p.ToolRead = {"#6f91d9", 68};
  p.ToolProc = {"#8a6bb8", 97};
  return p;
}

// Light mode defaults to "sandstone"; any other mode gets the first entry of AccentStyles,
// "graphite".
std::string_view defaultStyleOf(std::string_view mode) {
  return mode == "light" ? std::string_view("sandstone") : AccentStyles().front().Name;
}

// An empty UseColor means colour has not been detected yet; Probe is what ResolveThemeMode calls
// to read the background; StylesBuilt tells ensureStyles whether RefreshStyles has run.
struct State {
  std::optional<bool> UseColor;
  Palette Current;
  SharedStyles Styles;
  BackgroundProbe Probe = QueryTerminalBackground;
  bool StylesBuilt = false;
};

State& state() {
  // Built on first use with dark/graphite; Selection is set to reverse video here because
  // RefreshStyles never assigns it.
  static State s = [] {
    State st;
    st.Current = BuildTheme("dark", "graphite");
    st.Styles.Selection = tui::Style().Reverse();
    return st;
  }();
  return s;
}

void ensureStyles() {
  if (!state().StylesBuilt) RefreshStyles();
}

}  // namespace

const std::vector<AccentStyle>& AccentStyles() {
  // Each entry holds name, mode, accent colour and description; BuildTheme rejects a style whose
  // mode differs from the base palette's Name, so modes must be exactly "dark" or "light".
  static const std::vector<AccentStyle> kStyles = {
      {"graphite", "dark", {"#d97757", 173}, "warm clay accent"},
      {"ember", "dark", {"#f06d38", 209}, "hot orange accent"},
      {"aurora", "dark", {"#34c3a6", 79}, "cool teal accent"},
      {"midnight", "dark", {"#b18cff", 141}, "quiet violet accent"},
      {"sandstone", "light", {"#c2613f", 173}, "default warm light accent"},
      {"porcelain", "light", {"#7d63c8", 104}, "soft violet light accent"},
      {"linen", "light", {"#bd5d4d", 167}, "muted coral light accent"},
      {"glacier", "light", {"#357fa8", 74}, "cool blue light accent"},
  };
  return kStyles;
}

std::optional<AccentStyle> AccentStyleByName(std::string_view name) {
  // " Ember " finds "ember"; an unknown name gives nullopt.
  const std::string key = lowerTrim(name);
  for (const auto& s : AccentStyles()) {
    if (s.Name == key) return s;
  }
  return std::nullopt;
}

const Palette& DarkBasePalette() {
  static const Palette kDark = makeDark();
  return kDark;
}

const Palette& LightBasePalette() {
  static const Palette kLight = makeLight();
  return kLight;
}

bool DetectColor() {
  // Any non-empty NO_COLOR disables colour first, then TERM=dumb, and only then does it depend on
  // whether stdout is a terminal.
  if (!envValue("NO_COLOR").empty()) return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return isatty(STDOUT_FILENO) == 1;
}

bool UseColor() {
  auto& st = state();
  // Detected once and cached; SetUseColor replaces the cached value and rebuilds the styles, which
  // embed colours chosen through UseColor.
  if (!st.UseColor) st.UseColor = DetectColor();
  return *st.UseColor;
}

void SetUseColor(bool on) {
  state().UseColor = on;
  RefreshStyles();
}

bool SupportsTrueColor() {
  const std::string ct = lowerTrim(envValue("COLORTERM"));
  // COLORTERM is matched case-insensitively for "truecolor" or "24bit"; failing that, a few
  // TERM_PROGRAM values are taken as true-colour.
  if (ct.find("truecolor") != std::string::npos || ct.find("24bit") != std::string::npos) return true;
  const std::string tp = envValue("TERM_PROGRAM");
  return tp == "vscode" || tp == "WezTerm" || tp == "iTerm.app";
}

namespace {
std::string sgrOf(const CliColor& c, bool background) {
  // Falls back to the 256-colour index when true colour is unsupported, Hex is empty or it fails
  // to parse, e.g. the dark Accent then yields "\x1b[38;5;173m".
  if (SupportsTrueColor() && !c.Hex.empty()) {
    if (auto rgb = tui::ParseHex(c.Hex)) {
      return base::Sprintf(background ? "\x1b[48;2;%d;%d;%dm" : "\x1b[38;2;%d;%d;%dm", int{rgb->R},
                           int{rgb->G}, int{rgb->B});
    }
  }
  return base::Sprintf(background ? "\x1b[48;5;%dm" : "\x1b[38;5;%dm", c.Xterm);
}
}  // namespace

std::string FgSgr(const CliColor& c) { return sgrOf(c, false); }
std::string BgSgr(const CliColor& c) { return sgrOf(c, true); }

tui::Color ThemeLipColor(const CliColor& c) {
  // Makes the same choice as sgrOf, giving tui either the hex string or the index as a decimal
  // string.
  if (SupportsTrueColor() && !c.Hex.empty()) return tui::Color(c.Hex);
  return tui::Color(std::to_string(c.Xterm));
}

tui::Style ThemeStyle(const CliColor& c) {
  if (!UseColor()) return tui::Style();
  return tui::Style().Foreground(ThemeLipColor(c));
}

tui::Style WithThemeFg(const tui::Style& s, const CliColor& c) {
  if (!UseColor()) return s;
  return s.Foreground(ThemeLipColor(c));
}

tui::Style WithThemeBorderFg(const tui::Style& s, const CliColor& c) {
  if (!UseColor()) return s;
  return s.BorderForeground(ThemeLipColor(c));
}

std::string Sgr(std::string_view escape, std::string_view text) {
  // Without colour the text is returned bare, with no escape and no reset; with colour every span
  // ends in the full SGR reset, which also clears any style opened outside it.
  if (!UseColor()) return std::string(text);
  std::string out;
  out.reserve(escape.size() + text.size() + 4);
  out.append(escape).append(text).append("\x1b[0m");
  return out;
}

std::string ThemeFg(const CliColor& c, std::string_view text) {
  if (!UseColor()) return std::string(text);
  return Sgr(FgSgr(c), text);
}

std::string Accent(std::string_view text) { return ThemeFg(CurrentTheme().Accent, text); }
std::string Dim(std::string_view text) { return ThemeFg(CurrentTheme().Faint, text); }
std::string Green(std::string_view text) { return ThemeFg(CurrentTheme().Success, text); }
std::string Yellow(std::string_view text) { return ThemeFg(CurrentTheme().Warn, text); }
std::string Red(std::string_view text) { return ThemeFg(CurrentTheme().Err, text); }
std::string Bold(std::string_view text) { return Sgr("\x1b[1m", text); }
std::string Italic(std::string_view text) { return Sgr("\x1b[3m", text); }
std::string Reverse(std::string_view text) { return Sgr("\x1b[7m", text); }

const Palette& CurrentTheme() { return state().Current; }

Palette BuildTheme(std::string_view mode, std::string_view style) {
  // Copies the chosen base palette; any mode other than "light" gives dark.
  Palette p = mode == "light" ? LightBasePalette() : DarkBasePalette();
  auto s = AccentStyleByName(style);
  // A missing style, or one for the other mode, is replaced by the mode's default, so
  // BuildTheme("light", "ember") yields sandstone; Selection always takes the accent colour too.
  if (!s || s->Mode != p.Name) s = AccentStyleByName(defaultStyleOf(p.Name));
  p.Style = std::string(s->Name);
  p.Accent = s->Accent;
  p.Selection = s->Accent;
  return p;
}

bool ColorFgBgLooksLight() {
  // Only the last ';'-separated field of COLORFGBG is read, and only a number of 1 to 3 digits is
  // accepted, so stoi sees digits alone; 7 or 15 counts as light, so "0;15" is light and "15;0" is
  // dark.
  const std::string v = envValue("COLORFGBG");
  const size_t semi = v.rfind(';');
  const std::string last = semi == std::string::npos ? v : v.substr(semi + 1);
  if (last.empty() || last.size() > 3) return false;
  for (char ch : last) {
    if (ch < '0' || ch > '9') return false;
  }
  const int n = std::stoi(last);
  return n == 7 || n == 15;
}

std::string ResolveThemeMode(std::string_view theme) {
  const std::string word = lowerTrim(theme);
  // An explicit "light" wins; any other non-empty word except "auto" means dark; empty or "auto"
  // goes on to detection.
  if (word == "light") return "light";
  if (!word.empty() && word != "auto") return "dark";
  BackgroundProbe probe = state().Probe;
  if (probe) {
    if (auto rgb = probe()) {
      // Weighted luminance of the reported background, 150 or more meaning light; equal channels
      // give their own value, so (200,200,200) is light and (30,30,30) dark.
      const double lum = 0.2126 * rgb->R + 0.7152 * rgb->G + 0.0722 * rgb->B;
      return lum >= 150 ? "light" : "dark";
    }
  }
  // With no probe or no reply, COLORFGBG decides.
  return ColorFgBgLooksLight() ? "light" : "dark";
}

Palette ResolveThemeWithStyle(std::string_view theme, std::string_view style) {
  const std::string word = lowerTrim(theme);
  // A theme word that names a style fixes both mode and style and ignores the style argument, e.g.
  // "glacier" gives light/glacier.
  if (auto s = AccentStyleByName(word)) return BuildTheme(s->Mode, s->Name);
  const std::string mode = ResolveThemeMode(word);
  auto s = AccentStyleByName(style);
  // The requested style is applied only if it belongs to the resolved mode; otherwise the mode's
  // default is used.
  if (s && s->Mode == mode) return BuildTheme(mode, s->Name);
  return BuildTheme(mode, defaultStyleOf(mode));
}

void ConfigureThemeWithStyle(std::string_view theme, std::string_view style) {
  std::string word(theme);
  std::string style_name(style);
  // PENLARK_THEME overrides the theme argument, setting both mode and style when it names a style;
  // PENLARK_THEME_STYLE then overrides the style, even one taken from PENLARK_THEME.
  const std::string env_theme(base::strings::TrimSpace(envValue("PENLARK_THEME")));
  if (!env_theme.empty()) {
    if (auto s = AccentStyleByName(env_theme)) {
      word = std::string(s->Mode);
      style_name = std::string(s->Name);
    } else {
      word = env_theme;
    }
  }
  const std::string env_style(base::strings::TrimSpace(envValue("PENLARK_THEME_STYLE")));
  if (!env_style.empty()) style_name = env_style;
  // Resolution may run the background probe when the word is empty or "auto"; RefreshStyles must
  // follow because the shared styles copy colours from Current.
  state().Current = ResolveThemeWithStyle(word, style_name);
  RefreshStyles();
}

Palette SetThemeMode(std::string_view mode) {
  // The probe is replaced by one that reports nothing, so "auto" here decides from COLORFGBG
  // without querying the terminal; the current style is kept only if it fits the new mode.
  WithoutTerminalProbe([&] { state().Current = ResolveThemeWithStyle(mode, state().Current.Style); });
  RefreshStyles();
  return state().Current;
}

std::optional<Palette> SetThemeStyle(std::string_view name) {
  auto s = AccentStyleByName(name);
  if (!s) return std::nullopt;
  // Passing the style's own mode and name makes ResolveThemeWithStyle select exactly that style.
  state().Current = ResolveThemeWithStyle(s->Mode, s->Name);
  RefreshStyles();
  return state().Current;
}

BackgroundProbe SetBackgroundProbe(BackgroundProbe probe) {
  // Returns the previous probe so the caller can restore it.
  return std::exchange(state().Probe, std::move(probe));
}

void WithoutTerminalProbe(const std::function<void()>& fn) {
  // Saved receives the probe replaced by SetBackgroundProbe, and the destructor puts it back even
  // if fn throws.
  struct Restore {
    BackgroundProbe Saved;
    ~Restore() { state().Probe = std::move(Saved); }
  } restore{SetBackgroundProbe([]() -> std::optional<tui::Rgb> { return std::nullopt; })};
  fn();
}

std::optional<tui::Rgb> QueryTerminalBackground() {
  // No query is sent to the terminal when colour is off.
  if (!UseColor()) return std::nullopt;
  return tui::QueryBackgroundColor(STDIN_FILENO, STDOUT_FILENO);
}

std::optional<tui::Rgb> ParseOsc11Response(std::string_view reply) { return tui::ParseBackgroundReply(reply); }

const SharedStyles& Styles() {
  // Builds the styles on first access if no Configure or Set call has done so yet.
  ensureStyles();
  return state().Styles;
}

void RefreshStyles() {
  auto& st = state();
  const Palette& p = st.Current;
  const tui::Border line = tui::NormalBorder();
  // Builds one style: optional top and bottom rules of a normal border without sides, border
  // colour, foreground, bold and one column of left padding; colour steps leave the style
  // unchanged when colour is off.
  auto ruled = [&](bool top, bool bottom, const CliColor* border, const CliColor* fg, bool bold, bool pad) {
    tui::Style s;
    if (top || bottom) s = s.SetBorder(line, top, false, bottom, false);
    if (border != nullptr) s = WithThemeBorderFg(s, *border);
    if (fg != nullptr) s = WithThemeFg(s, *fg);
    if (bold) s = s.Bold();
    if (pad) s = s.PaddingLeft(1);
    return s;
  };
  st.Styles.InputBox = ruled(true, true, &p.Accent, nullptr, false, true);
  st.Styles.ApprovalBanner = ruled(true, true, &p.Warn, &p.Warn, true, true);
  st.Styles.TodoPanel = ruled(true, false, &p.Border, nullptr, false, true);
  st.Styles.StatusLine = ruled(false, false, nullptr, &p.Faint, false, false);
  st.Styles.ActivityLine = ruled(false, false, nullptr, &p.Faint, false, false);
  st.Styles.CompletionSelected = ruled(false, false, nullptr, &p.Accent, true, false);
  st.Styles.PanelFrame = ruled(true, true, &p.Accent, nullptr, false, true);
  st.Styles.ScrollThumb = ruled(false, false, nullptr, &p.Accent, false, false);
  st.Styles.ScrollTrack = ruled(false, false, nullptr, &p.Faint, false, false);
  // Selection is not touched here; it keeps the reverse style set in state().
  st.StylesBuilt = true;
}

void ApplyTextareaTheme(tui::TextArea& area) {
  const tui::Style faint = ThemeStyle(CurrentTheme().Faint);
  // Focused and blurred styles get the same look: plain text and line, with faint line numbers,
  // placeholder, prompt and end-of-buffer marks.
  for (tui::TextAreaStyle* s : {&area.FocusedStyle, &area.BlurredStyle}) {
    s->Base = tui::Style();
    s->Text = tui::Style();
    s->CursorLine = tui::Style();
    s->LineNumber = faint;
    s->CursorLineNumber = faint;
    s->EndOfBuffer = faint;
    s->Placeholder = faint;
    s->Prompt = faint;
  }
  // Without colour the cursor gets a default tui::Color.
  area.CursorColor = UseColor() ? ThemeLipColor(CurrentTheme().Accent) : tui::Color();
}

std::string DescribeThemes() {
  std::string out = base::Sprintf("%s  auto · light · dark\n", Dim("modes:"));
  const std::string& current = CurrentTheme().Style;
  for (const auto& s : AccentStyles()) {
    const std::string marker = s.Name == current ? Accent("› ") : std::string("  ");
    out += base::Sprintf("%s%-10s %s  %s\n", marker, s.Name, Dim(s.Mode), Dim(s.Desc));
  }
  // Removes the last line feed; the style list is non-empty, so one is always there.
  out.pop_back();
  return out;
}

CompletionResult ThemeArgItems(std::string_view line) {
  CompletionResult r;
  const size_t blank = line.find_first_of(" \t");
  // Only a line whose first word is exactly "/theme" followed by a blank is handled; "/theme"
  // alone returns an empty result with Handled still false.
  if (blank == std::string_view::npos || line.substr(0, blank) != "/theme") return r;
  r.Handled = true;
  const size_t last = line.find_last_of(" \t");
  // Start is the offset just past the last blank, where the word being typed begins: "/theme li"
  // gives Start 7 and prefix "li", which offers "light".
  r.Start = last + 1;
  // More than one word before the start: the argument is already complete.
  const std::string_view before = line.substr(0, r.Start);
  int words = 0;
  bool in_word = false;
  for (char ch : before) {
    const bool blank_ch = ch == ' ' || ch == '\t';
    if (!blank_ch && !in_word) ++words;
    in_word = !blank_ch;
  }
  // The word count includes "/theme", so "/theme dark x" counts two and offers no items, though
  // Handled stays true.
  if (words > 1) return r;
  const std::string prefix = base::strings::ToLower(line.substr(r.Start));
  // The prefix is lowercased; an empty prefix lists all three modes and then every style.
  auto keep = [&](std::string_view word) { return prefix.empty() || word.starts_with(prefix); };
  static const std::pair<std::string_view, std::string_view> kModes[] = {
      {"auto", "detect terminal background"},
      {"light", "force light shell"},
      {"dark", "force dark shell"},
  };
  for (const auto& [word, desc] : kModes) {
    if (keep(word))
      r.Items.push_back({std::string(word), std::string(word), base::Sprintf("mode · %s", desc)});
  }
  const std::string& current = CurrentTheme().Style;
  for (const auto& s : AccentStyles()) {
    if (!keep(s.Name)) continue;
    // The current style shows the localised hint in place of its mode and description.
    const std::string hint = s.Name == current ? std::string(i18n::Active().ArgThemeCurrent)
                                               : base::Sprintf("%s · %s", s.Mode, s.Desc);
    r.Items.push_back({std::string(s.Name), std::string(s.Name), hint});
  }
  return r;
}

}  // namespace penlark::cli
