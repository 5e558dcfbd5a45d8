// MLLP framing and the built-in sample result message.
#ifndef KESTRAVON_HL7_MLLP_H_
#define KESTRAVON_HL7_MLLP_H_

#include <string>
#include <string_view>

namespace kestravon {

inline constexpr char kVT = 0x0B;  // start of an MLLP frame
inline constexpr char kFS = 0x1C;  // end of an MLLP frame, followed by CR
inline constexpr char kCR = 0x0D;
inline constexpr char kLF = 0x0A;

// The built-in ORU^R01 result (HL7 2.3.1): ten segments, each followed by
// CR LF, 948 bytes. OBR-15 holds ten bytes of UTF-8.
extern const std::string_view sampleHL7Message;

// sampleHL7Message in an MLLP frame: VT, the 948 bytes, FS, CR (951 bytes).
// Built anew at every call; every call returns the same bytes.
std::string buildHL7Message();

// The one stripping rule of both readers: one leading VT comes off, and a
// trailing FS CR only as a pair; nothing else is looked at. The result is a
// view into `received`.
std::string_view stripMLLPFrame(std::string_view received);

}  // namespace kestravon

#endif  // KESTRAVON_HL7_MLLP_H_
