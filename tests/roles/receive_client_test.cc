// The receive client against a scripted device: heartbeats, marked dumps, the
// ACK packets on the wire, their echo, and what the log keeps.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <ctime>

#include "hl7/mllp.h"
#include "roles/harness.h"

namespace kestravon::testing {
namespace {

using std::string_literals::operator""s;

constexpr std::string_view kHeartbeatLine = "[Heartbeat packet received]\n";
constexpr std::string_view kReport = "Sent ACK packet in response.\n";

// The child's clock reads local time in a zone 5:45 east of UTC, an offset
// that no default zone of a test machine has.
const std::vector<std::string> kZone = {"TZ=KTM-5:45"};
constexpr std::time_t kZoneOffset = 5 * 3600 + 45 * 60;

std::string zoneTimestamp(std::time_t t) {
  const std::time_t shifted = t + kZoneOffset;
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  char text[15] = {};
  std::strftime(text, sizeof(text), "%Y%m%d%H%M%S", &tm);
  return text;
}

// The bytes as the console shows them: the four markers, nothing else changed.
std::string marked(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    switch (c) {
      case 0x0B:
        out += "[VT]";
        break;
      case 0x1C:
        out += "[FS]";
        break;
      case 0x0D:
        out += "[CR]";
        break;
      case 0x0A:
        out += "[LF]";
        break;
      default:
        out += c;
    }
  }
  return out;
}

struct AckFields {
  std::string control_id;
  std::string version;
  std::string charset;
};

std::size_t ackSize(const AckFields& f) {
  return 57 + 2 * f.control_id.size() + f.version.size() + f.charset.size();
}

// Reads one ACK packet from the device's side into `*out` and checks it
// byte for byte; its timestamp must be local time in the child's zone
// between `before` and the moment it arrived. False when no whole packet
// came: what the client does after it cannot be judged then.
bool readAck(Conn& device, const AckFields& f, std::time_t before, std::string* out,
             Duration timeout = kWait) {
  std::string& packet = *out;
  packet = device.readExactly(ackSize(f), timeout);
  const std::time_t after = std::time(nullptr);
  const std::string stamp = packet.size() >= 28 ? packet.substr(14, 14) : "";
  EXPECT_EQ(packet, "\x0bMSH|^~\\&|||||" + stamp + "||ACK^R01|" + f.control_id + "|P|" + f.version +
                        "||||||" + f.charset + "\rMSA|AA|" + f.control_id + "\x1c\r");
  EXPECT_EQ(stamp.size(), 14u);
  for (const char c : stamp) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << stamp;
  EXPECT_GE(stamp, zoneTimestamp(before));
  EXPECT_LE(stamp, zoneTimestamp(after));
  return packet.size() == ackSize(f);
}

std::string bannerFor(int port, const char* ip = "127.0.0.1") {
  return "Connected to HL7 server device at "s + ip + ":" + std::to_string(port) + "\n";
}

std::string rawLine(std::string_view chunk) { return "[RAW] " + marked(chunk) + "\n"; }
std::string ackLines(std::string_view packet) {
  return "[ACK] " + marked(packet) + "\n" + std::string(kReport);
}

TEST(ReceiveClient, HeartbeatThenSampleIsDumpedAcknowledgedAndEchoed) {
  Listener device;
  Process client({"-rc", "127.0.0.1", std::to_string(device.port())}, kZone);
  Conn conn = device.accept();
  ASSERT_TRUE(conn.valid());
  const std::string banner = bannerFor(device.port());
  ASSERT_TRUE(client.waitStdout(banner));

  ASSERT_TRUE(conn.send("\x02"));
  ASSERT_TRUE(client.waitStdout(kHeartbeatLine)) << "the heartbeat was not reported";

  const std::string framed = buildHL7Message();
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(conn.send(framed));
  std::string packet;
  ASSERT_TRUE(readAck(conn, {"59", "2.3.1", "UNICODE"}, before, &packet))
      << "no whole ACK packet for the sample";
  ASSERT_TRUE(client.waitStdout(kReport)) << "the ACK packet went out and was not reported";

  const std::string out = client.out();
  EXPECT_EQ(out, banner + std::string(kHeartbeatLine) + rawLine(framed) + ackLines(packet));
  // As an engineer reads it: framing and line ends marked, the UTF-8 bytes as they came.
  EXPECT_NE(out.find("[RAW] [VT]MSH|^~\\&|"), std::string::npos);
  EXPECT_NE(out.find("|1.0|[CR][LF][FS][CR]\n[ACK] [VT]MSH|"), std::string::npos);
  EXPECT_NE(out.find("|20240319000000|\xd0\xa1\xd1\x8b\xd0\xb2\xd0\xbe\xd1\x80|"),
            std::string::npos);
  EXPECT_EQ(countOf(out, "[CR][LF]"), 10u);
  EXPECT_NE(out.find("UNICODE[CR]MSA|AA|59[FS][CR]\nSent ACK"), std::string::npos);

  conn.close();  // the device ends the session
  EXPECT_EQ(client.wait(), 0);
  EXPECT_EQ(client.err(), "");
}

TEST(ReceiveClient, EveryOtherChunkIsAcknowledgedByItself) {
  const std::string framed = buildHL7Message();
  const struct {
    std::string chunk;
    AckFields ack;
  } kCases[] = {
      // Two heartbeats read together are no heartbeat.
      {"\x02\x02", {"", "2.3", ""}},
      {"\x06", {"", "2.3", ""}},
      // A heartbeat before the frame hides the MSH; one after it does not.
      {"\x02" + framed, {"", "2.3", ""}},
      {framed + "\x02", {"59", "2.3.1", "UNICODE"}},
      // The first part of a split frame holds the MSH, the rest does not.
      {framed.substr(0, 300), {"59", "2.3.1", "UNICODE"}},
      {framed.substr(300), {"", "2.3", ""}},
      // Bytes go through unchanged, into the dump and into the packet.
      {"\x0bMSH|^~\\&|||||x||ORU^R01|\0I\xff|P|2.5\r[CR]\x80\xfe\0\x1c\r"s,
       {"\0I\xff"s, "2.5", ""}},
      {"plain text, [CR] and [VT] as text\n", {"", "2.3", ""}},
  };
  Listener device;
  Process client({"-rc", "127.0.0.1", std::to_string(device.port()), "not-q"}, kZone);
  Conn conn = device.accept();
  ASSERT_TRUE(conn.valid()) << "the client did not connect";
  std::string expected = bannerFor(device.port());
  int reports = 0;
  // One deadline for all the chunks: each exchange takes a moment.
  const Deadline deadline = deadlineAfter();
  for (const auto& c : kCases) {
    SCOPED_TRACE(marked(c.chunk).substr(0, 60));
    const std::time_t before = std::time(nullptr);
    ASSERT_TRUE(conn.send(c.chunk));
    // Each packet is read before the next chunk goes, so chunks stay apart.
    std::string packet;
    ASSERT_TRUE(readAck(conn, c.ack, before, &packet, timeLeft(deadline)))
        << "no whole ACK packet for this chunk";
    ASSERT_TRUE(client.waitStdoutCount(kReport, ++reports, timeLeft(deadline)))
        << "the ACK packet went out and was not reported";
    expected += rawLine(c.chunk) + ackLines(packet);
  }
  EXPECT_EQ(client.out(), expected);
  conn.close();
  EXPECT_EQ(client.wait(timeLeft(deadline)), 0) << "the client did not end with the device";
}

TEST(ReceiveClient, QuietSendsNothing) {
  Listener device;
  Process client({"-rc", "127.0.0.1", std::to_string(device.port()), "-q", "ignored"});
  const Deadline deadline = deadlineAfter();
  Conn conn = device.accept(timeLeft(deadline));
  ASSERT_TRUE(conn.valid()) << "the client did not connect";
  const std::string framed = buildHL7Message();
  ASSERT_TRUE(conn.send(framed));
  ASSERT_TRUE(client.waitStdout("[FS][CR]\n", timeLeft(deadline))) << "the sample was not dumped";
  ASSERT_TRUE(conn.send("\x02"));
  ASSERT_TRUE(client.waitStdout(kHeartbeatLine, timeLeft(deadline)))
      << "the heartbeat was not reported";
  // Once our side closes, the client ends and closes its own: anything it
  // had sent would have arrived before that.
  conn.shutdownWrite();
  std::string got;
  EXPECT_TRUE(conn.readUntilClosed(&got, timeLeft(deadline)))
      << "the client did not close its side once the device had";
  EXPECT_EQ(got, "");
  EXPECT_EQ(client.wait(timeLeft(deadline)), 0) << "the client did not end with the device";
  EXPECT_EQ(client.out(), bannerFor(device.port()) + rawLine(framed) + std::string(kHeartbeatLine));
  EXPECT_EQ(client.err(), "");
}

TEST(ReceiveClient, LogKeepsBannerEventsAndReportsButNeverTheEcho) {
  TempDir dir;
  const std::string log = dir.path("client.log");
  const std::string old = "earlier\0\xff\n"s;
  writeFile(log, old);
  Listener device;
  Process client({"-r", std::to_string(device.port()), log}, kZone);
  Conn conn = device.accept();
  ASSERT_TRUE(conn.valid());
  const std::string banner = bannerFor(device.port());
  ASSERT_TRUE(client.waitStdout(banner));

  ASSERT_TRUE(conn.send("\x02"));
  ASSERT_TRUE(client.waitStdout(kHeartbeatLine)) << "the heartbeat was not reported";
  const std::string framed = buildHL7Message();
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(conn.send(framed));
  std::string packet;
  ASSERT_TRUE(readAck(conn, {"59", "2.3.1", "UNICODE"}, before, &packet))
      << "no whole ACK packet for the sample";
  conn.close();
  EXPECT_EQ(client.wait(), 0) << "the client did not end with the device";

  const std::string events = std::string(kHeartbeatLine) + rawLine(framed);
  EXPECT_EQ(client.out(), banner + events + ackLines(packet));
  EXPECT_EQ(readFile(log), old + banner + events + std::string(kReport));
  EXPECT_EQ(client.err(), "");
}

TEST(ReceiveClient, DeviceThatClosesAtOnceLeavesTheBannerOnly) {
  TempDir dir;
  const std::string log = dir.path("client.log");
  Listener device;
  Process client({"-r", std::to_string(device.port()), log});
  device.accept().close();
  EXPECT_EQ(client.wait(), 0);
  EXPECT_EQ(client.out(), bannerFor(device.port()));
  EXPECT_EQ(readFile(log), bannerFor(device.port()));
  EXPECT_EQ(client.err(), "");
}

TEST(ReceiveClient, ConnectFailure) {
  TempDir dir;
  const std::string log = dir.path("client.log");
  const ClosedPort nowhere;
  const std::string port = std::to_string(nowhere.port());
  const struct {
    std::vector<std::string> args;
    std::string err;
    bool logged;
  } kCases[] = {
      {{"-r", port, log}, "Connection failed\n", true},
      // An empty path is a path: it fails to open, and the role goes on.
      {{"-r", port, ""}, "Failed to open log file: \nConnection failed\n", false},
      {{"-rc", "127.0.0.1", port}, "Connection failed\n", false},
      {{"-rc", "127.0.0.1", port, "-q"}, "Connection failed\n", false},
      // No name is resolved.
      {{"-rc", "localhost", port}, "Connection failed\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args.back());
    Process client(c.args);
    EXPECT_EQ(client.wait(), 1) << "no connection was made";
    EXPECT_EQ(client.err(), c.err);
    EXPECT_EQ(client.out(), "");
    if (c.logged) {
      EXPECT_EQ(readFile(log), "Connection failed\n");
    }
  }
}

TEST(ReceiveClient, DeviceThatResetsLeavesEveryChunkShownAndLogged) {
  // The device sends a message and resets the connection while the client is
  // held still: the whole message waits in the client's socket, read in
  // chunks of 4096, and the reset comes right behind the last of them.
  const struct {
    const char* name;
    bool ack;  // -r <port> <logfile>, else -rc 127.0.0.1 <port> -q: no ACK, no log
    std::string message;
  } kCases[] = {
      // Each ACK packet meets a connection that is gone.
      {"one chunk, its ACK fails", true, buildHL7Message()},
      {"three chunks, each ACK fails", true, messageOfSize(12050)},
      // With no ACK to take the error, a receive meets the reset itself.
      {"three chunks, no ACK", false, messageOfSize(12050)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string log = dir.path("client.log");
    Listener device;
    const std::string port = std::to_string(device.port());
    Process client(c.ack ? std::vector<std::string>{"-r", port, log}
                         : std::vector<std::string>{"-rc", "127.0.0.1", port, "-q"});
    Conn conn = device.accept();
    ASSERT_TRUE(conn.valid());
    const std::string banner = bannerFor(device.port());
    ASSERT_TRUE(client.waitStdout(banner));

    ASSERT_TRUE(holdStill(client)) << "the client did not stop";
    ASSERT_TRUE(conn.send(c.message));
    ASSERT_TRUE(waitTaken(conn)) << "the message never all reached the client's socket";
    ASSERT_TRUE(resetAndWait(conn)) << "the client's end never took the reset";
    client.signal(SIGCONT);

    std::string shown = banner;
    std::string failures;
    std::string logged = banner;
    std::size_t chunks = 0;
    for (std::size_t at = 0; at < c.message.size(); at += 4096, ++chunks) {
      const std::string raw = rawLine(std::string_view(c.message).substr(at, 4096));
      shown += raw;
      if (c.ack) failures += "Send failed\n";
      logged += raw + (c.ack ? "Send failed\n" : "");
    }
    // What a client that has not ended shows is not yet final, and every
    // case after it would wait as long again.
    const int status = client.wait();
    ASSERT_NE(status, -1) << "the client did not end after the reset; "
                          << countOf(client.out(), "[RAW] ") << " of " << chunks << " chunks shown";
    EXPECT_EQ(status, 0) << "a reset must end the client as a close does";
    EXPECT_EQ(client.out(), shown)
        << countOf(client.out(), "[RAW] ") << " of " << chunks << " chunks shown";
    EXPECT_EQ(client.err(), failures);
    if (c.ack) {
      EXPECT_EQ(readFile(log), logged);
    }
  }
}

}  // namespace
}  // namespace kestravon::testing
