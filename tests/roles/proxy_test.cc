// The proxy between test clients and a scripted target on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/log_file.h"
#include "roles/harness.h"

namespace kestravon::testing {
namespace {

constexpr std::string_view kConnected = "[Proxy] Client connected, proxying...\n";
constexpr std::string_view kClosed = "[Proxy] Connection closed.\n";
constexpr std::string_view kConsoleTag[2] = {"[C->T] ", "[T->C] "};
constexpr std::string_view kLogTag[2] = {"[C->T]", "[T->C]"};
enum { kToTarget = 0, kToClient = 1 };

using Clock = std::chrono::steady_clock;

struct Chunk {
  int direction;
  std::string bytes;
};

// Reads the relay lines ("[C->T] " or "[T->C] ", the chunk, "\n") that follow
// `from` in `out`, each chunk checked against what its direction carried
// (`carried`). Stops at the first text that is not such a line, or when a line
// does not match; `*end` is where it stopped.
std::vector<Chunk> relayLines(std::string_view out, std::size_t from,
                              const std::string (&carried)[2], std::size_t* end) {
  std::vector<Chunk> chunks;
  std::size_t offset[2] = {0, 0};
  std::size_t at = from;
  auto isLineStart = [&](std::size_t p) {
    return p == out.size() || out.substr(p, 7) == kConsoleTag[0] ||
           out.substr(p, 7) == kConsoleTag[1] || out.substr(p, 8) == "[Proxy] ";
  };
  for (;;) {
    int direction = -1;
    for (int d : {kToTarget, kToClient}) {
      if (out.substr(at, 7) == kConsoleTag[d]) direction = d;
    }
    if (direction < 0) break;
    const std::string_view rest = std::string_view(carried[direction]).substr(offset[direction]);
    const std::string_view body = out.substr(at + 7);
    std::size_t length = 0;
    for (std::size_t n = 1; n <= std::min<std::size_t>(4096, rest.size()) && n < body.size(); ++n) {
      if (body[n - 1] != rest[n - 1]) break;
      if (body[n] == '\n' && isLineStart(at + 7 + n + 1)) {
        length = n;
        break;
      }
    }
    if (length == 0) break;
    chunks.push_back({direction, std::string(body.substr(0, length))});
    offset[direction] += length;
    at += 7 + length + 1;
  }
  *end = at;
  return chunks;
}

std::string joined(const std::vector<Chunk>& chunks, int direction) {
  std::string all;
  for (const Chunk& c : chunks) {
    if (c.direction == direction) all += c.bytes;
  }
  return all;
}

std::string logOf(const std::vector<Chunk>& chunks) {
  std::string log;
  for (const Chunk& c : chunks) log += std::string(kLogTag[c.direction]) + c.bytes;
  return log;
}

// The relay lines that follow `from` in `out` carry exactly `carried`, and
// the closing line ends the output; `log` holds the same chunks after their
// log tags.
void expectRelayedWhole(std::string_view out, std::size_t from, const std::string (&carried)[2],
                        const std::string& log) {
  std::size_t end;
  const std::vector<Chunk> chunks = relayLines(out, from, carried, &end);
  EXPECT_TRUE(joined(chunks, kToTarget) == carried[kToTarget])
      << joined(chunks, kToTarget).size() << " of " << carried[kToTarget].size() << " bytes";
  EXPECT_TRUE(joined(chunks, kToClient) == carried[kToClient])
      << joined(chunks, kToClient).size() << " of " << carried[kToClient].size() << " bytes";
  EXPECT_EQ(out.substr(end), kClosed);
  EXPECT_TRUE(log == logOf(chunks)) << "log differs from the console";
}

// The sockets that process `pid` holds open.
std::size_t socketsOf(pid_t pid) { return socketInodes(pid).size(); }

// A connection to 127.0.0.1:port with a small receive buffer, so that a slow
// reader holds its sender back instead of the system buffering for it.
Conn connectSmallReceiver(int port, int receive_buffer) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return Conn();
  }
  return Conn(fd);
}

// Reads until the peer closes, at most `piece` bytes every `pause`; false at
// the deadline.
bool readSlowlyUntilClosed(const Conn& conn, std::string* got, std::size_t piece, Duration pause,
                           Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string buffer(piece, '\0');
  for (;;) {
    const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now()).count();
    pollfd p = {conn.fd(), POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    const ssize_t n = recv(conn.fd(), buffer.data(), piece, 0);
    if (n <= 0) return true;
    got->append(buffer.data(), static_cast<std::size_t>(n));
    std::this_thread::sleep_for(pause);
  }
}

// The stream that a flood of `seed` sends: randomBytes' bytes, repeated,
// cut at `n` bytes.
std::string floodedBytes(std::size_t n, unsigned seed) {
  const std::string pattern = randomBytes(1 << 20, seed);
  std::string bytes;
  while (bytes.size() < n) bytes += pattern;
  bytes.resize(n);
  return bytes;
}

enum class FloodEnd { kStuck, kRefused, kGaveUp };

void PrintTo(FloodEnd end, std::ostream* out) {
  *out << (end == FloodEnd::kStuck ? "stuck" : end == FloodEnd::kRefused ? "refused" : "gave up");
}

