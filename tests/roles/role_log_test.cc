// The log of the logging roles when resources run short: once the role's log
// has opened, every connection's blocks reach it, and a write that fails is
// told once, not hidden and not repeated for every block.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hl7/hl7_parser.h"
#include "roles/harness.h"

namespace kestravon::testing {
namespace {

// Many peers connected at once, each with a chunk of its own, while the role
// can hold only a few descriptors more than its connections take.
TEST(RoleLog, EveryConnectionLogsUnderATightDescriptorLimit) {
  const struct {
    const char* name;
    bool proxy;
    int peers;  // each takes one descriptor of the server, two of the proxy
  } kCases[] = {{"-s", false, 40}, {"-p", true, 24}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string log = dir.path("role.log");
    Listener target;
    Process role(c.proxy ? std::vector<std::string>{"-p", "0", "127.0.0.1",
                                                    std::to_string(target.port()), log}
                         : std::vector<std::string>{"-s", "0", log});
    const int port = role.waitBannerPort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(role.waitStdoutCount("\n", c.proxy ? 3 : 2));
    ASSERT_TRUE(role.limitDescriptors(64));

    std::vector<Conn> peers;
    std::vector<Conn> upstream;
    for (int i = 0; i < c.peers; ++i) {
      peers.push_back(connectTo(port));
      ASSERT_TRUE(peers.back().valid());
      if (c.proxy) {
        upstream.push_back(target.accept());
        ASSERT_TRUE(upstream.back().valid()) << "peer " << i;
      }
    }
    std::vector<std::string> units;
    for (int i = 0; i < c.peers; ++i) {
      const std::string text = "MSH|^~\\&|peer " + std::to_string(i) + "|";
      ASSERT_TRUE(peers[i].send(text));
      if (c.proxy) {
        ASSERT_EQ(upstream[i].readExactly(text.size()), text)
            << "the proxy did not relay peer " << i << "'s bytes";
      }
      units.push_back(c.proxy ? "[C->T]" + text : HL7Parser(text).toDebugText() + "\n");
    }
    // One bound for them all, so that a role that logs none of them fails
    // as soon as one that logs them all would pass.
    const auto missing = [&] {
      const std::string logged = readFile(log);
      std::vector<int> absent;  // peers
      for (int i = 0; i < c.peers; ++i) {
        if (logged.find(units[i]) == std::string::npos) absent.push_back(i);
      }
      return absent;
    };
    waitUntil([&] { return missing().empty(); });
    const std::vector<int> absent = missing();
    EXPECT_TRUE(absent.empty()) << "what " << absent.size() << " of " << c.peers
                                << " peers sent never reached the log, peer "
                                << (absent.empty() ? -1 : absent[0]) << "'s among them";
    EXPECT_EQ(role.err(), "");
  }
}

// A log on a device that takes no byte: one line on standard error, and the
// role goes on doing its work.
TEST(RoleLog, WriteFailureIsToldOnceAndTheRoleGoesOn) {
  const std::string kFailure = "Failed to write log file: /dev/full: No space left on device\n";
  // Each role's exchanges share one deadline: a role that has stopped fails
  // its part once, not once for every exchange still to come.
  {
    SCOPED_TRACE("-s");
    Process server({"-s", "0", "/dev/full"});
    const Deadline deadline = deadlineAfter();
    ASSERT_TRUE(server.waitStderr(kFailure, timeLeft(deadline)))
        << "the banner's failed write was not told";
    const int port = server.waitBannerPort(timeLeft(deadline));
    ASSERT_GT(port, 0) << "no banner";
    for (int i = 0; i < 3; ++i) {
      Conn peer = connectTo(port, timeLeft(deadline));
      const std::string text = "MSH|^~\\&|" + std::to_string(i);
      ASSERT_TRUE(peer.send(text)) << "peer " << i;
      ASSERT_TRUE(server.waitStdout(HL7Parser(text).toDebugText() + "\n", timeLeft(deadline)))
          << "peer " << i << "'s block never showed";
    }
    EXPECT_EQ(server.err(), kFailure);
  }
  {
    SCOPED_TRACE("-p");
    Listener target;
    Process proxy({"-p", "0", "127.0.0.1", std::to_string(target.port()), "/dev/full"});
    const Deadline deadline = deadlineAfter();
    const int port = proxy.waitBannerPort(timeLeft(deadline));
    ASSERT_GT(port, 0) << "no banner";
    Conn client = connectTo(port, timeLeft(deadline));
    Conn upstream = target.accept(timeLeft(deadline));
    ASSERT_TRUE(upstream.valid()) << "the proxy did not connect to the target";
    for (const std::string_view text : {"one", "two", "three"}) {
      ASSERT_TRUE(client.send(text));
      ASSERT_EQ(upstream.readExactly(text.size(), timeLeft(deadline)), text)
          << "the proxy did not relay \"" << text << "\"";
      ASSERT_TRUE(proxy.waitStdout("[C->T] " + std::string(text) + "\n", timeLeft(deadline)))
          << "\"" << text << "\" was relayed and never shown";
    }
    EXPECT_TRUE(waitUntil([&] { return proxy.err() == kFailure; }, timeLeft(deadline)))
        << proxy.err();
  }
  {
    SCOPED_TRACE("-r");
    Listener device;
    Process client({"-r", std::to_string(device.port()), "/dev/full"});
    const Deadline deadline = deadlineAfter();
    Conn conn = device.accept(timeLeft(deadline));
    ASSERT_TRUE(conn.valid()) << "the client did not connect";
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(conn.send("\x02"));
      ASSERT_TRUE(
          client.waitStdoutCount("[Heartbeat packet received]\n", i + 1, timeLeft(deadline)))
          << "heartbeat " << i + 1 << " was not reported";
    }
    conn.close();
    EXPECT_EQ(client.wait(timeLeft(deadline)), 0) << "the client did not end with the device";
    EXPECT_EQ(client.err(), kFailure);
  }
}

}  // namespace
}  // namespace kestravon::testing
