// Colours and the terminal's colour profile.
//
// A Color is given as text: "#rrggbb" for 24-bit colour or a decimal index "0".."255" into the
// 256-colour table. It is sent to the terminal in the form it was given; it is converted only
// when the colour profile in effect cannot show that form (downsampling to 256 or 16 colours,
// or nothing at all).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace penlark::tui {

// How many colours the terminal shows, richest first.
enum class Profile : uint8_t { TrueColor, ANSI256, ANSI16, NoColor };

std::string_view ProfileName(Profile p);  // "truecolor", "256", "16", "none"

// Detects the profile from environment variables (read through getenv, which returns nullopt
// for an unset variable): NO_COLOR set to a non-empty value or TERM "dumb" give NoColor (an
// empty NO_COLOR leaves colour on); COLORTERM holding "truecolor" or "24bit", or TERM_PROGRAM
// "vscode", "WezTerm" or "iTerm.app", give TrueColor; a TERM holding "256color" gives ANSI256;
// an empty or unset TERM gives NoColor; any other TERM gives ANSI16.
Profile DetectProfile(const std::function<std::optional<std::string>(std::string_view)>& getenv);
// The same, from the process environment.
Profile DetectProfile();

// The profile styles render with: detected from the process environment on first use, and
// settable by the application (which may decide colour itself, for example off when output is
// not a terminal). Safe to call from any thread.
Profile ColorProfile();
void SetColorProfile(Profile p);

struct Rgb {
  uint8_t R = 0, G = 0, B = 0;
  bool operator==(const Rgb&) const = default;
};

// "#rrggbb" or "rrggbb" (either case) to its components.
std::optional<Rgb> ParseHex(std::string_view text);
// The colour of an entry of the xterm 256-colour table.
Rgb Xterm256ToRgb(int index);
// The nearest entries of the 256-colour table (colours 16..255) and of the 16 basic colours.
int RgbTo256(Rgb c);
int RgbTo16(Rgb c);

class Color {
 public:
  Color() = default;             // no colour
  Color(std::string_view text);  // NOLINT(google-explicit-constructor): Color("#d97757"), Color("173")
  Color(const char* text) : Color(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)

  // Whether the text named a colour ("" and malformed texts do not).
  bool Valid() const { return kind_ != Kind::None; }
  const std::string& Text() const { return text_; }

  // The SGR parameters for this colour as foreground or background under a profile, e.g.
  // "38;2;217;119;87", "48;5;173", "31"; "" when the profile shows no colour or the colour is
  // not valid.
  std::string Sgr(Profile profile, bool background) const;

  bool operator==(const Color& o) const { return text_ == o.text_; }

 private:
  enum class Kind : uint8_t { None, Hex, Index };
  std::string text_;
  Kind kind_ = Kind::None;
  Rgb rgb_;
  int index_ = 0;
};

}  // namespace penlark::tui