// Sends floodedBytes' stream of `seed` as fast as the way takes it, until a
// send fails (the peer has gone: kRefused), or, with `stuck`, until the
// proxy's send to `stuck` cannot go on (kStuck): the proxy holds bytes for
// `stuck` that `stuck` has no room for, and takes no more from `conn`. Gives
// up after `timeout` or 1 GiB. `*sent` is what left here, however it ended.
FloodEnd flood(const Conn& conn, const Conn* stuck, unsigned seed, std::size_t* sent,
               Duration timeout = Duration(30000)) {
  const auto deadline = Clock::now() + timeout;
  const std::string bytes = randomBytes(1 << 20, seed);
  *sent = 0;
  while (Clock::now() < deadline && *sent < (std::size_t{1} << 30)) {
    pollfd p = {conn.fd(), POLLOUT, 0};
    if (poll(&p, 1, 100) < 0 && errno != EINTR) break;
    ssize_t n = -1;
    if (p.revents != 0) {
      const std::size_t at = *sent % bytes.size();
      n = send(conn.fd(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        *sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return FloodEnd::kRefused;
      }
    }
    // This side can send no more for now: see whether that is because the
    // proxy's send to the stuck peer is held up.
    if (stuck != nullptr && stuck->peerStuckSending()) return FloodEnd::kStuck;
  }
  return FloodEnd::kGaveUp;
}

// Sends until a send fails (the peer has gone) or the deadline; true when a
// send failed.
bool sendUntilRefused(const Conn& conn, Duration timeout) {
  std::size_t sent;
  return flood(conn, nullptr, 5, &sent, timeout) == FloodEnd::kRefused;
}

// "ping" from the client to the target, then "pong" back, on one deadline:
// a pong is only sent once its ping has come through.
::testing::AssertionResult pingPong(Conn& client, Conn& target) {
  const Deadline deadline = deadlineAfter();
  if (!client.send("ping")) return ::testing::AssertionFailure() << "the client could not send";
  const std::string ping = target.readExactly(4, timeLeft(deadline));
  if (ping != "ping") {
    return ::testing::AssertionFailure()
           << "the target got \"" << ping << "\" of the client's \"ping\"";
  }
  if (!target.send("pong")) return ::testing::AssertionFailure() << "the target could not send";
  const std::string pong = client.readExactly(4, timeLeft(deadline));
  if (pong != "pong") {
    return ::testing::AssertionFailure()
           << "the client got \"" << pong << "\" of the target's \"pong\"";
  }
  return ::testing::AssertionSuccess();
}

// Reads until the peer closes, paced so that `expected` bytes take about
// `period` however the system cuts them; false at the deadline.
bool readPacedUntilClosed(const Conn& conn, std::string* got, std::size_t expected, Duration period,
                          Duration timeout) {
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now()).count();
    pollfd p = {conn.fd(), POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    const ssize_t n = recv(conn.fd(), buffer, sizeof(buffer), 0);
    if (n <= 0) return true;
    got->append(buffer, static_cast<std::size_t>(n));
    const auto due = static_cast<long long>(period.count()) *
                     static_cast<long long>(std::min(got->size(), expected)) /
                     static_cast<long long>(std::max<std::size_t>(expected, 1));
    std::this_thread::sleep_until(start + Duration(due));
  }
}

// A proxy on a port that the system chooses, in front of `target`.
struct ProxyRun {
  Listener target;
  TempDir dir;
  std::string log = dir.path("proxy.log");
  Process proxy;
  int port = -1;  // as the banner names it

  explicit ProxyRun(bool with_log = true, int target_port = 0)
      : proxy(args(with_log, target_port)) {
    port = proxy.waitBannerPort();
    if (port <= 0) ADD_FAILURE() << "no port in the proxy's banner";
  }

  std::vector<std::string> args(bool with_log, int target_port) {
    std::vector<std::string> a = {"-p", "0", "127.0.0.1",
                                  std::to_string(target_port ? target_port : target.port())};
    if (with_log) a.push_back(log);
    return a;
  }
  std::string banner(int target_port = 0) {
    return "Forwarding to 127.0.0.1:" + std::to_string(target_port ? target_port : target.port()) +
           "\n";
  }
  // Takes the target's end of the proxy connection that `client` opened;
  // `*from` is where that connection's relay lines start on stdout. False
  // when the connection does not come up.
  bool accept(const Conn& client, Conn* target, std::size_t* from) {
    if (!client.valid()) return false;
    *target = this->target.accept();
    if (!target->valid() || !proxy.waitStdout(kConnected)) return false;
    *from = proxy.out().find(kConnected) + kConnected.size();
    return true;
  }
};

