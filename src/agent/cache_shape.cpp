/*
 * Fingerprints the part of a request that a prompt cache can reuse, and names what differs between
 * two fingerprints. CaptureShape renders the tool schemas as one canonical JSON array with
 * ToolSchemaText, quotes that text and the system prompt as JSON strings, and hashes each and
 * their combination with ShortHash. CompareShape compares a previous and a current PrefixShape,
 * copying the current values into CacheDiagnostics; nothing is shared between calls.
 */
#include "agent/cache_shape.h"

#include <algorithm>
#include <tuple>

#include "base/json.h"
#include "base/sha256.h"

namespace penlark::agent {

// Keeps the first 16 hex characters of the digest, that is 64 bits.
std::string ShortHash(std::string_view data) { return base::Sha256Hex(data).substr(0, 16); }

std::string ToolSchemaText(std::vector<provider::ToolSchema> tools) {
  // The vector is a copy, so sorting it makes the text independent of the caller's order; equal
  // names fall back to description, then parameters.
  std::sort(tools.begin(), tools.end(), [](const provider::ToolSchema& a, const provider::ToolSchema& b) {
    return std::tie(a.Name, a.Description, a.Parameters) < std::tie(b.Name, b.Description, b.Parameters);
  });
  std::string out = "[";
  for (size_t i = 0; i < tools.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"name\":";
    base::json::AppendQuoted(out, tools[i].Name);
    out += ",\"description\":";
    base::json::AppendQuoted(out, tools[i].Description);
    // The parameters are already JSON; they go in as they are, which is deterministic.
    out += ",\"parameters\":";
    // Empty parameters become null so the array stays valid JSON: {"b","d",""} renders as
    // "parameters":null.
    out += tools[i].Parameters.empty() ? "null" : tools[i].Parameters;
    out += '}';
  }
  out += ']';
  return out;
}

PrefixShape CaptureShape(const std::string& system_prompt, const std::vector<provider::ToolSchema>& tools,
                         int64_t rewrite_version) {
  const std::string tool_text = ToolSchemaText(tools);
  std::string system_json, tools_json;
  base::json::AppendQuoted(system_json, system_prompt);
  base::json::AppendQuoted(tools_json, tool_text);
  PrefixShape s;
  s.SystemHash = ShortHash(system_json);
  s.ToolsHash = ShortHash(tools_json);
  s.PrefixHash = ShortHash("{\"system\":" + system_json + ",\"tools\":" + tools_json + "}");
  s.LogRewriteVersion = rewrite_version;
  s.ToolSchemaTokens = static_cast<int64_t>(tool_text.size() / 4);
  return s;
}

event::CacheDiagnostics CompareShape(const PrefixShape& prev, const PrefixShape& cur,
                                     const provider::Usage* usage) {
  event::CacheDiagnostics d;
  // An empty previous hash, as in a default PrefixShape, means there is nothing to compare with,
  // so no reason is given.
  if (!prev.SystemHash.empty() && prev.SystemHash != cur.SystemHash)
    d.PrefixChangeReasons.push_back("system");
  if (!prev.ToolsHash.empty() && prev.ToolsHash != cur.ToolsHash) d.PrefixChangeReasons.push_back("tools");
  if (prev.LogRewriteVersion != cur.LogRewriteVersion) d.PrefixChangeReasons.push_back("log_rewrite");
  d.PrefixHash = cur.PrefixHash;
  d.PrefixChanged = !d.PrefixChangeReasons.empty();
  d.SystemHash = cur.SystemHash;
  d.ToolsHash = cur.ToolsHash;
  d.LogRewriteVersion = static_cast<int>(cur.LogRewriteVersion);
  d.ToolSchemaTokens = static_cast<int>(cur.ToolSchemaTokens);
  if (usage != nullptr) {
    d.CacheMissTokens = static_cast<int>(usage->CacheMissTokens);
    d.CacheHitTokens = static_cast<int>(usage->CacheHitTokens);
  }
  return d;
}

}  // namespace penlark::agent
