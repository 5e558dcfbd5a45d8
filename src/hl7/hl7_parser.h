// HL7Parser: one received HL7 v2 message, less its MLLP frame, and its two
// console renderings (the raw message dump and the YAML-like decode).
#ifndef KESTRAVON_HL7_HL7_PARSER_H_
#define KESTRAVON_HL7_HL7_PARSER_H_

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace kestravon {

class HL7Parser {
 public:
  // Keeps a copy of `received` without its MLLP frame (stripMLLPFrame).
  // Every text is accepted: empty, unframed, several frames, NUL bytes.
  explicit HL7Parser(std::string_view received);

  // Raw message dump: the bytes between a start and an end line, with CR,
  // LF, TAB and unprintable bytes shown as escapes; a CR's line break is
  // written only before the next byte that is neither CR nor LF.
  std::string toDebugText() const;

  // YAML-like decode: one block per CR-delimited segment, labelled fields
  // for MSH, PID, PV1, NK1, ORC, OBR and OBX, numbered fields otherwise.
  std::string toYAML() const;

  // The same renderings appended to `out`, for a caller that gathers several
  // into one buffer.
  void appendDebugText(std::string& out) const;
  void appendYAML(std::string& out) const;

  // Cuts `text` at every `delimiter` and drops one empty last piece, so ""
  // gives no piece, "a|" gives {"a"} and "|" gives {""}.
  static std::vector<std::string> split(const std::string& text, char delimiter);

  // Same rule as split; it reads nothing of the object.
  std::vector<std::string> splitComponents(const std::string& text, char delimiter) const;

  // "YYYYMMDDHHMM..." -> "YYYY-MM-DD HH:MM" (12 bytes or more),
  // "YYYYMMDD..." -> "YYYY-MM-DD" (8 to 11 bytes), shorter values unchanged.
  // No byte is tested.
  std::string formatHL7DateTime(const std::string& value) const;

  // One line "<indent><label>: \"<value>\"\n" when the value has at most one
  // "^" component, otherwise "<indent><label>:\n" and one line
  // "<indent>  \"<component>\"\n" per component. A negative indent counts
  // as 0. Nothing is escaped.
  void printFieldWithComponents(std::ostream& out, const std::string& label,
                                const std::string& value, int indent) const;

  // Appending forms of the renderers above, used on the rendering path;
  // formatHL7DateTime and printFieldWithComponents are written on them.
  static void appendHL7DateTime(std::string& out, std::string_view value);
  static void appendFieldWithComponents(std::string& out, std::string_view label,
                                        std::string_view value, int indent);

  // Allocation-free split with the same rule as split: calls
  // `piece(std::string_view)` for each piece in order.
  template <typename F>
  static void forEachPiece(std::string_view text, char delimiter, F&& piece);

  std::string message;
};

template <typename F>
void HL7Parser::forEachPiece(std::string_view text, char delimiter, F&& piece) {
  // Fields and components are mostly a few bytes long, so a plain loop
  // beats a memchr call per piece.
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const char* cut = p;
    while (cut != end && *cut != delimiter) ++cut;
    piece(std::string_view(p, static_cast<std::size_t>(cut - p)));
    if (cut == end) return;
    p = cut + 1;
  }
  // Reaching here means the text is empty or ends in the delimiter: the
  // empty piece behind that last delimiter is the one that is dropped.
}

}  // namespace kestravon

#endif  // KESTRAVON_HL7_HL7_PARSER_H_
