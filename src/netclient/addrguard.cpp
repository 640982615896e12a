/*
 * Decides whether a fetch may connect to an address given as text. The text is parsed as IPv4 or
 * IPv6; IPv6 forms that carry an IPv4 address are reduced to their last four bytes and judged by
 * the IPv4 rules. Text that parses as neither is refused.
 */
#include "netclient/addrguard.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <string>

namespace penlark::netclient {

namespace {

bool inPrefix4(uint32_t a, uint32_t net, int bits) {
  // A zero-bit prefix gets an explicit zero mask, because shifting a 32-bit value by 32 is
  // undefined.
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (a & mask) == net;
}

bool refused4(uint32_t a) {
  // Loopback is exempted before the range checks, so 127/8 is always allowed.
  if (inPrefix4(a, 0x7f000000, 8)) return false;  // loopback
  return inPrefix4(a, 0x00000000, 8) ||           // "this network", 0.0.0.0 included
         inPrefix4(a, 0x0a000000, 8) || inPrefix4(a, 0xac100000, 12) || inPrefix4(a, 0xc0a80000, 16) ||
         inPrefix4(a, 0xa9fe0000, 16) ||  // link-local
         inPrefix4(a, 0xe0000000, 24) ||  // link-local multicast
         inPrefix4(a, 0x64400000, 10);    // carrier-grade NAT
}

uint32_t last4(const std::array<uint8_t, 16>& b) {
  return (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | uint32_t{b[15]};
}

bool zeros(const std::array<uint8_t, 16>& b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

bool refused6(const std::array<uint8_t, 16>& b) {
  if (zeros(b, 0, 15) && b[15] == 1) return false;  // ::1
  // ::a.b.c.d (compatible, and :: itself) and ::ffff:a.b.c.d (mapped).
  if (zeros(b, 0, 12)) return refused4(last4(b));
  if (zeros(b, 0, 10) && b[10] == 0xff && b[11] == 0xff) return refused4(last4(b));
  // NAT64: the well-known prefix 64:ff9b::/96 and the local-use 64:ff9b:1::/48 (its /96 form).
  bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b;
  if (nat64 && zeros(b, 4, 12)) return refused4(last4(b));
  // For 64:ff9b:1::/48 only bytes 4 and 5 are checked, and the last four bytes are still taken as
  // the IPv4 address: 64:ff9b:1::a00:5 carries 10.0.0.5.
  if (nat64 && b[4] == 0x00 && b[5] == 0x01) return refused4(last4(b));
  if ((b[0] & 0xfe) == 0xfc) return true;                   // unique local fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;   // link-local fe80::/10
  if (b[0] == 0xff && (b[1] & 0x0f) == 0x02) return true;   // link-local multicast, any flags
  return false;
}

}  // namespace

bool IsRefusedFetchAddress(std::string_view ip) {
  std::string text(ip);
  in_addr v4{};
  // ntohl converts to host order, so the hexadecimal prefixes above compare as they are written.
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return refused4(ntohl(v4.s_addr));
  std::array<uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return refused6(v6);
  // Names, out-of-range octets and scoped forms like "fe80::1%eth0" all fail both parses and are
  // refused.
  return true;
}

}  // namespace penlark::netclient
