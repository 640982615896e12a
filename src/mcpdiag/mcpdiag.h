// Authentication diagnosis for MCP servers: whether a remote server needs (or may need) the
// user to sign in, which configuration values look like credentials, and how to strip them.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace penlark::mcpdiag {

using StringMap = std::map<std::string, std::string>;

// Diagnosis levels.
inline constexpr std::string_view kLevelNone = "none";
inline constexpr std::string_view kLevelPossible = "possible";
inline constexpr std::string_view kLevelRequired = "required";

struct Diagnosis {
  std::string Level;    // "none", "possible" or "required"
  std::string Address;  // the address to open for signing in, or empty
  bool operator==(const Diagnosis&) const = default;
};

// Whether an error text reads as an authentication failure (401, 403, "unauthorized", ...).
bool IsAuthFailure(std::string_view text);

// "sse", "http" or "streamable-http" (trimmed, any case).
bool IsRemoteTransport(std::string_view transport);

Diagnosis DiagnoseAuth(std::string_view transport, std::string_view status, std::string_view last_error,
                       std::string_view url, bool has_auth_config);

// Whether the headers, environment table or URL carry credentials.
bool HasAuthConfig(const StringMap& headers, const StringMap& env, std::string_view url);

struct Cleared {
  StringMap Headers;  // empty means absent
  StringMap Env;
  std::string Url;
  bool Changed = false;
};

// Copies of the tables without credential entries, and the URL without credential query
// parameters.
Cleared ClearAuthConfig(const StringMap& headers, const StringMap& env, std::string_view url);

}  // namespace penlark::mcpdiag
