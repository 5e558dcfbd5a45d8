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
bool expectAckForNonHL7(Conn& device) {
  const std::string packet = device.readExactly(60);
  EXPECT_TRUE(packet.starts_with("\x0bMSH|^~\\&|||||")) << packet;
  EXPECT_TRUE(packet.ends_with("||ACK^R01||P|2.3||||||\rMSA|AA|\x1c\r")) << packet;
  return packet.size() == 60;
}

// The port that the banner at the head of the log at `path` names, once
// it is there; -1 at the deadline.
int waitLoggedPort(const std::string& path) {
  int port = -1;
  waitUntil([&] { return (port = bannerPort(readFile(path))) > 0; });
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
    Conn conn = device.accept();
    ASSERT_TRUE(conn.valid());
    for (const std::string_view chunk : {"first", "second"}) {
      ASSERT_TRUE(conn.send(chunk));
      ASSERT_TRUE(expectAckForNonHL7(conn)) << "no ACK packet for \"" << chunk << "\"";
    }
    // The device ends its side and the client ends with it: all that the
    // client sent up to its end is on the wire by then.
    conn.shutdownWrite();
    std::string rest;
    EXPECT_TRUE(conn.readUntilClosed(&rest));
    EXPECT_EQ(rest, "");
    EXPECT_EQ(client.wait(), 0);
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
    const int port = waitLoggedPort(log);
    ASSERT_GT(port, 0);
    for (int i = 1; i <= 2; ++i) {
      Conn peer = connectTo(port);
      ASSERT_TRUE(peer.send(buildHL7Message()));
      EXPECT_TRUE(waitFileCount(log, dumpBlock(buildHL7Message()), i));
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
    const int port = proxy.waitBoundPort();
    ASSERT_GT(port, 0);
    Conn client = connectTo(port);
    Conn upstream = target.accept();
    ASSERT_TRUE(upstream.valid());
    ASSERT_TRUE(client.send("ping"));
    EXPECT_EQ(upstream.readExactly(4), "ping");
    ASSERT_TRUE(upstream.send("pong"));
    EXPECT_EQ(client.readExactly(4), "pong");
    EXPECT_TRUE(waitUntil([&] { return readFile(log) == "[C->T]ping[T->C]pong"; }))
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
  ASSERT_NE(seen.find(block), std::string::npos) << seen;
  close(pipe_fds[0]);

  // The console is written before the log: the block may reach it a moment
  // after the pipe.
  ASSERT_TRUE(waitFileCount(log, block, 1));
  std::string expected = readFile(log);
  ASSERT_TRUE(expected.starts_with(banner_head)) << expected;
  ASSERT_TRUE(expected.ends_with(block)) << expected;
  // Later blocks, from this peer and from new ones, all land in the log.
  for (int i = 0; i < 5; ++i) {
    const std::string text = "MSH|^~\\&|later " + std::to_string(i);
    Conn fresh = i % 2 == 1 ? connectTo(port) : Conn();
    ASSERT_TRUE((fresh.valid() ? fresh : peer).send(text));
    expected += dumpBlock(text);
    EXPECT_TRUE(waitUntil([&] { return readFile(log) == expected; })) << readFile(log);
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
  EXPECT_EQ(conn.readExactly(3 * framed.size()), framed + framed + framed);
  EXPECT_TRUE(sender.running());
  conn.close();
  EXPECT_EQ(sender.wait(Duration(15000)), 0);
  EXPECT_EQ(sender.err(), "Send failed\n");
}

}  // namespace
}  // namespace kestravon::testing
