#include <gtest/gtest.h>

#include <chrono>

#include "hl7/mllp.h"
#include "roles/harness.h"

namespace kestravon::testing {
namespace {

TEST(Sender, SendsWholeCopiesUntilThePeerGoes) {
  Listener peer;
  Process sender({"127.0.0.1", std::to_string(peer.port())});
  Conn conn = peer.accept();
  ASSERT_TRUE(conn.valid());
  const std::string framed = buildHL7Message();
  // Four copies, identical and back to back on the stream, one a second. The
  // fourth leaves three pauses of at least a second after the first, so the
  // span between their reads is at least 3 s, less how late the first read
  // came back (a second is allowed). The upper bound leaves seconds for a
  // slow build on a busy machine, and a pause of 3 s, at 9 s, still fails it.
  constexpr int kCopies = 4;
  std::chrono::steady_clock::time_point first;
  for (int i = 0; i < kCopies; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(conn.readExactly(framed.size()), framed);
    if (i == 0) first = std::chrono::steady_clock::now();
  }
  const auto span = std::chrono::steady_clock::now() - first;
  EXPECT_GE(span, std::chrono::milliseconds(2000)) << "copies faster than one a second";
  EXPECT_LE(span, std::chrono::milliseconds(6000)) << "copies slower than one a second";
  ASSERT_TRUE(sender.waitStdoutCount("HL7 message sent.\n", kCopies));
  conn.close();
  // The sender learns of the close only through a failing send.
  EXPECT_EQ(sender.wait(Duration(15000)), 0);
  EXPECT_EQ(countOf(sender.out(), "HL7 message sent.\n") * 18, sender.out().size());
  EXPECT_EQ(sender.err(), "Send failed\n");
}

TEST(Sender, ConnectFailures) {
  // Nothing listening, and texts that are no dotted IPv4 address: no attempt
  // is made towards 255.255.255.255 or a resolved name.
  const std::vector<std::string> kAddresses = {"127.0.0.1", "localhost", "-rc", "1.2.3",
                                               "127.0.0.1 "};
  const ClosedPort nowhere;
  for (const auto& address : kAddresses) {
    SCOPED_TRACE(address);
    Process sender({address, std::to_string(nowhere.port())});
    EXPECT_EQ(sender.wait(), 1) << "nothing was sent";
    EXPECT_EQ(sender.err(), "Connection failed\n");
    EXPECT_EQ(sender.out(), "");
  }
}

}  // namespace
}  // namespace kestravon::testing
