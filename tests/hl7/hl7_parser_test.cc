// HL7Parser: construction, the splitting rule, the raw message dump and the
// two field renderers.
#include "hl7/hl7_parser.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/hl7_reference.h"
#include "hl7/mllp.h"

namespace kestravon {
namespace {

using namespace std::literals;

// These are the exact markers toDebugText puts around its body; dumpOf builds an expected dump
// from a body alone.
constexpr std::string_view kStart = "--- HL7 RAW MESSAGE START ---\n";
constexpr std::string_view kEnd = "--- HL7 RAW MESSAGE END ---\n";

std::string dumpOf(std::string_view body) {
  return std::string(kStart) + std::string(body) + std::string(kEnd);
}

// Shows control and 8-bit bytes so that failures are readable.
std::string visible(std::string_view s) {
  // Printable ASCII passes through, and every other byte becomes two uppercase hex digits in angle
  // brackets (CR as "<0D>"), so SCOPED_TRACE output stays on one readable line.
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      out += "<";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      out += ">";
    }
  }
  return out;
}

// The constructor strips at most one leading VT and one trailing FS CR pair. A doubled frame keeps
// its inner VT and FS CR, and "\x0b\r" keeps its CR because the end needs both bytes. An embedded
// NUL survives because the case is a string_view literal carrying its length.
TEST(HL7ParserTest, ConstructorStripsOneFrame) {
  const struct {
    std::string_view in;
    std::string_view want;
  } kCases[] = {
      {""sv, ""sv},
      {"\x0b\x1c\r"sv, ""sv},
      {"\x0b\r"sv, "\r"sv},
      {"plain text"sv, "plain text"sv},
      {"\x0b"
       "A\x1c\r\x0b"
       "B\x1c\r"sv,
       "A\x1c\r\x0b"
       "B"sv},
      {"\x0b\x0b"
       "A\x1c\r\x1c\r"sv,
       "\x0b"
       "A\x1c\r"sv},
      {"A\0B"sv, "A\0B"sv},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(visible(c.in));
    EXPECT_EQ(HL7Parser(c.in).message, c.want);
  }
  EXPECT_EQ(HL7Parser(buildHL7Message()).message, sampleHL7Message);
}

// A trailing delimiter adds no empty last piece, but only one empty piece is dropped: "a||" gives
// {"a", ""} and "|" gives {""}. The getline-based reference model is held to the same
// expectations.
TEST(HL7ParserTest, SplitDropsOnlyOneEmptyLastPiece) {
  const struct {
    std::string_view in;
    std::vector<std::string> want;
  } kCases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a|", {"a"}},
      {"a||", {"a", ""}},
      {"|", {""}},
      {"||", {"", ""}},
      {"|a", {"", "a"}},
      {"a||b", {"a", "", "b"}},
      {"a|\r", {"a", "\r"}},
      {"\r\n\0~&\\|x"sv, {"\r\n\0~&\\"s, "x"}},
  };
  // The parser is built from empty text only so that splitComponents, which is called through an
  // instance, can be reached.
  const HL7Parser parser("");
  for (const auto& c : kCases) {
    SCOPED_TRACE(visible(c.in));
    const std::string text(c.in);
    EXPECT_EQ(HL7Parser::split(text, '|'), c.want);
    EXPECT_EQ(reference::split(text, '|'), c.want);
    // The component split is the same rule on another delimiter.
    std::string hatted = text;
    for (char& ch : hatted) {
      if (ch == '|') ch = '^';
    }
    EXPECT_EQ(parser.splitComponents(hatted, '^'), c.want);
  }
}

