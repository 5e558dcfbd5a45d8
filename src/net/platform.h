// The one door to the operating system. Everything the roles need of
// sockets, descriptors and network adapters is declared here; only
// platform_posix.cc includes system headers.
#ifndef KESTRAVON_NET_PLATFORM_H_
#define KESTRAVON_NET_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestravon::net {

// Owns one descriptor; closes it when destroyed. Move-only.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int release();
  void close();

 private:
  int fd_ = -1;
};

// A TCP listener on every local IPv4 address at `port`, with address reuse
// (a restarted server binds while old connections sit in TIME_WAIT) and the
// largest backlog. On failure returns an invalid socket and sets `*error` to
// the reason (strerror text).
Socket listenTcp(int port, std::string* error);

// The local port a socket is bound to (the one the system chose for port 0),
// or -1 when it cannot be told.
int localPort(const Socket& socket);

// The next incoming connection, or an invalid socket. When `peer_ip` is not
// null it receives the peer's dotted-quad address.
Socket acceptConnection(const Socket& listener, std::string* peer_ip);

// Strict dotted-quad IPv4 text ("127.0.0.1"); no name is resolved.
bool parseIPv4(std::string_view text, std::uint32_t* address_be);

// A TCP connection to `ip`:`port`. Returns an invalid socket when the text is
// not a dotted IPv4 address (no attempt is made) or the connect fails.
Socket connectTcp(std::string_view ip, int port);

// One receive of at most `capacity` bytes: the count (> 0), 0 when the peer
// has closed, below 0 on an error.
long receiveSome(const Socket& socket, char* buffer, std::size_t capacity);

// Sends every byte, looping over partial sends. Never raises SIGPIPE. Returns
// false when a send fails (the peer has gone, a send time-out expired).
bool sendAll(const Socket& socket, std::string_view bytes);

// What became of a sendAll.
enum class SendResult {
  kSent,
  kFailed,          // a send time-out expired, or the system was short of memory
  kConnectionGone,  // reset by the peer, or shut down: no later send can succeed
};
// Like sendAll, and tells a connection that is gone for good from a send that
// failed for the time being.
SendResult trySendAll(const Socket& socket, std::string_view bytes);

// Ends our sending side; the peer's receive then returns 0.
void shutdownSend(const Socket& socket);
// Ends both sides, which wakes a thread blocked in a receive on it.
void shutdownBoth(const Socket& socket);

// Waits until the socket is readable; false on time-out or error.
bool waitReadable(const Socket& socket, int timeout_ms);

// Bounds every later send on this socket; a send that cannot go on for that
// long fails.
void setSendTimeout(const Socket& socket, int seconds);

// Writes every part in order, in as few system calls as the descriptor
// takes (one, usually). Returns false on an error, with `*reason` (when not
// null) pointing to the system's text for it. Allocates nothing, so that it
// also works when memory has run out.
bool writeAll(int fd, std::span<const std::string_view> parts, const char** reason = nullptr);

// Opens `path` for appending (created with mode 0644 when missing, never
// truncated). Returns the descriptor, or -1 with `*error` set.
int openForAppend(const char* path, std::string* error);
void closeDescriptor(int fd);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is not open, so
// that no socket or log file the process opens later can take one of them
// and receive what is meant for the console.
void reserveStandardDescriptors();

// A write to a pipe or socket whose reader has gone fails with an error
// instead of ending the process.
void ignoreBrokenPipes();

// The IPv4 addresses of the machine's interfaces in the order the system
// reports them, skipping interfaces whose name contains "vEthernet" or
// "Virtual". Empty on any failure.
std::vector<std::string> getLocalIPList();

// Relaying: sends and receives that do not wait, and memory that goes back
// to the system when a burst is over.

// What sendReady and receiveReady return when the socket is not ready.
inline constexpr long kNothingReady = -2;

// One send of at most `size` bytes that does not wait: the count the system
// took (> 0); kNothingReady at once when it takes nothing now; below 0 when
// the connection has failed. Bytes leave only while it runs, and every byte
// it counts has gone when it returns. Never raises SIGPIPE.
long sendReady(const Socket& socket, const char* bytes, std::size_t size);

// Waits until the socket takes more to send, fails, or is shut down, or until
// `timeout_ms` has passed; false when the time passed first.
bool waitWritable(const Socket& socket, int timeout_ms);

// Like receiveSome, but takes only what has come already: kNothingReady at
// once when no byte waits and the peer has not closed.
long receiveReady(const Socket& socket, char* buffer, std::size_t capacity);

// `size` bytes of zeroed memory in whole pages straight from the system, for
// a buffer used for a while: releasePages hands it back at once, where freed
// heap memory may stay with the process. Null when the system gives none;
// `*reason` then tells why (text that lives as long as the process).
char* allocatePages(std::size_t size, const char** reason);
void releasePages(char* pages, std::size_t size);

// Threads started from now on, std::thread ones too, get `bytes` of stack
// for their own use instead of the system's default (8 MiB of address space
// each, which a limit on the process's address space soon runs out of). The
// thread-local storage that the system puts on each stack comes on top.
void setThreadStackSize(std::size_t bytes);

// Threads share at most `count` heap arenas from now on. By default a thread
// may get an arena of its own, up to eight per CPU, each taking 64 MiB of
// address space however little it holds.
void limitHeapArenas(int count);

}  // namespace kestravon::net

#endif  // KESTRAVON_NET_PLATFORM_H_
