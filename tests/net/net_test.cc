#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/conventions.h"
#include "net/log_file.h"
#include "net/platform.h"

namespace kestravon {
namespace {

// A fresh directory for one test's files, removed afterwards: runs side by
// side never share a file.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = std::filesystem::temp_directory_path() / "kestravon-net-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  bool made() const { return !dir_.empty(); }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

 private:
  std::string dir_;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Platform, ParseIPv4AcceptsOnlyDottedQuads) {
  const struct {
    std::string_view text;
    bool ok;
  } kCases[] = {
      {"127.0.0.1", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"256.0.0.1", false},
      {"1.2.3", false},
      {"localhost", false},
      {"", false},
      {"127.0.0.1 ", false},
      {" 127.0.0.1", false},
      {"0x7f.0.0.1", false},
      {"127.1", false},
      {"1.2.3.4.5", false},
      {"1234567890123456789", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::uint32_t address = 0;
    EXPECT_EQ(net::parseIPv4(c.text, &address), c.ok);
  }
}

TEST(Platform, SecondLiveListenerIsRefused) {
  // Address reuse lets a restarted server bind past TIME_WAIT, but never
  // lets two live listeners share a port. A socket that is bound to the port
  // and never listens holds it for the whole test: with address reuse the
  // listeners may share the port with it, and no other socket gets the port
  // while the first listener is away.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  const int on = 1;
  ASSERT_EQ(setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);

  std::string error;
  net::Socket first = net::listenTcp(port, &error);
  ASSERT_TRUE(first.valid()) << error;
  net::Socket second = net::listenTcp(port, &error);
  EXPECT_FALSE(second.valid());
  EXPECT_EQ(error, "Address already in use");
  first.close();
  net::Socket again = net::listenTcp(port, &error);
  EXPECT_TRUE(again.valid()) << error;
  close(holder);
}

TEST(Platform, LocalAddressListHasLoopback) {
  const std::vector<std::string> list = net::getLocalIPList();
  EXPECT_NE(std::find(list.begin(), list.end(), "127.0.0.1"), list.end());
}

// Each IPv4 address of the machine's interfaces, as the kernel's interface
// ioctl lists them: another way in than the one the list is built on. Each
// entry is the interface's name (an alias's own label) and the address.
std::vector<std::pair<std::string, std::string>> interfaceAddresses() {
  std::vector<std::pair<std::string, std::string>> found;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "no socket for the interface listing";
    return found;
  }
  // A listing that fills the buffer may have been cut short: ask again with more room.
  std::vector<ifreq> entries(16);
  ifconf conf{};
  for (;;) {
    conf.ifc_len = static_cast<int>(entries.size() * sizeof(ifreq));
    conf.ifc_req = entries.data();
    if (ioctl(fd, SIOCGIFCONF, &conf) != 0) {
      ADD_FAILURE() << "SIOCGIFCONF: " << strerror(errno);
      break;
    }
    if (static_cast<std::size_t>(conf.ifc_len) < entries.size() * sizeof(ifreq)) break;
    entries.resize(entries.size() * 2);
  }
  close(fd);
  for (std::size_t i = 0; i < static_cast<std::size_t>(conf.ifc_len) / sizeof(ifreq); ++i) {
    const auto* address = reinterpret_cast<const sockaddr_in*>(&entries[i].ifr_addr);
    if (address->sin_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text));
    found.emplace_back(std::string(entries[i].ifr_name, strnlen(entries[i].ifr_name, IFNAMSIZ)),
                       text);
  }
  return found;
}

TEST(Platform, LocalAddressListHasEveryInterfaceAddress) {
  // Every address of an interface whose name holds neither "vEthernet" nor
  // "Virtual" is listed, as often as the interfaces report it; no other is.
  // Order is left out: the two listings walk the interfaces by different
  // kernel lists. On a machine with loopback only this is 127.0.0.1 alone.
  for (int attempt = 0;; ++attempt) {
    const auto before = interfaceAddresses();
    std::vector<std::string> list = net::getLocalIPList();
    // An address that came or went meanwhile is no fault of the list.
    if (interfaceAddresses() != before && attempt < 3) continue;
    std::vector<std::string> expected;
    for (const auto& [name, address] : before) {
      if (name.find("vEthernet") == std::string::npos &&
          name.find("Virtual") == std::string::npos) {
        expected.push_back(address);
      }
    }
    std::sort(expected.begin(), expected.end());
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list, expected);
    break;
  }
}

TEST(Conventions, AddressLine) {
  EXPECT_EQ(addressLine({}), "Local IP addresses: \n");
  EXPECT_EQ(addressLine({"127.0.0.1"}), "Local IP addresses: 127.0.0.1\n");
  EXPECT_EQ(addressLine({"127.0.0.1", "10.0.0.5", "127.0.0.1"}),
            "Local IP addresses: 127.0.0.1, 10.0.0.5, 127.0.0.1\n");
}

TEST(LogFile, AppendsWithoutTruncatingAndBytesUnchanged) {
  const ScratchDir dir;
  ASSERT_TRUE(dir.made());
  const std::string path = dir.path("append.log");
  { std::ofstream(path, std::ios::binary) << "old\n"; }
  LogFile log(path.c_str());
  ASSERT_TRUE(log.isOpen());
  log.append({"[C->T]", std::string_view("\0\x80\xff\r\n", 5)});
  LogFile second(path.c_str());
  second.append("more");
  EXPECT_EQ(slurp(path), std::string("old\n[C->T]\0\x80\xff\r\nmore", 19));
}

TEST(LogFile, OpenFailureIsReported) {
  LogFile none(nullptr);
  EXPECT_FALSE(none.isOpen());
  LogFile missing("/nonexistent-dir/x.log");
  EXPECT_FALSE(missing.isOpen());
  EXPECT_EQ(missing.error(), "No such file or directory");
  missing.append("dropped");  // a closed log takes nothing and does not fail
}

TEST(LogFile, ConcurrentUnitsNeverMix) {
  const ScratchDir dir;
  ASSERT_TRUE(dir.made());
  const std::string path = dir.path("mix.log");
  constexpr int kThreads = 8;
  constexpr int kUnits = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&path, t] {
      LogFile log(path.c_str());
      const std::string body(5000, static_cast<char>('a' + t));
      for (int i = 0; i < kUnits; ++i) log.append({"<", body, ">"});
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string all = slurp(path);
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kUnits * 5002));
  for (size_t at = 0; at < all.size(); at += 5002) {
    ASSERT_EQ(all[at], '<');
    ASSERT_EQ(all[at + 5001], '>');
    ASSERT_EQ(all.find_first_not_of(all[at + 1], at + 1), at + 5001) << "unit at " << at;
  }
}

}  // namespace
}  // namespace kestravon
