// The decoding server as a peer meets it: every chunk rendered by itself, on
// the console and in the log, whole blocks only, never a byte answered.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

#include "hl7/hl7_parser.h"
#include "hl7/mllp.h"
#include "roles/harness.h"

namespace kestravon::testing {
namespace {

using std::string_literals::operator""s;

// Waits for the two-line banner of a server started on port 0 and returns
// it, after checking its form; `*port` is the port it names.
std::string waitBanner(Process& server, int* port) {
  *port = server.waitBannerPort();
  if (*port <= 0) {
    ADD_FAILURE() << "no port in the banner";
    return "";
  }
  const std::string first = "HL7 server listening on port " + std::to_string(*port) + "\n";
  if (!server.waitStdoutCount("\n", 2)) {
    ADD_FAILURE() << "no banner";
    return "";
  }
  const std::string out = server.out();
  const std::string banner = out.substr(0, out.find('\n', first.size()) + 1);
  EXPECT_TRUE(banner.starts_with(first + "Local IP addresses: ")) << banner;
  // lo is always up, and its address is listed like any other.
  const std::string list =
      ", " + banner.substr(first.size() + 20, banner.size() - first.size() - 21) + ", ";
  EXPECT_NE(list.find(", 127.0.0.1, "), std::string::npos) << banner;
  return banner;
}

// The block that the server prints for one chunk.
std::string blockFor(std::string_view chunk, bool verbose) {
  const HL7Parser parser(chunk);
  return (verbose ? parser.toYAML() : parser.toDebugText()) + "\n";
}

// The blocks that the server prints for `bytes` when all of them wait in
// its socket before it reads: one for each 4096 bytes, one for the rest.
std::vector<std::string> blocksFor(std::string_view bytes, bool verbose) {
  std::vector<std::string> blocks;
  for (std::size_t at = 0; at < bytes.size(); at += 4096) {
    blocks.push_back(blockFor(bytes.substr(at, 4096), verbose));
  }
  return blocks;
}

// The server's end of `peer`'s connection, as the system lists it; null
// while it is not listed.
const TcpSocket* serverEnd(const std::vector<TcpSocket>& sockets, const Conn& peer) {
  return findSocket(sockets, peer.remotePort(), peer.localPort());
}

// True once the server holds its end of every connection of `peers`.
bool waitAccepted(const Process& server, const std::vector<Conn>& peers) {
  return waitUntil([&] {
    const std::vector<TcpSocket> sockets = tcpSockets();
    const std::vector<unsigned long> held = socketInodes(server.pid());
    for (const Conn& peer : peers) {
      const TcpSocket* end = serverEnd(sockets, peer);
      if (end == nullptr || std::find(held.begin(), held.end(), end->inode) == held.end()) {
        return false;
      }
    }
    return true;
  });
}

// A server on a port that the system chooses.
std::vector<std::string> serverArgs(bool verbose, const std::string& log = "") {
  std::vector<std::string> args = {"-s", "0"};
  if (verbose) args.push_back("-v");
  if (!log.empty()) args.push_back(log);
  return args;
}

TEST(DecodingServer, SampleInOneChunkIsOneBlockAndNothingIsAnswered) {
  const struct {
    bool verbose;
    const char* golden;
  } kModes[] = {{false, "sample_dump.txt"}, {true, "sample_yaml.txt"}};
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.golden);
    const std::string block = readTestData(mode.golden) + "\n";
    ASSERT_GT(block.size(), 1000u);
    Process server(serverArgs(mode.verbose));
    int port;
    const std::string banner = waitBanner(server, &port);
    ASSERT_FALSE(banner.empty());  // waitBanner has said why

    const Deadline deadline = deadlineAfter();
    Conn peer = connectTo(port, timeLeft(deadline));
    ASSERT_TRUE(peer.send(buildHL7Message()));
    peer.shutdownWrite();
    // The server never answers, and closes its side once ours is closed.
    std::string answer;
    EXPECT_TRUE(peer.readUntilClosed(&answer, timeLeft(deadline)))
        << "the server did not close its side once ours was closed";
    EXPECT_EQ(answer, "");
    ASSERT_TRUE(server.waitStdout(block, timeLeft(deadline))) << "the sample's block never showed";
    EXPECT_EQ(server.out(), banner + block);
    EXPECT_EQ(server.err(), "");
    EXPECT_TRUE(server.running());
  }
}

