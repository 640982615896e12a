// The language servers' framing: a Content-Length header block before each body. Whatever a server
// sends, split across reads in any way, gives the same bodies and the same final error; and every
// body read, framed again, reads back as itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/fdreader.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/io_support.h"
#include "lsp/conn.h"

namespace {

namespace lsp = penlark::lsp;

constexpr int kMaxFrames = 256;

// The bodies read, and the error that ended the reading.
struct Frames {
  std::vector<std::string> Bodies;
  std::string End;
  bool operator==(const Frames&) const = default;
};

Frames frames(std::vector<std::string_view> pieces) {
  penlark::fuzz::PipeFeed in(std::move(pieces));
  penlark::base::FdReader reader(in.ReadFd());
  Frames out;
  for (int i = 0; i < kMaxFrames; ++i) {
    auto body = lsp::ReadFrame(reader);
    if (!body) {
      out.End = body.error().Message();
      break;
    }
    out.Bodies.push_back(std::move(*body));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using penlark::fuzz::Check;
  const Frames want =
      penlark::fuzz::ReadWholeAndSplit(penlark::fuzz::TakeSeed(data, size), frames, "the same frames however split");
  std::string framed;
  for (const auto& body : want.Bodies) framed += lsp::EncodeFrame(body);
  Check(frames({framed}).Bodies == want.Bodies, "framed bodies read back as themselves");
  return 0;
}
