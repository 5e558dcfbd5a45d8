// The simulated BC5000 device against scripted clients and against the
// project's own receive client. The first broadcast comes 5 seconds after
// start, so each run covers many cases at once.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hl7/mllp.h"
#include "net/platform.h"
#include "roles/harness.h"

namespace kestravon::testing {
namespace {

constexpr Duration kPass{20000};  // the first broadcast pass, with room to spare

// The device's fixed rhythms. Each is timed between two sends of the device,
// as the system noted when the bytes reached the client, so that no late
// reader moves the figure: a pause of the device is its lower bound, and
// above it a figure takes only the device's own work and wake-up, which on
// a busy 2-CPU machine with a sanitizer build stayed within kLate.
constexpr double kHeartbeatPause = 3.0;
constexpr double kBroadcastPause = 5.0;
constexpr double kAckWait = 2.0;
constexpr double kLate = 0.2;

const std::string kAck = "\x0bMSH|^~\\&|||||20250101120000||ACK^R01|59|P|2.3.1\rMSA|AA|59\r\x1c\r";

std::string registered(std::size_t total) {
  return "Client connected: 127.0.0.1. Total: " + std::to_string(total) + "\n";
}

double secondsBetween(WallTime from, WallTime to) {
  return std::chrono::duration<double>(to - from).count();
}

// Reads a client's stream up to and including the next framed message and
// checks that nothing but heartbeat bytes came before it; "" when none has
// come by the deadline (heartbeats alone never end the wait). `arrived` is
// when the message reached the client, as its socket noted it.
std::string readMessage(Conn& conn, Deadline deadline, WallTime* arrived) {
  for (;;) {
    const std::string byte = conn.readStamped(1, arrived, timeLeft(deadline));
    if (byte.empty()) return "";
    if (byte[0] != 0x02) {
      EXPECT_EQ(byte[0], kVT) << "only heartbeats may come before a message";
      return byte + conn.readExactly(buildHL7Message().size() - 1, timeLeft(deadline));
    }
  }
}

// A client that stays and answers every message with a valid ACK as soon as
// it has it. It notes when each heartbeat and each message reached its
// socket, and when it sent each answer.
class PromptClient {
 public:
  explicit PromptClient(Conn conn) : conn_(std::move(conn)) {
    if (!conn_.stampArrivals()) fault_ = "no arrival times from the system";
    thread_ = std::thread([this] { run(); });
  }
  ~PromptClient() {
    stop_ = true;
    thread_.join();
  }

  // Waits until at least `beats` heartbeats and `messages` messages came;
  // false at the deadline or as soon as the client has found a fault.
  bool waitFor(std::size_t beats, std::size_t messages, Duration timeout) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, timeout, [&] {
      return !fault_.empty() || (beats_.size() >= beats && messages_.size() >= messages);
    }) && fault_.empty();
  }
  std::vector<WallTime> beats() {
    std::lock_guard<std::mutex> hold(mutex_);
    return beats_;
  }
  // When each message came, and when its answer was sent.
  std::vector<std::pair<WallTime, WallTime>> messages() {
    std::lock_guard<std::mutex> hold(mutex_);
    return messages_;
  }
  std::string fault() {
    std::lock_guard<std::mutex> hold(mutex_);
    return fault_;
  }

 private:
  void run() {
    const std::string framed = buildHL7Message();
    while (!stop_ && fault().empty()) {
      // Short, so that the stop is seen soon.
      WallTime came;
      const std::string byte = conn_.readStamped(1, &came, Duration(100));
      if (byte.empty()) continue;
      if (came == WallTime{}) {
        std::lock_guard<std::mutex> hold(mutex_);
        fault_ = "a byte came with no arrival time";
        changed_.notify_all();
        return;
      }
      if (byte[0] == 0x02) {
        std::lock_guard<std::mutex> hold(mutex_);
        beats_.push_back(came);
        changed_.notify_all();
        continue;
      }
      const std::string message = byte + conn_.readExactly(framed.size() - 1);
      // Taken before the send, on the clock the arrival times are on: the
      // server cannot have the answer sooner.
      const WallTime answered = std::chrono::system_clock::now();
      const bool sent = message == framed && conn_.send(kAck);
      std::lock_guard<std::mutex> hold(mutex_);
      if (!sent) {
        if (fault_.empty()) fault_ = "not a message, or no answer sent: " + message;
        changed_.notify_all();
        return;
      }
      messages_.emplace_back(came, answered);
      changed_.notify_all();
    }
  }

