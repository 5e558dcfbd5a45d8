#include "hl7/mllp.h"

namespace kestravon {

namespace {

// Each segment is followed by CR LF; the text holds no other line end.
constexpr char kSample[] =
    "MSH|^~\\&|||||20250619121407||ORU^R01|59|P|2.3.1||||0||UNICODE|||\r\n"
    "PID|1||123456^^^Hospital^MR||Zorvik^Tamo^^^Mr.||19800101|M\r\n"
    "OBR|1||304202||N|20240319150105|20240319151002|||2^3^1^N0002||||"
    "20240319000000|"
    "\xD0\xA1\xD1\x8B\xD0\xB2\xD0\xBE\xD1\x80"  // OBR-15, five Cyrillic letters
    "|||||||||||||||||||||||||||||||||\r\n"
    "OBX|1|NM|ALT|ALT|122|U/L|-|N|||F||122|20240319152205|||0||BS-600M|M1|"
    "3016:7BCC#3016:7FB9|261.3|1.0|\r\n"
    "OBX|2|NM|AST|AST|29|U/L|-|N|||F||29|20240319152211|||0||BS-600M|M1|"
    "3013:A10B#3013:B1B6|63.0|1.0|\r\n"
    "OBX|3|NM|ALP|ALP|82.8|U/L|-|N|||F||82.8|20240319152217|||0||BS-600M|M1|"
    "3010:FA32#3010:F3BF|162.6|1.0|\r\n"
    "OBX|4|NM|y-GT|?-GT|<4|U/L|-|N|<4||F||3|20240319152223|||0|<|BS-600M|M1|"
    "3004:2DBC#3004:317C|16.9|1.0|\r\n"
    "OBX|5|NM|TP|TP|64.0|g/L|-|N|||F||64.0|20240319152228|||0||BS-600M|M1|"
    "3005:770F|995.7|1.0|\r\n"
    "OBX|6|NM|ALB2|ALB ?|25.7|g/L|-|N|||F||25.7|20240319151729|||0||BS-600M|"
    "M1|3013:7671|7000.7|1.0|\r\n"
    "OBX|7|NM|UREA|UREA|3.5|mmol/L|-|N|||F||3.5|20240319152258|||0||BS-600M|"
    "M1|3010:8489#3010:77AE|184.6|1.0|\r\n";

}  // namespace

const std::string_view sampleHL7Message(kSample, sizeof(kSample) - 1);

std::string buildHL7Message() {
  std::string framed;
  framed.reserve(sampleHL7Message.size() + 3);
  framed.push_back(kVT);
  framed.append(sampleHL7Message);
  // The sample ends in CR LF, so the end pair is always added; the test
  // stays so that a sample already ending in FS CR is not framed twice.
  const bool has_end =
      sampleHL7Message.size() >= 2 && sampleHL7Message.ends_with(std::string_view("\x1c\r", 2));
  if (!has_end) {
    framed.push_back(kFS);
    framed.push_back(kCR);
  }
  return framed;
}

std::string_view stripMLLPFrame(std::string_view received) {
  const size_t n = received.size();
  // Both tests look at the text as received, so "VT CR" keeps its CR.
  const size_t start = (n > 0 && received[0] == kVT) ? 1 : 0;
  size_t end = n;
  if (n >= 2 && received[n - 2] == kFS && received[n - 1] == kCR) end = n - 2;
  return received.substr(start, end - start);
}

}  // namespace kestravon
