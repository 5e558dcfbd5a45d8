// The YAML-like decode, and both renderings of the sample against golden
// files.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include "hl7/hl7_parser.h"
#include "hl7/hl7_reference.h"
#include "hl7/mllp.h"

namespace kestravon {
namespace {

using namespace std::literals;

// Builds the parser from empty text and then sets message directly, so toYAML renders the case's
// bytes exactly as given and skips whatever the constructor does to its input.
std::string yamlOf(std::string_view message) {
  HL7Parser parser("");
  parser.message = std::string(message);
  return parser.toYAML();
}

// Reads in binary mode so CR bytes compare unchanged; a file that cannot be opened gives an empty
// string rather than an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// The rendering of a lone "PID|1" segment: a known segment ends with an empty line, and later
// cases reuse this text when every other line is dropped.
constexpr std::string_view kPIDSetID1 = "Patient Identification (PID):\n  Set ID: \"1\"\n\n";

// Going by these cases, CR ends a segment, and lines left empty produce nothing. LF is dropped
// only at a segment's ends, so "PID|a\nb" keeps it inside the value. A trailing bar adds no field,
// but a second one adds an empty field.
TEST(HL7YAMLTest, Lines) {
  const struct {
    std::string_view message;
    std::string_view want;
  } kCases[] = {
      {"", ""},
      {"\r\n\r\n\n\r", ""},
      // LF alone does not end a segment.
      {"MSH|a\nPID|b",
       "Message Header (MSH):\n  Field Separator: \"|\"\n"
       "  Encoding Characters: \"a\nPID\"\n  Sending Application: \"b\"\n\n"},
      {"PID|1\r\nPID|1\r\n",
       "Patient Identification (PID):\n  Set ID: \"1\"\n\n"
       "Patient Identification (PID):\n  Set ID: \"1\"\n\n"},
      {"\n\nPID|1\n\n", kPIDSetID1},
      // Only LF is trimmed.
      {"PID|1 ", "Patient Identification (PID):\n  Set ID: \"1 \"\n\n"},
      {"PID|\t1\t", "Patient Identification (PID):\n  Set ID: \"\t1\t\"\n\n"},
      {"PID|a\nb", "Patient Identification (PID):\n  Set ID: \"a\nb\"\n\n"},
      {"MSH", "Message Header (MSH):\n  Field Separator: \"|\"\n\n"},
      {"PID", "Patient Identification (PID):\n\n"},
      {"PID|", "Patient Identification (PID):\n\n"},
      {"PID|1|", kPIDSetID1},
      {"PID|1||",
       "Patient Identification (PID):\n  Set ID: \"1\"\n  Patient ID: "
       "\"\"\n\n"},
  };
  // SCOPED_TRACE prints the input on failure, since several cases share one expectation.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(yamlOf(c.message), c.want);
  }
}

// A line is decoded only when the text before its first bar has three bytes or more and starts
// with an ASCII letter. '[' and '`' sit just outside A-Z and a-z and pin that range. Other bytes,
// even 0xff, are copied into a generic segment's name and values unchanged.
TEST(HL7YAMLTest, SegmentNames) {
  const struct {
    std::string_view message;
    std::string_view want;
  } kCases[] = {
      // Passed over without trace; the next line still decodes.
      {"ZZ|1\rPID|1", kPIDSetID1},
      {"P\rPID|1", kPIDSetID1},
      {"1AB|x\rPID|1", kPIDSetID1},
      {" PID|x\rPID|1", kPIDSetID1},
      {"|PID|x\rPID|1", kPIDSetID1},
      {"\xc3\x84XX|x\rPID|1", kPIDSetID1},
      {"\xe0PID|x\rPID|1", kPIDSetID1},
      {"[AB|x\rPID|1", kPIDSetID1},
      {"`AB|x\rPID|1", kPIDSetID1},
      // Names are compared exactly.
      {"pid|1", "pid:\n  field_1: \"1\"\n"},
      {"MSHX|a", "MSHX:\n  field_1: \"a\"\n"},
      {"PI D|a", "PI D:\n  field_1: \"a\"\n"},
      {"a12", "a12:\n"},
      {"Z\xff\xfe|\xff", "Z\xff\xfe:\n  field_1: \"\xff\"\n"},
      // Other segments: numbered fields, no closing empty line.
      {"EVN|A01||x\rPID|1",
       "EVN:\n  field_1: \"A01\"\n  field_2: \"\"\n  field_3: \"x\"\n"
       "Patient Identification (PID):\n  Set ID: \"1\"\n\n"},
      {"ZZZ", "ZZZ:\n"},
      {"ZZZ|a|", "ZZZ:\n  field_1: \"a\"\n"},
      {"ZZZ|a||", "ZZZ:\n  field_1: \"a\"\n  field_2: \"\"\n"},
      {"ZZZ||||||||||ten|^\"\\",
       "ZZZ:\n  field_1: \"\"\n  field_2: \"\"\n  field_3: \"\"\n"
       "  field_4: \"\"\n  field_5: \"\"\n  field_6: \"\"\n  field_7: \"\"\n"
       "  field_8: \"\"\n  field_9: \"\"\n  field_10: \"ten\"\n"
       "  field_11: \"^\"\\\"\n"},
  };
  // Each case is traced by its input, so a failing one can be told apart.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(yamlOf(c.message), c.want);
  }
}