TEST(DecodingServer, EveryChunkIsRenderedByItselfBytesUnchanged) {
  const std::string framed = buildHL7Message();
  // Each send is one chunk: the test waits for its block before the next.
  const std::vector<std::string> kChunks = {
      framed.substr(0, 400),  // a frame cut in two: the VT comes off the first part,
      framed.substr(400),     // FS CR off the second
      framed + framed,        // two frames in one chunk: one rendering of both
      "MSH|^~\\&|\0|\x80\xff|\x02\rZZZ|\xd0\xa1|\0\r"s,  // NUL and 8-bit bytes
      "\x0b"s,                                           // nothing left once the frame is off
  };
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "verbose" : "raw");
    Process server(serverArgs(verbose));
    int port;
    std::string expected = waitBanner(server, &port);
    ASSERT_FALSE(expected.empty());  // waitBanner has said why
    Conn peer = connectTo(port);
    for (const auto& chunk : kChunks) {
      ASSERT_TRUE(peer.send(chunk));
      expected += blockFor(chunk, verbose);
      ASSERT_TRUE(server.waitStdout(expected))
          << "no block for the chunk of " << chunk.size() << " bytes after the ones before it";
    }
    EXPECT_EQ(server.out(), expected);
    if (verbose) {
      // The decode shows field text as it came, NUL and 8-bit bytes included.
      EXPECT_NE(expected.find("\x80\xff"), std::string::npos);
      EXPECT_NE(expected.find("\xd0\xa1"), std::string::npos);
    }
  }
}

TEST(DecodingServer, LogKeepsOldContentThenGetsBannerAndTheSameBlocks) {
  const std::string old = "earlier run\n\0\xff"s;
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "-s <port> -v <log>" : "-s <port> <log>");
    TempDir dir;
    const std::string log = dir.path("server.log");
    writeFile(log, old);
    Process server(serverArgs(verbose, log));
    int port;
    const std::string banner = waitBanner(server, &port);
    ASSERT_FALSE(banner.empty());  // waitBanner has said why
    const Deadline deadline = deadlineAfter();
    ASSERT_TRUE(waitFileCount(log, banner, 1, timeLeft(deadline))) << "the banner was not logged";

    const std::string block = readTestData(verbose ? "sample_yaml.txt" : "sample_dump.txt") + "\n";
    // Two peers one after the other, each with a stream of its own on the file.
    for (int i = 0; i < 2; ++i) {
      Conn peer = connectTo(port, timeLeft(deadline));
      ASSERT_TRUE(peer.send(buildHL7Message())) << "peer " << i;
      ASSERT_TRUE(server.waitStdoutCount(block, i + 1, timeLeft(deadline)))
          << "peer " << i << "'s block never showed";
    }
    ASSERT_TRUE(waitFileCount(log, block, 2, timeLeft(deadline)))
        << "the log holds " << countOf(readFile(log), block) << " of the 2 blocks";
    EXPECT_EQ(readFile(log), old + banner + block + block);
    EXPECT_EQ(server.out(), banner + block + block);
    EXPECT_EQ(server.err(), "");
  }
}

TEST(DecodingServer, UnusableLogIsReportedAndNothingIsLoggedAllRun) {
  TempDir dir;
  const struct {
    std::string path;
    bool make_dir_later;  // a later connection must not try the path again
  } kCases[] = {
      {dir.path("missing/server.log"), true}, {dir.path(""), false},  // a directory
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    Process server(serverArgs(false, c.path));
    ASSERT_TRUE(server.waitStderr("\n"));
    EXPECT_EQ(server.err(), "Failed to open log file: " + c.path + "\n");
    int port;
    const std::string banner = waitBanner(server, &port);
    ASSERT_FALSE(banner.empty());  // waitBanner has said why
    if (c.make_dir_later) std::filesystem::create_directory(dir.path("missing"));

    const Deadline deadline = deadlineAfter();
    Conn peer = connectTo(port, timeLeft(deadline));
    ASSERT_TRUE(peer.send(buildHL7Message()));
    const std::string block = readTestData("sample_dump.txt") + "\n";
    ASSERT_TRUE(server.waitStdout(block, timeLeft(deadline))) << "the sample's block never showed";
    peer.shutdownWrite();
    std::string answer;
    EXPECT_TRUE(peer.readUntilClosed(&answer, timeLeft(deadline)))  // the connection has ended
        << "the server did not close its side once ours was closed";
    EXPECT_EQ(server.out(), banner + block);
    EXPECT_EQ(server.err(), "Failed to open log file: " + c.path + "\n");
    if (c.make_dir_later) {
      EXPECT_FALSE(std::filesystem::exists(c.path));
    }
  }
}

