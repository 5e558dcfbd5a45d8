// The command line as a user meets it: the usage text and the port errors.
#include <gtest/gtest.h>

#include <string>

#include "roles/harness.h"

namespace kestravon::testing {
namespace {

// The exact usage text the binary prints. The size check in the test catches an edit to this
// literal.
constexpr std::string_view kUsage =
    "Version: 1.7.16.39\n"
    "Usages:\n"
    "  kestravon.exe <ip> <port>          (send HL7 message)\n"
    "  kestravon.exe -s <port>            (start HL7 server)\n"
    "  kestravon.exe -s <port> [logfile]         (start HL7 server, optional log file)\n"
    "  kestravon.exe -s <port> -v [logfile]      (server with verbose YAML-like HL7 decode, "
    "optional log file)\n"
    "  kestravon.exe -r <port> [logfile]         (BC5000 receive mode, print incoming HL7, "
    "optional log file)\n"
    "  kestravon.exe -rc <ip> <port> [-q] (BC5000 receive client mode, print incoming HL7, "
    "optional: -q suppress ACK)\n"
    "  kestravon.exe -rs <port>           (simulate BC5000, send HL7 on connect)\n"
    "  kestravon.exe -p <listen_port> <target_ip> <target_port> [logfile] (proxy HL7 "
    "traffic)\n";

// Each malformed argument list prints usage on stdout and nothing on stderr, and exits with 0.
// That covers no arguments, a missing port, the upper-case "-S", too many or unknown arguments, a
// short proxy line and "--help".
TEST(CommandLine, UsageTextByteForByte) {
  ASSERT_EQ(kUsage.size(), 710u);
  const std::vector<std::vector<std::string>> cases = {{},
                                                       {"-s"},
                                                       {"-S", "2575", "-v"},
                                                       {"-s", "1", "2", "3", "4"},
                                                       {"a", "b", "c"},
                                                       {"-p", "1", "x"},
                                                       {"--help"}};
  for (const auto& args : cases) {
    Process p(args);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.out(), kUsage);
    EXPECT_EQ(p.err(), "");
  }
}

// An unusable port ends with status 2 and one stderr line that quotes the text as given, empty
// text included. A value past 32 bits is rejected rather than wrapped.
TEST(CommandLine, UnusablePortStartsNothing) {
  const struct {
    std::vector<std::string> args;
    std::string_view want;
  } kCases[] = {
      {{"-s", "70000"}, "Invalid port: 70000 (expected 0-65535)\n"},
      {{"-s", "-1", "-v"}, "Invalid port: -1 (expected 0-65535)\n"},
      {{"127.0.0.1", "abc"}, "Invalid port: abc (expected 0-65535)\n"},
      {{"-rc", "127.0.0.1", "99999999999"}, "Invalid port: 99999999999 (expected 0-65535)\n"},
      {{"-rs", ""}, "Invalid port:  (expected 0-65535)\n"},
      // Both proxy ports are read before anything starts.
      {{"-p", "2575", "127.0.0.1", "65536"}, "Invalid port: 65536 (expected 0-65535)\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[1]);
    Process p(c.args);
    EXPECT_EQ(p.wait(), 2);
    EXPECT_EQ(p.err(), c.want);
    EXPECT_EQ(p.out(), "");
  }
}

// Port 0 asks the system for a free port; the banner must name that one, or
// nobody can connect without asking the system.
TEST(CommandLine, PortZeroBannerNamesTheBoundPort) {
  // Gives the proxy case a live target port to name.
  Listener target;
  const struct {
    std::vector<std::string> args;
    std::string_view banner;
    std::string_view on_connect;  // what the role prints for a peer
  } kCases[] = {
      {{"-s", "0"}, "HL7 server listening on port ", ""},
      {{"-rs", "0"},
       "Simulated BC5000 server listening on port ",
       "Client connected: 127.0.0.1. Total: 1\n"},
      {{"-p", "0", "127.0.0.1", std::to_string(target.port())},
       "Proxy HL7 server listening on port ",
       "[Proxy] Client connected, proxying...\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    Process role(c.args);
    // The address line follows the banner, so the banner's first line is complete once it appears.
    ASSERT_TRUE(role.waitStdout("\nLocal IP addresses: "));
    const std::string out = role.out();
    ASSERT_TRUE(out.starts_with(c.banner)) << out;
    // The port is the text between the banner and the first newline.
    const std::string number = out.substr(c.banner.size(), out.find('\n') - c.banner.size());
    const int port = std::stoi(number);
    // stoi accepts "2575x" or " 2575" as 2575; converting back and comparing rejects such text.
    EXPECT_EQ(std::to_string(port), number);
    // A positive port shows the role did not echo the 0 it was given.
    EXPECT_GT(port, 0);
    Conn peer = connectTo(port, Duration(2000));
    ASSERT_TRUE(peer.valid()) << "nothing listens on port " << number;
    // The "-s" role prints nothing when a peer connects, so it has no line to wait for.
    if (!c.on_connect.empty()) {
      EXPECT_TRUE(role.waitStdout(c.on_connect)) << "the connection was not reported";
    }
    // For the server role, bytes sent by the peer must appear on stdout, which proves the named
    // port reaches it.
    if (c.args[0] == "-s") {
      ASSERT_TRUE(peer.send("MSH|^~\\&|zero"));
      EXPECT_TRUE(role.waitStdout("MSH|^~\\&|zero")) << "what the peer sent was not shown";
    }
  }
}

}  // namespace
}  // namespace kestravon::testing
