// Shared by the two model-stream targets: a text record of the chunks a parser sends, and the
// check that a body read in any pieces (PieceSource) gives the same record.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/io_support.h"
#include "netclient/netclient.h"
#include "provider/provider.h"

namespace penlark::fuzz {

inline void Describe(std::string& out, const provider::Chunk& c) {
  out += "type=" + std::to_string(static_cast<int>(c.Type));
  out += " text=" + c.Text + " sig=" + c.Signature;
  if (c.ToolCall) out += " call=" + c.ToolCall->ID + "|" + c.ToolCall->Name + "|" + c.ToolCall->Arguments;
  if (c.Usage) {
    const auto& u = *c.Usage;
    out += " usage=" + std::to_string(u.PromptTokens) + "," + std::to_string(u.CompletionTokens) + "," +
           std::to_string(u.TotalTokens) + "," + std::to_string(u.CacheHitTokens) + "," +
           std::to_string(u.CacheMissTokens) + "," + std::to_string(u.ReasoningTokens) + "," + u.FinishReason;
  }
  if (c.Err) out += " err=" + c.Err->Message();
  out += "\n";
}

// The invariant of both stream targets: read(pieces, max_line) gives the same record whether the
// body arrives whole or in random pieces. A small line limit now and then, so that over-long
// lines are met too.
template <class Read>
int CheckSameHoweverSplit(const uint8_t* data, size_t size, Read read) {
  auto in = TakeSeed(data, size);
  size_t max_line = in.Seed % 4 == 0 ? 64 + in.Seed % 512 : 1 << 20;
  ReadWholeAndSplit(
      in, [&](std::vector<std::string_view> pieces) { return read(std::move(pieces), max_line); },
      "the same chunks however the body is split");
  return 0;
}

}  // namespace penlark::fuzz