TEST(Proxy, RelaysBothDirectionsByteForByte) {
  ProxyRun run;
  ASSERT_TRUE(run.proxy.waitStdout(run.banner()));
  const std::string head =
      "Proxy HL7 server listening on port " + std::to_string(run.port) + "\nLocal IP addresses: ";
  EXPECT_TRUE(run.proxy.out().starts_with(head));
  EXPECT_TRUE(run.proxy.out().ends_with(run.banner()));
  EXPECT_EQ(countOf(run.proxy.out(), "\n"), 3u);
  // The log exists from the start and the listener never writes to it.
  ASSERT_TRUE(std::filesystem::exists(run.log));
  EXPECT_EQ(readFile(run.log), "");

  Conn client = connectTo(run.port);
  Conn target;
  std::size_t from;
  ASSERT_TRUE(run.accept(client, &target, &from));

  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  const std::string big_up = randomBytes(1 << 20, 1);
  const std::string big_down = randomBytes(1 << 20, 2);
  std::string carried[2];
  std::vector<Chunk> chunks;
  // Each step carries bytes one way; the console and the log must have
  // caught up with it before the next step. A step that falls short ends
  // the test, so that its one bounded wait is all the time it takes; the
  // console and the log share it.
  auto caughtUp = [&]() -> ::testing::AssertionResult {
    const Deadline deadline = deadlineAfter();
    if (!run.proxy.waitStdoutWhere(
            [&](std::string_view out) {
              if (out.size() < from + carried[0].size() + carried[1].size()) return false;
              std::size_t end;
              chunks = relayLines(out, from, carried, &end);
              return joined(chunks, kToTarget) == carried[kToTarget] &&
                     joined(chunks, kToClient) == carried[kToClient];
            },
            timeLeft(deadline))) {
      return ::testing::AssertionFailure()
             << "the console shows " << joined(chunks, kToTarget).size() << " of "
             << carried[kToTarget].size() << " bytes to the target and "
             << joined(chunks, kToClient).size() << " of " << carried[kToClient].size()
             << " to the client after the line that says the client connected";
    }
    if (!waitUntil([&] { return readFile(run.log) == logOf(chunks); }, timeLeft(deadline))) {
      return ::testing::AssertionFailure()
             << "the log (" << readFile(run.log).size() << " bytes) differs from the console ("
             << logOf(chunks).size() << " bytes as logged)";
    }
    return ::testing::AssertionSuccess();
  };

  carried[kToTarget] += every_byte;
  ASSERT_TRUE(client.send(every_byte));
  ASSERT_EQ(target.readExactly(every_byte.size()), every_byte)
      << "the target did not get the client's 256 bytes";
  ASSERT_TRUE(caughtUp());

  std::string reversed(every_byte.rbegin(), every_byte.rend());
  carried[kToClient] += reversed;
  ASSERT_TRUE(target.send(reversed));
  ASSERT_EQ(client.readExactly(reversed.size()), reversed)
      << "the client did not get the target's 256 bytes";
  ASSERT_TRUE(caughtUp());
  // Small sends arrive whole: one chunk each, exactly as the log shows them.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(readFile(run.log), "[C->T]" + every_byte + "[T->C]" + reversed);

  carried[kToTarget] += big_up;
  std::thread up([&] { client.send(big_up); });
  const std::string got_up = target.readExactly(big_up.size());
  // A send that the proxy no longer takes blocks its thread: when the other
  // end did not get it all, the send is ended before the join, so that a
  // proxy that stopped relaying fails the test instead of holding it.
  if (got_up != big_up) client.shutdownBoth();
  up.join();
  ASSERT_TRUE(got_up == big_up) << "the target got " << got_up.size() << " of " << big_up.size()
                                << " bytes";
  ASSERT_TRUE(caughtUp());

  // The client ends its side; the target learns of it, and its answer still
  // comes through in full before the connection ends.
  client.shutdownWrite();
  std::string after_end;
  ASSERT_TRUE(target.readUntilClosed(&after_end)) << "the target did not see the client's end";
  EXPECT_EQ(after_end, "");
  carried[kToClient] += big_down;
  std::thread down([&] {
    target.send(big_down);
    target.shutdownBoth();
  });
  std::string answer;
  const bool ended = client.readUntilClosed(&answer);
  if (!ended || answer != big_down) target.shutdownBoth();
  down.join();
  target.close();
  ASSERT_TRUE(ended) << "the client got " << answer.size() << " bytes and no end";
  EXPECT_TRUE(answer == big_down) << answer.size() << " of " << big_down.size() << " bytes";
  ASSERT_TRUE(run.proxy.waitStdout(kClosed));
  ASSERT_TRUE(caughtUp());

  const std::string out = run.proxy.out();
  std::size_t end;
  chunks = relayLines(out, from, carried, &end);
  EXPECT_EQ(out.substr(end), kClosed);
  for (const Chunk& c : chunks) {
    EXPECT_GE(c.bytes.size(), 1u);
    EXPECT_LE(c.bytes.size(), 4096u);
  }
  EXPECT_GE(chunks.size(), 2u + 2 * (1 << 20) / 4096);
  EXPECT_EQ(run.proxy.err(), "");
}

TEST(Proxy, EachClientHasItsOwnTargetConnection) {
  ProxyRun run;
  ASSERT_TRUE(run.proxy.waitStdout(run.banner()));
  Conn first = connectTo(run.port);
  Conn first_target = run.target.accept();
  ASSERT_TRUE(first_target.valid()) << "the proxy did not call the target for the first client";
  Conn second = connectTo(run.port);
  Conn second_target = run.target.accept();
  ASSERT_TRUE(second_target.valid()) << "the proxy did not call the target for the second client";
  ASSERT_TRUE(run.proxy.waitStdoutCount(kConnected, 2))
      << "the proxy did not report both clients connected";

  // Each step needs the ones before it: a step that falls short ends the
  // test, and all of them share one wait.
  Deadline deadline = deadlineAfter();
  ASSERT_TRUE(second.send("from second"));
  ASSERT_TRUE(first.send("from first"));
  ASSERT_EQ(first_target.readExactly(10, timeLeft(deadline)), "from first")
      << "the first client's bytes did not reach its own target";
  ASSERT_EQ(second_target.readExactly(11, timeLeft(deadline)), "from second")
      << "the second client's bytes did not reach its own target";
  ASSERT_TRUE(first_target.send("to first"));
  ASSERT_TRUE(second_target.send("to second"));
  ASSERT_EQ(second.readExactly(9, timeLeft(deadline)), "to second")
      << "the second target's bytes did not reach its own client";
  ASSERT_EQ(first.readExactly(8, timeLeft(deadline)), "to first")
      << "the first target's bytes did not reach its own client";

  // One connection ending leaves the other as it was. Its target closes on
  // the end, as MLLP servers do, so that it ends at once.
  first.close();
  std::string rest;
  ASSERT_TRUE(first_target.readUntilClosed(&rest, timeLeft(deadline)))
      << "the first target saw no end of its stream once its client had closed";
  first_target.close();
  ASSERT_TRUE(run.proxy.waitStdoutCount(kClosed, 1, timeLeft(deadline)))
      << "the first connection was not reported closed";
  ASSERT_TRUE(second.send("still here"));
  ASSERT_EQ(second_target.readExactly(10, timeLeft(deadline)), "still here")
      << "the second connection no longer relays once the first has ended";

  deadline = deadlineAfter();
  for (std::string_view line : {"[C->T] from first\n", "[C->T] from second\n", "[T->C] to first\n",
                                "[T->C] to second\n", "[C->T] still here\n"}) {
    ASSERT_TRUE(run.proxy.waitStdout(line, timeLeft(deadline))) << "not on the console: " << line;
    EXPECT_EQ(countOf(run.proxy.out(), line), 1u) << line;
  }
  for (std::string_view unit : {"[C->T]from first", "[C->T]from second", "[T->C]to first",
                                "[T->C]to second", "[C->T]still here"}) {
    ASSERT_TRUE(waitFileCount(run.log, unit, 1, timeLeft(deadline))) << "not in the log: " << unit;
  }
  EXPECT_EQ(readFile(run.log).size(), 6 * 5 + 10 + 11 + 8 + 9 + 10);
}

