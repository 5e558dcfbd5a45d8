// The proxy on a system short of memory: with its address space capped, a
// connection that cannot get its threads or its buffers is refused alone,
// with a line on stderr, and every connection already open goes on relaying.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "roles/harness.h"

namespace kestravon::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kConnected = "[Proxy] Client connected, proxying...\n";
constexpr std::string_view kRefusal = "[Proxy] Cannot ";
constexpr Duration kRoundTrip{5000};

// A connection through the proxy: the client's end and the target's.
struct Link {
  int id = -1;
  Conn client;
  Conn target;
};

enum class Outcome { kOpened, kRefused, kBroken };

// A message each way, each read whole within the deadline.
bool roundTrip(Link& link) {
  const std::string ping = "ping " + std::to_string(link.id) + "\n";
  const std::string pong = "pong " + std::to_string(link.id) + "\n";
  return link.client.send(ping) && link.target.readExactly(ping.size(), kRoundTrip) == ping &&
         link.target.send(pong) && link.client.readExactly(pong.size(), kRoundTrip) == pong;
}

class ProxyUnderCap {
 public:
  ProxyUnderCap() : proxy_({"-p", "0", "127.0.0.1", std::to_string(target_.port())}) {
    port_ = proxy_.waitBannerPort();
    if (port_ <= 0) ADD_FAILURE() << "no port in the proxy's banner";
  }

  Process& proxy() { return proxy_; }

  // Opens connection `id`, one at a time, and tells whether the proxy took
  // it (it relays both ways) or refused it (one stderr line, and closed).
  // Anything else fails the test and returns kBroken. Its steps share one
  // wait: each follows at once on the one before.
  Outcome connect(int id, Link* link) {
    const Deadline deadline = deadlineAfter();
    const std::size_t refusals = countOf(proxy_.err(), kRefusal);
    const std::size_t connected = countOf(proxy_.out(), kConnected);
    link->id = id;
    link->client = connectTo(port_, timeLeft(deadline));
    if (!link->client.valid()) {
      ADD_FAILURE() << "connection " << id << ": the proxy does not accept";
      return Outcome::kBroken;
    }
    const bool moved = waitUntil(
        [&] {
          return countOf(proxy_.err(), kRefusal) > refusals ||
                 countOf(proxy_.out(), kConnected) > connected || !proxy_.running();
        },
        timeLeft(deadline));
    if (!proxy_.running()) return ended(id);
    if (!moved) {
      ADD_FAILURE() << "connection " << id << ": the proxy neither took nor refused it";
      return Outcome::kBroken;
    }
    // Reported connected: the proxy has called the target. It may still
    // fail to start the relays, and then ends both sides.
    if (countOf(proxy_.out(), kConnected) > connected) {
      link->target = target_.accept(timeLeft(deadline));
      if (!link->target.valid()) {
        ADD_FAILURE() << "connection " << id << ": reported connected, the target never called";
        return Outcome::kBroken;
      }
      if (roundTrip(*link)) {
        if (countOf(proxy_.err(), kRefusal) > refusals) {
          ADD_FAILURE() << "connection " << id << ": relays, yet was reported refused";
          return Outcome::kBroken;
        }
        return Outcome::kOpened;
      }
    }
    const bool reported =
        waitUntil([&] { return countOf(proxy_.err(), kRefusal) > refusals || !proxy_.running(); },
                  timeLeft(deadline));
    if (!proxy_.running()) return ended(id);
    if (!reported) {
      ADD_FAILURE() << "connection " << id << ": neither relays nor was reported refused";
      return Outcome::kBroken;
    }
    std::string got;
    if (!link->client.readUntilClosed(&got, timeLeft(deadline)) || !got.empty()) {
      ADD_FAILURE() << "connection " << id << ": refused, yet the client's side was not closed";
      return Outcome::kBroken;
    }
    if (link->target.valid() && !link->target.readUntilClosed(&got, timeLeft(deadline))) {
      ADD_FAILURE() << "connection " << id << ": refused, yet the target's side was not closed";
      return Outcome::kBroken;
    }
    return Outcome::kRefused;
  }

 private:
  Outcome ended(int id) {
    const int status = proxy_.wait();
    ADD_FAILURE() << "connection " << id << ": the proxy has ended (status " << status
                  << "); its last stderr line: " << lastLine(proxy_.err());
    return Outcome::kBroken;
  }

  Listener target_;
  Process proxy_;
  int port_ = -1;
};

