/*
 * Builds the text names of key and mouse messages and provides the KeyMsg constructors.
 * KeyMsg::String and MouseMsg::String both start from one shared modifier prefix, then append a
 * name from the key type table, the stored runes, or a button and action word.
 */
#include "tui/message.h"

#include <array>

#include "base/utf8.h"

namespace penlark::tui {

namespace {

// Prefixes come in a fixed order (ctrl, alt, shift, meta, super, hyper), so ctrl plus shift gives
// "ctrl+shift+"; with_shift false leaves shift out.
std::string ModPrefix(uint8_t mods, bool with_shift) {
  std::string s;
  if (mods & ModCtrl) s += "ctrl+";
  if (mods & ModAlt) s += "alt+";
  if (with_shift && (mods & ModShift)) s += "shift+";
  if (mods & ModMeta) s += "meta+";
  if (mods & ModSuper) s += "super+";
  if (mods & ModHyper) s += "hyper+";
  return s;
}

}  // namespace

std::string_view KeyTypeName(KeyType t) {
  // Indexed by KeyType's numeric value, so entries must follow the enum's order; the two empty
  // names stand for Runes and Char.
  static constexpr std::array<std::string_view, 29> kNames = {
      "",     "",     "space", "enter", "tab", "backspace", "delete", "insert", "esc", "up",
      "down", "left", "right", "home",  "end", "pgup",      "pgdown", "f1",     "f2",  "f3",
      "f4",   "f5",   "f6",    "f7",    "f8",  "f9",        "f10",    "f11",    "f12",
  };
  auto i = static_cast<size_t>(t);
  // A value past the table yields an empty name instead of an out-of-range read.
  return i < kNames.size() ? kNames[i] : std::string_view();
}

std::string KeyMsg::String() const {
  // Typed text shows shift in its letters, so only the other modifiers are prefixed. A Char
  // key is named by its base character with every modifier ("ctrl+shift+v").
  std::string s = ModPrefix(Mods, Type != KeyType::Runes);
  if (Type == KeyType::Runes || Type == KeyType::Char) {
    s += Runes;
  } else {
    s += KeyTypeName(Type);
  }
  return s;
}

KeyMsg RunesKey(std::string_view text, uint8_t mods) {
  KeyMsg k;
  k.Type = KeyType::Runes;
  k.Runes = std::string(text);
  k.Mods = mods;
  return k;
}

KeyMsg SpecialKey(KeyType t, uint8_t mods) {
  KeyMsg k;
  k.Type = t;
  k.Mods = mods;
  // Space inserts text, so it carries a space in Runes while other special keys leave Runes empty.
  if (t == KeyType::Space) k.Runes.push_back(' ');
  return k;
}

KeyMsg CharKey(char32_t c, uint8_t mods) {
  KeyMsg k;
  k.Type = KeyType::Char;
  base::utf8::AppendRune(k.Runes, c);
  k.Mods = mods;
  return k;
}

KeyMsg PasteKey(std::string_view text) {
  KeyMsg k = RunesKey(text);
  k.Paste = true;
  return k;
}

std::string MouseMsg::String() const {
  std::string s = ModPrefix(Mods, true);
  switch (Button) {
    case MouseButton::None:
      s += "none";
      break;
    case MouseButton::Left:
      s += "left";
      break;
    case MouseButton::Middle:
      s += "middle";
      break;
    case MouseButton::Right:
      s += "right";
      break;
    case MouseButton::WheelUp:
      // Wheel buttons return before the action switch, so their names carry no press or release
      // word, as in "wheel up".
      s += "wheel up";
      return s;
    case MouseButton::WheelDown:
      s += "wheel down";
      return s;
    case MouseButton::WheelLeft:
      s += "wheel left";
      return s;
    case MouseButton::WheelRight:
      s += "wheel right";
      return s;
    case MouseButton::Backward:
      s += "backward";
      break;
    case MouseButton::Forward:
      s += "forward";
      break;
  }
  switch (Action) {
    case MouseAction::Press:
      s += " press";
      break;
    case MouseAction::Release:
      s += " release";
      break;
    case MouseAction::Motion:
      s += " motion";
      break;
  }
  return s;
}

}  // namespace penlark::tui