  Conn conn_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<WallTime> beats_;                          // guarded by mutex_
  std::vector<std::pair<WallTime, WallTime>> messages_;  // guarded by mutex_
  std::string fault_;                                    // guarded by mutex_
  std::thread thread_;
};

TEST(SimulatedServer, RegistersClientsAndJudgesEachAnswer) {
  // Every wait below ends by this one deadline, so that however the waits
  // chain, a pass that never reaches a client fails the test in good time.
  const Deadline deadline = deadlineAfter(Duration(60000));
  const std::string framed = buildHL7Message();
  // What a client does with the message it is sent.
  enum Then { kAnswers, kStaysSilent, kCloses, kHalfCloses };
  const struct {
    const char* what;
    std::string answer;
    bool valid = false;
    Then then = kAnswers;
    Duration after{0};  // how long it holds its answer back
  } kClients[] = {
      {"an ACK packet; NUL and high bytes printed unchanged", kAck + std::string("\0\x80\xff", 3),
       true},
      {"the three texts anywhere, unframed", "MSA|AA and ACK and MSH", true},
      // Well inside the server's 2 s wait, and well beyond what a cut wait would allow.
      {"an ACK packet half a second late", kAck, true, kAnswers, Duration(500)},
      {"no answer, while the connection stays open", "", false, kStaysSilent},
      {"MSA|AA alone", "MSA|AA|59", false},
      {"another acknowledgement code", "MSH|^~\\&|||||||ACK^R01|59\rMSA|AE|59\r", false},
      {"lower case", "msh|ack|msa|aa", false},
      {"the message echoed", framed, false},
      // One receive takes 4095 bytes; MSA|AA lies just beyond them.
      {"longer than one read", "MSH ACK " + std::string(4087, 'x') + "MSA|AA", false},
      // Each of these has read all that was sent to it, so that what the
      // server finds is an orderly end of stream and not a reset.
      {"a close without an answer", "", false, kCloses},
      {"a half-close without an answer", "", false, kHalfCloses},
  };
  const std::string timeout = "No ACK received from client (timeout).\n";
  const std::string closed = "No ACK received (connection closed or empty).\n";

  Process server({"-rs", "0"});
  const int port = server.waitBannerPort(timeLeft(deadline));
  ASSERT_GT(port, 0);
  const std::string banner = "Simulated BC5000 server listening on port " + std::to_string(port) +
                             "\nLocal IP addresses: ";
  ASSERT_TRUE(server.waitStdout(banner, timeLeft(deadline)));

  // Registered one after another, so that every pass takes them in this order.
  std::vector<Conn> clients;
  std::size_t total = 0;
  for (std::size_t i = 0; i < std::size(kClients); ++i) {
    clients.push_back(connectTo(port, timeLeft(deadline)));
    ASSERT_TRUE(clients.back().stampArrivals());
    ASSERT_TRUE(server.waitStdout(registered(++total), timeLeft(deadline)));
  }
  Conn gone = connectTo(port, timeLeft(deadline));
  ASSERT_TRUE(server.waitStdout(registered(++total), timeLeft(deadline)));
  gone.close();
  Conn silent = connectTo(port, timeLeft(deadline));
  ASSERT_TRUE(server.waitStdout(registered(++total), timeLeft(deadline)));

  // The server waits for each answer before it sends to the next client: at
  // most its ACK wait, or the half second of the late answer. So each next
  // message is due within seconds of the one before, and a device that
  // stops in the middle of a pass fails the test by that bound.
  constexpr Duration kNextMessage{10000};
  WallTime silence_began;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const auto& c = kClients[i];
    SCOPED_TRACE(c.what);
    WallTime came;
    const std::string message = readMessage(
        clients[i], std::min(deadline, deadlineAfter(i == 0 ? kPass : kNextMessage)), &came);
    ASSERT_FALSE(message.empty()) << "no message in time: the pass stopped before this client";
    ASSERT_EQ(message, framed);
    ASSERT_NE(came, WallTime{}) << "the message came with no arrival time";
    if (i > 0 && kClients[i - 1].then == kStaysSilent) {
      // Sent once the server gave up on the silent client, which was its ACK
      // wait after the silent client's own message was sent.
      const double waited = secondsBetween(silence_began, came);
      recordFigure("ack_wait", waited);
      EXPECT_GE(waited, kAckWait) << "the server did not wait 2 s for the silent client's answer";
      EXPECT_LE(waited, kAckWait + kLate) << "the server waited longer than 2 s for an answer";
    }
    switch (c.then) {
      case kAnswers:
        std::this_thread::sleep_for(c.after);
        ASSERT_TRUE(clients[i].send(c.answer));
        break;
      case kStaysSilent:
        silence_began = came;
        break;
      case kCloses:
        clients[i].close();
        break;
      case kHalfCloses:
        clients[i].shutdownWrite();
        break;
    }
  }
  ASSERT_TRUE(server.waitStdoutCount(timeout, 2, timeLeft(deadline)));
  WallTime came;
  const std::string last = readMessage(silent, deadline, &came);
  ASSERT_FALSE(last.empty()) << "no message by the deadline for the last client";
  EXPECT_EQ(last, framed);

  std::string expected;
  for (std::size_t i = 1; i <= total; ++i) expected += registered(i);
  for (const auto& c : kClients) {
    expected += "Sent HL7 message to client 127.0.0.1\n";
    switch (c.then) {
      case kAnswers:
        expected += "Received ACK from client: " + c.answer.substr(0, 4095) + "\n" +
                    (c.valid ? "ACK packet is valid.\n" : "ACK packet is INVALID!\n");
        break;
      case kStaysSilent:
        expected += timeout;
        break;
      case kCloses:
      case kHalfCloses:
        expected += closed;
        break;
    }
  }
  // The client that closed: either its send already fails (its peer reset the
  // connection on a heartbeat), or the wait finds the connection closed.
  const std::string gone_failed = "Send HL7 failed for client 127.0.0.1\n";
  const std::string gone_closed = "Sent HL7 message to client 127.0.0.1\n" + closed;
  const std::string timed_out = "Sent HL7 message to client 127.0.0.1\n" + timeout;

  const std::string out = server.out();
  ASSERT_TRUE(out.starts_with(banner));
  const std::string rest = out.substr(out.find('\n', banner.size()) + 1);
  EXPECT_TRUE(rest == expected + gone_failed + timed_out ||
              rest == expected + gone_closed + timed_out)
      << rest;
  EXPECT_EQ(server.err(), "");
}

