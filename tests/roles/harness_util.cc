/*
 * Runs the tested binary as a child process and lets tests wait on what it prints, alongside
 * loopback socket, /proc and file helpers for role tests. The Process constructor forks and execs
 * with stdout and stderr piped, then starts a reader thread that runs pump. That thread appends to
 * out_ and err_ under mutex_ and notifies changed_, and every wait method sleeps on that condition
 * with its own predicate. Conn, Listener and ClosedPort wrap loopback TCP descriptors. tcpSockets,
 * socketInodes and the polling waitUntil let tests watch kernel socket and thread state until a
 * condition holds or a deadline passes.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>

#include "hl7/mllp.h"
#include "roles/harness.h"

namespace kestravon::testing {

namespace {

using Clock = std::chrono::steady_clock;

// timeLeft, as poll takes it.
int remainingMs(Deadline deadline) { return static_cast<int>(timeLeft(deadline).count()); }

// Builds an IPv4 loopback address with the port in network order; port 0 lets bind pick any free
// port.
sockaddr_in loopback(int port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Sets a running process's soft limit; false when above its hard limit or
// refused. (The resource's type differs between C libraries.)
template <typename Resource>
bool setSoftLimit(pid_t pid, Resource resource, std::size_t value) {
  // prlimit treats pid 0 as the calling process, so a missing child is rejected here rather than
  // capping the test itself.
  if (pid <= 0) return false;
  rlimit limit;
  // Reads the current pair first, so the hard limit is written back unchanged and only the soft
  // one moves.
  if (prlimit(pid, resource, nullptr, &limit) != 0) return false;
  limit.rlim_cur = static_cast<rlim_t>(value);
  // The kernel refuses a soft limit above a finite hard one, so that case is answered false
  // without trying.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max) return false;
  return prlimit(pid, resource, &limit, nullptr) == 0;
}

// With this option set, each received segment carries a nanosecond arrival time as a control
// message, which readStamped picks up.
bool stampArrivalsOn(int fd) {
  const int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) == 0;
}

}  // namespace

// Delegates with an empty extra environment.
Process::Process(std::vector<std::string> args) : Process(std::move(args), {}) {}

// Delegates with a default-constructed Streams.
Process::Process(std::vector<std::string> args, std::vector<std::string> env)
    : Process(std::move(args), std::move(env), Streams{}) {}

Process::Process(std::vector<std::string> args, std::vector<std::string> env, Streams streams)
    : args_(std::move(args)), env_(std::move(env)) {
  // -1 marks a pipe not made; pump skips it and the closes below test for it.
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe ends out of the exec'd program; the child's copies on 1 and 2 come
  // from dup2, which does not carry that flag.
  if ((streams.out == kCaptured && pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (streams.err == kCaptured && pipe2(err_pipe, O_CLOEXEC) != 0)) {
    // Returns before forking, so there is no child and no reader thread.
    ADD_FAILURE() << "pipe2: " << strerror(errno);
    return;
  }
  // What each standard descriptor of the child becomes: -1 closed.
  const int child_out = streams.out == kCaptured ? out_pipe[1] : streams.out;
  const int child_err = streams.err == kCaptured ? err_pipe[1] : streams.err;
  std::vector<char*> argv;
  // Static, so argv[0] is writable storage that still exists in the child after the fork; the same
  // path is what execve runs.
  static char name[] = KESTRAVON_BINARY;
  argv.push_back(name);
  // data() points into args_, which the object keeps for as long as the child may use it.
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Built before the fork: the child only execs.
  std::vector<char*> envp;
  for (auto& e : env_) envp.push_back(e.data());
  // The inherited environment follows env_, minus each name that env_ sets, so env_ wins: with
  // env_ {"TZ=UTC"}, the parent's TZ entry is dropped.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (auto& mine : env_)
      overridden |= std::string_view(mine).starts_with(std::string(name) + "=");
    if (!overridden) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  // Closes when the child execs: until then the child still holds the
  // test's own descriptors, listeners among them.
  int exec_pipe[2];
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << strerror(errno);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // stdin becomes /dev/null, so the child never reads what the test process reads.
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    // If 0 was free, open returned 0 itself, and closing it would undo the redirection.
    if (null_fd != 0) close(null_fd);
    // Moved out of the way first, so that one dup2 cannot clobber the other.
    const int out_fd = child_out >= 0 ? fcntl(child_out, F_DUPFD_CLOEXEC, 3) : -1;
    const int err_fd = child_err >= 0 ? fcntl(child_err, F_DUPFD_CLOEXEC, 3) : -1;
    if (out_fd >= 0)
      dup2(out_fd, 1);
    else
      close(1);
    if (err_fd >= 0)
      dup2(err_fd, 2);
    else
      close(2);
    execve(name, argv.data(), envp.data());
    const int error = errno;
    (void)!write(exec_pipe[1], &error, sizeof(error));
    _exit(127);
  }
  // The parent must drop its write end, or the read below would never see end of file.
  close(exec_pipe[1]);
  int exec_error = 0;
  ssize_t got;
  // Blocks until exec closes the child's end (read returns 0) or the child sends its errno; EINTR
  // retries.
  while ((got = read(exec_pipe[0], &exec_error, sizeof(exec_error))) < 0 && errno == EINTR) {
  }
  close(exec_pipe[0]);
  if (got > 0) ADD_FAILURE() << "cannot run " << name << ": " << strerror(exec_error);
  // Only the child now holds the write ends, so pump sees end of file once every holder has closed
  // them.
  if (out_pipe[1] >= 0) close(out_pipe[1]);
  if (err_pipe[1] >= 0) close(err_pipe[1]);
  // The read ends pass to the thread; an uncaptured stream passes -1.
  reader_ = std::thread([this, o = out_pipe[0], e = err_pipe[0]] { pump(o, e); });
}

void Process::pump(int out_fd, int err_fd) {
  // poll ignores entries with a negative descriptor, so an uncaptured stream never reports.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 0;
  for (const pollfd& p : fds) {
    if (p.fd < 0) continue;
    // Non-blocking, so the drain loop below can read until EAGAIN without stalling on an empty
    // pipe.
    fcntl(p.fd, F_SETFL, fcntl(p.fd, F_GETFL) | O_NONBLOCK);
    ++open_count;
  }
  // What has been read and not yet shown to the waiters, per pipe.
  std::string read_so_far[2];
  char buffer[65536];
  while (open_count > 0) {
    // No timeout: the thread sleeps until data arrives or a pipe hangs up.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Both pipes are read in turn until one round finds both empty, and only
    // then is what came shown, both streams at once: whatever the child wrote
    // on one pipe before a byte it wrote on the other has then been read too.
    // So a waiter that has seen a text on one stream sees all that came
    // before it on the other. A child that writes without a pause past the
    // cap is shown in parts, and no test relies on the order then.
    constexpr std::size_t kMostHeldBack = 16 << 20;
    for (bool moved = true;
         moved && read_so_far[0].size() + read_so_far[1].size() < kMostHeldBack;) {
      moved = false;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0) continue;
        const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
        if (n > 0) {
          read_so_far[i].append(buffer, static_cast<size_t>(n));
          moved = true;
        } else if (n < 0 && errno == EINTR) {
          moved = true;
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
    // Publishing under mutex_ and notifying makes every waiter re-run its predicate on the new
    // text.
    std::lock_guard<std::mutex> hold(mutex_);
    out_ += read_so_far[0];
    err_ += read_so_far[1];
    read_so_far[0].clear();
    read_so_far[1].clear();
    changed_.notify_all();
  }
  // Set once both pipes have ended; wait() holds back the status until then, so out() and err()
  // are complete.
  std::lock_guard<std::mutex> hold(mutex_);
  closed_ = true;
  changed_.notify_all();
}

// A child not yet reaped is killed and reaped first: the reader thread ends only when the pipes
// close, so joining first could hang.
Process::~Process() {
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
  // On a failed test, the command line and the first 8192 bytes of each stream are printed to help
  // diagnose it.
  if (::testing::Test::HasFailure()) {
    std::cerr << "---- kestravon";
    for (auto& a : args_) std::cerr << ' ' << a;
    std::cerr << "\n---- stdout (" << out_.size() << " bytes)\n"
              << out_.substr(0, 8192) << "\n---- stderr\n"
              << err_.substr(0, 8192) << "\n----\n";
  }
}

// stream picks the outRef or errRef accessor, read under mutex_; the predicate re-runs on each
// notify until text occurs count times without overlap.
bool Process::waitFor(const std::string& (Process::*stream)() const, std::string_view text,
                      std::size_t count, Duration timeout) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, timeout,
                           [&] { return countOf((this->*stream)(), text) >= count; });
}

bool Process::waitStdout(std::string_view text, Duration timeout) {
  return waitFor(&Process::outRef, text, 1, timeout);
}
bool Process::waitStderr(std::string_view text, Duration timeout) {
  return waitFor(&Process::errRef, text, 1, timeout);
}
bool Process::waitStdoutCount(std::string_view text, std::size_t count, Duration timeout) {
  return waitFor(&Process::outRef, text, count, timeout);
}

// done is given the whole stdout so far, each time pump adds to it.
bool Process::waitStdoutWhere(const std::function<bool(std::string_view)>& done, Duration timeout) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, timeout, [&] { return done(out_); });
}

// port is set inside the predicate, so on timeout it holds the last failed parse, -1.
int Process::waitBannerPort(Duration timeout) {
  int port = -1;
  std::unique_lock<std::mutex> hold(mutex_);
  changed_.wait_for(hold, timeout, [&] { return (port = bannerPort(out_)) >= 0; });
  return port;
}

// Polls every 2 ms for a TCP socket in state 10 whose inode belongs to the child's descriptors,
// and returns its local port, or -1.
int Process::waitBoundPort(Duration timeout) {
  int port = -1;
  waitUntil(
      [&] {
        const std::vector<unsigned long> inodes = socketInodes(pid_);
        for (const TcpSocket& s : tcpSockets()) {
          if (s.state == 10 && std::find(inodes.begin(), inodes.end(), s.inode) != inodes.end()) {
            port = s.local_port;
            return true;
          }
        }
        return false;
      },
      timeout);
  return port;
}

// Polls waitpid every 5 ms. The code is the exit status, or 128 plus the signal number, so SIGKILL
// (9) gives 137. It then waits on the same deadline for pump to finish; either wait running out
// gives -1.
int Process::wait(Duration timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = Clock::now() + timeout;
  while (status_ < 0) {
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(Duration(5));
  }
  std::unique_lock<std::mutex> hold(mutex_);
  if (!changed_.wait_until(hold, deadline, [&] { return closed_; })) return -1;
  return status_;
}

// Reaps the child when it has ended, so later calls and signal() see status_ set.
bool Process::running() {
  if (status_ >= 0 || pid_ <= 0) return false;
  int status;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

// A child not yet reaped keeps its pid, so a pid reused by another process is never signalled.
void Process::signal(int sig) {
  if (pid_ > 0 && status_ < 0) kill(pid_, sig);
}

// Scans /proc/<pid>/status for "field:" and reads the number after it: "VmSize:  123456 kB" gives
// 123456. Gives -1 when the label is absent or there is no child.
long Process::statusKiB(std::string_view field) const {
  if (pid_ <= 0) return -1;
  std::istringstream status(readFile("/proc/" + std::to_string(pid_) + "/status"));
  const std::string label = std::string(field) + ":";
  for (std::string name; status >> name;) {
    if (name == label) {
      long kib = -1;
      status >> kib;
      return kib;
    }
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return -1;
}

// Only while the child has not been reaped.
bool Process::limitAddressSpace(std::size_t bytes) {
  return status_ < 0 && setSoftLimit(pid_, RLIMIT_AS, bytes);
}

bool Process::limitDescriptors(std::size_t count) {
  return status_ < 0 && setSoftLimit(pid_, RLIMIT_NOFILE, count);
}

// Returns a copy taken under the lock, so the reader thread can keep appending.
std::string Process::out() {
  std::lock_guard<std::mutex> hold(mutex_);
  return out_;
}

std::string Process::err() {
  std::lock_guard<std::mutex> hold(mutex_);
  return err_;
}

// "listening on port 8080\n" gives 8080. An empty number, more than five digits, a non-digit, or
// no newline yet gives -1, so a half-written line is never taken.
int bannerPort(std::string_view text) {
  constexpr std::string_view kLabel = "listening on port ";
  const std::size_t at = text.find(kLabel);
  if (at == std::string_view::npos) return -1;
  const std::size_t digits = at + kLabel.size();
  const std::size_t end = text.find('\n', digits);
  if (end == std::string_view::npos || end == digits || end - digits > 5) return -1;
  int port = 0;
  for (const char c : text.substr(digits, end - digits)) {
    if (c < '0' || c > '9') return -1;
    port = port * 10 + (c - '0');
  }
  return port;
}

// Binds loopback without listening: the port stays taken, and a connect to it finds no listener.
ClosedPort::ClosedPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof(a);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "cannot hold a port: " << strerror(errno);
    return;
  }
  port_ = ntohs(a.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

// Parses the kernel's IPv4 TCP table, whose fields are hex: local "0100007F:1F90" gives port 8080.
// Lines that do not parse are skipped.
std::vector<TcpSocket> tcpSockets() {
  std::vector<TcpSocket> sockets;
  std::istringstream table(readFile("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  const auto portOf = [](const std::string& address) {
    return static_cast<int>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
  };
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    TcpSocket s;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> s.inode)) {
      continue;
    }
    s.local_port = portOf(local);
    s.remote_port = portOf(remote);
    s.state = static_cast<int>(std::stoul(state, nullptr, 16));
    // The queue field is "send:receive" and the timer field is "kind:when"; only the part before
    // each colon is kept.
    s.send_queue = std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
    s.timer = static_cast<int>(std::stoul(timer.substr(0, timer.find(':')), nullptr, 16));
    sockets.push_back(s);
  }
  return sockets;
}

// Returns the first match, a pointer into sockets, which stays valid only as long as that vector.
const TcpSocket* findSocket(const std::vector<TcpSocket>& sockets, int local_port,
                            int remote_port) {
  for (const TcpSocket& s : sockets) {
    if (s.local_port == local_port && s.remote_port == remote_port) return &s;
  }
  return nullptr;
}

// Each descriptor linking to "socket:[N]" gives N; stoul stops at the closing bracket. A directory
// that cannot be read gives an empty list.
std::vector<unsigned long> socketInodes(pid_t pid) {
  std::vector<unsigned long> inodes;
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    if (target.starts_with("socket:[")) inodes.push_back(std::stoul(target.substr(8)));
  }
  return inodes;
}

// Closes its own descriptor first and leaves other at -1, so the moved descriptor is closed once,
// by this object.
Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Conn::~Conn() { close(); }

// Repeats after partial sends. MSG_NOSIGNAL turns a write to a closed peer into a false return
// instead of SIGPIPE.
bool Conn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One deadline covers every poll. Returns fewer than n bytes on timeout, end of file or error, and
// never more, since each recv asks for at most what is missing.
std::string Conn::readExactly(std::size_t n, Duration timeout) {
  std::string got;
  const auto deadline = Clock::now() + timeout;
  char buffer[65536];
  while (got.size() < n) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, remainingMs(deadline)) <= 0) break;
    ssize_t r = recv(fd_, buffer, std::min(sizeof(buffer), n - got.size()), 0);
    if (r <= 0) break;
    got.append(buffer, static_cast<size_t>(r));
  }
  return got;
}

bool Conn::stampArrivals() { return stampArrivalsOn(fd_); }

// arrived stays zero when no stamp came; stamps need stampArrivals to have been called on this
// socket or its listener.
std::string Conn::readStamped(std::size_t n, WallTime* arrived, Duration timeout) {
  *arrived = WallTime{};
  const Deadline deadline = deadlineAfter(timeout);
  if (n == 0) return "";
  pollfd p = {fd_, POLLIN, 0};
  if (poll(&p, 1, remainingMs(deadline)) <= 0) return "";
  // The first byte alone, so that the time is that of the segment it came in.
  char first;
  iovec part = {&first, 1};
  // Room for one timespec control message, aligned as cmsghdr requires.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  // 0 (closed) or -1 (error) gives an empty result.
  if (recvmsg(fd_, &message, 0) != 1) return "";
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec at;
      std::memcpy(&at, CMSG_DATA(c), sizeof(at));
      *arrived = WallTime(std::chrono::duration_cast<WallTime::duration>(
          std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec)));
    }
  }
  // The other n - 1 bytes are read on what remains of the same deadline.
  return first + readExactly(n - 1, timeLeft(deadline));
}

// True when the peer has closed or recv fails; false when the wait runs out, with what arrived so
// far in *got.
bool Conn::readUntilClosed(std::string* got, Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  char buffer[65536];
  for (;;) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, remainingMs(deadline)) <= 0) return false;
    ssize_t r = recv(fd_, buffer, sizeof(buffer), 0);
    if (r <= 0) return true;
    got->append(buffer, static_cast<size_t>(r));
  }
}

void Conn::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// Lingering on with zero time makes close send a reset instead of an orderly close.
bool Conn::reset() {
  const linger now = {1, 0};
  if (setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof(now)) != 0) return false;
  close();
  return true;
}

void Conn::shutdownBoth() { ::shutdown(fd_, SHUT_RDWR); }

int Conn::localPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

int Conn::remotePort() const {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

// On loopback the peer's socket is in the same table, found by swapping the two ports.
bool Conn::peerStuckSending() const {
  const std::vector<TcpSocket> sockets = tcpSockets();
  const TcpSocket* theirs = findSocket(sockets, remotePort(), localPort());
  // The system probes a peer's window only while the peer has no room.
  return theirs != nullptr && theirs->state == 1 && theirs->send_queue > 0 && theirs->timer == 4;
}

void Conn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// A new socket on each try, every 20 ms until the deadline; a default Conn means no connection was
// made.
Conn connectTo(int port, Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return Conn(fd);
    ::close(fd);
    if (Clock::now() >= deadline) return Conn();
    std::this_thread::sleep_for(Duration(20));
  }
}

// Binds port 0 and reads back the port chosen, with a backlog of 128.
Listener::Listener(int receive_buffer) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // Set before listen, so that the window offered from the handshake on fits it.
  if (receive_buffer > 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  }
  sockaddr_in a = loopback(0);
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(fd_, 128);
  socklen_t len = sizeof(a);
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

// An accepted socket starts with the listener's settings.
bool Listener::stampArrivals() { return stampArrivalsOn(fd_); }

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Conn Listener::accept(Duration timeout) {
  pollfd p = {fd_, POLLIN, 0};
  // A negative or zero timeout makes poll return at once, giving an empty Conn.
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return Conn();
  return Conn(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
}

TempDir::TempDir() {
  char pattern[] = "/tmp/kestravon-test-XXXXXX";
  // mkdtemp fills in the X's in place; dir_ copies the name before pattern goes out of scope.
  dir_ = mkdtemp(pattern);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// A file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Re-reads the whole file every 10 ms, counting without overlap.
bool waitFileCount(const std::string& path, std::string_view text, std::size_t count,
                   Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (countOf(readFile(path), text) >= count) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Duration(10));
  }
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readTestData(std::string_view name) {
  return readFile(std::string(KESTRAVON_TEST_DATA) + "/" + std::string(name));
}

Deadline deadlineAfter(Duration timeout) { return Clock::now() + timeout; }

// Clamped at zero, so poll never gets a negative, and thus endless, wait.
Duration timeLeft(Deadline deadline) {
  return std::max(Duration(0), std::chrono::duration_cast<Duration>(deadline - Clock::now()));
}

// done is checked before the deadline, so a condition that already holds returns true even with
// zero timeout; it polls every 2 ms.
bool waitUntil(const std::function<bool()>& done, Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Duration(2));
  }
  return true;
}

// Stops the child, then waits until each of its threads shows state 'T' in its stat file.
bool holdStill(Process& process, Duration timeout) {
  process.signal(SIGSTOP);
  const std::string tasks = "/proc/" + std::to_string(process.pid()) + "/task";
  return waitUntil(
      [&] {
        std::error_code ignored;
        bool any = false;
        for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
          // The state follows the command name, which is in parentheses.
          const std::string stat = readFile(task.path().string() + "/stat");
          const std::size_t name_end = stat.rfind(')');
          // A thread that vanished or has a short stat counts as not stopped yet.
          if (name_end == std::string::npos || stat.size() < name_end + 3) return false;
          if (stat[name_end + 2] != 'T') return false;
          any = true;
        }
        // No task entries, as when the process is gone, counts as not held.
        return any;
      },
      timeout);
}

// True once our end's send queue in the kernel table is 0, so nothing sent is left unacknowledged.
bool waitTaken(const Conn& conn, Duration timeout) {
  const int mine = conn.localPort();
  const int theirs = conn.remotePort();
  return waitUntil(
      [&] {
        const std::vector<TcpSocket> sockets = tcpSockets();
        const TcpSocket* end = findSocket(sockets, mine, theirs);
        return end != nullptr && end->send_queue == 0;
      },
      timeout);
}

// The ports are read before the reset, since the close loses them; it then waits for the peer's
// entry to leave the table.
bool resetAndWait(Conn& conn, Duration timeout) {
  const int mine = conn.localPort();
  const int theirs = conn.remotePort();
  if (!conn.reset()) return false;
  return waitUntil([&] { return findSocket(tcpSockets(), theirs, mine) == nullptr; }, timeout);
}

// Replaces the last two bytes with an NTE segment padded with letters that change every 4096 bytes
// (offset 5000 gives 'b'), then the end bytes. If the built message were 100 bytes, framed would
// be 105 and the smallest size 109.
std::string messageOfSize(std::size_t size) {
  std::string framed = buildHL7Message();
  framed.resize(framed.size() - 2);  // the FS CR
  framed += "NTE|1||";
  constexpr std::string_view kEnd = "\r\n\x1c\r";
  if (size < framed.size() + kEnd.size()) {
    ADD_FAILURE() << "no message of " << size << " bytes: the smallest is "
                  << framed.size() + kEnd.size();
    return "";
  }
  while (framed.size() < size - kEnd.size()) {
    framed += static_cast<char>('a' + framed.size() / 4096 % 26);
  }
  framed += kEnd;
  return framed;
}

// The same seed always gives the same bytes; each byte is the low 8 bits of one draw.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(n, '\0');
  for (char& b : bytes) b = static_cast<char>(generator());
  return bytes;
}

// Stored with six decimals as a test property, and appended to the file named by KESTRAVON_FIGURES
// when that is set.
void recordFigure(std::string_view name, double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.6f", value);
  ::testing::Test::RecordProperty(std::string(name), text);
  const char* path = std::getenv("KESTRAVON_FIGURES");
  if (path == nullptr || *path == '\0') return;
  // One write with O_APPEND: lines of tests that run at once never mix.
  const std::string line = std::string(name) + " " + text + "\n";
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    ADD_FAILURE() << "cannot note a figure in " << path << ": " << strerror(errno);
  }
  if (fd >= 0) ::close(fd);
}

// "a\nb\n" gives "b"; text without a newline is returned whole.
std::string lastLine(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  const std::size_t start = text.rfind('\n');
  return std::string(text.substr(start == std::string_view::npos ? 0 : start + 1));
}

// Matches do not overlap: "aaaa" holds "aa" twice. An empty needle counts 0.
std::size_t countOf(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace kestravon::testing
