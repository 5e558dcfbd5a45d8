// The ACK packet (ACK^R01, MSA|AA) sent back for a received message.
#ifndef KESTRAVON_HL7_ACK_H_
#define KESTRAVON_HL7_ACK_H_

#include <ctime>
#include <string>
#include <string_view>

namespace kestravon {

// The ACK packet for `received` (a chunk as it arrived, frame bytes and
// all), timestamped with the current local time. Copies MSH-10 (control ID),
// MSH-12 (version, "2.3" when the MSH has no MSH-12) and MSH-18 (character
// set) of the first CR-delimited segment that begins with "MSH"; any text,
// HL7 or not, gets a packet.
std::string buildAckHL7Packet(std::string_view received);

// The same with the local time of `now` as the timestamp.
std::string buildAckHL7Packet(std::string_view received, std::time_t now);

// `now` as local time in the form YYYYMMDDHHMMSS. When the conversion or
// the formatting fails (a time outside what struct tm or four year digits
// can hold), fourteen zeros.
std::string formatHL7Timestamp(std::time_t now);

}  // namespace kestravon

#endif  // KESTRAVON_HL7_ACK_H_
