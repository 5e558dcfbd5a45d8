#include "hl7/ack.h"

#include <cstring>

#include "hl7/mllp.h"

namespace kestravon {

namespace {

using std::string_view_literals::operator""sv;

constexpr std::size_t kTimestampSize = 14;

// Writes the timestamp into `buf` and returns its length.
std::size_t writeHL7Timestamp(std::time_t now, char (&buf)[kTimestampSize + 1]) {
  std::memset(buf, 0, sizeof(buf));
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr ||
      std::strftime(buf, sizeof(buf), "%Y%m%d%H%M%S", &local) == 0) {
    // strftime leaves the buffer unspecified when the text does not fit.
    std::memset(buf, '0', kTimestampSize);
    buf[kTimestampSize] = '\0';
  }
  return std::strlen(buf);
}

// The first segment, in order, whose first three bytes are "MSH"; empty when
// none. Segments end at CR alone, so with CR LF line ends every later
// segment begins with LF and cannot match.
std::string_view findMSHSegment(std::string_view text) {
  std::size_t start = 0;
  while (true) {
    // "MSH" holds no CR, so these three bytes lie inside one segment.
    if (text.substr(start).starts_with("MSH"sv)) {
      const std::size_t end = text.find(kCR, start);
      return text.substr(start,
                         end == std::string_view::npos ? std::string_view::npos : end - start);
    }
    const std::size_t cr = text.find(kCR, start);
    if (cr == std::string_view::npos) return {};
    start = cr + 1;
  }
}

}  // namespace

std::string formatHL7Timestamp(std::time_t now) {
  char buf[kTimestampSize + 1];
  return std::string(buf, writeHL7Timestamp(now, buf));
}

std::string buildAckHL7Packet(std::string_view received) {
  return buildAckHL7Packet(received, std::time(nullptr));
}

std::string buildAckHL7Packet(std::string_view received, std::time_t now) {
  const std::string_view msh = findMSHSegment(stripMLLPFrame(received));

  // Unlike HL7Parser::split, every piece counts here, the empty last one
  // too: an empty MSH is one empty element, and "...|2.3.1|" has an empty
  // MSH-13. Element n is MSH-(n+1); only elements 9, 11 and 17 are used.
  constexpr std::size_t kWanted = 18;
  // Left uninitialised: only the entries below `count` are read.
  struct Piece {
    const char* data;
    std::size_t size;
  } elements[kWanted];
  std::size_t count = 0;
  const char* p = msh.data();
  const char* const end = p + msh.size();
  while (count < kWanted) {
    // Fields are short: a plain scan beats a memchr call per field.
    const char* bar = p;
    while (bar != end && *bar != '|') ++bar;
    elements[count++] = Piece{p, static_cast<std::size_t>(bar - p)};
    if (bar == end) break;
    p = bar + 1;
  }
  auto element = [&](std::size_t i, std::string_view missing) {
    return count > i ? std::string_view(elements[i].data, elements[i].size) : missing;
  };
  const std::string_view control_id = element(9, ""sv);
  const std::string_view version = element(11, "2.3"sv);
  const std::string_view charset = element(17, ""sv);

  char timestamp[kTimestampSize + 1];
  const std::size_t timestamp_size = writeHL7Timestamp(now, timestamp);

  constexpr std::string_view kHead = "\x0bMSH|^~\\&|||||"sv;
  constexpr std::string_view kType = "||ACK^R01|"sv;
  constexpr std::string_view kProcessing = "|P|"sv;
  constexpr std::string_view kEmpty = "||||||"sv;
  constexpr std::string_view kMSA = "\rMSA|AA|"sv;
  constexpr std::string_view kTail = "\x1c\r"sv;

  std::string ack;
  ack.reserve(kHead.size() + timestamp_size + kType.size() + 2 * control_id.size() +
              kProcessing.size() + version.size() + kEmpty.size() + charset.size() + kMSA.size() +
              kTail.size());
  ack.append(kHead);
  ack.append(timestamp, timestamp_size);
  ack.append(kType);
  ack.append(control_id);
  ack.append(kProcessing);
  ack.append(version);
  ack.append(kEmpty);
  ack.append(charset);
  ack.append(kMSA);
  ack.append(control_id);
  ack.append(kTail);
  return ack;
}

}  // namespace kestravon
