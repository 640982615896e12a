// The editor connection's reading side: lines from the editor, however malformed, split across
// reads in any way. Every message penlark writes back is one whole line holding one JSON-RPC
// object, and the same input gives the same messages however its bytes arrive.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "acp/conn.h"
#include "base/json.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/io_support.h"

namespace {

namespace acp = penlark::acp;
namespace base = penlark::base;
namespace json = penlark::base::json;

// Serves the input to a connection with an echoing, a failing and a notification handler; the
// lines it wrote, sorted (handlers answer in any order).
std::vector<std::string> serve(std::vector<std::string_view> pieces) {
  penlark::fuzz::PipeFeed in(std::move(pieces));
  penlark::fuzz::PipeDrain out;
  {
    acp::Conn conn(in.ReadFd(), out.WriteFd());
    conn.Handle("echo", [](const base::Context&, std::string_view params) -> base::Result<json::Value> {
      if (params.empty()) return json::Value();
      return json::Parse(params);
    });
    conn.Handle("fail", [](const base::Context&, std::string_view params) -> base::Result<json::Value> {
      return base::Fail(acp::MakeRPCError(-32000, std::string(params)));
    });
    conn.HandleNotify("note", [](const base::Context&, std::string_view) {});
    (void)conn.Serve(base::Context::Background());
  }
  out.CloseWrite();
  std::vector<std::string> lines;
  std::string_view text = out.Text();
  penlark::fuzz::Check(text.empty() || text.back() == '\n', "every message ends its line");
  while (!text.empty()) {
    size_t nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using penlark::fuzz::Check;
  const std::vector<std::string> want = penlark::fuzz::ReadWholeAndSplit(
      penlark::fuzz::TakeSeed(data, size), serve, "the same messages however the input is split");
  for (const auto& line : want) {
    auto v = json::Parse(line);
    Check(v.has_value() && v->is_object(), "a written line is one JSON object");
    auto version = v->find("jsonrpc");
    Check(version != v->end() && *version == "2.0", "a written message is JSON-RPC 2.0");
  }
  return 0;
}
