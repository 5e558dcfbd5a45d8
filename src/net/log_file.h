// Log files: appended to, never truncated, bytes unchanged.
#ifndef KESTRAVON_NET_LOG_FILE_H_
#define KESTRAVON_NET_LOG_FILE_H_

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace kestravon {

// One role's or one connection's stream on a log file. Several may be open on
// the same file at once; each append lands whole, never split by or mixed
// with the appends of another stream.
class LogFile {
 public:
  LogFile() = default;
  // Opens `path` for appending, creating the file when missing. A null path
  // opens nothing. On failure isOpen() is false and error() tells why.
  explicit LogFile(const char* path);
  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  bool isOpen() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

  // Appends the parts, in order, as one unit, and hands them to the file at
  // once. Does nothing when the stream is not open.
  void append(std::string_view block) const { append({block}); }
  void append(std::initializer_list<std::string_view> parts) const;
  void append(std::span<const std::string_view> parts) const;

  void close();

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace kestravon

#endif  // KESTRAVON_NET_LOG_FILE_H_
