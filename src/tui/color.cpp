/*
 * Turns colour text into SGR parameters for the terminal's colour profile. DetectProfile reads
 * environment variables, ColorProfile caches the result in an atomic on first use, and
 * SetColorProfile overrides it. Color's constructor classifies the text once as hex or palette
 * index. Sgr then passes that form through or downsamples it, picking the nearest 256-palette
 * entry (cube or grey ramp) or basic colour by weighted squared distance.
 */
#include "tui/color.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "base/env.h"
#include "base/strings.h"

namespace penlark::tui {
namespace {

using base::strings::ToLower;

// The 16 basic colours as xterm draws them.
constexpr Rgb kBasic[16] = {
    {0, 0, 0},     {205, 0, 0},     {0, 205, 0},     {205, 205, 0},   {0, 0, 238}, {205, 0, 205},
    {0, 205, 205}, {229, 229, 229}, {127, 127, 127}, {255, 0, 0},     {0, 255, 0}, {255, 255, 0},
    {92, 92, 255}, {255, 0, 255},   {0, 255, 255},   {255, 255, 255},
};

// The six component values of the colour cube used for palette indices 16..231.
constexpr int kCubeLevels[6] = {0, 95, 135, 175, 215, 255};

int distance2(Rgb a, Rgb b) {
  int dr = a.R - b.R, dg = a.G - b.G, db = a.B - b.B;
  // Weighted so that the eye's greater sensitivity to green counts.
  return 3 * dr * dr + 4 * dg * dg + 2 * db * db;
}

// Returns the index 0..5 of the closest level. On a tie the lower level wins, because only a
// strictly smaller gap replaces best: 115 is 20 from both 95 and 135 and gives 1.
int nearestCubeLevel(int v) {
  int best = 0;
  for (int i = 1; i < 6; ++i) {
    if (std::abs(kCubeLevels[i] - v) < std::abs(kCubeLevels[best] - v)) best = i;
  }
  return best;
}

// -1 means not yet detected; otherwise it holds a Profile's value.
std::atomic<int> g_profile{-1};

}  // namespace

std::string_view ProfileName(Profile p) {
  switch (p) {
    case Profile::TrueColor:
      return "truecolor";
    case Profile::ANSI256:
      return "256";
    case Profile::ANSI16:
      return "16";
    case Profile::NoColor:
      return "none";
  }
  return "none";
}

Profile DetectProfile(const std::function<std::optional<std::string>(std::string_view)>& getenv) {
  auto no_color = getenv("NO_COLOR");
  if (no_color && !no_color->empty()) return Profile::NoColor;
  std::string term = getenv("TERM").value_or("");
  if (term == "dumb") return Profile::NoColor;
  std::string colorterm = ToLower(getenv("COLORTERM").value_or(""));
  if (colorterm.find("truecolor") != std::string::npos || colorterm.find("24bit") != std::string::npos) {
    return Profile::TrueColor;
  }
  std::string program = getenv("TERM_PROGRAM").value_or("");
  if (program == "vscode" || program == "WezTerm" || program == "iTerm.app") return Profile::TrueColor;
  if (term.find("256color") != std::string::npos) return Profile::ANSI256;
  if (term.empty()) return Profile::NoColor;
  return Profile::ANSI16;
}

Profile DetectProfile() {
  return DetectProfile([](std::string_view name) { return base::env::LookupEnv(name); });
}

// Concurrent first calls may each run detection, but the exchange expects -1, so only the first
// store wins and every caller reloads the same value. A SetColorProfile made in between is
// likewise not overwritten.
Profile ColorProfile() {
  int p = g_profile.load(std::memory_order_acquire);
  if (p < 0) {
    int detected = static_cast<int>(DetectProfile());
    int expected = -1;
    g_profile.compare_exchange_strong(expected, detected, std::memory_order_acq_rel);
    p = g_profile.load(std::memory_order_acquire);
  }
  return static_cast<Profile>(p);
}

void SetColorProfile(Profile p) { g_profile.store(static_cast<int>(p), std::memory_order_release); }

std::optional<Rgb> ParseHex(std::string_view text) {
  // The '#' is optional here; Color's constructor is what requires it.
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() != 6) return std::nullopt;
  int v[6];
  for (int i = 0; i < 6; ++i) {
    v[i] = base::strings::HexDigitValue(text[static_cast<size_t>(i)]);
    if (v[i] < 0) return std::nullopt;
  }
  // Each pair of digits is high*16+low, e.g. "d9" is 13*16+9 = 217.
  return Rgb{static_cast<uint8_t>(v[0] * 16 + v[1]), static_cast<uint8_t>(v[2] * 16 + v[3]),
             static_cast<uint8_t>(v[4] * 16 + v[5])};
}

