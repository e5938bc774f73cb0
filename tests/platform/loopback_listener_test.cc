// Which peers count as loopback for the sign-in listener.
#include "platform/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace kelvory::platform {
namespace {

TEST(IsLoopbackPeer, OnlyAddressesOf127SlashEightAndColonColonOne) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},   {"127.10.200.3", true},  {"127.255.255.255", true}, {"126.255.255.255", false},
      {"128.0.0.1", false},  {"10.0.0.1", false},     {"0.0.0.0", false},        {"192.168.1.127", false},
      {"::1", true},         {"::", false},           {"::2", false},            {"fe80::1", false},
      {"::ffff:127.0.0.1", false},  // an IPv4 peer arrives as IPv4 on this listener
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    sockaddr_storage storage{};
    if (std::string_view(c.address).find(':') == std::string_view::npos) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
      v4.sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.address, &v4.sin_addr), 1);
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
      v6.sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &v6.sin6_addr), 1);
    }
    EXPECT_EQ(is_loopback_peer(reinterpret_cast<const sockaddr&>(storage)), c.loopback);
  }
  sockaddr unix_peer{};
  unix_peer.sa_family = AF_UNIX;
  EXPECT_FALSE(is_loopback_peer(unix_peer));
}

}  // namespace
}  // namespace kelvory::platform
