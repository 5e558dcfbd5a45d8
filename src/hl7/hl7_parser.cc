#include "hl7/hl7_parser.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ostream>

#include "hl7/mllp.h"

namespace kestravon {

namespace {

using std::string_view_literals::operator""sv;

constexpr std::string_view kDumpStart = "--- HL7 RAW MESSAGE START ---\n";
constexpr std::string_view kDumpEnd = "--- HL7 RAW MESSAGE END ---\n";

// Bytes the dump writes as themselves: what isprint accepts in the classic
// "C" locale, 0x20 (space) to 0x7E. Tested directly so that the hot loop
// does not depend on, or pay for, the process locale.
constexpr bool isPlainByte(unsigned char b) { return b >= 0x20 && b <= 0x7E; }

// First byte in [p, end) that the dump must escape, or `end`. Reads eight
// bytes at a time: a byte needs an escape when its top bit is set, when it
// is below 0x20 or when it is 0x7F. The borrow tricks below may flag bytes
// above a true hit, never below one, so the lowest flag is exact.
const char* findEscapedByte(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    while (end - p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p, 8);
      const std::uint64_t below_space = (x - kOnes * 0x20) & ~x;
      const std::uint64_t y = x ^ (kOnes * 0x7F);
      const std::uint64_t del = (y - kOnes) & ~y;
      const std::uint64_t flags = (x | below_space | del) & kHigh;
      if (flags != 0) return p + (std::countr_zero(flags) >> 3);
      p += 8;
    }
  }
  while (p < end && isPlainByte(static_cast<unsigned char>(*p))) ++p;
  return p;
}

bool isASCIILetter(unsigned char b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }

enum class Form : unsigned char { kPlain, kDate, kComponents };

// For plain and date rows `text` is the line's beginning up to the opening
// quote; for component rows it is the bare label.
struct Row {
  unsigned char element;
  Form form;
  std::string_view text;
};

// clang-format off
constexpr Row kMSHRows[] = {
    {1, Form::kPlain, "  Encoding Characters: \""},
    {2, Form::kPlain, "  Sending Application: \""},
    {3, Form::kPlain, "  Sending Facility: \""},
    {4, Form::kPlain, "  Receiving Application: \""},
    {5, Form::kPlain, "  Receiving Facility: \""},
    {6, Form::kDate, "  Date/Time of Message: \""},
    {8, Form::kPlain, "  Message Type: \""},
    {9, Form::kComponents, "Message Control ID"},
    {10, Form::kPlain, "  Processing ID: \""},
    {11, Form::kPlain, "  Version: \""},
};
constexpr Row kPIDRows[] = {
    {1, Form::kPlain, "  Set ID: \""},
    {2, Form::kPlain, "  Patient ID: \""},
    {3, Form::kComponents, "Patient Identifier List"},
    {5, Form::kComponents, "Patient Name"},
    {7, Form::kDate, "  Date/Time of Birth: \""},
    {8, Form::kPlain, "  Administrative Sex: \""},
};
constexpr Row kPV1Rows[] = {
    {1, Form::kPlain, "  Set ID: \""},
    {2, Form::kPlain, "  Patient Class: \""},
    {3, Form::kPlain, "  Assigned Patient Location: \""},
    {7, Form::kPlain, "  Attending Doctor: \""},
    {19, Form::kPlain, "  Visit Number: \""},
};
constexpr Row kNK1Rows[] = {
    {1, Form::kPlain, "  Set ID: \""},
    {2, Form::kPlain, "  Name: \""},
    {3, Form::kPlain, "  Relationship: \""},
    {4, Form::kPlain, "  Address: \""},
    {5, Form::kPlain, "  Phone Number: \""},
};
constexpr Row kORCRows[] = {
    {1, Form::kPlain, "  Order Control: \""},
    {2, Form::kPlain, "  Placer Order Number: \""},
    {3, Form::kPlain, "  Filler Order Number: \""},
    {9, Form::kDate, "  Date/Time of Transaction: \""},
    {12, Form::kPlain, "  Ordering Provider: \""},
};
constexpr Row kOBRRows[] = {
    {1, Form::kPlain, "  Set ID: \""},
    {3, Form::kComponents, "Filler Order Number"},
    {4, Form::kComponents, "Universal Service Identifier"},
    {7, Form::kDate, "  Observation Date/Time: \""},
    {16, Form::kComponents, "Ordering Provider"},
};
constexpr Row kOBXRows[] = {
    {1, Form::kPlain, "  Set ID: \""},
    {2, Form::kPlain, "  Value Type: \""},
    {3, Form::kComponents, "Observation Identifier"},
    {5, Form::kPlain, "  Observation Value: \""},
    {6, Form::kPlain, "  Units: \""},
    {7, Form::kPlain, "  Reference Range: \""},
    {8, Form::kPlain, "  Abnormal Flags: \""},
    {11, Form::kPlain, "  Observation Result Status: \""},
};
// clang-format on

struct SegmentTable {
  std::string_view name;
  std::string_view heading;
  const Row* rows;
  std::size_t row_count;
  std::size_t elements_needed;  // highest row element plus one
};