// Tab and CR get named escapes, and other non-printable bytes get uppercase hex without zero
// padding (0x0B as [\xB], NUL as [\x0]). Only CR and LF end output lines.
TEST(HL7ParserTest, DebugTextEscapesAndLineBreaks) {
  const struct {
    std::string_view message;
    std::string_view body;
  } kCases[] = {
      {"", ""},
      {"MSH|a\rPID|b\r", "MSH|a[\\r]\nPID|b[\\r]"},
      {"A\r\nB", "A[\\r][\\n]\nB"},
      {"A\x0b\xd0\0"sv, "A[\\xB][\\xD0][\\x0]"},
      {"a\tb c", "a[\\t]b c"},
      // A CR's line break waits for the next other byte ...
      {"\r\rX", "[\\r][\\r]\nX"},
      {"\r\t", "[\\r]\n[\\t]"},
      {"\r\x01", "[\\r]\n[\\x1]"},
      {"\r ", "[\\r]\n "},
      // ... is replaced by an LF's own ...
      {"\r\n\r\n", "[\\r][\\n]\n[\\r][\\n]\n"},
      {"\n\n", "[\\n]\n[\\n]\n"},
      // ... and dropped at the end.
      {"X\r", "X[\\r]"},
      {"\r\r", "[\\r][\\r]"},
      {"\x7f", "[\\x7F]"},
      {"\xff", "[\\xFF]"},
      {"\x1f", "[\\x1F]"},
      {"\x10\x0f\x80", "[\\x10][\\xF][\\x80]"},
      {" ~\x7e", " ~~"},
      {"A\x1c\r\x0b"
       "B",
       "A[\\x1C][\\r]\n[\\xB]B"},
  };
  for (const auto& c : kCases) {
    // message is assigned after construction so that each case's bytes reach toDebugText without
    // any frame stripping.
    HL7Parser parser("");
    parser.message = std::string(c.message);
    SCOPED_TRACE(visible(c.message));
    EXPECT_EQ(parser.toDebugText(), dumpOf(c.body));
  }
}

TEST(HL7ParserTest, DebugTextFindsEveryEscapedByteAtEveryPosition) {
  // Runs of ordinary bytes are copied in blocks; a byte that needs an
  // escape must be caught wherever it falls inside or across a block.
  const std::string filler = "0123456789ABCDEFGHIJ !~";
  // The 256 byte values at each of the filler's 23 positions give 5888 dumps; ASSERT stops at the
  // first mismatch instead of reporting thousands.
  for (int b = 0; b < 256; ++b) {
    for (std::size_t pos = 0; pos < filler.size(); ++pos) {
      std::string text = filler;
      text[pos] = static_cast<char>(b);
      HL7Parser parser("");
      parser.message = text;
      ASSERT_EQ(parser.toDebugText(), reference::debugText(text)) << "byte " << b << " at " << pos;
    }
  }
}

// Both append forms must add to what the buffer already holds, giving the same text after
// "before\n" as the to-string forms do.
TEST(HL7ParserTest, AppendingRenderingsKeepWhatIsThere) {
  // The decoding server gathers several chunks' blocks in one buffer.
  const HL7Parser parser(buildHL7Message());
  std::string gathered = "before\n";
  parser.appendDebugText(gathered);
  parser.appendYAML(gathered);
  EXPECT_EQ(gathered, "before\n" + parser.toDebugText() + parser.toYAML());
}

// The frame bytes VT and FS never appear because the constructor removed them, and ten lines of
// the sample end in CR LF.
TEST(HL7ParserTest, DebugTextOfSample) {
  const std::string dump = HL7Parser(buildHL7Message()).toDebugText();
  EXPECT_TRUE(dump.starts_with(kStart));
  EXPECT_TRUE(dump.ends_with("|1.0|[\\r][\\n]\n--- HL7 RAW MESSAGE END ---\n"));
  EXPECT_NE(dump.find("[\\xD0][\\xA1][\\xD1][\\x8B][\\xD0][\\xB2][\\xD0][\\xBE]"
                      "[\\xD1][\\x80]"),
            std::string::npos);
  EXPECT_EQ(dump.find("[\\xB]"), std::string::npos);
  EXPECT_EQ(dump.find("[\\x1C]"), std::string::npos);
  std::size_t lines_ending_crlf = 0;
  // Each search starts one past the previous hit, so every occurrence is counted once.
  for (std::size_t at = dump.find("[\\r][\\n]\n"); at != std::string::npos;
       at = dump.find("[\\r][\\n]\n", at + 1)) {
    ++lines_ending_crlf;
  }
  EXPECT_EQ(lines_ending_crlf, 10u);
}