TEST(DecodingServer, PeersThatSendNothingLeaveNoTrace) {
  TempDir dir;
  const std::string log = dir.path("server.log");
  Process server(serverArgs(true, log));
  int port;
  const std::string banner = waitBanner(server, &port);
  ASSERT_FALSE(banner.empty());  // waitBanner has said why

  const Deadline deadline = deadlineAfter();
  connectTo(port, timeLeft(deadline)).close();  // connects and closes at once
  Conn idle = connectTo(port, timeLeft(deadline));
  idle.shutdownWrite();
  std::string answer;
  EXPECT_TRUE(idle.readUntilClosed(&answer, timeLeft(deadline)))
      << "the server did not close its side of a peer that sent nothing";
  EXPECT_EQ(answer, "");

  // A peer with data afterwards: its block is all there is besides the banner.
  Conn peer = connectTo(port, timeLeft(deadline));
  ASSERT_TRUE(peer.send(buildHL7Message()));
  const std::string block = readTestData("sample_yaml.txt") + "\n";
  ASSERT_TRUE(server.waitStdout(block, timeLeft(deadline))) << "the sample's block never showed";
  ASSERT_TRUE(waitFileCount(log, block, 1, timeLeft(deadline)))
      << "the sample's block was shown and never logged";
  EXPECT_EQ(server.out(), banner + block);
  EXPECT_EQ(readFile(log), banner + block);
}

TEST(DecodingServer, OneReceiveTakesUpTo4096Bytes) {
  // Each message waits whole in the server's socket before the server reads
  // any of it, so that the cuts are the server's own.
  const struct {
    std::size_t size;
    std::size_t blocks;
  } kCases[] = {{4095, 1}, {4096, 1}, {4097, 2}};
  constexpr std::string_view kEnd = "--- HL7 RAW MESSAGE END ---\n\n";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    Process server(serverArgs(false));
    int port;
    const std::string banner = waitBanner(server, &port);
    ASSERT_FALSE(banner.empty());  // waitBanner has said why
    std::vector<Conn> peer;
    peer.push_back(connectTo(port));
    ASSERT_TRUE(waitAccepted(server, peer)) << "the server did not accept the peer";
    ASSERT_TRUE(holdStill(server)) << "the server did not stop";
    const std::string message = messageOfSize(c.size);
    ASSERT_EQ(message.size(), c.size);
    ASSERT_TRUE(peer[0].send(message));
    ASSERT_TRUE(waitTaken(peer[0])) << "the message never all reached the server's socket";
    server.signal(SIGCONT);

    std::string expected = banner;
    for (const std::string& block : blocksFor(message, false)) expected += block;
    ASSERT_TRUE(server.waitStdoutCount(kEnd, c.blocks))
        << countOf(server.out(), kEnd) << " of " << c.blocks << " blocks shown";
    EXPECT_EQ(countOf(server.out(), kEnd), c.blocks);
    EXPECT_EQ(server.out(), expected);
  }
}

TEST(DecodingServer, InputFasterThanOneReceiveLosesNothing) {
  // More than a receive takes at once, closed right behind the last byte:
  // the chunks' cuts are the kernel's, but every byte must show exactly once
  // in whole blocks of at most 4096, the last ones too.
  constexpr std::size_t kBytes = 1 << 20;
  TempDir dir;
  const std::string log = dir.path("server.log");
  Process server(serverArgs(false, log));
  int port;
  const std::string banner = waitBanner(server, &port);
  ASSERT_FALSE(banner.empty());  // waitBanner has said why
  Conn peer = connectTo(port);
  ASSERT_TRUE(peer.send(std::string(kBytes, 'x')));
  peer.shutdownWrite();
  std::string answer;
  ASSERT_TRUE(peer.readUntilClosed(&answer))
      << "the server did not close its side once ours was closed";
  ASSERT_TRUE(server.waitStdoutCount("x", kBytes))
      << countOf(server.out(), "x") << " of " << kBytes << " bytes shown";

  const std::string out = server.out();
  ASSERT_TRUE(out.starts_with(banner));
  constexpr std::string_view kStart = "--- HL7 RAW MESSAGE START ---\n";
  constexpr std::string_view kEnd = "--- HL7 RAW MESSAGE END ---\n\n";
  std::string_view rest = std::string_view(out).substr(banner.size());
  std::size_t total = 0, blocks = 0;
  while (!rest.empty()) {
    ASSERT_TRUE(rest.starts_with(kStart)) << "block " << blocks;
    rest.remove_prefix(kStart.size());
    const std::size_t run = rest.find_first_not_of('x');
    ASSERT_NE(run, std::string_view::npos);
    EXPECT_GE(run, 1u);
    EXPECT_LE(run, 4096u);
    total += run;
    rest.remove_prefix(run);
    ASSERT_TRUE(rest.starts_with(kEnd)) << "block " << blocks;
    rest.remove_prefix(kEnd.size());
    ++blocks;
  }
  EXPECT_EQ(total, kBytes);
  EXPECT_GE(blocks, kBytes / 4096);
  ASSERT_TRUE(waitFileCount(log, "x", kBytes))
      << countOf(readFile(log), "x") << " of " << kBytes << " bytes logged";
  EXPECT_EQ(readFile(log), out);
}

