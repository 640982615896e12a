// Proxy selection: modes, the custom proxy URL, bypass lists in the NO_PROXY convention and the
// direct-host bypass.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/env.h"
#include "base/format.h"
#include "base/strings.h"
#include "netclient/netclient.h"
#include "netclient/proxy_internal.h"

namespace penlark::netclient {

namespace {

std::string trim(std::string_view s) { return std::string(base::strings::TrimSpace(s)); }

using base::strings::ToLower;

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

bool knownProxyScheme(const std::string& s) {
  return s == "http" || s == "https" || s == "socks5" || s == "socks5h";
}

std::string defaultPort(const std::string& scheme) {
  if (scheme == "https") return "443";
  if (scheme == "socks5" || scheme == "socks5h") return "1080";
  return "80";
}

// An IP address in binary form (4 or 16 bytes), or empty when s is no address literal.
std::string parseIP(const std::string& s) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return {};
}

std::string getenvAny(const char* upper, const char* lower_name) {
  if (std::string v = base::env::Getenv(upper); !v.empty()) return v;
  return base::env::Getenv(lower_name);
}

}  // namespace

std::string NormalizeMode(std::string_view mode) {
  std::string m = ToLower(trim(mode));
  if (m == "env" || m == "off" || m == "custom") return m;
  return "auto";
}

std::string URLParts::HostPort() const {
  std::string h = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  if (!Port.empty()) h += ":" + Port;
  return h;
}

std::string URLParts::String(bool omit_password) const {
  std::string out = Scheme + "://";
  if (HasUser && !(omit_password && User.empty())) {
    out += User;
    if (HasPassword && !omit_password) out += ":" + Password;
    out += "@";
  }
  out += HostPort();
  out += Rest;
  return out;
}

base::Result<URLParts> ParseURL(std::string_view url) {
  URLParts u;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return base::Fail("missing protocol scheme");
  std::string_view scheme = url.substr(0, colon);
  if (!validScheme(scheme)) return base::Fail("first path segment in URL cannot contain colon");
  u.Scheme = ToLower(std::string(scheme));
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") {
    // An opaque URL such as "proxy.example:8080": it names no host.
    u.Rest = std::string(rest);
    return u;
  }
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  u.Rest = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    u.HasUser = true;
    if (size_t c = userinfo.find(':'); c != std::string_view::npos) {
      u.User = std::string(userinfo.substr(0, c));
      u.Password = std::string(userinfo.substr(c + 1));
      u.HasPassword = true;
    } else {
      u.User = std::string(userinfo);
    }
  }
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in host");
    u.Host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return base::Fail(base::Sprintf("invalid port %q after host", after));
      u.Port = std::string(after.substr(1));
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    u.Host = std::string(authority.substr(0, c));
    u.Port = std::string(authority.substr(c + 1));
  } else {
    u.Host = std::string(authority);
  }
  if (!std::all_of(u.Port.begin(), u.Port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return base::Fail(base::Sprintf("invalid port %q after host", ":" + u.Port));
  }
  return u;
}

// ---- NO_PROXY-style bypass lists ----

BypassList::BypassList(std::string_view list) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string entry = ToLower(
        trim(list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos)));
    pos = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") {
      all_ = true;
      continue;
    }
    // An address range.
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      std::string ip = parseIP(entry.substr(0, slash));
      char* endp = nullptr;
      long bits = std::strtol(entry.c_str() + slash + 1, &endp, 10);
      if (!ip.empty() && endp != nullptr && *endp == '\0' && bits >= 0 &&
          bits <= static_cast<long>(ip.size() * 8)) {
        ranges_.push_back({ip, static_cast<int>(bits)});
      }
      continue;
    }
    // An address, possibly with brackets.
    std::string bare = entry;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    if (std::string ip = parseIP(bare); !ip.empty()) {
      ips_.push_back(ip);
      continue;
    }
    // A host name with an optional port, or an address with a port.
    std::string host = entry, port;
    if (size_t c = entry.rfind(':'); c != std::string::npos && entry.find(']') == std::string::npos) {
      host = entry.substr(0, c);
      port = entry.substr(c + 1);
    } else if (entry.front() == '[') {
      size_t close = entry.find(']');
      host = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    }
    if (std::string ip = parseIP(host); !ip.empty()) {
      ip_ports_.push_back({ip, port});
      continue;
    }
    if (host.starts_with("*.")) host = host.substr(1);
    bool match_host = false;
    if (host.empty()) continue;
    if (host[0] != '.') {
      match_host = true;
      host = "." + host;
    }
    domains_.push_back({host, port, match_host});
  }
}

bool BypassList::Matches(const URLParts& target) const {
  if (all_) return true;
  std::string host = ToLower(target.Host);
  std::string port = target.Port.empty() ? defaultPort(target.Scheme) : target.Port;
  if (std::string ip = parseIP(host); !ip.empty()) {
    for (const auto& e : ips_) {
      if (e == ip) return true;
    }
    for (const auto& [e, p] : ip_ports_) {
      if (e == ip && (p.empty() || p == port)) return true;
    }
    for (const auto& r : ranges_) {
      if (r.Ip.size() != ip.size()) continue;
      int bits = r.Bits;
      bool ok = true;
      for (size_t i = 0; bits > 0 && ok; ++i, bits -= 8) {
        unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
        ok = (static_cast<unsigned char>(r.Ip[i]) & mask) == (static_cast<unsigned char>(ip[i]) & mask);
      }
      if (ok) return true;
    }
    return false;
  }
  for (const auto& d : domains_) {
    bool hit = host.ends_with(d.Suffix) || (d.MatchHost && host == d.Suffix.substr(1));
    if (hit && (d.Port.empty() || d.Port == port)) return true;
  }
  return false;
}

