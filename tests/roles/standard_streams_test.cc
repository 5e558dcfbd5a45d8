// Every role started with its standard output and error closed, or with a
// console pipe whose reader goes away: console text must never reach a
// socket or a log, and no role may be ended by its console.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "hl7/hl7_parser.h"
#include "hl7/mllp.h"
#include "roles/harness.h"

namespace kestravon::testing {
namespace {

constexpr Streams kNoConsole = {kClosed, kClosed};
constexpr std::string_view kReport = "Sent ACK packet in response.\n";

std::string dumpBlock(std::string_view chunk) { return HL7Parser(chunk).toDebugText() + "\n"; }

// Reads one ACK packet for a chunk that holds no MSH segment: framed, an
// empty control ID, version 2.3, no character set; nothing else around it.
// False when no whole packet came: nothing later can come either.
bool expectAckForNonHL7(Conn& device, Duration timeout) {
  const std::string packet = device.readExactly(60, timeout);
  EXPECT_TRUE(packet.starts_with("\x0bMSH|^~\\&|||||")) << packet;
  EXPECT_TRUE(packet.ends_with("||ACK^R01||P|2.3||||||\rMSA|AA|\x1c\r")) << packet;
  return packet.size() == 60;
}

// The port that the banner at the head of the log at `path` names, once
// it is there; -1 at the deadline.
int waitLoggedPort(const std::string& path, Duration timeout = kWait) {
  int port = -1;
  waitUntil([&] { return (port = bannerPort(readFile(path))) > 0; }, timeout);
  return port;
}

TEST(ClosedConsole, ClientRolesPutOnlyTheirProtocolOnTheWire) {
  // Before a fix, the first socket took descriptor 1 and every console line
  // went to the peer between the frames.
  {
    SCOPED_TRACE("sender");
    Listener peer;
    Process sender({"127.0.0.1", std::to_string(peer.port())}, {}, kNoConsole);
    Conn conn = peer.accept();
    ASSERT_TRUE(conn.valid());
    const std::string framed = buildHL7Message();
    EXPECT_EQ(conn.readExactly(3 * framed.size()), framed + framed + framed);
  }
  const struct {
    const char* name;
    bool with_log;
  } kReceivers[] = {{"-rc <ip> <port>", false}, {"-r <port> <logfile>", true}};
  for (const auto& r : kReceivers) {
    SCOPED_TRACE(r.name);
    Listener device;
    TempDir dir;
    const std::string log = dir.path("receive.log");
    const std::string port = std::to_string(device.port());
    Process client(r.with_log ? std::vector<std::string>{"-r", port, log}
                              : std::vector<std::string>{"-rc", "127.0.0.1", port},
                   {}, kNoConsole);
    const Deadline deadline = deadlineAfter();
    Conn conn = device.accept(timeLeft(deadline));
    ASSERT_TRUE(conn.valid()) << "the client did not connect";
    for (const std::string_view chunk : {"first", "second"}) {
      ASSERT_TRUE(conn.send(chunk));
      ASSERT_TRUE(expectAckForNonHL7(conn, timeLeft(deadline)))
          << "no ACK packet for \"" << chunk << "\"";
    }
    // The device ends its side and the client ends with it: all that the
    // client sent up to its end is on the wire by then.
    conn.shutdownWrite();
    std::string rest;
    EXPECT_TRUE(conn.readUntilClosed(&rest, timeLeft(deadline)))
        << "the client did not close its side once the device had";
    EXPECT_EQ(rest, "");
    EXPECT_EQ(client.wait(timeLeft(deadline)), 0) << "the client did not end with the device";
    if (r.with_log) {
      // What the log holds every day, and not a byte of the console's echo.
      EXPECT_EQ(readFile(log), "Connected to HL7 server device at 127.0.0.1:" + port +
                                   "\n[RAW] first\n" + std::string(kReport) + "[RAW] second\n" +
                                   std::string(kReport));
    }
  }
}

TEST(ClosedConsole, ListeningRolesKeepServing) {
  TempDir dir;
  {
    SCOPED_TRACE("-s <port> <logfile>");
    const std::string log = dir.path("server.log");
    Process server({"-s", "0", log}, {}, kNoConsole);
    const Deadline deadline = deadlineAfter();
    const int port = waitLoggedPort(log, timeLeft(deadline));
    ASSERT_GT(port, 0) << "no banner in the log";
    for (int i = 1; i <= 2; ++i) {
      Conn peer = connectTo(port, timeLeft(deadline));
      ASSERT_TRUE(peer.send(buildHL7Message())) << "peer " << i;
      ASSERT_TRUE(waitFileCount(log, dumpBlock(buildHL7Message()), i, timeLeft(deadline)))
          << "peer " << i << "'s block never reached the log";
    }
    const std::string text = readFile(log);
    EXPECT_TRUE(text.starts_with("HL7 server listening on port " + std::to_string(port) + "\n"))
        << text;
    EXPECT_TRUE(server.running());
  }
  {
    SCOPED_TRACE("-rs <port>");
    Process device({"-rs", "0"}, {}, kNoConsole);
    const int port = device.waitBoundPort();
    ASSERT_GT(port, 0);
    Conn client = connectTo(port);
    // The first pass, heartbeat or message, reaches the client.
    const std::string first = client.readExactly(1, Duration(8000));
    EXPECT_TRUE(first == "\x02" || first == "\x0b") << first;
    EXPECT_TRUE(device.running());
  }
  {
    SCOPED_TRACE("-p <port> <ip> <port> <logfile>");
    Listener target;
    const std::string log = dir.path("proxy.log");
    Process proxy({"-p", "0", "127.0.0.1", std::to_string(target.port()), log}, {}, kNoConsole);
    const Deadline deadline = deadlineAfter();
    const int port = proxy.waitBoundPort(timeLeft(deadline));
    ASSERT_GT(port, 0) << "the proxy does not listen";
    Conn client = connectTo(port, timeLeft(deadline));
    Conn upstream = target.accept(timeLeft(deadline));
    ASSERT_TRUE(upstream.valid()) << "the proxy did not connect to the target";
    ASSERT_TRUE(client.send("ping"));
    ASSERT_EQ(upstream.readExactly(4, timeLeft(deadline)), "ping")
        << "the proxy did not relay the client's bytes";
    ASSERT_TRUE(upstream.send("pong"));
    ASSERT_EQ(client.readExactly(4, timeLeft(deadline)), "pong")
        << "the proxy did not relay the target's answer";
    EXPECT_TRUE(
        waitUntil([&] { return readFile(log) == "[C->T]ping[T->C]pong"; }, timeLeft(deadline)))
        << readFile(log);
    EXPECT_TRUE(proxy.running());
  }
}

// A console pipe whose reader has gone: the role goes on, and what it logs
// is complete.
TEST(BrokenConsole, DecodingServerKeepsLoggingEveryBlock) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  TempDir dir;
  const std::string log = dir.path("server.log");
  Process server({"-s", "0", log}, {}, Streams{pipe_fds[1], kCaptured});
  close(pipe_fds[1]);
  const int port = waitLoggedPort(log);
  ASSERT_GT(port, 0);

