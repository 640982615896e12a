// The streamable-HTTP transport's event stream: the reply to one request among other events.
// Whatever the server streams, split across reads in any way, gives the same result or the same
// error; and a reply to the request, appended as an event of its own to a stream that lacks one,
// is found with its result exactly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/io_support.h"
#include "plugin/internal.h"

namespace {

namespace internal = penlark::plugin::internal;
namespace json = penlark::base::json;

std::string readReply(std::vector<std::string_view> pieces, int64_t id) {
  auto r = internal::ReadSSEReply(penlark::fuzz::PieceSource(std::move(pieces)), id, "fz");
  return r ? "result " + *r : "error " + r.error().Message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using penlark::fuzz::Check;
  auto in = penlark::fuzz::TakeSeed(data, size);
  const int64_t id = static_cast<int64_t>(in.Seed % 8);
  const std::string want = penlark::fuzz::ReadWholeAndSplit(
      in, [&](std::vector<std::string_view> pieces) { return readReply(std::move(pieces), id); },
      "the same outcome however split");

  if (want.starts_with("error plugin \"fz\": SSE stream ended without")) {
    // A blank line first ends whatever event the input left open.
    const std::string stream = std::string(in.Text) + "\n\ndata: {\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
                               ",\"result\":{\"ok\":[1,\"\\u2028\"]}}\n\n";
    Check(readReply({stream}, id) == "result {\"ok\":[1,\"\\u2028\"]}", "an appended reply is found");
  }
  return 0;
}
