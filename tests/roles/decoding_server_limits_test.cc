// The decoding server on a system short of memory: with its address space
// capped, a connection that cannot get its thread, or the memory to decode
// what it sent, is ended alone with one line on stderr; no block shows half,
// and every other connection and the listener go on.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hl7/hl7_parser.h"
#include "hl7/mllp.h"
#include "net/conventions.h"
#include "roles/harness.h"

namespace kestravon::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNoThread = "Connection closed: cannot start a thread for it (";
constexpr std::string_view kNoMemory =
    "Connection closed: cannot get memory to decode what it sent (std::bad_alloc)\n";

// One receive's worth of OBX segments marked with `id`. Their decode is
// several times their size, more than the server reserves for it at first,
// so that the rendering also has to grow under the cap.
std::string chunkFor(int id) {
  const std::string tag = std::to_string(id);
  std::string chunk = "MSH|^~\\&|Limits|Peer " + tag + "|||20250619121400||ORU^R01|" + tag + "\r";
  for (int set = 1;; ++set) {
    const std::string number = std::to_string(set);
    const std::string segment =
        "OBX|" + number + "|NM|" + tag + "^Peer^L||" + number + "|u|0-9|N|||F\r";
    if (chunk.size() + segment.size() > kChunkSize) return chunk;
    chunk += segment;
  }
}

// The block that the server prints for one chunk.
std::string blockFor(std::string_view chunk) { return HL7Parser(chunk).toYAML() + "\n"; }

enum class Outcome { kDecoded, kNoThread, kNoMemory, kBroken };

class ServerUnderCap {
 public:
  ServerUnderCap() : log_(dir_.path("server.log")), server_({"-s", "0", "-v", log_}) {}

  Process& server() { return server_; }
  // What stdout and the log must hold: the banner and the blocks so far.
  const std::string& expected() const { return expected_; }
  std::string log() const { return readFile(log_); }

  bool waitBanner() {
    port_ = server_.waitBannerPort();
    if (port_ <= 0 || !server_.waitStdoutCount("\n", 2)) return false;
    expected_ = server_.out();
    return true;
  }

  // A new peer sends `chunk`. With `keep` it stays open there; otherwise it
  // closes its side after the chunk and must then see the server close.
  Outcome newPeer(std::string_view chunk, Conn* keep = nullptr) {
    // Taken before the connect: a thread refusal comes as soon as the server
    // accepts.
    const std::size_t err_before = server_.err().size();
    Conn conn = connectTo(port_);
    if (!conn.valid()) {
      ADD_FAILURE() << "the server does not accept";
      return Outcome::kBroken;
    }
    const Outcome outcome = exchange(conn, chunk, keep == nullptr, err_before);
    if (keep != nullptr) *keep = std::move(conn);
    return outcome;
  }

  // A peer that is open sends `chunk` and stays open.
  Outcome send(Conn& conn, std::string_view chunk) {
    return exchange(conn, chunk, false, server_.err().size());
  }

 private:
  // Sends `chunk` on `conn`, and with `end` closes our side after it; tells
  // whether the server decoded it (its block, whole, follows the blocks so
  // far on stdout) or ended the connection with one stderr line after
  // `err_before` and nothing on stdout. Anything else fails the test and
  // returns kBroken.
  Outcome exchange(Conn& conn, std::string_view chunk, bool end, std::size_t err_before) {
    const std::string block = blockFor(chunk);
    conn.send(chunk);  // fails when the server has closed first; the outcome tells
    if (end) conn.shutdownWrite();
    const auto reported = [&] {
      const std::string err = server_.err();
      return err.size() > err_before && err.ends_with('\n');
    };
    // One deadline for the exchange's waits: a server that has stopped fails
    // it once.
    const Deadline deadline = deadlineAfter();
    const bool moved = waitUntil(
        [&] { return server_.out().size() > expected_.size() || reported() || !server_.running(); },
        timeLeft(deadline));
    if (!server_.running()) return ended();
    if (!moved) {
      ADD_FAILURE() << "the server neither decoded the chunk nor ended the connection";
      return Outcome::kBroken;
    }
    if (server_.out().size() > expected_.size()) {
      expected_ += block;
      // The pipe may hand the block over in parts.
      waitUntil([&] { return server_.out().size() >= expected_.size() || !server_.running(); },
                timeLeft(deadline));
      const std::string out = server_.out();
      if (out != expected_) {
        ADD_FAILURE() << "stdout is not the blocks so far and this chunk's block: " << out.size()
                      << " bytes, " << expected_.size() << " expected";
        return Outcome::kBroken;
      }
      if (end) {
        std::string answer;
        if (!conn.readUntilClosed(&answer, timeLeft(deadline)) || !answer.empty()) {
          ADD_FAILURE() << "decoded, yet the connection was not closed without an answer";
          return Outcome::kBroken;
        }
      }
      if (server_.err().size() != err_before) {
        ADD_FAILURE() << "decoded, yet reported: " << server_.err().substr(err_before);
        return Outcome::kBroken;
      }
      return Outcome::kDecoded;
    }
    const std::string line = server_.err().substr(err_before);
    const bool no_thread = line.starts_with(kNoThread) && line.ends_with(")\n");
    if (countOf(line, "\n") != 1 || (line != kNoMemory && !no_thread)) {
      ADD_FAILURE() << "not one of the known lines on stderr: " << line;
      return Outcome::kBroken;
    }
    std::string answer;
    if (!conn.readUntilClosed(&answer, timeLeft(deadline)) || !answer.empty()) {
      ADD_FAILURE() << "reported, yet the connection was not closed without an answer: " << line;
      return Outcome::kBroken;
    }
    if (server_.out() != expected_) {
      ADD_FAILURE() << "ended, yet stdout has more than the blocks so far: " << line;
      return Outcome::kBroken;
    }
    return no_thread ? Outcome::kNoThread : Outcome::kNoMemory;
  }