// `bytes` each way at once, checked byte for byte at both ends. Unblocks and
// joins the senders whatever happens. False when the wait ran out before
// either end had its count of bytes.
bool expectRelaysBothWays(Link& link, std::size_t bytes) {
  SCOPED_TRACE("connection " + std::to_string(link.id));
  const std::string up = randomBytes(bytes, 2 * link.id + 1);
  const std::string down = randomBytes(bytes, 2 * link.id + 2);
  std::thread to_target([&] { link.client.send(up); });
  std::thread to_client([&] { link.target.send(down); });
  // Both directions at once, on one wait.
  const Deadline deadline = deadlineAfter();
  const std::string got_up = link.target.readExactly(up.size(), timeLeft(deadline));
  const std::string got_down = link.client.readExactly(down.size(), timeLeft(deadline));
  ::shutdown(link.client.fd(), SHUT_RDWR);
  ::shutdown(link.target.fd(), SHUT_RDWR);
  to_target.join();
  to_client.join();
  EXPECT_EQ(got_up.size(), up.size()) << "bytes that the target got of the client's";
  EXPECT_TRUE(got_up == up) << "the target got other bytes than the client sent";
  EXPECT_EQ(got_down.size(), down.size()) << "bytes that the client got of the target's";
  EXPECT_TRUE(got_down == down) << "the client got other bytes than the target sent";
  return got_up.size() == up.size() && got_down.size() == down.size();
}

// A handful of connections are opened without a cap; then the cap is set at
// the address space they leave the proxy holding, and raised a step after
// each refusal. A step is less than the smallest mapping that a connection
// needs, so that successive connections run out at each point of their
// setup in turn (thread, buffers, relay threads), until one fits whole;
// the sweep goes on until a second one has.
TEST(ProxyLimits, UnderAnAddressSpaceCapExtraConnectionsAreRefusedAloneAndTheRestRelay) {
  if (kSanitizerReservesAddressSpace) {
    GTEST_SKIP() << "the sanitizer reserves terabytes of address space: no cap can hold it";
  }
  constexpr int kHandful = 4;
  constexpr int kOpenUnderCap = 2;
  constexpr std::size_t kStep = 8 * 1024;
  constexpr int kMostAttempts = 3000;
  constexpr auto kSweepLimit = std::chrono::seconds(60);

  ProxyUnderCap setup;
  Process& proxy = setup.proxy();
  ASSERT_TRUE(proxy.waitStdout("Forwarding to "));
  std::vector<Link> open;
  for (int id = 0; id < kHandful; ++id) {
    Link link;
    ASSERT_TRUE(setup.connect(id, &link) == Outcome::kOpened);
    open.push_back(std::move(link));
  }
  const long size_kib = proxy.statusKiB("VmSize");
  ASSERT_GT(size_kib, 0);
  std::size_t cap = static_cast<std::size_t>(size_kib) * 1024;
  ASSERT_TRUE(proxy.limitAddressSpace(cap));

  int refused = 0;
  int opened_under_cap = 0;
  const auto deadline = Clock::now() + kSweepLimit;
  for (int id = kHandful; opened_under_cap < kOpenUnderCap; ++id) {
    ASSERT_LT(id, kHandful + kMostAttempts)
        << "no connection fitted under caps up to " << cap / 1024 << " KiB, "
        << (cap / 1024 - size_kib) << " KiB above what the first " << kHandful << " took";
    ASSERT_LT(Clock::now(), deadline);
    Link link;
    const Outcome outcome = setup.connect(id, &link);
    ASSERT_TRUE(outcome != Outcome::kBroken);
    if (outcome == Outcome::kOpened) {
      ++opened_under_cap;
      open.push_back(std::move(link));
    } else {
      ++refused;
      cap += kStep;
      ASSERT_TRUE(proxy.limitAddressSpace(cap));
    }
  }
  EXPECT_GT(refused, 0);

  // One line per refusal, and nothing else on stderr.
  const std::string err = proxy.err();
  EXPECT_EQ(countOf(err, "\n"), static_cast<std::size_t>(refused));
  for (std::size_t at = 0; at < err.size(); at = err.find('\n', at) + 1) {
    EXPECT_EQ(std::string_view(err).substr(at, kRefusal.size()), kRefusal)
        << "line: " << err.substr(at, err.find('\n', at) - at);
    if (err.find('\n', at) == std::string::npos) break;
  }

  // The connections open all along, and those that fitted under the cap,
  // still relay, bulk too (more than the proxy's small buffers hold, so that
  // they try to grow under the cap).
  // A connection that stopped relaying has had the whole wait: the ones
  // after it are not tried on what is left of it.
  for (Link& link : open) {
    if (!expectRelaysBothWays(link, 256 * 1024)) break;
  }
  EXPECT_TRUE(proxy.running());
}

}  // namespace
}  // namespace kestravon::testing