// Twelve or more bytes give a date plus hours and minutes, dropping seconds and any zone. Eight to
// eleven bytes give a date only, and shorter text is returned unchanged. Bytes are not checked as
// digits, so letters and multi-byte text are cut at the same offsets.
TEST(HL7ParserTest, FormatHL7DateTime) {
  const struct {
    std::string_view in;
    std::string_view want;
  } kCases[] = {
      {"20250619121407", "2025-06-19 12:14"},
      {"202506191214", "2025-06-19 12:14"},
      {"20250619121", "2025-06-19"},
      {"19800101", "1980-01-01"},
      {"2025061", "2025061"},
      {"", ""},
      {"20240319151002+0100", "2024-03-19 15:10"},
      {"ABCDEFGHIJKL", "ABCD-EF-GH IJ:KL"},
      {"\xd0\xa1\xd1\x8b\xd0\xb2\xd0\xbe", "\xd0\xa1\xd1\x8b-\xd0\xb2-\xd0\xbe"},
  };
  const HL7Parser parser("");
  for (const auto& c : kCases) {
    SCOPED_TRACE(visible(c.in));
    EXPECT_EQ(parser.formatHL7DateTime(std::string(c.in)), c.want);
  }
}

// A value that splits into one piece prints inline and is quoted whole; this includes "abc^" and
// "^", because the trailing empty piece is dropped. More pieces print one quoted line each, two
// spaces further in. Negative indents act as zero, and quotes, backslashes and newlines are not
// escaped.
TEST(HL7ParserTest, FieldWithComponents) {
  const struct {
    std::string_view value;
    int indent;
    std::string_view want;
  } kCases[] = {
      {"", 2, "  Filler Order Number: \"\"\n"},
      {"abc", 2, "  Filler Order Number: \"abc\"\n"},
      {"abc^", 2, "  Filler Order Number: \"abc^\"\n"},
      {"^", 2, "  Filler Order Number: \"^\"\n"},
      {"a^^", 2, "  Filler Order Number:\n    \"a\"\n    \"\"\n"},
      {"^^", 2, "  Filler Order Number:\n    \"\"\n    \"\"\n"},
      {"^a", 2, "  Filler Order Number:\n    \"\"\n    \"a\"\n"},
      {"a^b^", 2, "  Filler Order Number:\n    \"a\"\n    \"b\"\n"},
      {"a\"b\\c", 2, "  Filler Order Number: \"a\"b\\c\"\n"},
      {"x~y&z^\n", 2, "  Filler Order Number:\n    \"x~y&z\"\n    \"\n\"\n"},
      {"a^b", 0, "Filler Order Number:\n  \"a\"\n  \"b\"\n"},
      {"a", 0, "Filler Order Number: \"a\"\n"},
      {"a^b", -3, "Filler Order Number:\n  \"a\"\n  \"b\"\n"},
      {"a^b", 5, "     Filler Order Number:\n       \"a\"\n       \"b\"\n"},
  };
  const HL7Parser parser("");
  for (const auto& c : kCases) {
    SCOPED_TRACE(visible(c.value));
    SCOPED_TRACE(c.indent);
    std::ostringstream stream;
    parser.printFieldWithComponents(stream, "Filler Order Number", std::string(c.value), c.indent);
    EXPECT_EQ(stream.str(), c.want);
    // The stream form and the static append form must produce the same text, and the append must
    // keep the "kept|" prefix in front of it.
    std::string appended = "kept|";
    HL7Parser::appendFieldWithComponents(appended, "Filler Order Number", c.value, c.indent);
    EXPECT_EQ(appended, "kept|" + std::string(c.want));
  }
}

TEST(HL7ParserTest, FieldWithComponentsAppendsWithoutClearing) {
  const HL7Parser parser("");
  std::ostringstream stream;
  stream << "before\n";
  // A width left on the stream must not pad the lines it gets.
  stream.width(200);
  stream.fill('*');
  parser.printFieldWithComponents(stream, "Patient Identifier List", "123456^^^Hospital^MR", 2);
  EXPECT_EQ(stream.str(),
            "before\n  Patient Identifier List:\n    \"123456\"\n    \"\"\n"
            "    \"\"\n    \"Hospital\"\n    \"MR\"\n");
}

}  // namespace
}  // namespace kestravon