  Outcome ended() {
    const int status = server_.wait();
    ADD_FAILURE() << "the server has ended (status " << status
                  << "); its last stderr line: " << lastLine(server_.err());
    return Outcome::kBroken;
  }

  TempDir dir_;
  std::string log_;
  Process server_;
  int port_ = -1;
  std::string expected_;
};

// A handful of connections are opened and decode without a cap; then the
// cap is set at the address space the server holds, so that the next
// thread's stack does not fit, and raised a coarse step after each thread
// refusal, until a thread starts. From the size the server holds once a
// thread has run (its stack kept for the next one), the cap then rises by a
// page after each refusal, less than one decode needs, so that the decode
// runs out at each point in turn (the copy of the chunk, the rendering, its
// growth) until two chunks have been decoded whole under the cap.
TEST(DecodingServerLimits, PeerShortOfThreadOrMemoryIsEndedAloneAndNoBlockShowsHalf) {
  if (kSanitizerReservesAddressSpace) {
    GTEST_SKIP() << "the sanitizer reserves terabytes of address space: no cap can hold it";
  }
  constexpr int kHandful = 4;
  constexpr std::size_t kCoarseStep = 256 * 1024;  // well under a thread's stack
  constexpr std::size_t kFineStep = 4 * 1024;
  constexpr int kDecodedUnderCap = 2;
  constexpr int kMostAttempts = 2000;
  constexpr auto kSweepLimit = std::chrono::seconds(30);

  ServerUnderCap setup;
  Process& server = setup.server();
  ASSERT_TRUE(setup.waitBanner());
  std::vector<Conn> open(kHandful);
  for (int id = 0; id < kHandful; ++id) {
    ASSERT_TRUE(setup.newPeer(chunkFor(id), &open[id]) == Outcome::kDecoded) << id;
  }
  // The main thread and one per open connection (a plain count, read the
  // same way): a thread that has ended has also handed back its stack.
  const auto threadsSettled = [&] { return server.statusKiB("Threads") == 1 + kHandful; };
  std::size_t cap = 0;
  const auto capAtCurrentSize = [&] {
    const long size_kib = server.statusKiB("VmSize");
    cap = static_cast<std::size_t>(size_kib) * 1024;
    return size_kib > 0 && server.limitAddressSpace(cap);
  };
  ASSERT_TRUE(waitUntil(threadsSettled));
  ASSERT_TRUE(capAtCurrentSize());

  int no_thread = 0;
  int no_memory = 0;
  int decoded = 0;
  const auto deadline = Clock::now() + kSweepLimit;
  for (int id = kHandful; no_memory == 0 || decoded < kDecodedUnderCap; ++id) {
    ASSERT_LT(id, kHandful + kMostAttempts)
        << no_thread << " thread and " << no_memory << " memory refusals, " << decoded
        << " decoded, cap " << cap / 1024 << " KiB";
    ASSERT_LT(Clock::now(), deadline) << no_thread << " thread and " << no_memory
                                      << " memory refusals, " << decoded << " decoded";
    const Outcome outcome = setup.newPeer(chunkFor(id));
    ASSERT_TRUE(outcome != Outcome::kBroken) << "connection " << id;
    ASSERT_TRUE(waitUntil(threadsSettled)) << "connection " << id << ": its thread goes on";
    if (outcome == Outcome::kNoThread) {
      ++no_thread;
      cap += kCoarseStep;
      ASSERT_TRUE(server.limitAddressSpace(cap));
    } else if (outcome == Outcome::kNoMemory) {
      ++no_memory;
      cap += kFineStep;
      ASSERT_TRUE(server.limitAddressSpace(cap));
    } else {
      ++decoded;
      // A coarse step went past the decode's shortage: start again from the
      // size the server now holds, its spare stack included.
      if (no_memory == 0) {
        ASSERT_TRUE(capAtCurrentSize());
      }
    }
  }
  EXPECT_GT(no_thread, 0);
  EXPECT_GT(no_memory, 0);
  EXPECT_EQ(countOf(server.err(), "\n"), static_cast<std::size_t>(no_thread + no_memory));

  // Once memory is back, the connections open all along decode again, and
  // so does a new peer, in full.
  ASSERT_TRUE(server.limitAddressSpace(RLIM_INFINITY));
  // A broken exchange ends the test: it may have waited out its bound, and
  // every further one would wait as long.
  for (int id = 0; id < kHandful; ++id) {
    const Outcome outcome = setup.send(open[id], chunkFor(id));
    ASSERT_TRUE(outcome != Outcome::kBroken) << id;
    EXPECT_TRUE(outcome == Outcome::kDecoded) << id;
  }
  const Outcome fresh = setup.newPeer(buildHL7Message());
  ASSERT_TRUE(fresh != Outcome::kBroken);
  EXPECT_TRUE(fresh == Outcome::kDecoded);

  // The log got the same whole blocks as the console, and nothing else.
  EXPECT_TRUE(waitUntil([&] { return setup.log().size() >= setup.expected().size(); }));
  EXPECT_TRUE(setup.log() == setup.expected())
      << "the log differs from the blocks decoded: " << setup.log().size() << " bytes, "
      << setup.expected().size() << " expected";
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace kestravon::testing