// ---- proxy functions ----

namespace {

// Proxy URL from an environment variable: a value without a scheme means an HTTP proxy.
std::optional<std::string> envProxyURL(const std::string& value) {
  std::string v = trim(value);
  if (v.empty()) return std::nullopt;
  auto u = ParseURL(v);
  if (!u || u->Host.empty() || !knownProxyScheme(u->Scheme)) {
    auto again = ParseURL("http://" + v);
    if (!again || again->Host.empty()) return std::nullopt;
    return "http://" + v;
  }
  return v;
}

ProxyFunc envProxyFunc() {
  auto http = envProxyURL(getenvAny("HTTP_PROXY", "http_proxy"));
  auto https = envProxyURL(getenvAny("HTTPS_PROXY", "https_proxy"));
  auto bypass = std::make_shared<BypassList>(getenvAny("NO_PROXY", "no_proxy"));
  return [http, https, bypass](const URLParts& target) -> std::optional<std::string> {
    const auto& chosen = target.Scheme == "https" ? https : http;
    if (!chosen || bypass->Matches(target)) return std::nullopt;
    return chosen;
  };
}

}  // namespace

base::Result<URLParts> CustomProxyURL(const ProxySpec& spec) {
  std::string raw = trim(spec.URL);
  if (!raw.empty()) {
    auto u = ParseURL(raw);
    if (!u) return base::Fail(base::Errorf("network proxy_url: %w", u.error()));
    if (!knownProxyScheme(u->Scheme)) {
      std::string as_written = raw.substr(0, raw.find(':'));
      return base::Fail(
          base::Sprintf("network proxy_url scheme %q: must be http|https|socks5|socks5h", as_written));
    }
    if (u->Host.empty()) return base::Fail("network proxy_url host is required");
    return u;
  }
  std::string type = ToLower(trim(spec.Type));
  if (type.empty()) type = "http";
  if (!knownProxyScheme(type)) {
    return base::Fail(base::Sprintf("network proxy type %q: must be http|https|socks5|socks5h", spec.Type));
  }
  std::string server = trim(spec.Server);
  if (server.empty()) return base::Fail("network proxy server is required when proxy_mode = custom");
  if (spec.Port < 1 || spec.Port > 65535) return base::Fail("network proxy port must be 1..65535");
  URLParts u;
  u.Scheme = type;
  u.Host = server;
  u.Port = std::to_string(spec.Port);
  if (!spec.Username.empty()) {
    u.HasUser = true;
    u.User = spec.Username;
    if (!spec.Password.empty()) {
      u.HasPassword = true;
      u.Password = spec.Password;
    }
  }
  return u;
}

namespace {

// Percent-encodes the characters that may not stand in the user-info part of a URL.
std::string escapeUserinfo(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-._~!$&'()*+,;=", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += base::Sprintf("%%%02X", static_cast<unsigned>(c));
    }
  }
  return out;
}

}  // namespace

std::string ProxyURLText(const URLParts& u, bool omit_password) {
  if (u.HasUser) {
    // Credentials from separate settings may hold any character: escape them for the URL.
    URLParts esc = u;
    esc.User = escapeUserinfo(u.User);
    esc.Password = escapeUserinfo(u.Password);
    return esc.String(omit_password);
  }
  return u.String(omit_password);
}

base::Result<ProxyFunc> BuildProxyFunc(const ProxySpec& spec) {
  std::string mode = NormalizeMode(spec.Mode);
  ProxyFunc base_fn;
  if (mode == "off") {
    return ProxyFunc{};
  } else if (mode == "custom") {
    PL_ASSIGN_OR_RETURN(URLParts proxy, CustomProxyURL(spec));
    // A URL given whole is used as written (its credentials are already in URL form).
    std::string text = trim(spec.URL).empty() ? ProxyURLText(proxy, false) : trim(spec.URL);
    auto bypass = std::make_shared<BypassList>(trim(spec.NoProxy));
    base_fn = [text, bypass](const URLParts& target) -> std::optional<std::string> {
      if (bypass->Matches(target)) return std::nullopt;
      return text;
    };
  } else {
    base_fn = envProxyFunc();
  }
  std::vector<std::string> direct;
  for (const auto& h : spec.DirectHosts) {
    std::string e = ToLower(trim(h));
    if (!e.empty()) direct.push_back(e);
  }
  if (direct.empty()) return base_fn;
  return ProxyFunc([direct, base_fn](const URLParts& target) -> std::optional<std::string> {
    std::string host = ToLower(target.Host);
    for (const auto& d : direct) {
      if (host == d || host.ends_with("." + d)) return std::nullopt;
    }
    return base_fn(target);
  });
}

base::Status Validate(const ProxySpec& spec) {
  auto fn = BuildProxyFunc(spec);
  if (!fn) return base::Fail(fn.error());
  return base::Ok();
}

std::string Summary(const ProxySpec& spec) {
  std::string mode = NormalizeMode(spec.Mode);
  if (mode == "env") return "env";
  if (mode == "off") return "off (direct)";
  if (mode == "auto") return "auto (env)";
  auto u = CustomProxyURL(spec);
  if (!u) return "custom (invalid)";
  if (!trim(spec.URL).empty()) return "custom (" + u->String(true) + ")";
  return "custom (" + ProxyURLText(*u, true) + ")";
}

}  // namespace penlark::netclient
