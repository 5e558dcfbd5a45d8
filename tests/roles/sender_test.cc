#include <gtest/gtest.h>

#include <chrono>

#include "hl7/mllp.h"
#include "roles/harness.h"

namespace kestravon::testing {
namespace {

TEST(Sender, SendsWholeCopiesUntilThePeerGoes) {
  Listener peer;
  // Set before the sender connects, so that its first copy is timed too.
  ASSERT_TRUE(peer.stampArrivals());
  Process sender({"127.0.0.1", std::to_string(peer.port())});
  Conn conn = peer.accept();
  ASSERT_TRUE(conn.valid());
  const std::string framed = buildHL7Message();
  // Four copies, identical and back to back on the stream, one a second,
  // timed as the system noted their arrival, which no late read moves. The
  // fourth leaves three pauses of a second after the first; above 3 s the
  // span takes only the sender's own work and wake-ups, which on a busy
  // 2-CPU machine with a sanitizer build stayed well within the bound.
  constexpr int kCopies = 4;
  constexpr auto kPauses = std::chrono::seconds(kCopies - 1);
  constexpr auto kLate = std::chrono::milliseconds(200);
  WallTime first, last;
  for (int i = 0; i < kCopies; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(conn.readStamped(framed.size(), &last), framed);
    ASSERT_NE(last, WallTime{}) << "the copy came with no arrival time";
    if (i == 0) first = last;
  }
  const auto span = last - first;
  recordFigure("sender_span", std::chrono::duration<double>(span).count());
  EXPECT_GE(span, kPauses) << "copies faster than one a second";
  EXPECT_LE(span, kPauses + kLate) << "copies slower than one a second";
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