// The client ends its side after its request; the target reads to the end,
// answers and closes, as MLLP servers do. However slowly the answer is made or
// read, it comes through whole, and the connection ends as soon as the target
// has closed.
struct LateAnswer {
  const char* name;
  std::size_t bytes;
  Duration pause;    // between the end of the request and the answer
  bool slow_reader;  // the client reads 64 KiB every 50 ms through a small buffer
};

void PrintTo(const LateAnswer& c, std::ostream* out) { *out << c.name; }

class ProxyLateAnswer : public ::testing::TestWithParam<LateAnswer> {};

TEST_P(ProxyLateAnswer, ComesThroughWhole) {
  const LateAnswer& c = GetParam();
  ProxyRun run;
  ASSERT_TRUE(run.proxy.waitStdout(run.banner()));
  Conn client = c.slow_reader ? connectSmallReceiver(run.port, 64 * 1024) : connectTo(run.port);
  Conn target;
  std::size_t from;
  ASSERT_TRUE(run.accept(client, &target, &from));

  const std::string carried[2] = {"MSH|^~\\&|request\r", randomBytes(c.bytes, 4)};
  ASSERT_TRUE(client.send(carried[kToTarget]));
  client.shutdownWrite();
  std::string request;
  ASSERT_TRUE(target.readUntilClosed(&request))
      << "the target got " << request.size() << " bytes of the request and no end";
  EXPECT_EQ(request, carried[kToTarget]);
  std::thread answer([&] {
    std::this_thread::sleep_for(c.pause);
    target.send(carried[kToClient]);
    target.shutdownBoth();  // closed once joined
  });
  std::string got;
  const Duration limit(30000);
  const bool ended = c.slow_reader
                         ? readSlowlyUntilClosed(client, &got, 64 * 1024, Duration(50), limit)
                         : client.readUntilClosed(&got, limit);
  // A proxy that no longer takes the answer holds the target's send.
  if (!ended || got != carried[kToClient]) target.shutdownBoth();
  answer.join();
  target.close();
  ASSERT_TRUE(ended) << "the client got " << got.size() << " of " << c.bytes
                     << " bytes of the answer and no end";
  EXPECT_TRUE(got == carried[kToClient]) << got.size() << " of " << c.bytes << " bytes";

  // Right after the target's close, not after a limit of quiet.
  ASSERT_TRUE(run.proxy.waitStdout(kClosed, Duration(5000)))
      << "the connection was not reported closed right after the target closed";
  expectRelayedWhole(run.proxy.out(), from, carried, readFile(run.log));
  EXPECT_EQ(run.proxy.err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, ProxyLateAnswer,
    ::testing::Values(LateAnswer{"ReadSlowly", 6 << 20, Duration(0), true},
                      LateAnswer{"AfterAPause", 100000, Duration(1500), false}),
    [](const ::testing::TestParamInfo<LateAnswer>& info) { return info.param.name; });

// When one side leaves, by a close or a reset, the other learns of it at
// once: it sees the end of its stream well inside the quiet limit. The side
// that stays neither closes nor lets a byte move, and the proxy connection
// ends once it has been quiet for 10 s, with both its sockets closed.
struct Quiet {
  const char* name;
  bool client_leaves;
  // The leaving side only ends its sending side and never reads, while the
  // staying side sends more than every buffer on the way takes.
  bool flooded;
  bool resets;  // the leaving side resets once its last words are relayed
};

void PrintTo(const Quiet& c, std::ostream* out) { *out << c.name; }

class ProxyOneSideLeaves : public ::testing::TestWithParam<Quiet> {};

TEST_P(ProxyOneSideLeaves, EndsTheConnectionAfterTenQuietSeconds) {
  const Quiet& c = GetParam();
  ProxyRun run(/*with_log=*/false);
  ASSERT_TRUE(run.proxy.waitStdout(run.banner()));
  Conn client = connectTo(run.port);
  Conn target = run.target.accept();
  ASSERT_TRUE(target.valid());
  ASSERT_TRUE(run.proxy.waitStdout(kConnected));
  EXPECT_EQ(socketsOf(run.proxy.pid()), 3u);
  Conn& leaving = c.client_leaves ? client : target;
  Conn& staying = c.client_leaves ? target : client;
  ASSERT_TRUE(leaving.send("last words"));
  if (c.resets) {
    ASSERT_TRUE(run.proxy.waitStdout(
        std::string(kConsoleTag[c.client_leaves ? kToTarget : kToClient]) + "last words\n"))
        << "the last words were not shown as relayed";
    ASSERT_TRUE(leaving.reset()) << "no reset could be set up";
  } else if (c.flooded) {
    leaving.shutdownWrite();
  } else {
    leaving.close();
  }
  const auto left = Clock::now();
  std::string got;
  ASSERT_TRUE(staying.readUntilClosed(&got)) << "the staying side saw no end of its stream";
  EXPECT_EQ(got, "last words");
  // At once, not when the quiet limit ends the connection.
  const auto told = std::chrono::duration_cast<Duration>(Clock::now() - left);
  EXPECT_LT(told.count(), 5000) << "the staying side saw the end of its stream only after "
                                << told.count() << " ms";
  // The proxy refuses the flood and reports the end at the same moment: one
  // wait for both.
  const Deadline deadline = deadlineAfter();
  if (c.flooded) {
    EXPECT_TRUE(sendUntilRefused(staying, timeLeft(deadline)))
        << "the proxy never refused what the staying side sent";
  }

  ASSERT_TRUE(run.proxy.waitStdout(kClosed, timeLeft(deadline)))
      << "the connection was not reported closed";
  const auto quiet = std::chrono::duration_cast<Duration>(Clock::now() - left);
  EXPECT_GE(quiet.count(), 9500);
  EXPECT_LE(quiet.count(), 25000);
  EXPECT_EQ(socketsOf(run.proxy.pid()), 1u) << "only the listener stays";
  EXPECT_EQ(run.proxy.err(), "");
  EXPECT_FALSE(std::filesystem::exists(run.log));
}

INSTANTIATE_TEST_SUITE_P(Proxy, ProxyOneSideLeaves,
                         ::testing::Values(Quiet{"ClientLeaves", true, false, false},
                                           Quiet{"TargetLeaves", false, false, false},
                                           Quiet{"ClientStopsReading", true, true, false},
                                           Quiet{"ClientResets", true, false, true},
                                           Quiet{"TargetResets", false, false, true}),
                         [](const ::testing::TestParamInfo<Quiet>& info) {
                           return info.param.name;
                         });

// The proxy's threads, or -1 once it has gone.
long threadsOf(const Process& proxy) { return proxy.statusKiB("Threads"); }

// One side floods a peer that neither reads nor closes, so that the proxy's
// send to that peer is stuck, and then leaves. The connection still ends
// within the quiet limit, gives back its sockets and threads, and the proxy
// relays the next connection while the stuck peer stays.
enum class Leave { kReset, kClose, kHalfClose };
struct StuckLeaver {
  const char* name;
  bool client_leaves;  // else the target floods the client and leaves
  Leave how;
};

void PrintTo(const StuckLeaver& c, std::ostream* out) { *out << c.name; }

class ProxyStuckSend : public ::testing::TestWithParam<StuckLeaver> {};

TEST_P(ProxyStuckSend, ASideThatLeavesEndsTheConnection) {
  const StuckLeaver& c = GetParam();
  ProxyRun run;
  ASSERT_TRUE(run.proxy.waitStdout(run.banner()));
  // An idle proxy has its listener's thread, and once it has had a
  // connection, the threads a sanitizer runtime starts with the first.
  {
    Conn first = connectTo(run.port);
    Conn first_target = run.target.accept();
    ASSERT_TRUE(first_target.valid());
    first.close();
    first_target.close();
    ASSERT_TRUE(run.proxy.waitStdout(kClosed));
  }
  const long idle_threads = 1 + kRuntimeThreads;
  ASSERT_TRUE(waitUntil([&] { return threadsOf(run.proxy) == idle_threads; }));
  Conn client = connectTo(run.port);
  Conn target = run.target.accept();
  ASSERT_TRUE(target.valid());
  ASSERT_TRUE(run.proxy.waitStdoutCount(kConnected, 2));
  const std::size_t from = run.proxy.out().rfind(kConnected) + kConnected.size();
  Conn& leaving = c.client_leaves ? client : target;
  Conn& stuck = c.client_leaves ? target : client;

  std::size_t sent;
  ASSERT_EQ(flood(leaving, &stuck, 6, &sent), FloodEnd::kStuck)
      << "the proxy's send to the peer that does not read never stuck; " << sent << " bytes sent";
  switch (c.how) {
    case Leave::kReset:
      ASSERT_TRUE(leaving.reset()) << "no reset could be set up";
      break;
    case Leave::kClose:
      leaving.close();
      break;
    case Leave::kHalfClose:
      leaving.shutdownWrite();
      break;
  }
  const auto left = Clock::now();
  ASSERT_TRUE(run.proxy.waitStdoutCount(kClosed, 2, Duration(20000)))
      << "still open " << socketsOf(run.proxy.pid()) << " sockets, " << threadsOf(run.proxy)
      << " threads";
  // The quiet limit counts from the last byte that moved, which was before
  // the side left.
  EXPECT_LE(std::chrono::duration_cast<Duration>(Clock::now() - left).count(), 13000);
  // The connection has ended: what it gives back, and the ends its peers
  // see, are there at once, on one wait.
  const Deadline deadline = deadlineAfter();
  EXPECT_TRUE(waitUntil([&] { return socketsOf(run.proxy.pid()) == 1; }, timeLeft(deadline)))
      << socketsOf(run.proxy.pid()) << " sockets, only the listener's when idle";
  EXPECT_TRUE(waitUntil([&] { return threadsOf(run.proxy) == idle_threads; }, timeLeft(deadline)))
      << threadsOf(run.proxy) << " threads, " << idle_threads << " when idle";
  // What the console and the log show as relayed is what the stuck peer
  // got, to the byte: the part of a send that never left is not shown.
  std::string carried[2];
  std::string& got = carried[c.client_leaves ? kToTarget : kToClient];
  EXPECT_TRUE(stuck.readUntilClosed(&got, timeLeft(deadline)))
      << "the stuck peer got " << got.size() << " bytes and no end";
  expectRelayedWhole(run.proxy.out(), from, carried, readFile(run.log));
  if (c.how == Leave::kHalfClose) {
    std::string rest;
    EXPECT_TRUE(leaving.readUntilClosed(&rest, timeLeft(deadline)))
        << "the side that half-closed saw no end of its stream";
    EXPECT_EQ(rest, "");
  }

  Conn next_client = connectTo(run.port);
  Conn next_target;
  ASSERT_TRUE(next_client.valid());
  next_target = run.target.accept();
  ASSERT_TRUE(next_target.valid()) << "the proxy did not call the target for the next client";
  ASSERT_TRUE(pingPong(next_client, next_target)) << "on the next connection";
  EXPECT_EQ(run.proxy.err(), "");
  stuck.close();
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, ProxyStuckSend,
    ::testing::Values(StuckLeaver{"ClientResets", true, Leave::kReset},
                      StuckLeaver{"ClientCloses", true, Leave::kClose},
                      StuckLeaver{"ClientHalfCloses", true, Leave::kHalfClose},
                      StuckLeaver{"TargetResets", false, Leave::kReset},
                      StuckLeaver{"TargetCloses", false, Leave::kClose},
                      StuckLeaver{"TargetHalfCloses", false, Leave::kHalfClose}),
    [](const ::testing::TestParamInfo<StuckLeaver>& info) { return info.param.name; });

// A side that leaves behind a stuck send loses nothing it sent: while the
// stuck peer takes bytes, however late and slowly, the connection is not
// quiet, and every byte reaches it before the end of the stream.
TEST(ProxyStuckSend, WhatTheStuckPeerTakesLaterStillCounts) {
  ProxyRun run(/*with_log=*/false);
  ASSERT_TRUE(run.proxy.waitStdout(run.banner()));
  Conn client = connectTo(run.port);
  Conn target;
  std::size_t from;
  ASSERT_TRUE(run.accept(client, &target, &from));
  std::size_t sent;
  ASSERT_EQ(flood(client, &target, 7, &sent), FloodEnd::kStuck)
      << "the proxy's send to the peer that does not read never stuck; " << sent << " bytes sent";
  client.close();
  const auto left = Clock::now();
  // Longer than the second after which a send that moves nothing counts as
  // quiet, so that the quiet limit applies when the stuck peer starts to take.
  std::this_thread::sleep_for(Duration(3000));
  // Paced to outlast the quiet limit, with one wait on top for the end.
  constexpr Duration kPace{15000};
  std::string got;
  ASSERT_TRUE(readPacedUntilClosed(target, &got, sent, kPace, kPace + kWait))
      << "the stuck peer got " << got.size() << " of " << sent << " bytes and no end";
  EXPECT_TRUE(got == floodedBytes(sent, 7)) << got.size() << " of " << sent << " bytes";
  EXPECT_GT(std::chrono::duration_cast<Duration>(Clock::now() - left).count(), 10000)
      << "the slow read should outlast the quiet limit";
  target.close();
  EXPECT_TRUE(run.proxy.waitStdout(kClosed, Duration(5000)))
      << "the connection was not reported closed once the stuck peer had it all";
  EXPECT_EQ(run.proxy.err(), "");
}

// A send that was stuck and moves again leaves the connection as it was
// before: open, however long it then stays idle.
TEST(ProxyStuckSend, OnceItMovesAgainAnIdleConnectionStaysOpen) {
  ProxyRun run(/*with_log=*/false);
  ASSERT_TRUE(run.proxy.waitStdout(run.banner()));
  Conn client = connectTo(run.port);
  Conn target;
  std::size_t from;
  ASSERT_TRUE(run.accept(client, &target, &from));
  std::size_t sent;
  ASSERT_EQ(flood(client, &target, 8, &sent), FloodEnd::kStuck)
      << "the proxy's send to the peer that does not read never stuck; " << sent << " bytes sent";
  // Longer than the second after which the proxy counts a send that moves
  // nothing as stuck, so that it is stuck by then and has to move again.
  std::this_thread::sleep_for(Duration(3000));
  ASSERT_TRUE(target.peerStuckSending()) << "the target's buffers took more while it did not read";
  const std::size_t got = target.readExactly(sent, Duration(30000)).size();
  ASSERT_EQ(got, sent) << "the target got " << got << " of " << sent << " bytes once it read again";
  // Longer than the quiet limit, which would end a connection still held
  // for stuck.
  ASSERT_FALSE(run.proxy.waitStdout(kClosed, Duration(12000)))
      << "the connection was ended while idle after its send had moved again";
  EXPECT_TRUE(pingPong(client, target));
  EXPECT_EQ(countOf(run.proxy.out(), kClosed), 0u);
  EXPECT_EQ(run.proxy.err(), "");
}

TEST(Proxy, UnreachableTargetDisconnectsEachClient) {
  const ClosedPort nowhere;
  ProxyRun run(/*with_log=*/true, nowhere.port());
  ASSERT_TRUE(run.proxy.waitStdout(run.banner(nowhere.port())));
  const std::string banner = run.proxy.out();
  for (std::size_t i = 1; i <= 2; ++i) {
    Conn client = connectTo(run.port);
    client.send("hello?");
    std::string got;
    EXPECT_TRUE(client.readUntilClosed(&got));
    EXPECT_EQ(got, "");
    EXPECT_TRUE(waitUntil(
        [&] { return countOf(run.proxy.err(), "[Proxy] Connection to target failed\n") == i; }));
  }
  EXPECT_EQ(run.proxy.err().size(), 2 * 36u);
  EXPECT_EQ(run.proxy.out(), banner);
  EXPECT_EQ(readFile(run.log), "");
}

TEST(Proxy, LogThatDoesNotOpenLeavesRelayingAsItWas) {
  Listener target;
  TempDir dir;
  const std::string log = dir.path("missing/proxy.log");
  Process proxy({"-p", "0", "127.0.0.1", std::to_string(target.port()), log});
  const int port = proxy.waitBannerPort();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(proxy.waitStdout("Forwarding to "));
  EXPECT_EQ(proxy.err(), "Failed to open log file: " + log + "\n");
  Conn client = connectTo(port);
  Conn peer = target.accept();
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(client.send("MSH|"));
  ASSERT_EQ(peer.readExactly(4), "MSH|") << "the target did not get the client's bytes";
  EXPECT_TRUE(proxy.waitStdout("[C->T] MSH|\n")) << "the relayed bytes were not shown";
  EXPECT_EQ(proxy.err(), "Failed to open log file: " + log + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path("missing")));
}

