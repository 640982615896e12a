// The chat-completions stream reader (line reader and event parser together, as a response is
// read): the same body gives the same chunks and the same ending however its bytes are split
// across reads, and no event, however malformed, faults.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/stream_support.h"
#include "netclient/netclient.h"
#include "provider/openai/stream_parser.h"

namespace {

using penlark::provider::openai::StreamParser;

// Reads the body as the client does and records what the consumer would see.
std::string readBody(std::vector<std::string_view> pieces, size_t max_line) {
  std::string out;
  StreamParser parser("fz", [&](penlark::provider::Chunk&& c) {
    penlark::fuzz::Describe(out, c);
    return true;
  });
  penlark::netclient::LineReader lines(penlark::fuzz::PieceSource(std::move(pieces)), max_line);
  bool saw_done = false;
  while (true) {
    auto line = lines.Next();
    if (!line) return out + "read error: " + line.error().Message() + "\n";
    if (!*line) break;
    auto step = parser.Line(**line);
    if (step == StreamParser::Step::Continue) continue;
    if (step == StreamParser::Step::Failed) return out + "failed: " + parser.err()->Message() + "\n";
    saw_done = step == StreamParser::Step::Done;
    break;
  }
  if (parser.Finish(saw_done) == StreamParser::Step::Failed)
    out += "failed: " + parser.err()->Message() + "\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return penlark::fuzz::CheckSameHoweverSplit(data, size, readBody);
}
