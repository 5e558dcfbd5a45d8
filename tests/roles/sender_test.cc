#include <gtest/gtest.h>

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
  // Two copies, a second apart, identical and back to back on the stream.
  EXPECT_EQ(conn.readExactly(2 * framed.size()), framed + framed);
  ASSERT_TRUE(sender.waitStdoutCount("HL7 message sent.\n", 2));
  conn.close();
  // The sender learns of the close only through a failing send.
  EXPECT_EQ(sender.wait(Duration(15000)), 0);
  EXPECT_TRUE(sender.out().starts_with("HL7 message sent.\nHL7 message sent.\n"));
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
