// Text encodings of project files: recognising how a file's bytes are encoded and converting
// between those bytes and UTF-8 text, so Chinese manuscripts saved as UTF-16 or GB18030 can be
// read, edited and written back in the encoding they had.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace penlark::fileutil::encoding {

// The numbers are stored in checkpoint files as JSON integers: never renumber.
enum class Kind : int {
  UTF8 = 0,        // no byte-order mark
  UTF8BOM = 1,     // EF BB BF
  UTF16LEBOM = 2,  // FF FE
  UTF16BEBOM = 3,  // FE FF
  GB18030 = 4,     // no mark
  Unknown = 5,     // decodes as none of the others
  UTF16LE = 6,     // little-endian, no mark
  UTF16BE = 7,     // big-endian, no mark
};

// The encoding of data: byte-order marks first, then the UTF-16 test, then UTF-8 (the empty input
// included), then GB18030. Never fails.
Kind Detect(std::string_view data);

// The UTF-16 test for data without a byte-order mark: looks at where zero bytes fall in the
// two-byte units of at least 16 bytes. Kind::UTF16LE or Kind::UTF16BE when found.
std::optional<Kind> DetectUTF16NoBOM(std::string_view data);

// Converts data in the given encoding to UTF-8. Unknown kinds and failures give the bytes unchanged.
std::string Decode(std::string_view data, Kind kind);

// Converts UTF-8 text to the given encoding, with its byte-order mark. Unknown kinds and failures
// give the text's UTF-8 bytes.
std::string Encode(std::string_view text, Kind kind);

// Streaming GB18030 to UTF-8 conversion for inputs read in chunks: a multi-byte sequence cut at a
// chunk's end is carried into the next chunk. Invalid bytes become U+FFFD and are not errors; an
// error means the converter itself failed (it could not be opened, say).
class GB18030Decoder {
 public:
  GB18030Decoder();
  ~GB18030Decoder();
  GB18030Decoder(const GB18030Decoder&) = delete;
  GB18030Decoder& operator=(const GB18030Decoder&) = delete;

  // Converts chunk, appending the UTF-8 text to out.
  base::Status Write(std::string_view chunk, std::string& out);
  // Ends the input: an incomplete sequence left at the end becomes U+FFFD.
  base::Status Finish(std::string& out);

 private:
  base::Status convert(std::string_view in, std::string& out, bool at_end);
  void* cd_;
  std::string tail_;
};

}  // namespace penlark::fileutil::encoding