// Clients that come and go stay on the list and in every pass, but do not
// keep a descriptor each for the life of the process. With one prompt client
// before them, each pass is short, so the same run shows the server's rhythms
// as that client sees them.
TEST(SimulatedServer, ClientsThatHaveGoneAreReportedButLetGo) {
  constexpr std::size_t kGone = 20;
  Process server({"-rs", "0"});
  const int port = server.waitBannerPort();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(server.waitStdout("Local IP addresses: "));
  // Sockets only, as those are what a gone client would keep: the count of
  // all descriptors was seen two higher just after start than later in a
  // sanitizer build on a busy machine.
  const std::size_t before = socketInodes(server.pid()).size();
  PromptClient prompt(connectTo(port));
  ASSERT_TRUE(server.waitStdout(registered(1)));
  for (std::size_t i = 1; i <= kGone; ++i) {
    Conn client = connectTo(port);
    ASSERT_TRUE(server.waitStdout(registered(1 + i)));
  }

  // Three heartbeats and two messages: about 10 s, as long as the two passes
  // below take anyway.
  ASSERT_TRUE(prompt.waitFor(3, 2, Duration(30000)))
      << "the client had " << prompt.beats().size() << " heartbeats and "
      << prompt.messages().size() << " messages, not 3 and 2 " << prompt.fault();
  // Each heartbeat is sent a pause after the one before, later when a pass
  // holds it up; the shortest gap is one that no pass held up.
  const std::vector<WallTime> beats = prompt.beats();
  double shortest = 1e9;
  for (std::size_t i = 1; i < beats.size(); ++i) {
    shortest = std::min(shortest, secondsBetween(beats[i - 1], beats[i]));
  }
  recordFigure("heartbeat", shortest);
  EXPECT_GE(shortest, kHeartbeatPause) << "heartbeats come more often than every 3 s";
  EXPECT_LE(shortest, kHeartbeatPause + kLate) << "no two heartbeats came 3 s apart";
  // A pass starts 5 s after the one before it ended, and that one ended
  // after this client's answer, the first of the pass: sooner is impossible.
  // The rest of a pass to clients that have gone takes next to no time.
  const auto messages = prompt.messages();
  double longest = 0;
  for (std::size_t i = 1; i < messages.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i + 1));
    const double pause = secondsBetween(messages[i - 1].second, messages[i].first);
    longest = std::max(longest, pause);
    EXPECT_GE(pause, kBroadcastPause) << "a pass came sooner than 5 s after the one before";
    EXPECT_LE(pause, kBroadcastPause + kLate) << "no pass 5 s after the one before";
  }
  recordFigure("broadcast", longest);

  // Two passes: the connections are found gone, and are still reported.
  const std::string failed = "Send HL7 failed for client 127.0.0.1\n";
  ASSERT_TRUE(server.waitStdoutCount(failed, 2 * kGone, Duration(40000)));
  // The prompt client's socket is the one that is still open.
  EXPECT_EQ(socketInodes(server.pid()).size(), before + 1);
  // Up to the last failure: a later pass may be under way.
  std::string out = server.out();
  out.resize(out.rfind(failed) + failed.size());
  EXPECT_EQ(countOf(out, "Sent HL7"),
            countOf(out, "No ACK received") + countOf(out, "ACK packet is valid."));
  EXPECT_EQ(countOf(out, "Total: "), kGone + 1);
  EXPECT_EQ(countOf(out, "INVALID"), 0u);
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
  ASSERT_TRUE(server.waitStdout("ACK packet is valid.\n", kPass))
      << "the device judged no answer of the client valid";
  const std::string out = server.out();
  const std::size_t at = out.find("Received ACK from client: \x0bMSH|");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find("|ACK^R01|59|", at), std::string::npos);
  EXPECT_NE(out.find("\rMSA|AA|59", at), std::string::npos);
  EXPECT_EQ(countOf(out, "INVALID"), 0u);
  // Heartbeats come every 3 seconds; one arrives on its own sooner or later.
  EXPECT_TRUE(client.waitStdout("[Heartbeat packet received]\n", kPass))
      << "the client reported no heartbeat";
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
  const std::string bytes(64 << 20, 'x');
  std::promise<bool> sent;
  std::future<bool> result = sent.get_future();
  std::thread sender([&] { sent.set_value(net::sendAll(socket, bytes)); });
  // The send ends a second after the buffers are full; without its bound it
  // would wait for the peer for ever.
  if (result.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
    EXPECT_FALSE(result.get());
  } else {
    ADD_FAILURE() << "the send was not ended by its time-out";
    // Ends the blocked send, so that its thread can be joined.
    net::shutdownBoth(socket);
  }
  sender.join();
}

}  // namespace
}  // namespace kestravon::testing
