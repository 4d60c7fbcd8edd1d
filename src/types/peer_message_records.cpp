/*
 * Reads the two peer message arguments by handing a compile-time table of required fields to
 * read_fields, which returns a full record or the first error.
 */
#include "types/peer_message_records.hpp"

#include <array>

#include "types/record_reader.hpp"

namespace vek {

lyr::Result<TapRequest> TapRequest::read(const Json& value) {
  static constexpr std::array<FieldSpec<TapRequest>, 2> kFields{
      required_field<&TapRequest::peer_ip>("peerIp"),
      required_field<&TapRequest::device_name>("deviceName"),
  };
  return read_fields(value, "TapRequest", kFields);
}

lyr::Result<PrivateMessageRequest> PrivateMessageRequest::read(const Json& value) {
  // The entry count sets the array length accepted: two elements give "invalid length 2, expected
  // struct PrivateMessageRequest with 3 elements".
  static constexpr std::array<FieldSpec<PrivateMessageRequest>, 3> kFields{
      required_field<&PrivateMessageRequest::peer_ip>("peerIp"),
      required_field<&PrivateMessageRequest::device_name>("deviceName"),
      required_field<&PrivateMessageRequest::message>("message"),
  };
  return read_fields(value, "PrivateMessageRequest", kFields);
}

}  // namespace vek
