#include "netclient/addrguard.h"

#include <gtest/gtest.h>

namespace penlark::netclient {
namespace {

TEST(AddrGuardTest, Table) {
  struct Case {
    const char* Ip;
    bool Refused;
  };
  const Case cases[] = {
      // IPv4 ranges and their edges
      {"10.0.0.5", true},
      {"9.255.255.255", false},
      {"11.0.0.0", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"172.15.255.255", false},
      {"192.168.1.1", true},
      {"192.169.0.1", false},
      {"169.254.169.254", true},
      {"224.0.0.251", true},
      {"224.0.1.1", false},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.0", false},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"127.0.0.1", false},
      {"127.8.8.8", false},
      {"8.8.8.8", false},
      {"255.255.255.255", false},
      // IPv6
      {"::", true},
      {"::1", false},
      {"fc00::1", true},
      {"fdff:ffff::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"ff02::fb", true},
      {"ff12::1", true},
      {"ff05::1", false},
      {"2001:4860:4860::8888", false},
      // IPv4 carried in IPv6
      {"::ffff:10.0.0.5", true},
      {"::ffff:127.0.0.1", false},
      {"::ffff:8.8.8.8", false},
      {"::ffff:0.0.0.0", true},
      {"::10.0.0.5", true},
      {"::169.254.1.1", true},
      {"::0.0.0.2", true},
      {"::8.8.8.8", false},
      {"64:ff9b::10.0.0.5", true},
      {"64:ff9b::192.168.0.1", true},
      {"64:ff9b::8.8.8.8", false},
      {"64:ff9b:1::a00:5", true},
      {"64:ff9b:1::808:808", false},
      // not an address at all
      {"", true},
      {"localhost", true},
      {"10.0.0.256", true},
      {"fe80::1%eth0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRefusedFetchAddress(c.Ip), c.Refused) << c.Ip;
}

}  // namespace
}  // namespace penlark::netclient
