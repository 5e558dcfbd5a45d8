// buildAckHL7Packet: the values copied from the received MSH, the packet's
// fixed bytes and the local-time timestamp.
#include "hl7/ack.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "hl7/hl7_reference.h"
#include "hl7/mllp.h"

namespace kestravon {
namespace {

using namespace std::literals;

constexpr std::string_view kTimestamp = "20240102030405";

// Sets TZ for one test and puts the old value back afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

std::string ackWith(std::string_view id, std::string_view version, std::string_view charset,
                    std::string_view timestamp = kTimestamp) {
  return "\x0bMSH|^~\\&|||||"s + std::string(timestamp) + "||ACK^R01|" + std::string(id) + "|P|" +
         std::string(version) + "||||||" + std::string(charset) + "\rMSA|AA|" + std::string(id) +
         "\x1c\r";
}

// A fixed time whose local form under TZ=UTC0 is kTimestamp.
std::time_t fixedTime() {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  return timegm(&tm);
}

class AckTest : public ::testing::Test {
 protected:
  ScopedTZ tz_{"UTC0"};
  const std::time_t now_ = fixedTime();
};

TEST_F(AckTest, SampleGives73Bytes) {
  const std::string ack = buildAckHL7Packet(buildHL7Message(), now_);
  EXPECT_EQ(ack,
            "\x0bMSH|^~\\&|||||20240102030405||ACK^R01|59|P|2.3.1||||||UNICODE"
            "\rMSA|AA|59\x1c\r");
  EXPECT_EQ(ack.size(), 73u);
}

TEST_F(AckTest, NoMSHGives60Bytes) {
  for (std::string_view in :
       {""sv, "\x0b\x1c\r"sv, "\x02"sv, "PID|1|2"sv, "not hl7 at all\r\n"sv, "MS\rH|1"sv}) {
    SCOPED_TRACE(in);
    const std::string ack = buildAckHL7Packet(in, now_);
    EXPECT_EQ(ack, ackWith("", "2.3", ""));
    EXPECT_EQ(ack.size(), 60u);
  }
}

TEST_F(AckTest, ValuesFromTheFirstMSH) {
  const struct {
    std::string_view in;
    std::string_view id, version, charset;
  } kCases[] = {
      // Element counts: 9, 10, 11, 12, 17 and 18 elements.
      {"MSH|^~\\&|||||t||ORU", "", "2.3", ""},
      {"MSH|^~\\&|||||t||ORU|42", "42", "2.3", ""},
      {"MSH|^~\\&|||||t||ORU|42|P", "42", "2.3", ""},
      {"MSH|^~\\&|a|b|c|d|t||ORU|42|P|2.5", "42", "2.5", ""},
      {"MSH|^~\\&|||||t||ORU|42|P|2.5|||||", "42", "2.5", ""},
      {"MSH|^~\\&|||||t||ORU|42|P|2.5||||||8859/1", "42", "2.5", "8859/1"},
      {"MSH|^~\\&|||||t||ORU|42|P|2.5||||||", "42", "2.5", ""},
      // An MSH-12 that is there but empty gives an empty version.
      {"MSH|^~\\&|||||t||ORU|42|P|", "42", "", ""},
      {"MSH|^~\\&|||||t||ORU|42|P||13", "42", "", ""},
      // Copied whole: components, escapes, odd bytes.
      {"MSH|^~\\&|||||t||ORU|a^b&c\\E\\|P|2.4", "a^b&c\\E\\", "2.4", ""},
      // "MSH" then any byte counts; lower case does not.
      {"MSHX|^~\\&|||||t||ORU|7|P|2.4", "7", "2.4", ""},
      {"MSH", "", "2.3", ""},
      {"msh|^~\\&|||||t||ORU|7|P|2.4", "", "2.3", ""},
      // The first MSH among CR-only segments; later ones are ignored.
      {"PID|1\rMSH|^~\\&|||||t||ORU|7|P|2.4\rMSH|||||||||8|P|9", "7", "2.4", ""},
      {"\rMSH|^~\\&|||||t||ORU|7\r", "7", "2.3", ""},
      // With CR LF an MSH that is not first begins with LF.
      {"PID|1\r\nMSH|^~\\&|||||t||ORU|7|P|2.4\r\n", "", "2.3", ""},
      // With LF alone the field split runs on across the line end.
      {"MSH|^~\\&|||||t||ORU|42|P|2.5\nPID|1", "42", "2.5\nPID", ""},
      // A byte before the VT keeps the VT, so nothing begins with "MSH".
      {"\x02\x0bMSH|^~\\&|||||t||ORU|7|P|2.4\r\nPID|1\r\n\x1c\r", "", "2.3", ""},
      // Two frames in one chunk: the first message's values.
      {"\x0bMSH|^~\\&|||||t||ORU|1|P|2.4\r\x1c\r\x0bMSH|^~\\&|||||t||ORU|2|P|"
       "2.5\r\x1c\r",
       "1", "2.4", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(buildAckHL7Packet(c.in, now_), ackWith(c.id, c.version, c.charset));
  }
}

TEST_F(AckTest, TimestampIsLocalTime) {
  EXPECT_EQ(formatHL7Timestamp(now_), kTimestamp);
  {
    ScopedTZ east("JST-9");
    EXPECT_EQ(formatHL7Timestamp(now_), "20240102120405");
    EXPECT_EQ(buildAckHL7Packet("", now_), ackWith("", "2.3", "", "20240102120405"));
  }
  {
    ScopedTZ west("EST5");
    EXPECT_EQ(formatHL7Timestamp(now_), "20240101220405");
  }
}

TEST_F(AckTest, CurrentTimestampIsFourteenLocalDigits) {
  ScopedTZ tz("ACST-9:30");
  // The clock may tick between the reads: accept either neighbour.
  const std::time_t before = std::time(nullptr);
  const std::string ack = buildAckHL7Packet(buildHL7Message());
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(ack.size(), 73u);
  const std::string stamp = ack.substr(14, 14);
  for (char c : stamp) EXPECT_TRUE(c >= '0' && c <= '9') << stamp;

  auto local = [](std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[15] = {};
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return std::string(buf);
  };
  EXPECT_TRUE(stamp == local(before) || stamp == local(after)) << stamp << " vs " << local(before);
  EXPECT_EQ(ack, ackWith("59", "2.3.1", "UNICODE", stamp));
}

TEST_F(AckTest, UnrepresentableTimeGivesZeros) {
  // Past the range of struct tm, and past four year digits.
  EXPECT_EQ(formatHL7Timestamp(std::numeric_limits<std::time_t>::max()), "00000000000000");
  EXPECT_EQ(formatHL7Timestamp(253402300800),  // 10000-01-01T00:00:00Z
            "00000000000000");
  EXPECT_EQ(formatHL7Timestamp(253402300799), "99991231235959");
}

TEST_F(AckTest, AgreesWithPlainModel) {
  std::mt19937 rng(59);
  static constexpr std::string_view kPieces[] = {"|",      "|",   "|",  "\r", "\n",  "\x0b", "\x1c",
                                                 "\x1c\r", "MSH", "MS", "H",  "2.5", "x",    "^"};
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const int n = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int k = 0; k < n; ++k) {
      text += kPieces[std::uniform_int_distribution<std::size_t>(0, std::size(kPieces) - 1)(rng)];
    }
    SCOPED_TRACE(text);
    ASSERT_EQ(buildAckHL7Packet(text, now_), reference::ack(text, std::string(kTimestamp)));
  }
}

}  // namespace
}  // namespace kestravon
