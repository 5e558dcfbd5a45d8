// End-to-end harness: runs the built kestravon binary as a child process and
// talks to it over loopback sockets. Every wait has a deadline, so a hung role
// fails its test instead of hanging the suite.
#ifndef KESTRAVON_TESTS_ROLES_HARNESS_H_
#define KESTRAVON_TESTS_ROLES_HARNESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestravon::testing {

using Duration = std::chrono::milliseconds;
// The wall clock, in which the system notes when bytes arrive (see
// Conn::readStamped).
using WallTime = std::chrono::system_clock::time_point;
// Long enough for a sanitizer build on a busy 2-CPU machine; a wait that
// succeeds ends as soon as what it waits for is there.
inline constexpr Duration kWait{30000};

// ThreadSanitizer's runtime starts a thread of its own in a spawned binary
// once that binary starts its first thread.
#if defined(__SANITIZE_THREAD__)
inline constexpr long kRuntimeThreads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr long kRuntimeThreads = 1;
#else
inline constexpr long kRuntimeThreads = 0;
#endif
#else
inline constexpr long kRuntimeThreads = 0;
#endif

// ASan and TSan reserve terabytes for shadow memory: any address-space cap stops them at start.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerReservesAddressSpace = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizerReservesAddressSpace = true;
#else
inline constexpr bool kSanitizerReservesAddressSpace = false;
#endif
#else
inline constexpr bool kSanitizerReservesAddressSpace = false;
#endif

// What the child's standard output or error is.
inline constexpr int kCaptured = -2;  // a pipe that the Process reads (out(), err())
inline constexpr int kClosed = -1;    // not open at all when the binary starts
// (any other value: that descriptor of the test, which keeps its own copy)

struct Streams {
  int out = kCaptured;
  int err = kCaptured;
};

// The kestravon binary under test, with its stdout and stderr captured.
class Process {
 public:
  explicit Process(std::vector<std::string> args);  // stdin is /dev/null
  // The same with `env` entries ("NAME=value") set in the child's environment
  // on top of the test's own.
  Process(std::vector<std::string> args, std::vector<std::string> env);
  // The same with standard output and error as `streams` says.
  Process(std::vector<std::string> args, std::vector<std::string> env, Streams streams);
  ~Process();  // kills and reaps the child; prints its output when the test failed
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until the captured stream holds `text`; false at the deadline.
  bool waitStdout(std::string_view text, Duration timeout = kWait);
  bool waitStderr(std::string_view text, Duration timeout = kWait);
  // Waits until the captured stdout holds `count` occurrences of `text`.
  bool waitStdoutCount(std::string_view text, std::size_t count, Duration timeout = kWait);
  // Waits until `done` holds for the captured stdout.
  bool waitStdoutWhere(const std::function<bool(std::string_view)>& done, Duration timeout = kWait);
  // The port that a listening role's banner names on the captured stdout
  // ("... listening on port N"), once the line is whole; -1 at the deadline.
  int waitBannerPort(Duration timeout = kWait);
  // The port of the first listening TCP socket that the child holds, as the
  // system reports it: for a role whose banner nobody can read. -1 at the
  // deadline.
  int waitBoundPort(Duration timeout = kWait);
  // Waits for the child to exit and both pipes to close. Returns the exit
  // code, 128 + signal when killed, or -1 at the deadline.
  int wait(Duration timeout = kWait);
  bool running();
  void signal(int sig);
  pid_t pid() const { return pid_; }

  // A figure of the child's /proc/<pid>/status given in kB ("VmSize",
  // "VmRSS"...); -1 when it cannot be read.
  long statusKiB(std::string_view field) const;
  // Caps the child's address space (RLIMIT_AS, soft limit) from now on: each
  // mapping that would take it past `bytes` fails. False when refused.
  bool limitAddressSpace(std::size_t bytes);
  // Caps the child's open descriptors (RLIMIT_NOFILE, soft limit) from now
  // on, as `ulimit -n` would have. False when refused.
  bool limitDescriptors(std::size_t count);

  std::string out();
  std::string err();

 private:
  bool waitFor(const std::string& (Process::*stream)() const, std::string_view text,
               std::size_t count, Duration timeout);
  const std::string& outRef() const { return out_; }
  const std::string& errRef() const { return err_; }
  // Reads the pipes until both have closed; either may be -1: not captured.
  void pump(int out_fd, int err_fd);

  pid_t pid_ = -1;
  int status_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;      // guarded by mutex_
  std::string err_;      // guarded by mutex_
  bool closed_ = false;  // both pipes at end; guarded by mutex_
  std::vector<std::string> args_;
  std::vector<std::string> env_;
};

// The port that a banner line in `text` names ("... listening on port N\n"),
// or -1 when there is no whole such line.
int bannerPort(std::string_view text);

