// A deliberately plain model of the HL7 renderings and the ACK packet,
// written the slow, obvious way (string streams, getline, isprint in the
// "C" locale). The unit tests and the fuzz target compare the real
// implementation, which takes faster routes, against it.
#ifndef KESTRAVON_TESTS_HL7_HL7_REFERENCE_H_
#define KESTRAVON_TESTS_HL7_HL7_REFERENCE_H_

#include <cctype>
#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kestravon::reference {

// Removes a leading VT and, separately, a trailing FS CR pair, each at most once; text that has
// only one of them loses only that one.
inline std::string strip(std::string text) {
  if (!text.empty() && text.front() == '\x0b') text.erase(0, 1);
  if (text.size() >= 2 && text[text.size() - 2] == '\x1c' && text.back() == '\r') {
    text.resize(text.size() - 2);
  }
  return text;
}

// getline yields a last piece only if bytes follow the last delimiter, so one trailing empty piece
// is dropped and empty text gives no pieces.
inline std::vector<std::string> split(const std::string& text, char d) {
  std::vector<std::string> pieces;
  std::istringstream in(text);
  std::string piece;
  while (std::getline(in, piece, d)) pieces.push_back(piece);
  return pieces;
}

inline std::string debugText(const std::string& message) {
  std::ostringstream out;
  out << "--- HL7 RAW MESSAGE START ---\n";
  // pending records that a CR was just written. The next byte other than LF first starts a new
  // line. An LF writes its own line break and clears the flag. A CR at the very end adds no line
  // break.
  bool pending = false;
  for (char c : message) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b == '\r') {
      out << "[\\r]";
      pending = true;
    } else if (b == '\n') {
      out << "[\\n]\n";
      pending = false;
    } else {
      if (pending) out << "\n";
      pending = false;
      if (b == '\t') {
        out << "[\\t]";
      } else if (std::isprint(b)) {
        out << c;
      } else {
        // std::hex without a width gives no zero padding, so 0x0B prints as [\xB]; std::dec then
        // restores decimal for the stream.
        out << "[\\x" << std::hex << std::uppercase << static_cast<int>(b) << std::dec << "]";
      }
    }
  }
  out << "--- HL7 RAW MESSAGE END ---\n";
  return out.str();
}

// The checks run longest first: "20240319151002+0100" gives "2024-03-19 15:10", and text shorter
// than eight bytes comes back unchanged.
inline std::string dateTime(const std::string& v) {
  if (v.size() >= 12) {
    return v.substr(0, 4) + "-" + v.substr(4, 2) + "-" + v.substr(6, 2) + " " + v.substr(8, 2) +
           ":" + v.substr(10, 2);
  }
  if (v.size() >= 8) {
    return v.substr(0, 4) + "-" + v.substr(4, 2) + "-" + v.substr(6, 2);
  }
  return v;
}

inline void fieldWithComponents(std::ostream& out, const std::string& label,
                                const std::string& value, int indent) {
  const std::vector<std::string> parts = split(value, '^');
  // Negative indents become zero padding. A value with at most one piece, such as "a^" once split
  // drops its empty tail, is printed inline.
  const std::string pad(indent > 0 ? indent : 0, ' ');
  if (parts.size() <= 1) {
    out << pad << label << ": \"" << value << "\"\n";
  } else {
    out << pad << label << ":\n";
    for (const std::string& p : parts) out << pad << "  \"" << p << "\"\n";
  }
}

