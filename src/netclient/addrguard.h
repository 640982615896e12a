// Which addresses a fetch on the model's behalf may connect to.
#pragma once

#include <string_view>

namespace penlark::netclient {

// Whether a connection to ip (an IPv4 or IPv6 address in text form) is refused: private
// (10/8, 172.16/12, 192.168/16, fc00::/7), link-local (169.254/16, fe80::/10), link-local
// multicast (224.0.0/24, scope 2 IPv6 multicast), unspecified or "this network" (0/8, ::), and
// carrier-grade NAT (100.64/10). The IPv4-mapped and IPv4-compatible IPv6 forms and NAT64
// addresses (64:ff9b::/96, 64:ff9b:1::/48) are judged by the IPv4 address they carry. Loopback
// (127/8, ::1) and every other address are allowed. Text that is no address is refused.
bool IsRefusedFetchAddress(std::string_view ip);

}  // namespace penlark::netclient
