// STUN messages (classic RFC 3489 binding requests and responses): the subset of attributes the
// NAT test builds and accepts, as plain values, with an encoder and a bounded parser.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexa {

// An address as held in memory: both fields in host byte order.
struct StunAddress {
  uint16_t port = 0;
  uint32_t addr = 0;
  bool operator==(const StunAddress&) const = default;
};

// Attribute types.
enum : uint16_t {
  kStunMappedAddress = 0x0001,
  kStunResponseAddress = 0x0002,
  kStunChangeRequest = 0x0003,
  kStunSourceAddress = 0x0004,
  kStunChangedAddress = 0x0005,
  kStunUsername = 0x0006,
  kStunPassword = 0x0007,
  kStunMessageIntegrity = 0x0008,
  kStunErrorCode = 0x0009,
  kStunUnknownAttributes = 0x000A,
  kStunReflectedFrom = 0x000B,
  kStunXorMappedAddress = 0x0020,
  kStunXorOnly = 0x0021,
  kStunServerName = 0x0022,
  kStunSecondaryAddress = 0x0050,
};

constexpr uint16_t kStunBindingRequest = 0x0001;
constexpr size_t kStunHeaderSize = 20;
// CHANGE-REQUEST flags.
constexpr uint32_t kStunChangeIp = 0x04;
constexpr uint32_t kStunChangePort = 0x02;

struct StunErrorCode {
  uint8_t error_class = 0;
  uint8_t number = 0;
  std::string reason;
  bool operator==(const StunErrorCode&) const = default;
};

struct StunMessage {
  uint16_t type = 0;
  uint16_t length = 0;  // as read from the header; the encoder computes its own
  std::array<uint8_t, 16> id{};

  std::optional<StunAddress> mapped;
  std::optional<StunAddress> response;
  std::optional<uint32_t> change_request;
  std::optional<StunAddress> source;
  std::optional<StunAddress> changed;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<StunErrorCode> error;
  std::optional<std::vector<uint16_t>> unknown;  // at most 8 types
  std::optional<StunAddress> reflected_from;
  std::optional<StunAddress> xor_mapped;
  bool xor_only = false;
  std::optional<std::string> server_name;
  std::optional<StunAddress> secondary;
  std::optional<std::array<uint8_t, 20>> integrity;

  bool operator==(const StunMessage&) const = default;
};

// Encodes msg. A MESSAGE-INTEGRITY value is never written: our requests carry none, and a
// parsed one is kept only to be read. Returns an empty vector when a value does not fit its
// length field.
std::vector<uint8_t> stun_encode(const StunMessage& msg);

// Parses one datagram into msg. On rejection returns false with the reason in *why (when
// given); msg then keeps the header fields (type, length, transaction ID) when the datagram had
// a full header, and no attributes. Never reads outside [data, data+size).
bool stun_parse(const uint8_t* data, size_t size, StunMessage* msg, std::string* why = nullptr);

}  // namespace wexa