  // The banner, then the first block; then the reader goes, as `head` would.
  const std::string banner_head = "HL7 server listening on port " + std::to_string(port) + "\n";
  const std::string first = "MSH|^~\\&|first";
  const std::string block = dumpBlock(first);
  Conn peer = connectTo(port);
  ASSERT_TRUE(peer.send(first));
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (seen.find(block) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p = {pipe_fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(pipe_fds[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_NE(seen.find(block), std::string::npos)
      << "the first block never reached the console pipe, which had: " << seen;
  close(pipe_fds[0]);

  // The console is written before the log: the block may reach it a moment
  // after the pipe.
  ASSERT_TRUE(waitFileCount(log, block, 1));
  std::string expected = readFile(log);
  ASSERT_TRUE(expected.starts_with(banner_head)) << expected;
  ASSERT_TRUE(expected.ends_with(block)) << expected;
  // Later blocks, from this peer and from new ones, all land in the log.
  // The log is compared whole: once a block is missing, no later comparison
  // can hold.
  const Deadline later = deadlineAfter();
  for (int i = 0; i < 5; ++i) {
    const std::string text = "MSH|^~\\&|later " + std::to_string(i);
    Conn fresh = i % 2 == 1 ? connectTo(port, timeLeft(later)) : Conn();
    ASSERT_TRUE((fresh.valid() ? fresh : peer).send(text)) << "later block " << i;
    expected += dumpBlock(text);
    ASSERT_TRUE(waitUntil([&] { return readFile(log) == expected; }, timeLeft(later)))
        << "the log is not the blocks so far and later block " << i << ": " << readFile(log);
  }
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.err(), "");
}

TEST(BrokenConsole, SenderEndsOnlyWhenASendFails) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  Listener peer;
  Process sender({"127.0.0.1", std::to_string(peer.port())}, {}, Streams{pipe_fds[1], kCaptured});
  close(pipe_fds[1]);
  close(pipe_fds[0]);  // nobody reads the console at all
  Conn conn = peer.accept();
  ASSERT_TRUE(conn.valid());
  const std::string framed = buildHL7Message();
  // A sender that has not sent its messages has not had a send fail either.
  ASSERT_EQ(conn.readExactly(3 * framed.size()), framed + framed + framed)
      << "the sender did not send its three messages";
  EXPECT_TRUE(sender.running());
  conn.close();
  EXPECT_EQ(sender.wait(Duration(15000)), 0);
  EXPECT_EQ(sender.err(), "Send failed\n");
}

}  // namespace
}  // namespace kestravon::testing
