// Encoding detection and decoding: detection never fails; decoded text of a Unicode or GB18030
// file is valid UTF-8 and a fixed point of encode-then-decode; the streaming GB18030 decoder
// gives the same text however the input is cut into chunks.
#include "fileutil/encoding/encoding.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using penlark::fuzz::Check;
  namespace enc = penlark::fileutil::encoding;
  auto in = penlark::fuzz::TakeSeed(data, size);
  std::string_view bytes = in.Text;

  enc::Kind kind = enc::Detect(bytes);
  std::string text = enc::Decode(bytes, kind);
  switch (kind) {
    case enc::Kind::UTF8:
      Check(text == bytes, "UTF-8 decodes to itself");
      Check(enc::Encode(text, kind) == bytes, "UTF-8 encodes back to its bytes");
      break;
    case enc::Kind::UTF8BOM:
      Check(enc::Encode(text, kind) == bytes, "UTF-8 with a mark encodes back to its bytes");
      break;
    case enc::Kind::UTF16LEBOM:
    case enc::Kind::UTF16BEBOM:
    case enc::Kind::UTF16LE:
    case enc::Kind::UTF16BE:
    case enc::Kind::GB18030:
      Check(penlark::fuzz::ValidUTF8(text), "decoded text is valid UTF-8");
      break;
    case enc::Kind::Unknown:
      Check(text == bytes, "unknown bytes come back unchanged");
      break;
  }
  Check(enc::Decode(enc::Encode(text, kind), kind) == text, "decoded text survives encode and decode");

  // The streaming decoder against the whole-input one.
  std::string whole = enc::Decode(bytes, enc::Kind::GB18030);
  enc::GB18030Decoder dec;
  std::string streamed;
  bool ok = true;
  for (std::string_view piece : penlark::fuzz::RandomPieces(bytes, in.Seed, 8))
    ok = ok && dec.Write(piece, streamed);
  ok = ok && dec.Finish(streamed);
  Check(ok, "the streaming decoder does not fail");
  Check(streamed == whole, "the same text however the chunks are cut");
  return 0;
}
