// Internals of proxy selection shared by the transport and the tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "netclient/netclient.h"

namespace penlark::netclient {

// A bypass list in the NO_PROXY convention: comma-separated host names (matching the host and
// its sub-domains; a leading "." or "*." matches sub-domains only), addresses, address ranges
// in CIDR form, optional ports, and "*" for every host.
class BypassList {
 public:
  explicit BypassList(std::string_view list);
  bool Matches(const URLParts& target) const;

 private:
  struct Range {
    std::string Ip;
    int Bits;
  };
  struct Domain {
    std::string Suffix;  // begins with "."
    std::string Port;
    bool MatchHost;  // the bare domain itself matches too
  };
  bool all_ = false;
  std::vector<std::string> ips_;
  std::vector<std::pair<std::string, std::string>> ip_ports_;
  std::vector<Range> ranges_;
  std::vector<Domain> domains_;
};

// The custom proxy URL of spec, or the configuration error.
base::Result<URLParts> CustomProxyURL(const ProxySpec& spec);
// The text of a proxy URL built from parts, credentials percent-encoded.
std::string ProxyURLText(const URLParts& u, bool omit_password);
// The proxy function of spec: empty for mode "off".
base::Result<ProxyFunc> BuildProxyFunc(const ProxySpec& spec);

}  // namespace penlark::netclient