template <std::size_t N>
constexpr SegmentTable table(std::string_view name, std::string_view heading,
                             const Row (&rows)[N]) {
  std::size_t needed = 0;
  for (const Row& row : rows) needed = std::max<std::size_t>(needed, row.element + 1u);
  return {name, heading, rows, N, needed};
}

// Matched in this order; the first equal name wins.
constexpr SegmentTable kSegmentTables[] = {
    table("MSH", "Message Header (MSH):\n  Field Separator: \"|\"\n", kMSHRows),
    table("PID", "Patient Identification (PID):\n", kPIDRows),
    table("PV1", "Patient Visit (PV1):\n", kPV1Rows),
    table("NK1", "Next of Kin (NK1):\n", kNK1Rows),
    table("ORC", "Common Order (ORC):\n", kORCRows),
    table("OBR", "Observation Request (OBR):\n", kOBRRows),
    table("OBX", "Observation Result (OBX):\n", kOBXRows),
};

// Room for the elements of the widest table.
constexpr std::size_t kMaxRowElements = 20;

constexpr bool rowsFit() {
  for (const SegmentTable& t : kSegmentTables) {
    if (t.elements_needed > kMaxRowElements) return false;
  }
  return true;
}
static_assert(rowsFit(), "kMaxRowElements must cover every row's element");

// One element of a line. Trivial on purpose: an array of these is left
// uninitialised (zeroing string_views cost more than the split itself), and
// only the entries below the count are ever read.
struct Piece {
  const char* data;
  std::size_t size;
  std::string_view view() const { return {data, size}; }
};

// The first `max` elements of `line` by split's rule; returns how many of
// them exist. Stops at `max`, since no row looks further.
std::size_t splitLeadingElements(std::string_view line, Piece* out, std::size_t max) {
  const char* p = line.data();
  const char* const end = p + line.size();
  std::size_t count = 0;
  // An element starts wherever text remains; an empty remainder after the
  // last "|" is the piece that split drops.
  while (count < max && p != end) {
    const char* bar = p;
    while (bar != end && *bar != '|') ++bar;
    out[count++] = Piece{p, static_cast<std::size_t>(bar - p)};
    if (bar == end) break;
    p = bar + 1;
  }
  return count;
}

constexpr bool namesHaveThreeBytes() {
  for (const SegmentTable& t : kSegmentTables) {
    if (t.name.size() != 3) return false;
  }
  return true;
}
static_assert(namesHaveThreeBytes(), "findSegmentTable compares 3 bytes");

const SegmentTable* findSegmentTable(std::string_view name) {
  if (name.size() != 3) return nullptr;
  for (const SegmentTable& t : kSegmentTables) {
    if (name[0] == t.name[0] && name[1] == t.name[1] && name[2] == t.name[2]) {
      return &t;
    }
  }
  return nullptr;
}

void appendPadding(std::string& out, int indent) {
  if (indent > 0) out.append(static_cast<std::size_t>(indent), ' ');
}

void appendKnownSegment(std::string& out, const SegmentTable& t, std::string_view line) {
  Piece elements[kMaxRowElements];
  const std::size_t count = splitLeadingElements(line, elements, t.elements_needed);

  out.append(t.heading);
  for (std::size_t i = 0; i < t.row_count; ++i) {
    const Row& row = t.rows[i];
    if (row.element >= count) continue;
    const std::string_view value = elements[row.element].view();
    switch (row.form) {
      case Form::kPlain:
        out.append(row.text);
        out.append(value);
        out.append("\"\n"sv);
        break;
      case Form::kDate:
        out.append(row.text);
        HL7Parser::appendHL7DateTime(out, value);
        out.append("\"\n"sv);
        break;
      case Form::kComponents:
        HL7Parser::appendFieldWithComponents(out, row.text, value, 2);
        break;
    }
  }
  out.push_back('\n');
}

void appendOtherSegment(std::string& out, std::string_view name, std::string_view line) {
  out.append(name);
  out.append(":\n"sv);
  std::size_t index = 0;
  HL7Parser::forEachPiece(line, '|', [&](std::string_view piece) {
    if (index != 0) {
      char digits[24];
      const auto res = std::to_chars(digits, digits + sizeof(digits), index);
      out.append("  field_"sv);
      out.append(digits, static_cast<std::size_t>(res.ptr - digits));
      out.append(": \""sv);
      out.append(piece);
      out.append("\"\n"sv);
    }
    ++index;
  });
}

void appendSegmentBlock(std::string& out, std::string_view line) {
  // Only LF is trimmed, and only at the ends; CR cannot occur here.
  while (!line.empty() && line.front() == kLF) line.remove_prefix(1);
  while (!line.empty() && line.back() == kLF) line.remove_suffix(1);
  if (line.empty()) return;

  const std::string_view name = line.substr(0, line.find('|'));
  if (name.size() < 3 || !isASCIILetter(static_cast<unsigned char>(name[0]))) {
    return;
  }
  if (const SegmentTable* t = findSegmentTable(name)) {
    appendKnownSegment(out, *t, line);
  } else {
    appendOtherSegment(out, name, line);
  }
}

}  // namespace

