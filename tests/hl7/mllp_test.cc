/*
 * Pins the sample message byte by byte: its size, each segment's length, start and end, and the
 * bytes it may hold. Also checks that buildHL7Message wraps it in one MLLP frame that
 * stripMLLPFrame removes. Also fixes stripMLLPFrame's behaviour on edge inputs.
 */
#include "hl7/mllp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestravon {
namespace {

TEST(Sample, SegmentsAndBytes) {
  ASSERT_EQ(sampleHL7Message.size(), 948u);
  std::vector<std::string_view> segments;
  std::string_view rest = sampleHL7Message;
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    // Every segment, the last one too, must end in CRLF. Without this assert, npos + 2 wraps to 1
    // and the loop would misread the rest.
    ASSERT_NE(end, std::string_view::npos);
    segments.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 2);
  }
  const struct {
    std::string_view begins;
    size_t length;
    std::string_view ends;
  } kSegments[] = {
      {"MSH|^~\\&|||||20250619121407||ORU^R01|59|P|2.3.1|", 64, "|0||UNICODE|||"},
      {"PID|1||", 58, "||19800101|M"},
      {"OBR|1||304202||N|20240319150105|20240319151002|||2^3^1^N0002||||20240319000000|", 122,
       "|||"},
      {"OBX|1|NM|ALT|ALT|122|", 99, "|261.3|1.0|"},
      {"OBX|2|NM|AST|AST|29|", 96, "|63.0|1.0|"},
      {"OBX|3|NM|ALP|ALP|82.8|", 101, "|162.6|1.0|"},
      {"OBX|4|NM|y-GT|?-GT|<4|U/L|-|N|<4||F||3|", 100,
       "|0|<|BS-600M|M1|3004:2DBC#3004:317C|16.9|1.0|"},
      {"OBX|5|NM|TP|TP|64.0|", 89, "|995.7|1.0|"},
      {"OBX|6|NM|ALB2|ALB ?|25.7|", 95, "|7000.7|1.0|"},
      {"OBX|7|NM|UREA|UREA|3.5|mmol/L|", 104, "|184.6|1.0|"},
  };
  // The counts must agree before kSegments is indexed by segment.
  ASSERT_EQ(segments.size(), std::size(kSegments));
  for (size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(segments[i].size(), kSegments[i].length);
    EXPECT_TRUE(segments[i].starts_with(kSegments[i].begins));
    EXPECT_TRUE(segments[i].ends_with(kSegments[i].ends));
  }
  // OBR-15 is followed by 33 bars: OBR-16 to OBR-48 are empty.
  EXPECT_TRUE(segments[2].ends_with("|20240319000000|\xD0\xA1\xD1\x8B\xD0\xB2\xD0\xBE\xD1\x80" +
                                    std::string(33, '|')));
  // Nothing but the listed bytes outside ASCII, and no control bytes but CR LF.
  int high = 0;
  // Counts bytes of 0x80 or more across the whole sample, so any added or lost non-ASCII byte
  // changes the total. Any other byte below 0x20 fails at once.
  for (unsigned char b : sampleHL7Message) {
    if (b >= 0x80) ++high;
    if (b < 0x20) {
      EXPECT_TRUE(b == '\r' || b == '\n');
    }
  }
  EXPECT_EQ(high, 10);
}

TEST(Sample, BuildFramesIt) {
  const std::string framed = buildHL7Message();
  // The frame adds one leading byte and two trailing bytes: 948 + 3 = 951.
  ASSERT_EQ(framed.size(), 951u);
  EXPECT_EQ(framed[0], '\x0b');
  EXPECT_EQ(std::string_view(framed).substr(1, 948), sampleHL7Message);
  EXPECT_TRUE(framed.ends_with("|1.0|\r\n\x1c\r"));
  // Two builds must be equal, so the output does not depend on the call.
  EXPECT_EQ(framed, buildHL7Message());
  EXPECT_EQ(stripMLLPFrame(framed), sampleHL7Message);
}

// At most one leading 0x0b and one trailing "\x1c\r" pair are removed, each on its own. "\x0b\r"
// loses only the 0x0b, and a lone trailing 0x1c or a trailing LF blocks the tail removal.
TEST(Framing, StripsOneFrameAtTheVeryEnds) {
  const struct {
    std::string_view in;
    std::string_view want;
  } kCases[] = {
      {"", ""},
      {"\x0b", ""},
      {"\x1c\r", ""},
      {"\x0b\x1c\r", ""},
      {"\x0b\r", "\r"},
      {"\x1c", "\x1c"},
      {"\r", "\r"},
      {"\x0b"
       "A\x1c",
       "A\x1c"},
      {"\x0b"
       "A\r",
       "A\r"},
      {"A\x1c\r", "A"},
      {"\x0b"
       "A",
       "A"},
      {"A\x1c\r\n", "A\x1c\r\n"},
      {"\x0b\x0b"
       "A\x1c\r\x1c\r",
       "\x0b"
       "A\x1c\r"},
      {"\x0b"
       "A\x1c\r\x0b"
       "B\x1c\r",
       "A\x1c\r\x0b"
       "B"},
      {std::string_view("\x0b\0\x1c\r", 4), std::string_view("\0", 1)},
  };
  for (const auto& c : kCases) {
    // PrintToString shows control bytes and the embedded NUL readably in the trace.
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(stripMLLPFrame(c.in), c.want);
  }
}

}  // namespace
}  // namespace kestravon
