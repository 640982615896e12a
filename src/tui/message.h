// Messages: what the program hands to Model::Update. Keys, mouse, pastes, window size, focus
// and ticks have their own types; an application may send a value of any type of its own,
// carried type-erased in Msg.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace penlark::tui {

// The kind of key. Runes is typed text (with no modifier other than shift); Char is a
// character key pressed with ctrl, alt, super, meta or hyper ("ctrl+a", "alt+x", "super+c").
enum class KeyType : uint8_t {
  Runes,
  Char,
  Space,
  Enter,
  Tab,
  Backspace,
  Delete,
  Insert,
  Esc,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PgUp,
  PgDown,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
};

// Modifier bits (the kitty keyboard protocol's set, without the lock keys).
enum KeyMod : uint8_t {
  ModNone = 0,
  ModShift = 1 << 0,
  ModAlt = 1 << 1,
  ModCtrl = 1 << 2,
  ModSuper = 1 << 3,
  ModHyper = 1 << 4,
  ModMeta = 1 << 5,
};

// A key press.
//
// String() gives the key's name: the typed text for Runes ("a", "é", "你好"), otherwise the
// modifiers in the order ctrl, alt, shift, meta, super, hyper followed by the key's name:
// "enter", "esc", "up", "down", "left", "right", "pgup", "pgdown", "home", "end", "tab",
// "backspace", "delete", "insert", "space", "f1".."f12", or the character for Char keys. So:
// "ctrl+a", "shift+tab", "alt+enter", "shift+enter", "ctrl+shift+v", "meta+c", "super+v".
// Shift is part of the name only for keys whose text does not already show it ("shift+tab",
// "ctrl+shift+v"; a shifted letter is just "A").
//
// Text-inserting keys are Runes and Space: their `runes` hold the text to insert (UTF-8).
// `paste` marks runes that came from a paste (an application may forward a PasteMsg to a widget
// as PasteKey(text)).
struct KeyMsg {
  KeyType Type = KeyType::Runes;
  std::string Runes;  // UTF-8: the text for Runes/Space, the character for Char keys
  uint8_t Mods = ModNone;
  bool Paste = false;

  bool Alt() const { return (Mods & ModAlt) != 0; }
  bool Ctrl() const { return (Mods & ModCtrl) != 0; }
  bool Shift() const { return (Mods & ModShift) != 0; }
  bool Super() const { return (Mods & ModSuper) != 0; }
  bool Meta() const { return (Mods & ModMeta) != 0; }

  // The key's name, as above.
  std::string String() const;

  bool operator==(const KeyMsg&) const = default;
};

// The name of a key type alone ("enter", "pgup", "f5"; "" for Runes and Char).
std::string_view KeyTypeName(KeyType t);

// Convenience constructors.
KeyMsg RunesKey(std::string_view text, uint8_t mods = ModNone);
KeyMsg SpecialKey(KeyType t, uint8_t mods = ModNone);
KeyMsg CharKey(char32_t c, uint8_t mods);  // c is encoded as UTF-8 into runes
KeyMsg PasteKey(std::string_view text);    // Runes with paste set

enum class MouseButton : uint8_t {
  None,
  Left,
  Middle,
  Right,
  WheelUp,
  WheelDown,
  WheelLeft,
  WheelRight,
  Backward,
  Forward,
};

enum class MouseAction : uint8_t { Press, Release, Motion };

// A mouse event. X and Y are 0-based screen cells.
struct MouseMsg {
  int X = 0;
  int Y = 0;
  MouseButton Button = MouseButton::None;
  MouseAction Action = MouseAction::Press;
  uint8_t Mods = ModNone;  // ModShift, ModAlt, ModCtrl

  bool IsWheel() const {
    return Button == MouseButton::WheelUp || Button == MouseButton::WheelDown ||
           Button == MouseButton::WheelLeft || Button == MouseButton::WheelRight;
  }
  // E.g. "left press", "wheel up", "ctrl+left motion".
  std::string String() const;
  bool operator==(const MouseMsg&) const = default;
};

// A bracketed paste: the whole pasted text, however many reads it took to arrive.
struct PasteMsg {
  std::string Text;
  bool operator==(const PasteMsg&) const = default;
};

// The terminal's size in cells; sent once at start-up and on every resize.
struct WindowSizeMsg {
  int Width = 0;
  int Height = 0;
  bool operator==(const WindowSizeMsg&) const = default;
};

// The terminal window gained or lost focus (focus reporting, when enabled).
struct FocusMsg {
  bool operator==(const FocusMsg&) const = default;
};
struct BlurMsg {
  bool operator==(const BlurMsg&) const = default;
};

// Sent by a Tick command when its duration has passed; `id` is the caller's tag.
struct TickMsg {
  std::chrono::system_clock::time_point Time;
  int Id = 0;
};

// Returned to the program to end it (the Quit command yields it).
struct QuitMsg {};

// A type-erased message. Empty means "no message". Any value can be carried, including
// move-only ones; copies share the payload, which is immutable once wrapped.
class Msg {
 public:
  Msg() = default;
  template <class T, class D = std::decay_t<T>,
            class = std::enable_if_t<!std::is_same_v<D, Msg> && !std::is_same_v<D, std::nullptr_t>>>
  Msg(T&& v)  // NOLINT(google-explicit-constructor): any value converts to a message
      : value_(std::make_shared<D>(std::forward<T>(v))), type_(&typeid(D)) {}
  Msg(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): "no message"

  bool Empty() const { return value_ == nullptr; }
  explicit operator bool() const { return value_ != nullptr; }

  template <class T>
  bool Is() const {
    return type_ != nullptr && *type_ == typeid(T);
  }
  // The payload when it is a T, else nullptr.
  template <class T>
  const T* As() const {
    return Is<T>() ? static_cast<const T*>(value_.get()) : nullptr;
  }
  const std::type_info& Type() const { return type_ != nullptr ? *type_ : typeid(void); }

 private:
  std::shared_ptr<const void> value_;
  const std::type_info* type_ = nullptr;
};

}  // namespace penlark::tui