TEST(DecodingServer, ManyPeersAtOnceGiveWholeBlocks) {
  const struct {
    const char* name;
    int peers;
    std::string sent;  // by each peer, in one write
    // Each peer resets its connection once all it sent waits in the
    // server's socket, before the server reads a byte of it: the read error
    // comes right behind the chunks.
    bool reset;
  } kCases[] = {
      {"sending at once", 100, buildHL7Message(), false},
      {"sending three chunks, then resetting", 10, messageOfSize(12050), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string log = dir.path("server.log");
    Process server(serverArgs(true, log));
    int port;
    const std::string banner = waitBanner(server, &port);
    ASSERT_FALSE(banner.empty());  // waitBanner has said why

    std::vector<Conn> peers;
    for (int i = 0; i < c.peers; ++i) {
      peers.push_back(connectTo(port));
      ASSERT_TRUE(peers.back().valid()) << i;
    }
    if (c.reset) {
      ASSERT_TRUE(waitAccepted(server, peers)) << "the server did not accept every peer";
      ASSERT_TRUE(holdStill(server)) << "the server did not stop";
    }
    std::latch go(c.peers);
    std::vector<std::thread> senders;
    std::atomic<int> sent{0};
    for (auto& peer : peers) {
      senders.emplace_back([&] {
        go.arrive_and_wait();
        if (peer.send(c.sent)) ++sent;
      });
    }
    for (auto& t : senders) t.join();
    ASSERT_EQ(sent, c.peers);
    if (c.reset) {
      for (Conn& peer : peers) {
        ASSERT_TRUE(waitTaken(peer)) << "what a peer sent never all reached the server's socket";
        ASSERT_TRUE(resetAndWait(peer)) << "the server's end never took the reset";
      }
      server.signal(SIGCONT);
    }

    // Every block whole, as many times as there are peers, and nothing else:
    // a block lost, split or mixed with another breaks the count or the size.
    const std::vector<std::string> blocks = blocksFor(c.sent, true);
    std::size_t size = banner.size();
    for (const std::string& block : blocks) size += c.peers * block.size();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      ASSERT_TRUE(server.waitStdoutCount(blocks[i], c.peers))
          << "stdout holds the block of chunk " << i + 1 << " for "
          << countOf(server.out(), blocks[i]) << " of " << c.peers << " peers";
      ASSERT_TRUE(waitFileCount(log, blocks[i], c.peers))
          << "the log holds the block of chunk " << i + 1 << " for "
          << countOf(readFile(log), blocks[i]) << " of " << c.peers << " peers";
    }
    for (const std::string& text : {server.out(), readFile(log)}) {
      EXPECT_TRUE(text.starts_with(banner));
      EXPECT_EQ(text.size(), size);
      for (const std::string& block : blocks) EXPECT_EQ(countOf(text, block), c.peers);
    }
    if (blocks.size() == 1) {
      // The sample's block, as the golden file has it.
      EXPECT_EQ(blocks[0], readTestData("sample_yaml.txt") + "\n");
    }
  }
}

TEST(DecodingServer, PortInUseIsReportedWithoutBanner) {
  Listener holder;  // a live listener on 127.0.0.1 holds the port
  TempDir dir;
  const std::string log = dir.path("server.log");
  Process server({"-s", std::to_string(holder.port()), log});
  EXPECT_EQ(server.wait(), 1);
  EXPECT_EQ(server.err(), "Cannot listen on port " + std::to_string(holder.port()) +
                              ": Address already in use\n");
  EXPECT_EQ(server.out(), "");
  // The listener comes first: the log is never opened.
  EXPECT_FALSE(std::filesystem::exists(log));
}

}  // namespace
}  // namespace kestravon::testing
