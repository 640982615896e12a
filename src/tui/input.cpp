/*
 * Turns raw terminal input bytes into messages: keys, mouse events, focus changes and bracketed
 * pastes. Feed appends bytes to buf_ and repeatedly calls decodeOne, which hands escapes to
 * decodeEsc and decodeCsi. Each returns the bytes it consumed, or 0 when the input so far may be
 * the start of a longer sequence; the unconsumed tail stays in buf_. Flush decodes that tail with
 * final set, so partial sequences become keys instead of waiting. Between CSI 200~ and the end
 * marker the decoder collects raw text into paste_.
 */
#include "tui/input.h"

#include <charconv>

#include "base/utf8.h"

namespace penlark::tui {

namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";
// A CSI longer than this without a final byte is not a real sequence.
constexpr size_t kMaxCsi = 256;
// An OSC/DCS reply longer than this without a terminator is not a real reply.
constexpr size_t kMaxString = 4096;

std::string Utf8(char32_t c) {
  std::string s;
  base::utf8::AppendRune(s, c);
  return s;
}

// The number of bytes a UTF-8 sequence with this lead byte has, or 0 for a bad lead byte.
size_t Utf8Len(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Ctrl+letter arrives as the letter's position in the alphabet, e.g. 0x03 gives ctrl+c. 0x0D, 0x09
// and 0x08 are claimed first as enter, tab and backspace, so ctrl+m, ctrl+i and ctrl+h cannot be
// told apart from those keys.
KeyMsg ControlKey(unsigned char b) {
  switch (b) {
    case 0x0D:
      return SpecialKey(KeyType::Enter);
    case 0x0A:
      return CharKey('j', ModCtrl);  // a newline key of its own, not enter
    case 0x09:
      return SpecialKey(KeyType::Tab);
    case 0x7F:
    case 0x08:
      return SpecialKey(KeyType::Backspace);
    case 0x00:
      return CharKey('@', ModCtrl);
    case 0x1C:
      return CharKey('\\', ModCtrl);
    case 0x1D:
      return CharKey(']', ModCtrl);
    case 0x1E:
      return CharKey('^', ModCtrl);
    case 0x1F:
      return CharKey('_', ModCtrl);
    default:
      return CharKey(static_cast<char32_t>('a' + b - 1), ModCtrl);
  }
}

// Modifier bits from an xterm/kitty modifier parameter (1 + bits); lock keys are dropped.
uint8_t ModsFromParam(int m) { return m > 1 ? static_cast<uint8_t>((m - 1) & 0x3F) : uint8_t{0}; }

// Parameters of a CSI: fields split at ';', sub-fields at ':'. Missing numbers are -1.
struct Params {
  std::vector<std::vector<int>> Fields;
  // Returns def when the field or sub-field is absent or was left empty (stored as -1), so reading
  // field 1 of "1;;5" gives def.
  int Get(size_t i, size_t sub = 0, int def = -1) const {
    if (i >= Fields.size() || sub >= Fields[i].size() || Fields[i][sub] < 0) return def;
    return Fields[i][sub];
  }
};

Params ParseParams(std::string_view p) {
  Params out;
  out.Fields.emplace_back();
  int cur = -1;
  for (char c : p) {
    if (c >= '0' && c <= '9') {
      // Digits build up cur, starting from 0 on the first digit; the cap at ten million keeps a
      // long digit run from overflowing int.
      cur = (cur < 0 ? 0 : cur) * 10 + (c - '0');
      if (cur > 10'000'000) cur = 10'000'000;
    } else if (c == ':') {
      out.Fields.back().push_back(cur);
      cur = -1;
    } else if (c == ';') {
      out.Fields.back().push_back(cur);
      out.Fields.emplace_back();
      cur = -1;
    }
  }
  // Pushes the last number, so every field has at least one entry: "" gives one field holding -1,
  // and "1;5" gives {{1},{5}}.
  out.Fields.back().push_back(cur);
  return out;
}

// A key given by a code point and modifiers (kitty CSI u, xterm modifyOtherKeys).
Msg KeyFromCode(int code, int shifted, uint8_t mods) {
  // shifted is the second sub-field of the key's field, or -1 when absent.
  switch (code) {
    case 13:
    case 57414:  // keypad enter
      return SpecialKey(KeyType::Enter, mods);
    case 9:
      return SpecialKey(KeyType::Tab, mods);
    case 27:
      return SpecialKey(KeyType::Esc, mods);
    case 127:
    case 8:
      return SpecialKey(KeyType::Backspace, mods);
    case 32:
      return SpecialKey(KeyType::Space, mods);
    default:
      break;
  }
  // Keypad digits 57399..57408 become '0'..'9', e.g. 57401 gives '2'.
  if (code >= 57399 && code <= 57408) code = '0' + (code - 57399);  // keypad digits
  // Controls below 32, the private-use range 57344..63743, surrogates and values past U+10FFFF
  // yield an empty Msg, which Emit drops.
  if (code < 32 || code > 0x10FFFF || (code >= 57344 && code <= 63743) ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return {};  // functional keys we do not report (locks, lone modifiers, media keys)
  }
  // With no modifier or only shift, the key is reported as typed text. Shift uses the shifted code
  // when one was given, else uppercases a–z: code 97 with shift and no shifted field gives "A".
  // With ctrl or alt the key stays a CharKey of the unshifted code, carrying all modifiers.
  if ((mods & ~ModShift) == 0) {
    char32_t c = static_cast<char32_t>(code);
    if (mods & ModShift) {
      if (shifted > 0) {
        c = static_cast<char32_t>(shifted);
      } else if (c >= 'a' && c <= 'z') {
        c = c - 'a' + 'A';
      }
    }
    return RunesKey(Utf8(c), mods);
  }
  return CharKey(static_cast<char32_t>(code), mods);
}

// 1 and 7 both mean home and 4 and 8 both mean end; the F-key numbers skip 16 and 22; any other
// number gives an empty Msg.
Msg TildeKey(int n, uint8_t mods) {
  KeyType t;
  switch (n) {
    case 1:
    case 7:
      t = KeyType::Home;
      break;
    case 2:
      t = KeyType::Insert;
      break;
    case 3:
      t = KeyType::Delete;
      break;
    case 4:
    case 8:
      t = KeyType::End;
      break;
    case 5:
      t = KeyType::PgUp;
      break;
    case 6:
      t = KeyType::PgDown;
      break;
    case 11:
      t = KeyType::F1;
      break;
    case 12:
      t = KeyType::F2;
      break;
    case 13:
      t = KeyType::F3;
      break;
    case 14:
      t = KeyType::F4;
      break;
    case 15:
      t = KeyType::F5;
      break;
    case 17:
      t = KeyType::F6;
      break;
    case 18:
      t = KeyType::F7;
      break;
    case 19:
      t = KeyType::F8;
      break;
    case 20:
      t = KeyType::F9;
      break;
    case 21:
      t = KeyType::F10;
      break;
    case 23:
      t = KeyType::F11;
      break;
    case 24:
      t = KeyType::F12;
      break;
    default:
      return {};
  }
  return SpecialKey(t, mods);
}

// The low two bits pick the button, 64 selects the wheel set, 128 selects the extra buttons, 4, 8
// and 16 add shift, alt and ctrl, and 32 marks motion. For example 66 is a wheel event with low
// bits 2, which gives WheelLeft.
MouseMsg DecodeMouseButton(int b) {
  MouseMsg m;
  const int low = b & 3;
  if (b & 128) {
    m.Button = low == 0 ? MouseButton::Backward : low == 1 ? MouseButton::Forward : MouseButton::None;
  } else if (b & 64) {
    static constexpr MouseButton kWheel[] = {MouseButton::WheelUp, MouseButton::WheelDown,
                                             MouseButton::WheelLeft, MouseButton::WheelRight};
    m.Button = kWheel[low];
  } else {
    static constexpr MouseButton kButtons[] = {MouseButton::Left, MouseButton::Middle, MouseButton::Right,
                                               MouseButton::None};
    m.Button = kButtons[low];
  }
  if (b & 4) m.Mods |= ModShift;
  if (b & 8) m.Mods |= ModAlt;
  if (b & 16) m.Mods |= ModCtrl;
  m.Action = (b & 32) ? MouseAction::Motion : MouseAction::Press;
  return m;
}

// Drops the empty messages that KeyFromCode and TildeKey return for keys not reported.
void Emit(std::vector<Msg>& out, Msg m) {
  if (m) out.push_back(std::move(m));
}

}  // namespace

void InputDecoder::Feed(std::string_view bytes, std::vector<Msg>& out) {
  buf_.append(bytes);
  size_t pos = 0;
  while (pos < buf_.size()) {
    if (in_paste_) {
      size_t end = buf_.find(kPasteEnd, pos);
      if (end == std::string::npos) {
        // Keep a tail that may be the start of the end marker; the rest is paste text.
        size_t keep = 0;
        // Tries the longest partial marker first. If buf_ ends in ESC [ 2 0, those four bytes are
        // held back, so a marker split across two reads is still found.
        for (size_t k = std::min(kPasteEnd.size() - 1, buf_.size() - pos); k > 0; --k) {
          if (std::string_view(buf_).substr(buf_.size() - k) == kPasteEnd.substr(0, k)) {
            keep = k;
            break;
          }
        }
        // Everything before the held-back tail is paste text.
        paste_.append(buf_, pos, buf_.size() - pos - keep);
        pos = buf_.size() - keep;
        break;
      }
      paste_.append(buf_, pos, end - pos);
      out.push_back(PasteMsg{std::move(paste_)});
      // Cleared after the move so the next paste starts from a known empty string.
      paste_.clear();
      in_paste_ = false;
      pos = end + kPasteEnd.size();
      continue;
    }
    // decodeOne may switch into paste mode on CSI 200~, so the loop rechecks in_paste_ before the
    // next byte.
    size_t n = decodeOne(std::string_view(buf_).substr(pos), false, out);
    // 0 means the rest may be an unfinished sequence; it stays in buf_ for the next Feed.
    if (n == 0) break;
    pos += n;
  }
  buf_.erase(0, pos);
}

void InputDecoder::Flush(std::vector<Msg>& out) {
  if (in_paste_) return;  // a paste ends only with its end marker
  size_t pos = 0;
  // Stops when a paste begins, because the bytes after CSI 200~ are paste text, not keys; Feed("")
  // then handles them in paste mode.
  while (pos < buf_.size() && !in_paste_) {
    pos += decodeOne(std::string_view(buf_).substr(pos), true, out);
  }
  buf_.erase(0, pos);
  if (in_paste_) Feed("", out);
}

size_t InputDecoder::decodeOne(std::string_view s, bool final, std::vector<Msg>& out) {
  // Callers always pass a non-empty s.
  const auto b = static_cast<unsigned char>(s[0]);
  if (b == 0x1B) return decodeEsc(s, final, out);
  if (b < 0x20 || b == 0x7F) {
    out.push_back(ControlKey(b));
    return 1;
  }
  if (b == 0x20) {
    out.push_back(SpecialKey(KeyType::Space));
    return 1;
  }
  if (b < 0x80) {
    out.push_back(RunesKey(std::string(1, static_cast<char>(b))));
    return 1;
  }
  const size_t need = Utf8Len(b);
  // A lead byte promising more bytes than have arrived waits: 0xE2 0x82 waits for a third byte,
  // but 0xE2 followed by 'a' can never complete and is decoded at once.
  if (need > s.size() && !final) {
    // Wait for the rest of the character, unless the bytes so far already cannot be one.
    bool may_complete = true;
    for (size_t i = 1; i < s.size(); ++i) {
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) may_complete = false;
    }
    if (may_complete) return 0;
  }
  base::utf8::Decoded d = base::utf8::Decode(s);
  out.push_back(RunesKey(Utf8(d.Rune)));
  return d.Width;
}

