// The simulated BC5000 device against scripted clients and against the
// project's own receive client. The first broadcast comes 5 seconds after
// start, so each run covers many cases at once.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "hl7/mllp.h"
#include "net/platform.h"
#include "roles/harness.h"

namespace kestravon::testing {
namespace {

constexpr Duration kPass{20000};  // the first broadcast pass, with room to spare

std::string registered(std::size_t total) {
  return "Client connected: 127.0.0.1. Total: " + std::to_string(total) + "\n";
}

// Reads a client's stream up to and including the next framed message and
// checks that nothing but heartbeat bytes came before it.
std::string readMessage(Conn& conn) {
  for (;;) {
    const std::string byte = conn.readExactly(1, kPass);
    if (byte.empty()) return "";
    if (byte[0] != 0x02) {
      EXPECT_EQ(byte[0], kVT) << "only heartbeats may come before a message";
      return byte + conn.readExactly(buildHL7Message().size() - 1);
    }
  }
}

TEST(SimulatedServer, RegistersClientsAndJudgesEachAnswer) {
  const std::string framed = buildHL7Message();
  const std::string ack = "\x0bMSH|^~\\&|||||20250101120000||ACK^R01|59|P|2.3.1\rMSA|AA|59\r\x1c\r";
  const struct {
    const char* what;
    std::string answer;
    bool valid;
  } kAnswers[] = {
      {"an ACK packet; NUL and high bytes printed unchanged", ack + std::string("\0\x80\xff", 3),
       true},
      {"the three texts anywhere, unframed", "MSA|AA and ACK and MSH", true},
      {"MSA|AA alone", "MSA|AA|59", false},
      {"another acknowledgement code", "MSH|^~\\&|||||||ACK^R01|59\rMSA|AE|59\r", false},
      {"lower case", "msh|ack|msa|aa", false},
      {"the message echoed", framed, false},
      // One receive takes 4095 bytes; MSA|AA lies just beyond them.
      {"longer than one read", "MSH ACK " + std::string(4087, 'x') + "MSA|AA", false},
  };

  Process server({"-rs", "0"});
  const int port = server.waitBannerPort();
  ASSERT_GT(port, 0);
  const std::string banner = "Simulated BC5000 server listening on port " + std::to_string(port) +
                             "\nLocal IP addresses: ";
  ASSERT_TRUE(server.waitStdout(banner));

  // Registered one after another, so that every pass takes them in this order.
  std::vector<Conn> answerers;
  std::size_t total = 0;
  for (std::size_t i = 0; i < std::size(kAnswers); ++i) {
    answerers.push_back(connectTo(port));
    ASSERT_TRUE(server.waitStdout(registered(++total)));
  }
  Conn gone = connectTo(port);
  ASSERT_TRUE(server.waitStdout(registered(++total)));
  gone.close();
  Conn silent = connectTo(port);
  ASSERT_TRUE(server.waitStdout(registered(++total)));

  // The server waits for each answer before it sends to the next client.
  for (std::size_t i = 0; i < answerers.size(); ++i) {
    SCOPED_TRACE(kAnswers[i].what);
    ASSERT_EQ(readMessage(answerers[i]), framed);
    ASSERT_TRUE(answerers[i].send(kAnswers[i].answer));
  }
  ASSERT_TRUE(server.waitStdout("No ACK received from client (timeout).\n", kPass));
  EXPECT_EQ(readMessage(silent), framed);

  std::string expected;
  for (std::size_t i = 1; i <= total; ++i) expected += registered(i);
  for (const auto& a : kAnswers) {
    expected += "Sent HL7 message to client 127.0.0.1\nReceived ACK from client: " +
                a.answer.substr(0, 4095) + "\n" +
                (a.valid ? "ACK packet is valid.\n" : "ACK packet is INVALID!\n");
  }
  // The client that closed: either its send already fails (its peer reset the
  // connection on a heartbeat), or the wait finds the connection closed.
  const std::string gone_failed = "Send HL7 failed for client 127.0.0.1\n";
  const std::string gone_closed =
      "Sent HL7 message to client 127.0.0.1\nNo ACK received (connection closed or empty).\n";
  const std::string timed_out =
      "Sent HL7 message to client 127.0.0.1\nNo ACK received from client (timeout).\n";

  const std::string out = server.out();
  ASSERT_TRUE(out.starts_with(banner));
  const std::string rest = out.substr(out.find('\n', banner.size()) + 1);
  EXPECT_TRUE(rest == expected + gone_failed + timed_out ||
              rest == expected + gone_closed + timed_out)
      << rest;
  EXPECT_EQ(server.err(), "");
}

std::size_t openDescriptors(pid_t pid) {
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(fds),
                                                std::filesystem::directory_iterator()));
}

