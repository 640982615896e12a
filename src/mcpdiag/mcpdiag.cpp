/*
 * Decides whether a remote MCP server appears to need sign-in, and finds and strips
 * credential-looking values in its configuration. Every test is a case-insensitive substring
 * match: names are checked against credential words, values against token markers, and error text
 * against auth status codes and phrases. DiagnoseAuth combines transport, status and last error
 * into a level and a sign-in address. HasAuthConfig and ClearAuthConfig share the name and value
 * tests, except that a "${" reference in the environment or URL counts for detection but is never
 * removed when clearing.
 */
#include "mcpdiag/mcpdiag.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "netclient/netclient.h"

namespace penlark::mcpdiag {
namespace {

using base::strings::ToLower;
using base::strings::TrimSpace;

// Only the text is lowercased, so every needle must already be lowercase; for example "Bearer x"
// matches "bearer ".
bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  std::string l = ToLower(text);
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return l.find(n) != std::string::npos; });
}

bool authLikeName(std::string_view name) {
  return containsAny(TrimSpace(name),
                     {"auth", "token", "secret", "credential", "api_key", "api-key", "apikey", "cookie"});
}

bool explicitAuthMaterial(std::string_view value) {
  return containsAny(
      value, {"access_token", "id_token", "refresh_token", "api_key", "api-key", "apikey", "bearer "});
}

bool authMaterial(std::string_view value) {
  return value.find("${") != std::string_view::npos || explicitAuthMaterial(value);
}

// A bare "key" is matched whole rather than as a substring, so names such as "monkey" or "keyword"
// survive.
bool authQueryParam(std::string_view name) { return ToLower(TrimSpace(name)) == "key" || authLikeName(name); }

bool webAddress(std::string_view url) {
  auto t = ToLower(TrimSpace(url));
  return t.starts_with("https://") || t.starts_with("http://");
}

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

// Query-component unescaping ("+" is a space); nullopt for a malformed escape.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // A "%" needs two characters after it, so "%4" at the end fails, as does a non-hex digit
      // such as "%G1".
      if (i + 2 >= s.size()) return std::nullopt;
      int h = base::strings::HexDigitValue(s[i + 1]), l = base::strings::HexDigitValue(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Letters, digits and "-_.~" pass through, a space becomes "+", and any other byte becomes "%"
// plus two uppercase hex digits; for example "/" becomes "%2F".
std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// An entry is dropped when its name looks credential-like or its value holds an explicit token
// marker. changed is only ever set, never cleared, so one flag can be shared across several calls.
StringMap withoutCredentials(const StringMap& table, bool& changed) {
  StringMap out;
  for (const auto& [k, v] : table) {
    if (authLikeName(k) || explicitAuthMaterial(v)) {
      changed = true;
    } else {
      out.emplace(k, v);
    }
  }
  return out;
}

// The URL without credential query parameters; the URL as given when none was removed.
std::string clearURL(std::string_view url, bool& changed) {
  // A non-web URL, an unparsable one, or one with no query is returned verbatim and untrimmed.
  if (!webAddress(url)) return std::string(url);
  auto parsed = netclient::ParseURL(TrimSpace(url));
  if (!parsed) return std::string(url);
  std::string rest = parsed->Rest;
  std::string fragment;
  // The fragment is split off first, so a "?" inside it is not taken as the start of the query.
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    fragment = rest.substr(hash);
    rest.resize(hash);
  }
  auto qpos = rest.find('?');
  if (qpos == std::string::npos) return std::string(url);
  std::string path = rest.substr(0, qpos);
  std::string_view query = std::string_view(rest).substr(qpos + 1);
  // Parameters in order of appearance; malformed pairs are dropped, as a URL query parser does.
  std::vector<std::pair<std::string, std::string>> params;
  bool removed = false;
  size_t start = 0;
  // The test uses <= so that an empty final segment, such as the one after a trailing "&", is
  // visited and skipped.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    auto pair = query.substr(start, amp - start);
    start = amp + 1;
    // Empty pairs, and any pair that contains ";", are discarded outright.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto k = queryUnescape(pair.substr(0, eq));
    auto v = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v) continue;
    if (authQueryParam(*k)) {
      removed = true;
      continue;
    }
    params.emplace_back(std::move(*k), std::move(*v));
  }
  // If no credential parameter was found, the URL is returned as given, even when malformed pairs
  // were skipped.
  if (!removed) return std::string(url);
  changed = true;
  // Survivors are sorted by key, with equal keys kept in order, and then re-escaped; for example
  // "z=1+2&a=%41" becomes "a=A&z=1+2".
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string encoded;
  for (const auto& [k, v] : params) {
    if (!encoded.empty()) encoded += '&';
    encoded += queryEscape(k) + "=" + queryEscape(v);
  }
  parsed->Rest = path + (encoded.empty() ? "" : "?" + encoded) + fragment;
  return parsed->String();
}

}  // namespace

bool IsAuthFailure(std::string_view text) {
  return containsAny(text, {"401", "403", "unauthorized", "forbidden", "invalid token", "login required",
                            "authentication", "not authenticated"});
}

bool IsRemoteTransport(std::string_view transport) {
  auto t = ToLower(TrimSpace(transport));
  return t == "sse" || t == "http" || t == "streamable-http";
}

Diagnosis DiagnoseAuth(std::string_view transport, std::string_view status, std::string_view last_error,
                       std::string_view url, bool has_auth_config) {
  bool remote = IsRemoteTransport(transport);
  // An auth-looking error wins whatever the transport, but an address is offered only for a remote
  // server whose URL is a web address.
  if (IsAuthFailure(last_error)) {
    return {std::string(kLevelRequired), remote && webAddress(url) ? std::string(TrimSpace(url)) : ""};
  }
  // A possible need is inferred only for a remote web server that has no configured credentials
  // and no error at all; any other error, such as a timeout, gives none.
  if (has_auth_config || !remote || !webAddress(url) || !blank(last_error))
    return {std::string(kLevelNone), ""};
  auto s = ToLower(TrimSpace(status));
  // Only these statuses lead to "possible"; "connected" or any other status gives none.
  if (s == "deferred" || s == "disabled" || s == "initializing") {
    return {std::string(kLevelPossible), std::string(TrimSpace(url))};
  }
  return {std::string(kLevelNone), ""};
}

bool HasAuthConfig(const StringMap& headers, const StringMap& env, std::string_view url) {
  for (const auto& [k, v] : headers) {
    // Header values count only with explicit token markers, not "${" references, unlike
    // environment values and the URL.
    if (!blank(k) && !blank(v) && (authLikeName(k) || explicitAuthMaterial(v))) return true;
  }
  if (authMaterial(url)) return true;
  for (const auto& [k, v] : env) {
    if (!blank(v) && (authLikeName(k) || authMaterial(v))) return true;
  }
  return false;
}

Cleared ClearAuthConfig(const StringMap& headers, const StringMap& env, std::string_view url) {
  Cleared out;
  // Each step may set Changed, and none resets it, so it ends true if any of the three removed
  // something.
  out.Headers = withoutCredentials(headers, out.Changed);
  out.Env = withoutCredentials(env, out.Changed);
  out.Url = clearURL(url, out.Changed);
  return out;
}

}  // namespace penlark::mcpdiag