size_t InputDecoder::decodeEsc(std::string_view s, bool final, std::vector<Msg>& out) {
  // A lone ESC may begin a sequence, so it becomes the escape key only when final is set.
  if (s.size() == 1) {
    if (!final) return 0;
    out.push_back(SpecialKey(KeyType::Esc));
    return 1;
  }
  const char c = s[1];
  if (c == '[') return decodeCsi(s, final, out);
  if (c == 'O') {  // SS3: application-mode cursor keys and F1-F4
    if (s.size() < 3) {
      if (!final) return 0;
      out.push_back(CharKey('O', ModAlt));
      // SS3 cut short at Flush: ESC O becomes alt+O.
      return 2;
    }
    switch (s[2]) {
      case 'A':
        out.push_back(SpecialKey(KeyType::Up));
        break;
      case 'B':
        out.push_back(SpecialKey(KeyType::Down));
        break;
      case 'C':
        out.push_back(SpecialKey(KeyType::Right));
        break;
      case 'D':
        out.push_back(SpecialKey(KeyType::Left));
        break;
      case 'H':
        out.push_back(SpecialKey(KeyType::Home));
        break;
      case 'F':
        out.push_back(SpecialKey(KeyType::End));
        break;
      case 'P':
        out.push_back(SpecialKey(KeyType::F1));
        break;
      case 'Q':
        out.push_back(SpecialKey(KeyType::F2));
        break;
      case 'R':
        out.push_back(SpecialKey(KeyType::F3));
        break;
      case 'S':
        out.push_back(SpecialKey(KeyType::F4));
        break;
      case 'M':
        out.push_back(SpecialKey(KeyType::Enter));
        break;
      default:
        break;
    }
    // Three bytes are consumed even for an unknown final, which then yields nothing.
    return 3;
  }
  if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
    // A string the terminal sent (a reply to a query): skipped up to BEL or ST.
    for (size_t i = 2; i < s.size() && i < kMaxString; ++i) {
      if (s[i] == '\a') return i + 1;
      if (s[i] == 0x1B && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    if (!final && s.size() < kMaxString) return 0;
    out.push_back(CharKey(static_cast<char32_t>(c), ModAlt));
    return 2;
  }
  if (c == 0x1B) {  // ESC ESC: two escape presses
    out.push_back(SpecialKey(KeyType::Esc));
    // Consumes only the first ESC, so the second is decoded on the next step and can still begin a
    // sequence.
    return 1;
  }
  // ESC followed by a key: that key with alt.
  std::vector<Msg> inner;
  // The following key is decoded with the same final flag; if it is incomplete, the ESC prefix
  // waits with it.
  size_t n = decodeOne(s.substr(1), final, inner);
  if (n == 0) return 0;
  for (Msg& m : inner) {
    if (const KeyMsg* k = m.As<KeyMsg>()) {
      KeyMsg alt = *k;
      // Text becomes a CharKey of the decoded rune with alt added, so ESC a gives alt+a.
      if (alt.Type == KeyType::Runes) {
        base::utf8::Decoded d = base::utf8::Decode(alt.Runes);
        alt = CharKey(d.Rune, static_cast<uint8_t>(alt.Mods | ModAlt));
      } else {
        alt.Mods |= ModAlt;
      }
      out.push_back(std::move(alt));
    } else {
      out.push_back(std::move(m));
    }
  }
  return 1 + n;
}

size_t InputDecoder::decodeCsi(std::string_view s, bool final, std::vector<Msg>& out) {
  // For a sequence cut short at Flush, ESC [ becomes alt+[ and decoding resumes at the byte after
  // '['.
  auto incomplete = [&]() -> size_t {
    if (!final) return 0;
    out.push_back(CharKey('[', ModAlt));
    return 2;
  };
  // Button and coordinates are raw bytes offset by 32, and coordinates are also 1-based, so byte
  // 33 is column 0.
  if (s.size() > 2 && s[2] == 'M') {  // X10 mouse: three raw bytes follow
    if (s.size() < 6) return incomplete();
    const int b = static_cast<unsigned char>(s[3]) - 32;
    MouseMsg m = DecodeMouseButton(b);
    m.X = std::max(0, static_cast<unsigned char>(s[4]) - 33);
    m.Y = std::max(0, static_cast<unsigned char>(s[5]) - 33);
    // Low bits 3 without motion or wheel is X10's release, which does not say which button was
    // released.
    if ((b & 3) == 3 && !(b & (32 | 64))) {
      m.Action = MouseAction::Release;
      m.Button = MouseButton::None;
    }
    out.push_back(m);
    return 6;
  }
  size_t i = 2;
  // Parameter and intermediate bytes lie in 0x20..0x3F; the first byte outside that range is the
  // final byte.
  while (i < s.size() && i < kMaxCsi && static_cast<unsigned char>(s[i]) >= 0x20 &&
         static_cast<unsigned char>(s[i]) <= 0x3F) {
    ++i;
  }
  if (i >= s.size()) {
    // Waiting stops once kMaxCsi bytes have arrived without a final byte.
    if (!final && s.size() < kMaxCsi) return 0;
    return incomplete();
  }
  const auto fb = static_cast<unsigned char>(s[i]);
  if (fb < 0x40 || fb > 0x7E) {
    // Not a sequence after all: ESC [ was alt+[ and the rest is decoded as keys.
    out.push_back(CharKey('[', ModAlt));
    return 2;
  }
  const char f = static_cast<char>(fb);
  std::string_view p = s.substr(2, i - 2);
  const size_t len = i + 1;
  const char marker = p.empty() ? 0 : p[0];

  if (marker == '<') {
    if (f != 'M' && f != 'm') return len;
    Params ps = ParseParams(p.substr(1));
    // SGR mouse parameters are button;x;y, 1-based, with 'M' for press or motion and 'm' for
    // release. For example CSI <0;10;5M is a left press at column 9, row 4.
    MouseMsg m = DecodeMouseButton(std::max(0, ps.Get(0, 0, 0)));
    m.X = std::max(0, ps.Get(1, 0, 1) - 1);
    m.Y = std::max(0, ps.Get(2, 0, 1) - 1);
    if (f == 'm') m.Action = MouseAction::Release;
    out.push_back(m);
    return len;
  }
  if (marker == '?' || marker == '>' || marker == '=') return len;  // replies to queries

  Params ps = ParseParams(p);
  // The second field carries the modifier parameter: CSI 1;5A gives up with bits 5 - 1 = 4.
  const uint8_t mods = ModsFromParam(ps.Get(1, 0, 1));
  switch (f) {
    case 'I':
      if (p.empty()) out.push_back(FocusMsg{});
      return len;
    case 'O':
      if (p.empty()) out.push_back(BlurMsg{});
      return len;
    case 'A':
      out.push_back(SpecialKey(KeyType::Up, mods));
      return len;
    case 'B':
      out.push_back(SpecialKey(KeyType::Down, mods));
      return len;
    case 'C':
      out.push_back(SpecialKey(KeyType::Right, mods));
      return len;
    case 'D':
      out.push_back(SpecialKey(KeyType::Left, mods));
      return len;
    case 'H':
      out.push_back(SpecialKey(KeyType::Home, mods));
      return len;
    case 'F':
      out.push_back(SpecialKey(KeyType::End, mods));
      return len;
    case 'Z':
      // CSI Z is back-tab, reported as tab with shift forced on.
      out.push_back(SpecialKey(KeyType::Tab, static_cast<uint8_t>(mods | ModShift)));
      return len;
    case 'P':
      out.push_back(SpecialKey(KeyType::F1, mods));
      return len;
    case 'Q':
      out.push_back(SpecialKey(KeyType::F2, mods));
      return len;
    case 'S':
      out.push_back(SpecialKey(KeyType::F4, mods));
      return len;
    case 'R':
      // F3 with modifiers is CSI 1;m R; anything else is a cursor position report.
      if (ps.Fields.size() <= 1 || ps.Get(0) == 1) out.push_back(SpecialKey(KeyType::F3, mods));
      return len;
    case 'u': {
      // The event type is the second sub-field of field 1, so only press and repeat events reach
      // KeyFromCode.
      if (ps.Get(1, 1, 1) == 3) return len;  // key release
      Emit(out, KeyFromCode(ps.Get(0, 0, 0), ps.Get(0, 1), mods));
      return len;
    }
    case '~': {
      const int n = ps.Get(0, 0, 0);
      // 200 starts a paste; Feed then collects bytes as text until the end marker.
      if (n == 200) {
        in_paste_ = true;
        paste_.clear();
        return len;
      }
      if (n == 201) return len;                // a stray paste end
      if (n == 27 && ps.Fields.size() >= 3) {  // xterm modifyOtherKeys: CSI 27;m;code~
        // This form puts the key code in the third field and gives no shifted code.
        Emit(out, KeyFromCode(ps.Get(2, 0, 0), -1, mods));
        return len;
      }
      Emit(out, TildeKey(n, mods));
      return len;
    }
    default:
      return len;  // other replies and keys we do not report
  }
}

}  // namespace penlark::tui
