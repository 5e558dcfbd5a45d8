// libFuzzer target for the HL7 text handling: any bytes construct a parser,
// render, split and get an ACK packet. Each result is checked against the
// plain model in tests/hl7/hl7_reference.h and against simple invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <string_view>

#include "hl7/ack.h"
#include "hl7/hl7_parser.h"
#include "hl7/hl7_reference.h"

namespace {

// Aborting makes libFuzzer keep the input as a crash; the printed text names the check that
// failed.
void check(bool ok, const char* what) {
  if (!ok) {
    __builtin_printf("invariant broken: %s\n", what);
    std::abort();
  }
}

// The dump's opening and closing lines, newlines included, which every dump must carry, even for
// empty input.
constexpr std::string_view kStart = "--- HL7 RAW MESSAGE START ---\n";
constexpr std::string_view kEnd = "--- HL7 RAW MESSAGE END ---\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestravon::HL7Parser;
  namespace ref = kestravon::reference;

  const std::string text(reinterpret_cast<const char*>(data), size);
  // The first byte, when there is one, also picks an indent from -2 to 5.
  const int indent = size == 0 ? 2 : static_cast<int>(data[0] % 8) - 2;

  const HL7Parser parser(text);
  check(parser.message == ref::strip(text), "constructor strips one frame");

  const std::string dump = parser.toDebugText();
  check(dump.starts_with(kStart) && dump.ends_with(kEnd), "dump start/end");
  check(dump == ref::debugText(parser.message), "dump equals model");
  // A second call must give the same bytes, so the dump may keep no state between calls.
  check(dump == parser.toDebugText(), "dump is repeatable");

  const std::string yaml = parser.toYAML();
  check(yaml == ref::yaml(parser.message), "decode equals model");
  // Each decoded line, headings and field rows alike, ends with a newline; segments that produce
  // nothing add no bytes.
  check(yaml.empty() || yaml.back() == '\n', "decode ends its last line");

  check(HL7Parser::split(text, '|') == ref::split(text, '|'), "split");
  check(parser.splitComponents(text, '^') == ref::split(text, '^'), "splitComponents");
  check(parser.formatHL7DateTime(text) == ref::dateTime(text), "date form");

  std::ostringstream stream;
  // The indent can be negative; the result must still match the appended and model forms, where a
  // non-positive indent adds no spaces.
  parser.printFieldWithComponents(stream, "Label", text, indent);
  std::string appended;
  HL7Parser::appendFieldWithComponents(appended, "Label", text, indent);
  check(stream.str() == appended, "stream form equals appended form");
  std::ostringstream model;
  ref::fieldWithComponents(model, "Label", text, indent);
  check(appended == model.str(), "component form equals model");

  // A fixed time makes the timestamp, and with it the whole packet, comparable with the model.
  const std::time_t fixed = 1718800447;
  const std::string ack = kestravon::buildAckHL7Packet(text, fixed);
  check(ack == ref::ack(text, kestravon::formatHL7Timestamp(fixed)), "ack equals model");
  // With the current time only the timestamp may differ, so the length, the frame bytes and the
  // MSA acceptance code must match the fixed-time packet.
  const std::string now = kestravon::buildAckHL7Packet(text);
  check(now.size() == ack.size() && now.front() == '\x0b' && now.ends_with("\x1c\r") &&
            now.find("MSA|AA|") != std::string::npos,
        "ack frame");
  return 0;
}