// Clients that come and go stay on the list and in every pass, but do not
// keep a descriptor each for the life of the process.
TEST(SimulatedServer, ClientsThatHaveGoneAreReportedButLetGo) {
  constexpr std::size_t kGone = 20;
  Process server({"-rs", "0"});
  const int port = server.waitBannerPort();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(server.waitStdout("Local IP addresses: "));
  const std::size_t before = openDescriptors(server.pid());
  for (std::size_t i = 1; i <= kGone; ++i) {
    Conn client = connectTo(port);
    ASSERT_TRUE(server.waitStdout(registered(i)));
  }
  // Two passes: the connections are found gone, and are still reported.
  const std::string failed = "Send HL7 failed for client 127.0.0.1\n";
  ASSERT_TRUE(server.waitStdoutCount(failed, 2 * kGone, Duration(40000)));
  EXPECT_EQ(openDescriptors(server.pid()), before);
  EXPECT_EQ(countOf(server.out(), "Sent HL7"), countOf(server.out(), "No ACK received"));
  EXPECT_EQ(countOf(server.out(), "Total: "), kGone);
}

TEST(SimulatedServer, ListenerFailureStartsNothing) {
  Listener taken;
  TempDir dir;
  const std::string port = std::to_string(taken.port());
  const std::string log = dir.path("proxy.log");
  const std::vector<std::vector<std::string>> kCommands = {{"-rs", port},
                                                           {"-p", port, "127.0.0.1", port, log}};
  for (const auto& command : kCommands) {
    SCOPED_TRACE(command[0]);
    Process role(command);
    EXPECT_EQ(role.wait(), 1);
    EXPECT_TRUE(role.err().starts_with("Cannot listen on port " + port + ": ")) << role.err();
    EXPECT_EQ(countOf(role.err(), "\n"), 1u);
    EXPECT_EQ(role.out(), "");
  }
  // The proxy gave up before it opened its log.
  EXPECT_FALSE(std::filesystem::exists(log));
}

// The device and the project's own receive client judge each other sound.
TEST(SimulatedServer, ReceiveClientAnswersWithAValidAck) {
  Process server({"-rs", "0"});
  const int port = server.waitBannerPort();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(server.waitStdout("Local IP addresses: "));
  Process client({"-rc", "127.0.0.1", std::to_string(port)});
  ASSERT_TRUE(server.waitStdout(registered(1)));
  ASSERT_TRUE(server.waitStdout("ACK packet is valid.\n", kPass));
  const std::string out = server.out();
  const std::size_t at = out.find("Received ACK from client: \x0bMSH|");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find("|ACK^R01|59|", at), std::string::npos);
  EXPECT_NE(out.find("\rMSA|AA|59", at), std::string::npos);
  EXPECT_EQ(countOf(out, "INVALID"), 0u);
  // Heartbeats come every 3 seconds; one arrives on its own sooner or later.
  EXPECT_TRUE(client.waitStdout("[Heartbeat packet received]\n", kPass));
}

// The bound the server puts on every send to a client: a peer that stopped
// reading makes the send fail instead of blocking it (and the lock it sends
// under) for ever. Through the role itself this would take minutes, since a
// loopback connection buffers megabytes and the server sends a kilobyte
// every few seconds. Both buffers are set small here, so that the send is
// far more than they hold whatever the system would have tuned them to.
TEST(SimulatedServer, SendTimeOutEndsASendToAPeerThatStoppedReading) {
  constexpr int kBuffer = 64 * 1024;
  Listener peer(kBuffer);
  net::Socket socket = net::connectTcp("127.0.0.1", peer.port());
  ASSERT_TRUE(socket.valid());
  ASSERT_EQ(setsockopt(socket.fd(), SOL_SOCKET, SO_SNDBUF, &kBuffer, sizeof(kBuffer)), 0);
  Conn stalled = peer.accept();
  ASSERT_TRUE(stalled.valid());
  net::setSendTimeout(socket, 1);
  EXPECT_FALSE(net::sendAll(socket, std::string(64 << 20, 'x')));
}

}  // namespace
}  // namespace kestravon::testing