// Pins the calling thread, and so every process and thread it starts from
// now on, to one CPU of those it may use: the one it runs on, so that runs
// side by side do not all crowd onto the same CPU. Restores the set when
// destroyed.
class OneCPU {
 public:
  OneCPU() {
    if (sched_getaffinity(0, sizeof(saved_), &saved_) != 0) return;
    int cpu = sched_getcpu();
    for (int other = 0; other < CPU_SETSIZE && (cpu < 0 || !CPU_ISSET(cpu, &saved_)); ++other) {
      cpu = other;
    }
    if (!CPU_ISSET(cpu, &saved_)) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned_ = sched_setaffinity(0, sizeof(one), &one) == 0;
  }
  ~OneCPU() {
    if (pinned_) sched_setaffinity(0, sizeof(saved_), &saved_);
  }
  bool pinned() const { return pinned_; }

 private:
  cpu_set_t saved_;
  bool pinned_ = false;
};

std::string numbered(char letter, int i) {
  char text[16];
  std::snprintf(text, sizeof(text), "%c%06d;", letter, i);
  return text;
}

// A client sends a request, waits for the target's answer, then sends the
// next, with the proxy and both peers on one CPU, where an answer is most
// likely to be received while its request is still on its way to the
// output. The console and the log must show every request before its answer:
// the order in which the proxy forwarded them.
TEST(ProxyOutput, AnAnswerNeverStandsBeforeItsRequest) {
  constexpr int kRoundTrips = 10000;
  OneCPU cpu;
  ASSERT_TRUE(cpu.pinned());
  ProxyRun run;
  ASSERT_TRUE(run.proxy.waitStdout(run.banner()));
  Conn client = connectTo(run.port);
  Conn target;
  std::size_t from;
  ASSERT_TRUE(run.accept(client, &target, &from));

  std::thread answering([&] {
    for (int i = 0; i < kRoundTrips; ++i) {
      if (target.readExactly(8) != numbered('Q', i) || !target.send(numbered('A', i))) return;
    }
  });
  int done = 0;
  while (done < kRoundTrips && client.send(numbered('Q', done)) &&
         client.readExactly(8) == numbered('A', done)) {
    ++done;
  }
  target.shutdownBoth();
  answering.join();
  ASSERT_EQ(done, kRoundTrips) << "round trips answered through the proxy";

  std::string console;
  std::string log;
  for (int i = 0; i < kRoundTrips; ++i) {
    console += "[C->T] " + numbered('Q', i) + "\n[T->C] " + numbered('A', i) + "\n";
    log += "[C->T]" + numbered('Q', i) + "[T->C]" + numbered('A', i);
  }
  // Where they differ, count the answers that came before their requests.
  const auto early = [](std::string_view text, std::string_view q, std::string_view a) {
    int count = 0;
    for (int i = 0; i < kRoundTrips; ++i) {
      const std::size_t answer = text.find(std::string(a) + numbered('A', i));
      const std::size_t request = text.find(std::string(q) + numbered('Q', i));
      if (answer != std::string_view::npos && answer < request) ++count;
    }
    return count;
  };
  // The console and the log both catch up at once: one wait for both.
  const Deadline deadline = deadlineAfter();
  EXPECT_TRUE(run.proxy.waitStdoutWhere(
      [&](std::string_view out) { return out.size() >= from + console.size(); },
      timeLeft(deadline)))
      << "the console shows fewer bytes than the round trips carried";
  const std::string out = run.proxy.out().substr(from);
  EXPECT_TRUE(out == console) << early(out, "[C->T] ", "[T->C] ")
                              << " answers stand before their request on the console";
  EXPECT_TRUE(waitUntil([&] { return readFile(run.log).size() >= log.size(); }, timeLeft(deadline)))
      << "the log holds fewer bytes than the round trips carried";
  const std::string logged = readFile(run.log);
  EXPECT_TRUE(logged == log) << early(logged, "[C->T]", "[T->C]")
                             << " answers stand before their request in the log";
}

