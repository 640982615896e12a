/*
 * Recognises how a file's bytes are encoded and converts them to and from UTF-8: UTF-16 by hand,
 * GB18030 through iconv. Detect tries byte-order marks first, then the zero-byte test for unmarked
 * UTF-16, then UTF-8 validity, then a GB18030 decode. Decode and Encode dispatch on the Kind and
 * fall back to the bytes unchanged. GB18030Decoder keeps an incomplete trailing sequence in tail_
 * between Write calls, so Finish must follow the last Write.
 */
#include "fileutil/encoding/encoding.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>

#include "base/format.h"
#include "base/utf8.h"

namespace penlark::fileutil::encoding {

namespace {

namespace utf8 = base::utf8;

constexpr std::string_view kBomUTF8 = "\xEF\xBB\xBF";
constexpr std::string_view kBomUTF16LE = "\xFF\xFE";
constexpr std::string_view kBomUTF16BE = "\xFE\xFF";
constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";

iconv_t const kNoConverter = reinterpret_cast<iconv_t>(-1);

// Bytes below 0x80 skip the decode call. The empty text counts as valid, which is why Detect gives
// UTF8 for empty input.
bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto d = utf8::Decode(s.substr(i));
    if (!d.Ok) return false;
    i += d.Width;
  }
  return true;
}

// The text with every invalid byte replaced by U+FFFD.
std::string sanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto d = utf8::Decode(s.substr(i));
    if (d.Ok) {
      out.append(s.substr(i, d.Width));
    } else {
      out.append(kReplacementUTF8);
    }
    i += d.Width;
  }
  return out;
}

// A high surrogate followed by a low one forms one code point: for the units D83D DE00, 0x10000 +
// (0x3D << 10) + 0x200 = 0x1F600. Reserving 3/2 of the input size covers the output, because a
// unit gives at most three UTF-8 bytes.
std::string decodeUTF16(std::string_view data, bool big_endian) {
  std::string out;
  out.reserve(data.size() * 3 / 2);
  const size_t units = data.size() / 2;  // a final odd byte is ignored
  auto unit = [&](size_t i) -> uint16_t {
    auto a = static_cast<unsigned char>(data[2 * i]);
    auto b = static_cast<unsigned char>(data[2 * i + 1]);
    return big_endian ? static_cast<uint16_t>(a << 8 | b) : static_cast<uint16_t>(b << 8 | a);
  };
  for (size_t i = 0; i < units; ++i) {
    uint16_t u = unit(i);
    // The i + 1 < units check stops a high surrogate in the last unit from reading past the data.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      uint16_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        utf8::AppendRune(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
        ++i;
        continue;
      }
    }
    // AppendRune writes a lone surrogate as U+FFFD.
    utf8::AppendRune(out, u);
  }
  return out;
}

// From 0x10000 up a code point becomes a surrogate pair: for 0x1F600, r becomes 0xF600, giving
// 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
std::string encodeUTF16(std::string_view text, bool big_endian) {
  std::string out;
  out.reserve(text.size() * 2);
  auto put = [&](uint16_t u) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    if (big_endian) {
      out += hi;
      out += lo;
    } else {
      out += lo;
      out += hi;
    }
  };
  for (size_t i = 0; i < text.size();) {
    auto d = utf8::Decode(text.substr(i));  // invalid bytes come back as U+FFFD
    i += d.Width;
    char32_t r = d.Rune;
    if (r >= 0x10000) {
      r -= 0x10000;
      put(static_cast<uint16_t>(0xD800 + (r >> 10)));
      put(static_cast<uint16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      put(static_cast<uint16_t>(r));
    }
  }
  return out;
}

// Invalid bytes become U+FFFD, so an error here means the converter itself failed.
base::Result<std::string> decodeGB18030(std::string_view data) {
  GB18030Decoder dec;
  std::string out;
  out.reserve(data.size() * 3 / 2);
  PL_RETURN_IF_ERROR(dec.Write(data, out));
  PL_RETURN_IF_ERROR(dec.Finish(out));
  return out;
}

base::Result<std::string> encodeGB18030(std::string_view text) {
  iconv_t cd = ::iconv_open("GB18030", "UTF-8");
  if (cd == kNoConverter) return base::Fail(base::ErrnoError("iconv_open GB18030", errno));
  // Invalid UTF-8 becomes U+FFFD first, as for UTF-16, so the converter never stops on it.
  std::string clean = sanitizeUTF8(text);
  std::string out;
  out.reserve(clean.size());
  char* in = clean.data();
  size_t in_left = clean.size();
  char buf[16384];
  base::Status status;
  // On E2BIG the full 16 KiB buffer has already been appended, and iconv resumes on the remaining
  // input. Any other failure ends with an error, and out is dropped.
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    size_t rc = ::iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<size_t>(o - buf));
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      status = base::Fail(base::ErrnoError("iconv GB18030", errno));
      break;
    }
  }
  ::iconv_close(cd);
  if (!status) return base::Fail(status.error());
  return out;
}

std::string_view dropPrefix(std::string_view data, std::string_view mark) {
  // Only a mark that is there is removed: a mismatched kind never costs the text its first bytes.
  if (data.starts_with(mark)) data.remove_prefix(mark.size());
  return data;
}

}  // namespace