// A timestamp of twelve or more digits is shown as year-month-day hour:minute, with any seconds
// dropped. A component field lists its '^' parts one per indented line. In "a^b^" the empty part
// after the last caret is not listed, while the sample shows that empty parts between carets are.
// OBX-5 shows quotes, backslashes and high bytes inside the quotes without escaping.
TEST(HL7YAMLTest, KnownSegments) {
  const struct {
    std::string_view message;
    std::string_view want;
  } kCases[] = {
      // MSH-9 is plain, MSH-10 in component form; MSH-8 and MSH-13 on are
      // never shown.
      {"MSH|^~\\&|A|B|C|D|202001021304|sec|ADT^A01|x^y|T|2.5|13",
       "Message Header (MSH):\n  Field Separator: \"|\"\n"
       "  Encoding Characters: \"^~\\&\"\n  Sending Application: \"A\"\n"
       "  Sending Facility: \"B\"\n  Receiving Application: \"C\"\n"
       "  Receiving Facility: \"D\"\n"
       "  Date/Time of Message: \"2020-01-02 13:04\"\n"
       "  Message Type: \"ADT^A01\"\n  Message Control ID:\n    \"x\"\n"
       "    \"y\"\n  Processing ID: \"T\"\n  Version: \"2.5\"\n\n"},
      {"PID|1|2|3^4|skip|a^b^|skip|1980|F|skip",
       "Patient Identification (PID):\n  Set ID: \"1\"\n  Patient ID: \"2\"\n"
       "  Patient Identifier List:\n    \"3\"\n    \"4\"\n"
       "  Patient Name:\n    \"a\"\n    \"b\"\n"
       "  Date/Time of Birth: \"1980\"\n  Administrative Sex: \"F\"\n\n"},
      // PV1-19 needs a 20th element, which may be empty.
      {"PV1|1|I|W^1|4|5|6|Dr^X|8|9|10|11|12|13|14|15|16|17|18",
       "Patient Visit (PV1):\n  Set ID: \"1\"\n  Patient Class: \"I\"\n"
       "  Assigned Patient Location: \"W^1\"\n  Attending Doctor: "
       "\"Dr^X\"\n\n"},
      {"PV1|1|I|W^1|4|5|6|Dr^X|8|9|10|11|12|13|14|15|16|17|18||",
       "Patient Visit (PV1):\n  Set ID: \"1\"\n  Patient Class: \"I\"\n"
       "  Assigned Patient Location: \"W^1\"\n  Attending Doctor: \"Dr^X\"\n"
       "  Visit Number: \"\"\n\n"},
      {"PV1|||||||||||||||||||V9|20",
       "Patient Visit (PV1):\n  Set ID: \"\"\n  Patient Class: \"\"\n"
       "  Assigned Patient Location: \"\"\n  Attending Doctor: \"\"\n"
       "  Visit Number: \"V9\"\n\n"},
      {"NK1|1|Doe^Jo|SPO|1 Main St^^X|555^1|6",
       "Next of Kin (NK1):\n  Set ID: \"1\"\n  Name: \"Doe^Jo\"\n"
       "  Relationship: \"SPO\"\n  Address: \"1 Main St^^X\"\n"
       "  Phone Number: \"555^1\"\n\n"},
      // ORC-3 and ORC-12 are plain, unlike OBR-3 and OBR-16.
      {"ORC|NW|P1^A|F1^B||||||20240319150105|||Doc^Who|13",
       "Common Order (ORC):\n  Order Control: \"NW\"\n"
       "  Placer Order Number: \"P1^A\"\n  Filler Order Number: \"F1^B\"\n"
       "  Date/Time of Transaction: \"2024-03-19 15:01\"\n"
       "  Ordering Provider: \"Doc^Who\"\n\n"},
      {"OBR|1|2|F1^B|U^V^W|5|6|20240319151002|8|9|10|11|12|13|14|15|Doc^Who",
       "Observation Request (OBR):\n  Set ID: \"1\"\n"
       "  Filler Order Number:\n    \"F1\"\n    \"B\"\n"
       "  Universal Service Identifier:\n    \"U\"\n    \"V\"\n    \"W\"\n"
       "  Observation Date/Time: \"2024-03-19 15:10\"\n"
       "  Ordering Provider:\n    \"Doc\"\n    \"Who\"\n\n"},
      {"OBX|1|ST|C^Code|4|\"q\\\xd0\xa1|u|r|H|9|10|F|12",
       "Observation Result (OBX):\n  Set ID: \"1\"\n  Value Type: \"ST\"\n"
       "  Observation Identifier:\n    \"C\"\n    \"Code\"\n"
       "  Observation Value: \"\"q\\\xd0\xa1\"\n  Units: \"u\"\n"
       "  Reference Range: \"r\"\n  Abnormal Flags: \"H\"\n"
       "  Observation Result Status: \"F\"\n\n"},
  };
  // Each case is traced by its input, so a failing one can be told apart.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(yamlOf(c.message), c.want);
  }
}