// The target stops reading while the client sends, until every buffer on
// the way is full and the proxy's send to the target cannot go on. The
// target's messages to the client still come through, one by one, and once
// the target reads again, everything the client sent arrives; the console
// and the log show every byte of both directions.
TEST(ProxyOutput, APeerThatStopsReadingDoesNotHoldUpTheOtherDirection) {
  ProxyRun run;
  ASSERT_TRUE(run.proxy.waitStdout(run.banner()));
  Conn client = connectTo(run.port);
  Conn target;
  std::size_t from;
  ASSERT_TRUE(run.accept(client, &target, &from));

  std::size_t sent;
  ASSERT_EQ(flood(client, &target, 7, &sent), FloodEnd::kStuck)
      << "the proxy's send to the peer that does not read never stuck; " << sent << " bytes sent";
  std::string carried[2] = {floodedBytes(sent, 7), ""};

  constexpr int kMessages = 20;
  Deadline deadline = deadlineAfter();
  for (int i = 0; i < kMessages; ++i) {
    const std::string message = "MSH|" + numbered('M', i) + std::string(188, '.') + "\r";
    carried[kToClient] += message;
    ASSERT_TRUE(target.send(message));
    ASSERT_EQ(client.readExactly(message.size(), timeLeft(deadline)), message)
        << "message " << i << " did not reach the client";
  }
  const std::string got = target.readExactly(carried[kToTarget].size(), Duration(30000));
  ASSERT_TRUE(got == carried[kToTarget]) << "the target got " << got.size() << " of "
                                         << carried[kToTarget].size() << " bytes once it read";
  // The client's close goes through at once, and so does the target's.
  deadline = deadlineAfter();
  client.close();
  std::string rest;
  EXPECT_TRUE(target.readUntilClosed(&rest, timeLeft(deadline)))
      << "the target saw no end of its stream once the client had closed";
  target.close();
  ASSERT_TRUE(run.proxy.waitStdout(kClosed, timeLeft(deadline)))
      << "the connection was not reported closed";

  expectRelayedWhole(run.proxy.out(), from, carried, readFile(run.log));
  EXPECT_EQ(run.proxy.err(), "");
}