// Little-endian needs zero bytes at the odd offset in at least 30 % of units and at the even
// offset in at most 5 %. Big-endian is the mirror of this. A trailing odd byte is not counted.
std::optional<Kind> DetectUTF16NoBOM(std::string_view data) {
  if (data.size() < 16) return std::nullopt;
  const size_t n = data.size() & ~size_t{1};
  const size_t units = n / 2;
  size_t even = 0, odd = 0;
  for (size_t i = 0; i < n; i += 2) {
    if (data[i] == '\0') ++even;
    if (data[i + 1] == '\0') ++odd;
  }
  // The percentages are checked in integers. With 8 units, 3 odd zeros give 30 ≥ 24 and pass,
  // while 2 give 20 and fail. With 20 units, one even zero gives 20 ≤ 20 and passes, while two
  // give 40 and fail.
  if (10 * odd >= 3 * units && 20 * even <= units) return Kind::UTF16LE;
  if (10 * even >= 3 * units && 20 * odd <= units) return Kind::UTF16BE;
  return std::nullopt;
}

Kind Detect(std::string_view data) {
  if (data.starts_with(kBomUTF8)) return Kind::UTF8BOM;
  if (data.starts_with(kBomUTF16LE)) return Kind::UTF16LEBOM;
  if (data.starts_with(kBomUTF16BE)) return Kind::UTF16BEBOM;
  // This runs before the UTF-8 test because zero bytes are valid UTF-8: ten units of 'A' and 0
  // would otherwise be taken for UTF8.
  if (auto k = DetectUTF16NoBOM(data)) return *k;
  if (validUTF8(data)) return Kind::UTF8;
  // The GB18030 decoder accepts nearly anything (invalid bytes become U+FFFD), so this is the
  // answer for almost every input that is not UTF-8.
  if (decodeGB18030(data)) return Kind::GB18030;
  return Kind::Unknown;
}

std::string Decode(std::string_view data, Kind kind) {
  switch (kind) {
    case Kind::UTF8BOM:
      return std::string(dropPrefix(data, kBomUTF8));
    case Kind::UTF16LEBOM:
      return decodeUTF16(dropPrefix(data, kBomUTF16LE), false);
    case Kind::UTF16BEBOM:
      return decodeUTF16(dropPrefix(data, kBomUTF16BE), true);
    case Kind::UTF16LE:
      return decodeUTF16(data, false);
    case Kind::UTF16BE:
      return decodeUTF16(data, true);
    case Kind::GB18030:
      // If the converter fails, the raw bytes are returned rather than an empty text.
      if (auto s = decodeGB18030(data)) return std::move(*s);
      return std::string(data);
    default:
      return std::string(data);
  }
}

std::string Encode(std::string_view text, Kind kind) {
  switch (kind) {
    case Kind::UTF8BOM:
      return std::string(kBomUTF8) + std::string(text);
    case Kind::UTF16LEBOM:
      return std::string(kBomUTF16LE) + encodeUTF16(text, false);
    case Kind::UTF16BEBOM:
      return std::string(kBomUTF16BE) + encodeUTF16(text, true);
    case Kind::UTF16LE:
      return encodeUTF16(text, false);
    case Kind::UTF16BE:
      return encodeUTF16(text, true);
    case Kind::GB18030:
      if (auto s = encodeGB18030(text)) return std::move(*s);
      return std::string(text);
    default:
      return std::string(text);
  }
}

// If iconv_open fails, cd_ keeps the failure value, and every later Write or Finish returns an
// error.
GB18030Decoder::GB18030Decoder() : cd_(::iconv_open("UTF-8", "GB18030")) {}

GB18030Decoder::~GB18030Decoder() {
  if (cd_ != kNoConverter) ::iconv_close(static_cast<iconv_t>(cd_));
}

// tail_ is moved out and cleared first, so convert sets it again only if this joined input also
// ends in an incomplete sequence.
base::Status GB18030Decoder::Write(std::string_view chunk, std::string& out) {
  if (tail_.empty()) return convert(chunk, out, false);
  std::string joined = std::move(tail_);
  tail_.clear();
  joined.append(chunk);
  return convert(joined, out, false);
}

// With nothing held back, convert's loop does not run and the result is Ok.
base::Status GB18030Decoder::Finish(std::string& out) {
  std::string rest = std::move(tail_);
  tail_.clear();
  return convert(rest, out, true);
}

base::Status GB18030Decoder::convert(std::string_view input, std::string& out, bool at_end) {
  if (cd_ == kNoConverter) return base::Fail("iconv_open GB18030: converter not available");
  auto cd = static_cast<iconv_t>(cd_);
  // iconv wants a mutable input pointer but does not write through it.
  char* in = const_cast<char*>(input.data());
  size_t in_left = input.size();
  char buf[16384];
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    size_t rc = ::iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<size_t>(o - buf));
    if (rc != static_cast<size_t>(-1)) break;
    switch (errno) {
      case E2BIG:
        continue;
      case EILSEQ:
        // One invalid byte becomes U+FFFD and decoding goes on with the next.
        out.append(kReplacementUTF8);
        ++in;
        --in_left;
        continue;
      case EINVAL:
        // An incomplete sequence: its rest may come with the next chunk. At the end of the input
        // its lead byte is invalid and the bytes after it are read again.
        if (!at_end) {
          // The bytes are copied because input may point into Write's local joined string.
          tail_.assign(in, in_left);
          return base::Ok();
        }
        // For 81 30 81 at the end of input: 81 is reported incomplete and replaced, 30 then
        // converts as '0', and the last 81 is replaced again.
        out.append(kReplacementUTF8);
        ++in;
        --in_left;
        continue;
      default:
        return base::Fail(base::ErrnoError("iconv GB18030", errno));
    }
  }
  return base::Ok();
}

}  // namespace penlark::fileutil::encoding