// buildHL7Message returns the framed sample, so this checks that the frame bytes never reach the
// rendering. It pins only the leading MSH and PID blocks; SampleYAML holds the whole text against
// the golden file.
TEST(HL7YAMLTest, SampleBeginsWithTheDocumentedLines) {
  const std::string yaml = HL7Parser(buildHL7Message()).toYAML();
  constexpr std::string_view kFirstLines =
      "Message Header (MSH):\n"
      "  Field Separator: \"|\"\n"
      "  Encoding Characters: \"^~\\&\"\n"
      "  Sending Application: \"\"\n"
      "  Sending Facility: \"\"\n"
      "  Receiving Application: \"\"\n"
      "  Receiving Facility: \"\"\n"
      "  Date/Time of Message: \"2025-06-19 12:14\"\n"
      "  Message Type: \"ORU^R01\"\n"
      "  Message Control ID: \"59\"\n"
      "  Processing ID: \"P\"\n"
      "  Version: \"2.3.1\"\n"
      "\n"
      "Patient Identification (PID):\n"
      "  Set ID: \"1\"\n"
      "  Patient ID: \"\"\n"
      "  Patient Identifier List:\n"
      "    \"123456\"\n"
      "    \"\"\n"
      "    \"\"\n"
      "    \"Hospital\"\n"
      "    \"MR\"\n"
      "  Patient Name:\n"
      "    \"Zorvik\"\n"
      "    \"Tamo\"\n"
      "    \"\"\n"
      "    \"\"\n"
      "    \"Mr.\"\n"
      "  Date/Time of Birth: \"1980-01-01\"\n"
      "  Administrative Sex: \"M\"\n"
      "\n";
  // substr from position 0 never throws, so a rendering shorter than the prefix fails the
  // comparison instead of ending the test.
  EXPECT_EQ(yaml.substr(0, kFirstLines.size()), kFirstLines);
}