// Reads `fd` until what it has read ends with `text`; false at the deadline.
bool readUntilEndsWith(int fd, std::string* got, std::string_view text, Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  char buffer[4096];
  while (!got->ends_with(text)) {
    const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now()).count();
    pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) return false;
    got->append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// The client sends its request and ends its side; the target answers in
// small parts, slowly, while the proxy's console or its log (a FIFO) is not
// read for longer than the quiet limit. The time the proxy waits for its own
// output is not the peers' quiet: once the output is read again, the rest
// comes through, and the client gets every byte.
struct PausedOutput {
  const char* name;
  bool log_fifo;  // else the console
};

void PrintTo(const PausedOutput& c, std::ostream* out) { *out << c.name; }

class ProxyPausedOutput : public ::testing::TestWithParam<PausedOutput> {};

TEST_P(ProxyPausedOutput, IsNotQuietAndCutsNothing) {
  const PausedOutput& c = GetParam();
  constexpr Duration kPause{13000};  // longer than the quiet limit
  constexpr int kParts = 150;        // one every 100 ms: the answer outlasts the pause
  constexpr std::size_t kPartSize = 1000;
  Listener target_listener;
  TempDir dir;
  const std::string log = dir.path("proxy.log");
  // The paused output holds one page, so that a few parts fill it.
  int paused[2] = {-1, -1};
  if (c.log_fifo) {
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    paused[0] = open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } else {
    ASSERT_EQ(pipe2(paused, O_CLOEXEC), 0);
  }
  ASSERT_GE(paused[0], 0);
  fcntl(paused[0], F_SETPIPE_SZ, 4096);
  Streams streams;
  if (!c.log_fifo) streams.out = paused[1];
  Process proxy({"-p", "0", "127.0.0.1", std::to_string(target_listener.port()), log}, {}, streams);
  if (paused[1] >= 0) close(paused[1]);  // the proxy holds its own copy
  std::string console;                   // what was read of a paused console
  const std::string banner =
      "Forwarding to 127.0.0.1:" + std::to_string(target_listener.port()) + "\n";
  int port;
  if (c.log_fifo) {
    ASSERT_TRUE(proxy.waitStdout(banner));
    port = bannerPort(proxy.out());
  } else {
    ASSERT_TRUE(readUntilEndsWith(paused[0], &console, banner, kWait));
    port = bannerPort(console);
  }
  ASSERT_GT(port, 0);
  Conn client = connectTo(port);
  Conn target = target_listener.accept();
  ASSERT_TRUE(target.valid());
  if (!c.log_fifo) {
    ASSERT_TRUE(readUntilEndsWith(paused[0], &console, kConnected, kWait));
  }
  const std::size_t from = console.size();

  const std::string carried[2] = {"MSH|^~\\&|request\r", randomBytes(kParts * kPartSize, 6)};
  ASSERT_TRUE(client.send(carried[kToTarget]));
  client.shutdownWrite();
  std::string request;
  ASSERT_TRUE(target.readUntilClosed(&request))
      << "the target got " << request.size() << " bytes of the request and no end";
  EXPECT_EQ(request, carried[kToTarget]);
  // The answer takes its own time, and one wait on top covers everything
  // that follows it: the client's end, the reader's and the closing line.
  const Deadline deadline = deadlineAfter(kParts * Duration(100) + kWait);
  std::thread answer([&] {
    for (std::size_t at = 0; at < carried[kToClient].size(); at += kPartSize) {
      if (!target.send(std::string_view(carried[kToClient]).substr(at, kPartSize))) break;
      std::this_thread::sleep_for(Duration(100));
    }
    target.shutdownBoth();  // closed once joined
  });
  // Nobody reads the paused output until the pause is over; then it is read
  // to its end: the closing line on the console, the proxy's end in the log.
  std::string drained;
  std::thread reader([&] {
    std::this_thread::sleep_for(kPause);
    fcntl(paused[0], F_SETFL, 0);
    if (!c.log_fifo) {
      readUntilEndsWith(paused[0], &drained, kClosed, timeLeft(deadline));
      return;
    }
    char buffer[4096];
    for (;;) {
      pollfd p = {paused[0], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(timeLeft(deadline).count())) <= 0) break;
      const ssize_t n = read(paused[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      drained.append(buffer, static_cast<std::size_t>(n));
    }
  });
  std::string got;
  const bool ended = client.readUntilClosed(&got, timeLeft(deadline));
  // A proxy that no longer takes the answer holds the target's send.
  if (!ended) target.shutdownBoth();
  answer.join();
  target.close();
  // The closing line on the stdout that the harness reads; the reader of a
  // paused console waits for it itself.
  const bool closed = !c.log_fifo || (ended && proxy.waitStdout(kClosed, timeLeft(deadline)));
  // The proxy's end ends the reader at once: that of the log's only writer,
  // or, once the answer has failed, that of the console's.
  if (c.log_fifo || !ended) proxy.signal(SIGKILL);
  reader.join();
  close(paused[0]);
  ASSERT_TRUE(ended) << "the client got " << got.size() << " of " << carried[kToClient].size()
                     << " bytes of the answer and no end";
  EXPECT_TRUE(got == carried[kToClient])
      << "the client got " << got.size() << " of " << carried[kToClient].size() << " bytes";
  EXPECT_TRUE(closed) << "the connection was not reported closed";

  // Every chunk is printed and logged, in full, after all.
  if (c.log_fifo) {
    console = proxy.out();
    const std::size_t connected = console.find(kConnected);
    ASSERT_NE(connected, std::string::npos);
    console.erase(0, connected + kConnected.size());
  } else {
    console = console.substr(from) + drained;
  }
  expectRelayedWhole(console, 0, carried, c.log_fifo ? drained : readFile(log));
  EXPECT_EQ(proxy.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Proxy, ProxyPausedOutput,
                         ::testing::Values(PausedOutput{"Console", false},
                                           PausedOutput{"LogFifo", true}),
                         [](const ::testing::TestParamInfo<PausedOutput>& info) {
                           return info.param.name;
                         });

// A relay reports a whole batch of receives with one write of thousands of
// parts, more than one system call takes.
TEST(ProxyOutput, AnyNumberOfPartsLandWholeAndInOrder) {
  TempDir dir;
  const std::string path = dir.path("parts.log");
  const std::string bytes = randomBytes(1 << 20, 3);
  std::vector<std::string_view> parts;
  std::string expected;
  for (std::size_t at = 0, n = 0; at < bytes.size(); ++n) {
    const std::size_t size = std::min<std::size_t>(n % 7 == 0 ? 0 : n % 500, bytes.size() - at);
    parts.push_back(std::string_view(bytes).substr(at, size));
    parts.push_back(kLogTag[n % 2]);
    expected += std::string(parts[parts.size() - 2]) + std::string(kLogTag[n % 2]);
    at += size;
  }
  ASSERT_GT(parts.size(), 3000u);
  {
    LogFile log(path.c_str());
    ASSERT_TRUE(log.isOpen());
    log.append("first");
    log.append(std::span<const std::string_view>(parts));
    log.append("last");
  }
  EXPECT_TRUE(readFile(path) == "first" + expected + "last");
}

}  // namespace
}  // namespace kestravon::testing