HL7Parser::HL7Parser(std::string_view received) : message(stripMLLPFrame(received)) {}

std::string HL7Parser::toDebugText() const {
  std::string out;
  appendDebugText(out);
  return out;
}

void HL7Parser::appendDebugText(std::string& out) const {
  const char* p = message.data();
  const char* const end = p + message.size();

  // Enough for text that is mostly printable; binary data grows the string.
  out.reserve(out.size() + kDumpStart.size() + kDumpEnd.size() + message.size() +
              message.size() / 4 + 16);
  out.append(kDumpStart);

  // A CR's line break waits for the next byte that is neither CR nor LF; an
  // LF writes its own line break instead, and the end of the text drops it.
  bool pending_break = false;
  while (p != end) {
    const char* run_end = findEscapedByte(p, end);
    if (run_end != p) {
      if (pending_break) {
        out.push_back('\n');
        pending_break = false;
      }
      out.append(p, static_cast<std::size_t>(run_end - p));
      p = run_end;
      if (p == end) break;
    }
    const unsigned char b = static_cast<unsigned char>(*p++);
    if (b == 0x0D) {
      out.append("[\\r]"sv);
      pending_break = true;
      continue;
    }
    if (b == 0x0A) {
      out.append("[\\n]\n"sv);
      pending_break = false;
      continue;
    }
    if (pending_break) {
      out.push_back('\n');
      pending_break = false;
    }
    if (b == 0x09) {
      out.append("[\\t]"sv);
      continue;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    char esc[6] = {'[', '\\', 'x'};
    std::size_t len = 3;
    if (b >= 0x10) esc[len++] = kHex[b >> 4];
    esc[len++] = kHex[b & 0x0F];
    esc[len++] = ']';
    out.append(esc, len);
  }
  out.append(kDumpEnd);
}

std::string HL7Parser::toYAML() const {
  std::string out;
  appendYAML(out);
  return out;
}

void HL7Parser::appendYAML(std::string& out) const {
  // The labels make the decode about two and a half times the size of a
  // typical message; unusual text grows the string.
  out.reserve(out.size() + message.size() * 3 + 256);

  const std::string_view text = message;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t cr = text.find(kCR, start);
    if (cr == std::string_view::npos) {
      appendSegmentBlock(out, text.substr(start));
      break;
    }
    appendSegmentBlock(out, text.substr(start, cr - start));
    start = cr + 1;
  }
}

std::vector<std::string> HL7Parser::split(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  forEachPiece(text, delimiter, [&](std::string_view piece) { pieces.emplace_back(piece); });
  return pieces;
}

std::vector<std::string> HL7Parser::splitComponents(const std::string& text, char delimiter) const {
  return split(text, delimiter);
}

std::string HL7Parser::formatHL7DateTime(const std::string& value) const {
  std::string out;
  appendHL7DateTime(out, value);
  return out;
}

void HL7Parser::appendHL7DateTime(std::string& out, std::string_view v) {
  if (v.size() < 8) {
    out.append(v);
    return;
  }
  // "YYYY-MM-DD HH:MM", of which the date alone is the first ten bytes.
  char buf[16];
  std::memcpy(buf, v.data(), 4);
  buf[4] = '-';
  std::memcpy(buf + 5, v.data() + 4, 2);
  buf[7] = '-';
  std::memcpy(buf + 8, v.data() + 6, 2);
  if (v.size() < 12) {
    out.append(buf, 10);
    return;
  }
  buf[10] = ' ';
  std::memcpy(buf + 11, v.data() + 8, 2);
  buf[13] = ':';
  std::memcpy(buf + 14, v.data() + 10, 2);
  out.append(buf, 16);
}

void HL7Parser::printFieldWithComponents(std::ostream& out, const std::string& label,
                                         const std::string& value, int indent) const {
  // One rule, kept in the appending form that the decode uses. The stream
  // gets the finished lines in one unformatted write, so its width and fill
  // settings never change a byte.
  std::string lines;
  appendFieldWithComponents(lines, label, value, indent);
  out.write(lines.data(), static_cast<std::streamsize>(lines.size()));
}

void HL7Parser::appendFieldWithComponents(std::string& out, std::string_view label,
                                          std::string_view value, int indent) {
  // At most one component exactly when there is no "^" or the first "^" is
  // the last byte (the empty piece behind it is dropped).
  const std::size_t first = static_cast<std::size_t>(std::find(value.begin(), value.end(), '^') -
                                                     value.begin());  // size() when there is none
  if (first + 1 >= value.size()) {
    appendPadding(out, indent);
    out.append(label);
    out.append(": \""sv);
    out.append(value);
    out.append("\"\n"sv);
    return;
  }
  appendPadding(out, indent);
  out.append(label);
  out.append(":\n"sv);
  forEachPiece(value, '^', [&](std::string_view component) {
    appendPadding(out, indent);
    out.append("  \""sv);
    out.append(component);
    out.append("\"\n"sv);
  });
}

}  // namespace kestravon