// The debug dump of the framed sample must match the golden file byte for byte.
TEST(HL7GoldenTest, SampleDump) {
  EXPECT_EQ(HL7Parser(buildHL7Message()).toDebugText(),
            readFile(KESTRAVON_TEST_DATA "/sample_dump.txt"));
}

TEST(HL7GoldenTest, SampleYAML) {
  const std::string golden = readFile(KESTRAVON_TEST_DATA "/sample_yaml.txt");
  // A golden file that cannot be read arrives empty and would hide the real cause, so it stops the
  // test here.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(HL7Parser(buildHL7Message()).toYAML(), golden);
  // CR alone between segments decodes the same; LF alone gives one line.
  std::string cr_only(sampleHL7Message);
  // Removing every LF turns each CRLF into a lone CR, and the result must render to the same
  // golden text.
  std::erase(cr_only, '\n');
  EXPECT_EQ(HL7Parser(cr_only).toYAML(), golden);
}

// Texts built from the bytes that steer the renderings, compared with the
// plain model in hl7_reference.h.
std::string randomText(std::mt19937& rng) {
  // Pieces chosen to hit the parser's branches: separators, every line ending, the frame bytes,
  // segment names, a timestamp-like digit run, a quote and a backslash. "\0"sv gives a one-byte
  // NUL piece; a plain "\0" literal would give an empty view.
  static constexpr std::string_view kPieces[] = {
      "|",    "^",    "\r",       "\n",  "\r\n",       "\t",  " ",   "\x0b", "\x1c\r",
      "\0"sv, "\x7f", "\xd0\xa1", "MSH", "PID",        "PV1", "NK1", "ORC",  "OBR",
      "OBX",  "ZZZ",  "ms",       "1",   "2025061912", "x",   "\"",  "\\"};
  std::string text;
  // Up to 60 pieces per text, and zero gives the empty text.
  const int n = std::uniform_int_distribution<int>(0, 60)(rng);
  for (int i = 0; i < n; ++i) {
    // The distribution's bounds are inclusive, hence size minus one.
    text += kPieces[std::uniform_int_distribution<std::size_t>(0, std::size(kPieces) - 1)(rng)];
  }
  return text;
}

TEST(HL7ReferenceTest, RenderingsAgreeWithPlainModel) {
  // A fixed seed yields the same 3000 texts on each run, so a failure can be reproduced.
  std::mt19937 rng(20240319);
  // The sample is tested both bare and framed, ahead of the random texts.
  std::vector<std::string> texts = {std::string(sampleHL7Message), buildHL7Message()};
  for (int i = 0; i < 3000; ++i) texts.push_back(randomText(rng));
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const HL7Parser parser(text);
    // The constructor's stored message must equal the reference strip. The renderings below are
    // then checked on that stored text, so a fault is traced to one stage.
    ASSERT_EQ(parser.message, reference::strip(text));
    ASSERT_EQ(parser.toDebugText(), reference::debugText(parser.message));
    ASSERT_EQ(parser.toYAML(), reference::yaml(parser.message));
    // split is static and is checked on the raw text, line endings and frame bytes included.
    ASSERT_EQ(HL7Parser::split(text, '|'), reference::split(text, '|'));
    std::ostringstream stream;
    // The stream form and the append form of the component printer must give the same bytes for
    // the same arguments.
    parser.printFieldWithComponents(stream, "L", text, 2);
    std::string appended;
    HL7Parser::appendFieldWithComponents(appended, "L", text, 2);
    ASSERT_EQ(stream.str(), appended);
  }
}

}  // namespace
}  // namespace kestravon
