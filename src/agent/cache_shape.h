// The prefix shape: a fingerprint of the part of a request that a provider's prompt cache can
// reuse (system prompt, tool schemas, and whether older history was rewritten). Comparing the
// shapes of two consecutive requests says why the cache missed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "event/event.h"
#include "provider/provider.h"

namespace penlark::agent {

struct PrefixShape {
  std::string SystemHash{};  // short hash of the system prompt text
  std::string ToolsHash{};   // short hash of the tool-schema text
  std::string PrefixHash{};  // short hash of both together
  int64_t LogRewriteVersion = 0;
  int64_t ToolSchemaTokens = 0;  // estimated tokens of the tool-schema text

  bool operator==(const PrefixShape&) const = default;
};

// The shape of a request: systemPrompt is the content of every "system" message joined with line
// feeds; tools are the request's schemas in any order; rewriteVersion is the session's counter.
PrefixShape CaptureShape(const std::string& system_prompt, const std::vector<provider::ToolSchema>& tools,
                         int64_t rewrite_version);

// The diagnostics of a reply: what changed since the previous shape ("system", "tools",
// "log_rewrite") and the reply's cache counts (0 without usage).
event::CacheDiagnostics CompareShape(const PrefixShape& prev, const PrefixShape& cur,
                                     const provider::Usage* usage);

// The tool schemas sorted by name, description and parameters, as one JSON array text.
std::string ToolSchemaText(std::vector<provider::ToolSchema> tools);

// The lowercase hex of the first 8 bytes of the SHA-256 digest of data.
std::string ShortHash(std::string_view data);

}  // namespace penlark::agent
