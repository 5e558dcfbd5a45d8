// The proxy between test clients and a scripted target on loopback.
#include <gtest/gtest.h>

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

bool waitUntil(const std::function<bool()>& done, Duration timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Duration(10));
  }
  return true;
}

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(n, '\0');
  for (char& b : bytes) b = static_cast<char>(generator());
  return bytes;
}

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

struct ProxyRun {
  Listener target;
  TempDir dir;
  int port = freePort();
  std::string log = dir.path("proxy.log");
  Process proxy;

  explicit ProxyRun(bool with_log = true, int target_port = 0)
      : proxy(args(with_log, target_port)) {}

  std::vector<std::string> args(bool with_log, int target_port) {
    std::vector<std::string> a = {"-p", std::to_string(port), "127.0.0.1",
                                  std::to_string(target_port ? target_port : target.port())};
    if (with_log) a.push_back(log);
    return a;
  }
  std::string banner(int target_port = 0) {
    return "Forwarding to 127.0.0.1:" + std::to_string(target_port ? target_port : target.port()) +
           "\n";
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
  Conn target = run.target.accept();
  ASSERT_TRUE(target.valid());
  ASSERT_TRUE(run.proxy.waitStdout(kConnected));
  const std::size_t from = run.proxy.out().find(kConnected) + kConnected.size();

  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  const std::string big_up = randomBytes(1 << 20, 1);
  const std::string big_down = randomBytes(1 << 20, 2);
  std::string carried[2];
  std::vector<Chunk> chunks;
  // Each step carries bytes one way; the console and the log must have
  // caught up with it before the next step.
  auto caughtUp = [&] {
    EXPECT_TRUE(run.proxy.waitStdoutWhere([&](std::string_view out) {
      if (out.size() < from + carried[0].size() + carried[1].size()) return false;
      std::size_t end;
      chunks = relayLines(out, from, carried, &end);
      return joined(chunks, kToTarget) == carried[kToTarget] &&
             joined(chunks, kToClient) == carried[kToClient];
    })) << "console short of what was relayed";
    EXPECT_TRUE(waitUntil([&] { return readFile(run.log) == logOf(chunks); }))
        << "log differs from the console";
  };

  carried[kToTarget] += every_byte;
  ASSERT_TRUE(client.send(every_byte));
  EXPECT_EQ(target.readExactly(every_byte.size()), every_byte);
  caughtUp();

  std::string reversed(every_byte.rbegin(), every_byte.rend());
  carried[kToClient] += reversed;
  ASSERT_TRUE(target.send(reversed));
  EXPECT_EQ(client.readExactly(reversed.size()), reversed);
  caughtUp();
  // Small sends arrive whole: one chunk each, exactly as the log shows them.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(readFile(run.log), "[C->T]" + every_byte + "[T->C]" + reversed);

  carried[kToTarget] += big_up;
  std::thread up([&] { client.send(big_up); });
  EXPECT_TRUE(target.readExactly(big_up.size()) == big_up);
  up.join();
  caughtUp();

  // The client ends its side; the target learns of it, and its answer still
  // comes through in full before the connection ends.
  client.shutdownWrite();
  std::string after_end;
  EXPECT_TRUE(target.readUntilClosed(&after_end));
  EXPECT_EQ(after_end, "");
  carried[kToClient] += big_down;
  std::thread down([&] {
    target.send(big_down);
    target.close();
  });
  std::string answer;
  EXPECT_TRUE(client.readUntilClosed(&answer));
  down.join();
  EXPECT_TRUE(answer == big_down) << answer.size() << " of " << big_down.size() << " bytes";
  ASSERT_TRUE(run.proxy.waitStdout(kClosed));
  caughtUp();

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
  ASSERT_TRUE(first_target.valid());
  Conn second = connectTo(run.port);
  Conn second_target = run.target.accept();
  ASSERT_TRUE(second_target.valid());
  ASSERT_TRUE(run.proxy.waitStdoutCount(kConnected, 2));

  ASSERT_TRUE(second.send("from second"));
  ASSERT_TRUE(first.send("from first"));
  EXPECT_EQ(first_target.readExactly(10), "from first");
  EXPECT_EQ(second_target.readExactly(11), "from second");
  ASSERT_TRUE(first_target.send("to first"));
  ASSERT_TRUE(second_target.send("to second"));
  EXPECT_EQ(second.readExactly(9), "to second");
  EXPECT_EQ(first.readExactly(8), "to first");

  // One connection ending leaves the other as it was.
  first.close();
  std::string rest;
  EXPECT_TRUE(first_target.readUntilClosed(&rest));
  ASSERT_TRUE(run.proxy.waitStdoutCount(kClosed, 1));
  ASSERT_TRUE(second.send("still here"));
  EXPECT_EQ(second_target.readExactly(10), "still here");

  for (std::string_view line : {"[C->T] from first\n", "[C->T] from second\n", "[T->C] to first\n",
                                "[T->C] to second\n", "[C->T] still here\n"}) {
    EXPECT_TRUE(run.proxy.waitStdout(line)) << line;
    EXPECT_EQ(countOf(run.proxy.out(), line), 1u) << line;
  }
  for (std::string_view unit : {"[C->T]from first", "[C->T]from second", "[T->C]to first",
                                "[T->C]to second", "[C->T]still here"}) {
    EXPECT_TRUE(waitFileCount(run.log, unit, 1)) << unit;
  }
  EXPECT_EQ(readFile(run.log).size(), 6 * 5 + 10 + 11 + 8 + 9 + 10);
}

// When one side leaves, the other learns of it and the proxy connection
// ends, even though the side that stays never closes.
TEST(Proxy, OneSideLeavingEndsTheConnection) {
  for (const bool client_leaves : {true, false}) {
    SCOPED_TRACE(client_leaves ? "client leaves" : "target leaves");
    ProxyRun run(/*with_log=*/false);
    ASSERT_TRUE(run.proxy.waitStdout(run.banner()));
    Conn client = connectTo(run.port);
    Conn target = run.target.accept();
    ASSERT_TRUE(target.valid());
    Conn& leaving = client_leaves ? client : target;
    Conn& staying = client_leaves ? target : client;
    ASSERT_TRUE(leaving.send("last words"));
    leaving.close();
    std::string got;
    EXPECT_TRUE(staying.readUntilClosed(&got));
    EXPECT_EQ(got, "last words");
    EXPECT_TRUE(run.proxy.waitStdout(kClosed));
    EXPECT_FALSE(std::filesystem::exists(run.log));
  }
}

TEST(Proxy, UnreachableTargetDisconnectsEachClient) {
  const int nowhere = freePort();
  ProxyRun run(/*with_log=*/true, nowhere);
  ASSERT_TRUE(run.proxy.waitStdout(run.banner(nowhere)));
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
  const int port = freePort();
  const std::string log = dir.path("missing/proxy.log");
  Process proxy({"-p", std::to_string(port), "127.0.0.1", std::to_string(target.port()), log});
  ASSERT_TRUE(proxy.waitStdout("Forwarding to "));
  EXPECT_EQ(proxy.err(), "Failed to open log file: " + log + "\n");
  Conn client = connectTo(port);
  Conn peer = target.accept();
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(client.send("MSH|"));
  EXPECT_EQ(peer.readExactly(4), "MSH|");
  EXPECT_TRUE(proxy.waitStdout("[C->T] MSH|\n"));
  EXPECT_EQ(proxy.err(), "Failed to open log file: " + log + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path("missing")));
}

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
