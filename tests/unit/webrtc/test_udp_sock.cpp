// Sending many datagrams at once to a loopback receiver: order, sizes, the
// batch bound, a full socket buffer, the single send without a poll, and
// datagrams the kernel refuses (dropped and counted, the socket goes on).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "webrtc/udp_sock.h"

namespace {

class UdpSendMany : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, udp_socket_open(&sock_));
    udp_socket_set_timeout(&sock_, 0, 100000);
    rx_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(rx_, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    socklen_t len = sizeof(a);
    getsockname(rx_, reinterpret_cast<sockaddr*>(&a), &len);
    transport_addr_from_sockaddr(&to_, &a);
  }
  void TearDown() override {
    udp_socket_close(&sock_);
    close(rx_);
  }
  // Datagrams that arrive until the line is quiet.
  std::vector<std::vector<uint8_t>> drain() {
    std::vector<std::vector<uint8_t>> out;
    uint8_t buf[2048];
    pollfd p = {rx_, POLLIN, 0};
    while (poll(&p, 1, 100) > 0) {
      ssize_t n = recv(rx_, buf, sizeof(buf), 0);
      if (n < 0) break;
      out.emplace_back(buf, buf + n);
    }
    return out;
  }
  UDP_SOCKET sock_ = {};
  TRANSPORT_ADDR to_ = {};
  int rx_ = -1;
};

TEST_F(UdpSendMany, AllDatagramsInOrderWithTheirSizes) {
  const int count = 40;
  std::vector<std::vector<uint8_t>> data;
  std::vector<const uint8_t*> ptrs;
  std::vector<int> lens;
  for (int i = 0; i < count; i++) data.emplace_back(size_t(1 + i * 30), uint8_t(i));
  for (auto& d : data) {
    ptrs.push_back(d.data());
    lens.push_back(int(d.size()));
  }
  EXPECT_EQ(count, udp_socket_sendmany(&sock_, &to_, ptrs.data(), lens.data(), count));
  EXPECT_EQ(data, drain());
}

TEST_F(UdpSendMany, BoundsAndEmptyCalls) {
  uint8_t one = 7;
  const uint8_t* ptrs[UDP_SEND_MANY_MAX + 10];
  int lens[UDP_SEND_MANY_MAX + 10];
  for (int i = 0; i < UDP_SEND_MANY_MAX + 10; i++) {
    ptrs[i] = &one;
    lens[i] = 1;
  }
  EXPECT_EQ(UDP_SEND_MANY_MAX, udp_socket_sendmany(&sock_, &to_, ptrs, lens, UDP_SEND_MANY_MAX + 10));
  EXPECT_EQ(size_t(UDP_SEND_MANY_MAX), drain().size());
  EXPECT_EQ(0, udp_socket_sendmany(&sock_, &to_, ptrs, lens, 0));
  UDP_SOCKET closed = {};
  closed.fd = -1;
  EXPECT_EQ(-1, udp_socket_sendmany(&closed, &to_, ptrs, lens, 1));
}

TEST_F(UdpSendMany, FullBufferEndsInATimeOutNotABlock) {
  // Loopback UDP drops at a full receiver and never blocks the sender; a
  // connected datagram pair whose reader reads nothing does fill up.
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, pair));
  UDP_SOCKET s = {};
  s.fd = pair[0];
  udp_socket_set_timeout(&s, 0, 50000);
  std::vector<uint8_t> big(1200, 1);
  const uint8_t* ptrs[UDP_SEND_MANY_MAX];
  int lens[UDP_SEND_MANY_MAX];
  for (int i = 0; i < UDP_SEND_MANY_MAX; i++) {
    ptrs[i] = big.data();
    lens[i] = int(big.size());
  }
  int total = 0;
  int last = 1;
  for (int round = 0; round < 1000 && last > 0; round++) {
    last = udp_socket_sendmany(&s, nullptr, ptrs, lens, UDP_SEND_MANY_MAX);
    if (last > 0) total += last;
  }
  EXPECT_GT(total, 0);
  EXPECT_EQ(0, last) << "the buffer filled: a time-out, reported as nothing sent";
  close(pair[0]);
  close(pair[1]);
}

TEST_F(UdpSendMany, SingleSend) {
  const uint8_t d[3] = {1, 2, 3};
  EXPECT_EQ(3, udp_socket_sendto(&sock_, &to_, d, 3));
  auto got = drain();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(std::vector<uint8_t>(d, d + 3), got[0]);
}

// No route to the address (the test's namespace has loopback only): each
// datagram is refused at once, counted and dropped, and the sends that
// follow go on.
TEST_F(UdpSendMany, RefusedDatagramsAreCountedAndDropped) {
  TRANSPORT_ADDR nowhere;
  ASSERT_EQ(0, transport_addr_set(&nowhere, "10.255.255.1", 9));
  uint8_t d[100] = {1};
  EXPECT_EQ(UDP_SEND_DROPPED, udp_socket_sendto(&sock_, &nowhere, d, sizeof(d)));
  const uint8_t* many[3] = {d, d, d};
  int lens[3] = {10, 20, 30};
  EXPECT_EQ(3, udp_socket_sendmany(&sock_, &nowhere, many, lens, 3));
  EXPECT_EQ(4u, sock_.send_errors);
  EXPECT_EQ(int(sizeof(d)), udp_socket_sendto(&sock_, &to_, d, sizeof(d)));
  EXPECT_EQ(1u, drain().size());
}

}  // namespace