// A port of 127.0.0.1 that nothing listens on while this lives: a socket is
// bound to it and never listens, so that the system gives the port to no
// other socket, and a connect to it is refused.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One TCP socket of this network namespace, as /proc/net/tcp lists it.
struct TcpSocket {
  int local_port = 0;
  int remote_port = 0;
  int state = 0;               // 1 established, 10 listening...
  std::size_t send_queue = 0;  // bytes sent and not yet taken by the peer
  int timer = 0;               // 4: probing a peer that has no room (zero window)
  unsigned long inode = 0;
};
std::vector<TcpSocket> tcpSockets();
// The socket of `sockets` whose own port is `local_port` and whose peer's is
// `remote_port`; null when there is none.
const TcpSocket* findSocket(const std::vector<TcpSocket>& sockets, int local_port, int remote_port);
// The inodes of the sockets that process `pid` holds open, as TcpSocket
// names them.
std::vector<unsigned long> socketInodes(pid_t pid);

// One TCP connection on loopback.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  Conn(Conn&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Conn& operator=(Conn&& other) noexcept;
  ~Conn();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(std::string_view bytes);
  // Reads until `n` bytes have come, the peer closes, or the deadline.
  std::string readExactly(std::size_t n, Duration timeout = kWait);
  // Asks the system to note when each segment reaches this end, for
  // readStamped. Set it before the bytes to be timed arrive.
  bool stampArrivals();
  // Reads as readExactly does, and sets `arrived` to when the first byte
  // reached this end, as the system noted it: however late this reader
  // wakes, the time is the sender's. WallTime{} when no time was noted.
  std::string readStamped(std::size_t n, WallTime* arrived, Duration timeout = kWait);
  // Reads until the peer closes; false at the deadline.
  bool readUntilClosed(std::string* got, Duration timeout = kWait);
  void shutdownWrite();
  // Closes with a reset (an RST instead of a FIN). False, and the
  // connection left open, when the system refuses to set that up.
  bool reset();
  // Ends both directions and keeps the descriptor: a send that another
  // thread has blocked on it returns, and that thread can be joined.
  void shutdownBoth();
  void close();
  // This end's port, and the port of the other end.
  int localPort() const;
  int remotePort() const;
  // True while the other end's socket holds bytes for this one that this
  // one has no room for: the other end's sends are stuck until this one
  // reads. (Both ends must be in this network namespace, on loopback.)
  bool peerStuckSending() const;

 private:
  int fd_ = -1;
};

// Connects to 127.0.0.1:port, retrying until the deadline (the role under
// test may still be starting).
Conn connectTo(int port, Duration timeout = kWait);

// A listener on 127.0.0.1 standing in for a peer of the role under test.
class Listener {
 public:
  // With `receive_buffer`, each connection it accepts has a receive buffer
  // of that size instead of one the system tunes.
  explicit Listener(int receive_buffer = 0);
  ~Listener();
  int port() const { return port_; }
  // Each connection accepted from now on notes arrival times, as
  // Conn::stampArrivals does, from its very first byte.
  bool stampArrivals();
  Conn accept(Duration timeout = kWait);

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A fresh directory for one test's files, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

 private:
  std::string dir_;
};

std::string readFile(const std::string& path);
// Waits until the file at `path` holds `count` occurrences of `text` (the
// role under test may write it just after its console output).
bool waitFileCount(const std::string& path, std::string_view text, std::size_t count,
                   Duration timeout = kWait);
void writeFile(const std::string& path, std::string_view bytes);
std::string readTestData(std::string_view name);

// One deadline that several waits in a row share, each given what is left
// of it (timeLeft): once one of them has failed, the rest add no time.
using Deadline = std::chrono::steady_clock::time_point;
Deadline deadlineAfter(Duration timeout = kWait);
// What is left until `deadline`; zero once it has passed.
Duration timeLeft(Deadline deadline);

// Polls `done` until it holds; false at the deadline.
bool waitUntil(const std::function<bool()>& done, Duration timeout = kWait);

// Stops `process` (SIGSTOP) and returns true once every thread of it has
// stopped: whatever reaches its sockets from then on waits there, to be read
// only after SIGCONT. False at the deadline.
bool holdStill(Process& process, Duration timeout = kWait);
// True once the other end's system has acknowledged every byte that `conn`
// sent: all of it waits in that end's socket. False at the deadline.
bool waitTaken(const Conn& conn, Duration timeout = kWait);
// Resets `conn`, an RST instead of a FIN, and returns true once the other
// end has taken it: that end leaves the system's table, though what was
// queued for it before the reset stays there to be read. False at the
// deadline.
bool resetAndWait(Conn& conn, Duration timeout = kWait);

// A framed message of exactly `size` bytes: the sample with a note segment
// padded to fit. The padding takes a letter of its own in each stretch of
// 4096 bytes, so that no two chunks of 4096 look alike. A size too small to
// hold the sample and its note fails the test and gives "".
std::string messageOfSize(std::size_t size);

// `n` bytes of every value, the same for the same seed.
std::string randomBytes(std::size_t n, unsigned seed);

// Notes a figure that a test measured (a rhythm, in seconds) as a property
// of the test, and appends "name value" as a line to the file that
// KESTRAVON_FIGURES names, when set: runs under load gather their spread so.
void recordFigure(std::string_view name, double value);

// The last line of `text` (without its "\n"), or all of it when it has one.
std::string lastLine(std::string_view text);

// Counts non-overlapping occurrences.
std::size_t countOf(std::string_view haystack, std::string_view needle);

}  // namespace kestravon::testing

#endif  // KESTRAVON_TESTS_ROLES_HARNESS_H_
