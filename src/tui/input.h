// Decoding terminal input: bytes from the terminal become key, mouse, paste and focus messages.
// Covers xterm key sequences (with modifier parameters), the kitty keyboard protocol (CSI u),
// SGR and X10 mouse reports, bracketed paste and focus reports. The decoder keeps incomplete
// input between reads, so a sequence, a UTF-8 character or a paste may arrive in pieces.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/message.h"

namespace penlark::tui {

class InputDecoder {
 public:
  // Decodes bytes, appending complete messages to out. Bytes that may begin a longer sequence
  // (a lone ESC, a partial CSI, a partial UTF-8 character) stay pending.
  void Feed(std::string_view bytes, std::vector<Msg>& out);
  std::vector<Msg> Feed(std::string_view bytes) {
    std::vector<Msg> out;
    Feed(bytes, out);
    return out;
  }

  // Whether bytes are pending that only more input or a timeout can resolve. The caller waits
  // a short time (EscTimeout) for more input and then calls Flush.
  bool Pending() const { return !buf_.empty() && !in_paste_; }
  bool InPaste() const { return in_paste_; }

  // Resolves pending bytes as they stand: a lone ESC is the "esc" key; an incomplete sequence
  // is taken as the keys its bytes spell.
  void Flush(std::vector<Msg>& out);
  std::vector<Msg> Flush() {
    std::vector<Msg> out;
    Flush(out);
    return out;
  }

  // How long a lone ESC waits for the rest of a sequence.
  static constexpr int kEscTimeoutMs = 50;

 private:
  // Decodes one item at the start of s. Returns the bytes consumed, or 0 when s is an
  // incomplete prefix (and final is false).
  size_t decodeOne(std::string_view s, bool final, std::vector<Msg>& out);
  size_t decodeEsc(std::string_view s, bool final, std::vector<Msg>& out);
  size_t decodeCsi(std::string_view s, bool final, std::vector<Msg>& out);

  std::string buf_;
  bool in_paste_ = false;
  std::string paste_;
};

}  // namespace penlark::tui