// Each known segment name maps to rows of element index, rendering form and label: P copies the
// value, D passes it through dateTime and C through fieldWithComponents. Indexes count split
// elements, with the segment name as element 0.
inline std::string yaml(const std::string& message) {
  enum Form { P, D, C };
  struct Row {
    std::size_t i;
    Form f;
    const char* label;
  };
  struct Table {
    const char* name;
    const char* heading;
    std::vector<Row> rows;
  };
  const std::vector<Table> tables = {
      {"MSH",
       "Message Header (MSH):\n",
       {{1, P, "Encoding Characters"},
        {2, P, "Sending Application"},
        {3, P, "Sending Facility"},
        {4, P, "Receiving Application"},
        {5, P, "Receiving Facility"},
        {6, D, "Date/Time of Message"},
        {8, P, "Message Type"},
        {9, C, "Message Control ID"},
        {10, P, "Processing ID"},
        {11, P, "Version"}}},
      {"PID",
       "Patient Identification (PID):\n",
       {{1, P, "Set ID"},
        {2, P, "Patient ID"},
        {3, C, "Patient Identifier List"},
        {5, C, "Patient Name"},
        {7, D, "Date/Time of Birth"},
        {8, P, "Administrative Sex"}}},
      {"PV1",
       "Patient Visit (PV1):\n",
       {{1, P, "Set ID"},
        {2, P, "Patient Class"},
        {3, P, "Assigned Patient Location"},
        {7, P, "Attending Doctor"},
        {19, P, "Visit Number"}}},
      {"NK1",
       "Next of Kin (NK1):\n",
       {{1, P, "Set ID"},
        {2, P, "Name"},
        {3, P, "Relationship"},
        {4, P, "Address"},
        {5, P, "Phone Number"}}},
      {"ORC",
       "Common Order (ORC):\n",
       {{1, P, "Order Control"},
        {2, P, "Placer Order Number"},
        {3, P, "Filler Order Number"},
        {9, D, "Date/Time of Transaction"},
        {12, P, "Ordering Provider"}}},
      {"OBR",
       "Observation Request (OBR):\n",
       {{1, P, "Set ID"},
        {3, C, "Filler Order Number"},
        {4, C, "Universal Service Identifier"},
        {7, D, "Observation Date/Time"},
        {16, C, "Ordering Provider"}}},
      {"OBX",
       "Observation Result (OBX):\n",
       {{1, P, "Set ID"},
        {2, P, "Value Type"},
        {3, C, "Observation Identifier"},
        {5, P, "Observation Value"},
        {6, P, "Units"},
        {7, P, "Reference Range"},
        {8, P, "Abnormal Flags"},
        {11, P, "Observation Result Status"}}},
  };

  std::ostringstream out;
  std::istringstream lines(message);
  std::string line;
  // Segments end at CR. LFs at either end of a segment are trimmed, so CR LF line ends give the
  // same segments, and empty segments are skipped.
  while (std::getline(lines, line, '\r')) {
    while (!line.empty() && line.front() == '\n') line.erase(0, 1);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.empty()) continue;
    // line is non-empty here, so split returns at least one piece and e[0] exists.
    const std::vector<std::string> e = split(line, '|');
    const std::string& name = e[0];
    const unsigned char first = name.empty() ? 0 : name[0];
    const bool letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
    // Names shorter than three bytes, or not starting with an ASCII letter, produce no output.
    if (name.size() < 3 || !letter) continue;
    const Table* table = nullptr;
    for (const Table& t : tables) {
      if (name == t.name) {
        table = &t;
        break;
      }
    }
    // Unknown segments list every element after the name as field_1, field_2 and so on.
    if (table == nullptr) {
      out << name << ":\n";
      for (std::size_t i = 1; i < e.size(); ++i) {
        out << "  field_" << i << ": \"" << e[i] << "\"\n";
      }
      continue;
    }
    out << table->heading;
    // MSH's separator is the split delimiter itself, so it is not among the elements and is
    // written as a fixed line.
    if (name == "MSH") out << "  Field Separator: \"|\"\n";
    for (const Row& r : table->rows) {
      // Rows past the last element are skipped; since split drops a trailing empty piece, "PID|1|"
      // has only two elements.
      if (e.size() <= r.i) continue;
      if (r.f == P) out << "  " << r.label << ": \"" << e[r.i] << "\"\n";
      if (r.f == D) {
        out << "  " << r.label << ": \"" << dateTime(e[r.i]) << "\"\n";
      }
      if (r.f == C) fieldWithComponents(out, r.label, e[r.i], 2);
    }
    out << "\n";
  }
  return out.str();
}

// The ACK packet for `received` with the given timestamp text.
inline std::string ack(const std::string& received, const std::string& timestamp) {
  // Only CR separates segments, and the first segment starting with "MSH" is used whatever its
  // fourth byte. With no such segment the defaults apply: empty id and charset, and version "2.3".
  const std::string text = strip(received);
  std::vector<std::string> segments;
  {
    std::string seg;
    for (char c : text) {
      if (c == '\r') {
        segments.push_back(seg);
        seg.clear();
      } else {
        seg += c;
      }
    }
    // A last piece without a closing CR is kept only when it is non-empty.
    if (!seg.empty()) segments.push_back(seg);
  }
  std::string msh;
  for (const std::string& s : segments) {
    if (s.size() >= 3 && s.compare(0, 3, "MSH") == 0) {
      msh = s;
      break;
    }
  }
  // Starts with one empty element so each '|' opens another and trailing empty elements count,
  // unlike split. For example, "MSH|^~\\&|||||t||ORU|42|P|" has 12 elements and an empty version.
  std::vector<std::string> e(1);
  for (char c : msh) {
    if (c == '|') {
      e.emplace_back();
    } else {
      e.back() += c;
    }
  }
  const std::string id = e.size() >= 10 ? e[9] : "";
  const std::string version = e.size() >= 12 ? e[11] : "2.3";
  const std::string charset = e.size() >= 18 ? e[17] : "";
  return "\x0bMSH|^~\\&|||||" + timestamp + "||ACK^R01|" + id + "|P|" + version + "||||||" +
         charset + "\rMSA|AA|" + id + "\x1c\r";
}

}  // namespace kestravon::reference

#endif  // KESTRAVON_TESTS_HL7_HL7_REFERENCE_H_
