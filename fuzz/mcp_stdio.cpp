// A tool server's standard output as the stdio transport reads it: one line at a time, each a
// reply to a request of ours or something to pass over. Whatever the server writes, split across
// reads in any way, gives the same replies; a line of the server's own requests or notifications
// is never taken as a reply; and a reply penlark could be sent reads back with its id and result.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fdreader.h"
#include "base/json.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/io_support.h"
#include "plugin/internal.h"

namespace {

namespace internal = penlark::plugin::internal;
namespace json = penlark::base::json;

std::string describe(const std::optional<internal::RPCResponse>& r) {
  if (!r) return "-\n";
  return std::to_string(r->ID) + " " + r->Result + " " + (r->Err ? r->Err->Message() : std::string("ok")) + "\n";
}

// The replies the transport's reader would hand to waiting calls, in order, and how it ended.
std::string readReplies(std::vector<std::string_view> pieces) {
  penlark::fuzz::PipeFeed in(std::move(pieces));
  penlark::base::FdReader reader(in.ReadFd());
  std::string out;
  for (;;) {
    auto line = reader.ReadLine(internal::kMaxBody);
    if (!line) return out + "end: " + line.error().Message() + "\n";
    out += describe(internal::ReplyOfLine(*line));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using penlark::fuzz::Check;
  auto in = penlark::fuzz::TakeSeed(data, size);
  penlark::fuzz::ReadWholeAndSplit(in, readReplies, "the same replies however split");

  // The input's text as a method name and as a result: a request is never a reply, and a reply
  // keeps its id and its result exactly.
  const std::string text(in.Text);
  if (!text.empty()) {
    Check(!internal::ReplyOfLine(internal::EncodeRequest(7, text, std::nullopt)), "a request is not a reply");
    json::Value reply = json::Value::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = static_cast<int64_t>(in.Seed);
    reply["result"] = text;
    const std::string line = json::Marshal(reply);
    auto r = internal::ReplyOfLine(line);
    Check(r.has_value() && r->ID == static_cast<int64_t>(in.Seed) && !r->Err, "a reply keeps its id");
    // What was sent: the text as the encoder wrote it (invalid UTF-8 replaced).
    const json::Value sent = (*json::Parse(line))["result"];
    Check(json::Parse(r->Result).has_value() && *json::Parse(r->Result) == sent, "a reply keeps its result");
  }
  return 0;
}