Rgb Xterm256ToRgb(int index) {
  // Out-of-range indices clamp, so -5 gives colour 0 and 300 gives 255.
  index = std::clamp(index, 0, 255);
  if (index < 16) return kBasic[index];
  if (index < 232) {
    // i encodes r*36 + g*6 + b: index 173 gives i = 157, hence levels 4, 2 and 1, which are
    // (215,135,95).
    int i = index - 16;
    return Rgb{static_cast<uint8_t>(kCubeLevels[i / 36]), static_cast<uint8_t>(kCubeLevels[(i / 6) % 6]),
               static_cast<uint8_t>(kCubeLevels[i % 6])};
  }
  // The grey ramp starts at 8 for index 232 and adds 10 per step, reaching 238 at 255.
  auto level = static_cast<uint8_t>(8 + (index - 232) * 10);
  return Rgb{level, level, level};
}

int RgbTo256(Rgb c) {
  int r = nearestCubeLevel(c.R), g = nearestCubeLevel(c.G), b = nearestCubeLevel(c.B);
  int cube = 16 + 36 * r + 6 * g + b;
  // The grey ramp is finer than the cube's diagonal: take it when it is closer.
  int avg = (c.R + c.G + c.B) / 3;
  // Picks the ramp step near the average, e.g. avg 128 gives (125)/10 = 12, index 244 at level
  // 128.
  int grey = 232 + std::clamp((avg - 3) / 10, 0, 23);
  // The strict < keeps the cube entry on a tie.
  return distance2(c, Xterm256ToRgb(grey)) < distance2(c, Xterm256ToRgb(cube)) ? grey : cube;
}

int RgbTo16(Rgb c) {
  int best = 0;
  for (int i = 1; i < 16; ++i) {
    if (distance2(c, kBasic[i]) < distance2(c, kBasic[best])) best = i;
  }
  return best;
}

// Only text starting with '#' counts as hex, so a bare "d97757" stays invalid even though ParseHex
// accepts it. One to three decimal digits with a value up to 255 give an index, and anything else
// leaves the kind None.
Color::Color(std::string_view text) : text_(text) {
  if (auto rgb = ParseHex(text); rgb && !text.empty() && text.front() == '#') {
    kind_ = Kind::Hex;
    rgb_ = *rgb;
    return;
  }
  if (!text.empty() && text.size() <= 3 &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // At most three digits, so stoi cannot overflow; "256" parses but fails the range check.
    int v = std::stoi(std::string(text));
    if (v <= 255) {
      kind_ = Kind::Index;
      index_ = v;
    }
  }
}

std::string Color::Sgr(Profile profile, bool background) const {
  if (kind_ == Kind::None || profile == Profile::NoColor) return "";
  // 30 and 40 select foreground and background, base + 8 gives 38 or 48 for extended colours, and
  // basic colours 8..15 use base + 60, e.g. 9 as foreground gives 30 + 60 + 1 = 91.
  int base = background ? 40 : 30;
  auto basic = [&](int i) { return fmt::format("{}", i < 8 ? base + i : base + 60 + (i - 8)); };
  if (kind_ == Kind::Hex) {
    switch (profile) {
      case Profile::TrueColor:
        return fmt::format("{};2;{};{};{}", base + 8, rgb_.R, rgb_.G, rgb_.B);
      case Profile::ANSI256:
        return fmt::format("{};5;{}", base + 8, RgbTo256(rgb_));
      default:
        return basic(RgbTo16(rgb_));
    }
  }
  // Under TrueColor or ANSI256 an index is sent as ";5;index". Under ANSI16 an index above 15 goes
  // through its RGB value, e.g. 196 is (255,0,0), which gives basic 9 and "91".
  if (profile == Profile::ANSI16) return index_ < 16 ? basic(index_) : basic(RgbTo16(Xterm256ToRgb(index_)));
  return fmt::format("{};5;{}", base + 8, index_);
}

}  // namespace penlark::tui
