/*
 * Implements the platform layer on POSIX sockets, descriptors and glibc: each function wraps one
 * or a few system calls, retries the receives, sends, accepts and writes that a signal interrupts,
 * and turns errno into the return value or strerror text that platform.h promises. Socket is the
 * only owner of a descriptor; the other functions borrow one through a const Socket and close only
 * the local Socket they made, on their own failure paths.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <limits.h>
#include <link.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "net/platform.h"

namespace kestravon::net {

namespace {

sockaddr_in makeAddress(std::uint32_t address_be, int port) {
  sockaddr_in address;
  // Zeroing first leaves sin_zero and any padding at zero instead of stack garbage.
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  // Ports are checked to 0..65535 before a role starts; the cast keeps the
  // low 16 bits either way.
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = address_be;
  return address;
}

// SOCK_CLOEXEC keeps the descriptor out of any program the process executes; -1 on failure makes
// an invalid Socket.
int newTcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP); }

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  // Self-assignment is skipped, since close() would otherwise shut the very descriptor release()
  // then hands back.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

int Socket::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Socket listenTcp(int port, std::string* error) {
  // Each early return of an invalid Socket below drops `listener`, whose destructor closes the
  // half-set-up descriptor.
  Socket listener(newTcpSocket());
  if (!listener.valid()) {
    *error = strerror(errno);
    return Socket();
  }
  int on = 1;
  ::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address = makeAddress(htonl(INADDR_ANY), port);
  if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener.fd(), SOMAXCONN) != 0) {
    *error = strerror(errno);
    return Socket();
  }
  return listener;
}

int localPort(const Socket& socket) {
  sockaddr_in address;
  socklen_t length = sizeof(address);
  std::memset(&address, 0, sizeof(address));
  // ntohs turns the network-order port into host order: bytes 0x1F 0x90 give 8080.
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

Socket acceptConnection(const Socket& listener, std::string* peer_ip) {
  sockaddr_in peer;
  socklen_t length = sizeof(peer);
  int fd;
  // accept4 sets SOCK_CLOEXEC on the new descriptor at once; EINTR retries instead of counting as
  // a failed accept.
  do {
    fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Out of descriptors, say: give the system a moment instead of spinning.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) ::usleep(10000);
    return Socket();
  }
  if (peer_ip != nullptr) {
    // INET_ADDRSTRLEN (16) holds the longest dotted quad, 15 bytes, plus its NUL.
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    *peer_ip = text;
  }
  return Socket(fd);
}

bool parseIPv4(std::string_view text, std::uint32_t* address_be) {
  // inet_pton takes exactly four decimal parts, each 0..255: no names, no
  // shorthand forms, no trailing bytes.
  if (text.size() >= INET_ADDRSTRLEN) return false;
  char copy[INET_ADDRSTRLEN] = {};
  std::memcpy(copy, text.data(), text.size());
  in_addr address;
  if (::inet_pton(AF_INET, copy, &address) != 1) return false;
  *address_be = address.s_addr;
  return true;
}

Socket connectTcp(std::string_view ip, int port) {
  std::uint32_t address_be;
  if (!parseIPv4(ip, &address_be)) return Socket();
  Socket socket(newTcpSocket());
  if (!socket.valid()) return Socket();
  sockaddr_in address = makeAddress(address_be, port);
  // No signal handler is ever installed, so connect is not interrupted.
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    // Returning a fresh Socket drops the local one, closing the descriptor of the failed connect.
    return Socket();
  }
  return socket;
}

long receiveSome(const Socket& socket, char* buffer, std::size_t capacity) {
  ssize_t n;
  do {
    // recv's count is passed on as is: 0 when the peer closed, -1 on error; only EINTR is retried.
    n = ::recv(socket.fd(), buffer, capacity, 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

bool sendAll(const Socket& socket, std::string_view bytes) {
  return trySendAll(socket, bytes) == SendResult::kSent;
}

SendResult trySendAll(const Socket& socket, std::string_view bytes) {
  const char* next = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // MSG_NOSIGNAL turns a send to a closed peer into EPIPE instead of SIGPIPE. A partial send
    // moves the cursor: 10 bytes taken as 6 and then 4 loop twice.
    ssize_t n = ::send(socket.fd(), next, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Every other errno, such as EAGAIN when SO_SNDTIMEO expires, counts as a failure for the
      // time being.
      return errno == EPIPE || errno == ECONNRESET ? SendResult::kConnectionGone
                                                   : SendResult::kFailed;
    }
    next += n;
    left -= static_cast<std::size_t>(n);
  }
  return SendResult::kSent;
}

void shutdownSend(const Socket& socket) { ::shutdown(socket.fd(), SHUT_WR); }

void shutdownBoth(const Socket& socket) { ::shutdown(socket.fd(), SHUT_RDWR); }

bool waitReadable(const Socket& socket, int timeout_ms) {
  pollfd entry = {socket.fd(), POLLIN, 0};
  int rc = ::poll(&entry, 1, timeout_ms);
  // A hang-up or error also makes the next receive return at once.
  return rc > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void setSendTimeout(const Socket& socket, int seconds) {
  timeval limit = {seconds, 0};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

bool writeAll(int fd, std::span<const std::string_view> parts, const char** reason) {
  // writev takes at most IOV_MAX vectors a call; larger sets go in batches.
  constexpr std::size_t kBatch = IOV_MAX < 1024 ? IOV_MAX : 1024;
  iovec vectors[kBatch];
  std::size_t taken = 0;
  while (taken < parts.size()) {
    std::size_t used = 0;
    for (; taken < parts.size() && used < kBatch; ++taken) {
      // Empty parts take no vector; when all are empty, `used` stays 0 and no writev is made.
      if (parts[taken].empty()) continue;
      vectors[used].iov_base = const_cast<char*>(parts[taken].data());
      vectors[used].iov_len = parts[taken].size();
      ++used;
    }
    iovec* next = vectors;
    while (used > 0) {
      ssize_t n = ::writev(fd, next, static_cast<int>(used));
      if (n < 0) {
        // EINTR retries from the current vectors, which still describe exactly the bytes not yet
        // written.
        if (errno == EINTR) continue;
        if (reason != nullptr) *reason = strerror(errno);
        return false;
      }
      std::size_t written = static_cast<std::size_t>(n);
      // Drops the vectors written whole and trims the first one written in part: for "ab" and
      // "cde" with 3 bytes written, "ab" goes, 1 byte is left over, and the next call starts at
      // "de".
      while (used > 0 && written >= next->iov_len) {
        written -= next->iov_len;
        ++next;
        --used;
      }
      if (used > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + written;
        next->iov_len -= written;
      }
    }
  }
  return true;
}

int openForAppend(const char* path, std::string* error) {
  // O_APPEND puts each write at the end of the file even with several descriptors open on it; the
  // umask still reduces mode 0644.
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 && error != nullptr) *error = strerror(errno);
  return fd;
}

void closeDescriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

void reserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // F_GETFD succeeds on an open descriptor; only EBADF marks the slot free, and any other error
    // leaves it alone.
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open takes the lowest free descriptor: this one, as those below it are
    // open by now. Should /dev/null be missing, a read-only descriptor on the
    // root directory holds the place just as well: writes to it fail.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) opened = ::open("/", O_RDONLY | O_DIRECTORY);
    // When open already got this descriptor nothing moves; otherwise dup2 copies it into place and
    // the spare is closed. If both opens fail, the slot stays free.
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// Process-wide: send and write on a broken pipe then fail with EPIPE.
void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> getLocalIPList() {
  std::vector<std::string> list;
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return list;
  for (ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    // Skips entries without an address and every family but IPv4, such as IPv6 and link-layer
    // entries.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    // The name is tested on its first 255 bytes, as a friendly name would be.
    std::string_view name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    name = name.substr(0, std::min<std::size_t>(name.size(), 255));
    if (name.find("vEthernet") != std::string_view::npos ||
        name.find("Virtual") != std::string_view::npos) {
      continue;
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text));
    // An interface with several IPv4 addresses appears once per address.
    list.emplace_back(text);
  }
  ::freeifaddrs(interfaces);
  return list;
}

long sendReady(const Socket& socket, const char* bytes, std::size_t size) {
  ssize_t n;
  do {
    n = ::send(socket.fd(), bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kNothingReady;
  // A zero count for a non-empty send also reads as not ready, so 0 never passes for progress; an
  // empty send returns 0.
  if (n == 0 && size > 0) return kNothingReady;
  return static_cast<long>(n);
}

bool waitWritable(const Socket& socket, int timeout_ms) {
  pollfd entry = {socket.fd(), POLLOUT, 0};
  // Only a time-out makes poll return 0; readiness, POLLERR, POLLHUP and a failing poll all give
  // true, and the next send learns the outcome.
  return ::poll(&entry, 1, timeout_ms) != 0;
}

long receiveReady(const Socket& socket, char* buffer, std::size_t capacity) {
  ssize_t n;
  do {
    n = ::recv(socket.fd(), buffer, capacity, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // Unlike sendReady, 0 passes through, since from recv it means the peer closed.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kNothingReady;
  return static_cast<long>(n);
}

char* allocatePages(std::size_t size, const char** reason) {
  // Anonymous private mappings come zero-filled and page-aligned; releasePages must get the same
  // size back.
  void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) {
    if (reason != nullptr) *reason = strerror(errno);
    return nullptr;
  }
  return static_cast<char*>(pages);
}

void releasePages(char* pages, std::size_t size) {
  if (pages != nullptr) ::munmap(pages, size);
}

void setThreadStackSize(std::size_t bytes) {
  // glibc carves each thread's static thread-local storage out of its stack;
  // a runtime such as ThreadSanitizer's holds most of a megabyte there.
  std::size_t storage = 0;
  ::dl_iterate_phdr(
      [](dl_phdr_info* module, std::size_t, void* total) {
        // Each module's PT_TLS segment adds its size plus its alignment, for the padding its block
        // may need: 4096 bytes aligned to 64 add 4160.
        for (int i = 0; i < module->dlpi_phnum; ++i) {
          const auto& segment = module->dlpi_phdr[i];
          if (segment.p_type == PT_TLS) {
            *static_cast<std::size_t*>(total) += segment.p_memsz + segment.p_align;
          }
        }
        // Returning 0 lets dl_iterate_phdr go on to the next module.
        return 0;
      },
      &storage);
  pthread_attr_t attributes;
  if (::pthread_getattr_default_np(&attributes) != 0) return;
  // A size the system rejects, such as one below PTHREAD_STACK_MIN, leaves the default unchanged;
  // only threads created afterwards see a new default.
  if (::pthread_attr_setstacksize(&attributes, bytes + storage) == 0) {
    ::pthread_setattr_default_np(&attributes);
  }
  ::pthread_attr_destroy(&attributes);
}

// M_ARENA_MAX is glibc's cap on malloc arenas; mallopt's result is not checked.
void limitHeapArenas(int count) { ::mallopt(M_ARENA_MAX, count); }

}  // namespace kestravon::net
