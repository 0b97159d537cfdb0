/*
 * Turns a StunMessage into wire bytes and back. stun_encode uses Writer to append the 20-byte
 * header and then each present attribute in a fixed order, each as type, 16-bit length and value.
 * It patches the body length into bytes 2..3 last. stun_parse checks that the header length
 * matches the datagram exactly, then walks the attributes one header at a time. It hands each
 * value to read_attribute, which dispatches on type to the address, text and fixed-size readers;
 * any failure stops the walk and leaves only the header fields in the message.
 */
#include "nat/stun_message.h"

#include "common/bytes.h"

namespace wexa {

namespace {

// ---- encoding ----

class Writer {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  // Multi-byte values go out big-endian, as the wire format needs; u32(0x01020304) appends 01 02
  // 03 04.
  void u16(uint16_t v) {
    uint8_t b[2];
    store_be16(b, v);
    out_.insert(out_.end(), b, b + 2);
  }
  void u32(uint32_t v) {
    uint8_t b[4];
    store_be32(b, v);
    out_.insert(out_.end(), b, b + 4);
  }
  void bytes(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  // Attribute header; false when the value is too long for its 16-bit length field.
  bool attr(uint16_t type, size_t length) {
    // A rejected header writes nothing, so the output never holds half an attribute when the
    // caller gives up.
    if (length > 0xFFFF) return false;
    u16(type);
    u16(static_cast<uint16_t>(length));
    return true;
  }
  std::vector<uint8_t>& out() { return out_; }

 private:
  std::vector<uint8_t> out_;
};

// An absent address writes nothing. A present one is 8 bytes: a zero pad byte, family 1, then port
// and address, which u16 and u32 turn from host order into network order.
void put_address(Writer& w, uint16_t type, const std::optional<StunAddress>& a) {
  if (!a) return;
  w.attr(type, 8);
  w.u8(0);
  w.u8(1);  // IPv4
  w.u16(a->port);
  w.u32(a->addr);
}

bool put_string(Writer& w, uint16_t type, const std::optional<std::string>& s) {
  if (!s) return true;
  if (!w.attr(type, s->size())) return false;
  w.bytes(s->data(), s->size());
  return true;
}

// ---- parsing ----

bool reject(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return false;
}

bool read_address(const uint8_t* v, size_t len, StunAddress* out, std::string* why) {
  // v[0] is not checked. Family 2 gets its own reason so a report can tell IPv6 apart from
  // garbage.
  if (len != 8) return reject(why, "hdrLen wrong for Address");
  uint8_t family = v[1];  // v[0] is padding
  if (family == 2) return reject(why, "ipv6 not supported");
  if (family != 1) return reject(why, "bad address family: " + std::to_string(family));
  out->port = load_be16(v + 2);
  out->addr = load_be32(v + 4);
  return true;
}

bool read_address_attr(const uint8_t* v, size_t len, std::optional<StunAddress>* out, std::string* why) {
  StunAddress a;
  if (!read_address(v, len, &a, why)) return false;
  *out = a;
  return true;
}

// USERNAME, PASSWORD and SERVER-NAME share one rule: shorter than 256 bytes, whole words.
bool read_text_attr(const uint8_t* v, size_t len, std::optional<std::string>* out, const char* name,
                    std::string* why) {
  // Allowed lengths are 0, 4, ..., 252, so a 5-byte or 256-byte value is rejected. The bytes are
  // kept as sent, including any trailing padding.
  if (len >= 256 || len % 4 != 0) return reject(why, std::string(name) + " bad length " + std::to_string(len));
  *out = std::string(reinterpret_cast<const char*>(v), len);
  return true;
}

bool read_attribute(uint16_t type, const uint8_t* v, size_t len, StunMessage* m, std::string* why) {
  switch (type) {
    case kStunMappedAddress:
      return read_address_attr(v, len, &m->mapped, why);
    case kStunResponseAddress:
      return read_address_attr(v, len, &m->response, why);
    case kStunChangeRequest:
      if (len != 4) return reject(why, "ChangeRequest must be 4 bytes");
      m->change_request = load_be32(v);
      return true;
    case kStunSourceAddress:
      return read_address_attr(v, len, &m->source, why);
    case kStunChangedAddress:
      return read_address_attr(v, len, &m->changed, why);
    case kStunUsername:
      return read_text_attr(v, len, &m->username, "Username", why);
    case kStunPassword:
      return read_text_attr(v, len, &m->password, "Password", why);
    case kStunMessageIntegrity: {
      // The 20 bytes are stored for reading only; nothing here checks them against the message.
      if (len != 20) return reject(why, "MessageIntegrity must be 20 bytes");
      std::array<uint8_t, 20> mac{};
      for (size_t i = 0; i < 20; ++i) mac[i] = v[i];
      m->integrity = mac;
      return true;
    }
    case kStunErrorCode: {
      // The limit leaves at most 257 reason bytes after the 4-byte head.
      if (len > 261) return reject(why, "ErrorCode too long " + std::to_string(len));
      // A value shorter than its 4-byte head reads as class 0, number 0, no reason.
      StunErrorCode e;
      if (len >= 4) {
        e.error_class = v[2];
        e.number = v[3];
        e.reason.assign(reinterpret_cast<const char*>(v + 4), len - 4);
      }
      m->error = std::move(e);
      return true;
    }
    case kStunUnknownAttributes: {
      // Together with the word rule this allows 0, 4, 8, 12 or 16 bytes, so at most 8 types. A
      // padded value read back keeps its repeated last type.
      if (len > 17 || len % 4 != 0) return reject(why, "UnknownAttributes bad length " + std::to_string(len));
      std::vector<uint16_t> types;
      // Two bytes per type: the 4-byte value 00 01 00 02 reads as types 1 and 2.
      for (size_t i = 0; i + 2 <= len; i += 2) types.push_back(load_be16(v + i));
      m->unknown = std::move(types);
      return true;
    }
    case kStunReflectedFrom:
      return read_address_attr(v, len, &m->reflected_from, why);
    case kStunXorMappedAddress:
      return read_address_attr(v, len, &m->xor_mapped, why);  // kept as sent, not un-XORed
    // The value is ignored whatever its length; the walk in stun_parse still steps over it by that
    // length.
    case kStunXorOnly:
      m->xor_only = true;
      return true;
    case kStunServerName:
      return read_text_attr(v, len, &m->server_name, "ServerName", why);
    case kStunSecondaryAddress:
      return read_address_attr(v, len, &m->secondary, why);
    default:
      // Comprehension-optional types (0x8000 and up) may be ignored; any other is an error.
      if (type > 0x7FFF) return true;
      return reject(why, "Unknown attribute: " + std::to_string(type));
  }
}

}  // namespace

std::vector<uint8_t> stun_encode(const StunMessage& msg) {
  Writer w;
  w.u16(msg.type);
  w.u16(0);  // length, filled in at the end
  w.bytes(msg.id.data(), msg.id.size());

  put_address(w, kStunMappedAddress, msg.mapped);
  put_address(w, kStunResponseAddress, msg.response);
  // Written whenever it is set, including a zero value.
  if (msg.change_request) {
    w.attr(kStunChangeRequest, 4);
    w.u32(*msg.change_request);
  }
  put_address(w, kStunSourceAddress, msg.source);
  put_address(w, kStunChangedAddress, msg.changed);
  // A string of 65536 bytes or more cannot be described by its length field, so the whole encode
  // fails with an empty vector rather than a cut message.
  if (!put_string(w, kStunUsername, msg.username)) return {};
  if (!put_string(w, kStunPassword, msg.password)) return {};
  if (msg.error) {
    // 2 bytes padding, class, number, reason: the length field counts exactly those bytes.
    if (!w.attr(kStunErrorCode, 4 + msg.error->reason.size())) return {};
    w.u16(0);
    w.u8(msg.error->error_class);
    w.u8(msg.error->number);
    w.bytes(msg.error->reason.data(), msg.error->reason.size());
  }
  if (msg.unknown) {
    // An odd count repeats its last type so that the value stays a whole number of words.
    const auto& types = *msg.unknown;
    if (types.size() > 8) return {};
    // 3 types give 4 slots, length 8 and the third type written twice. 2 types give length 4 with
    // no repeat. 0 types give an empty value, and back() is not reached.
    size_t slots = types.size() + (types.size() % 2);
    w.attr(kStunUnknownAttributes, 2 * slots);
    for (uint16_t t : types) w.u16(t);
    if (slots > types.size()) w.u16(types.back());
  }
  put_address(w, kStunReflectedFrom, msg.reflected_from);
  put_address(w, kStunXorMappedAddress, msg.xor_mapped);
  if (msg.xor_only) w.attr(kStunXorOnly, 0);  // an empty value, so parsers can step over it
  if (!put_string(w, kStunServerName, msg.server_name)) return {};
  put_address(w, kStunSecondaryAddress, msg.secondary);

  auto& out = w.out();
  // The length field counts only the attributes, not the 20-byte header.
  size_t body = out.size() - kStunHeaderSize;
  if (body > 0xFFFF) return {};
  store_be16(out.data() + 2, static_cast<uint16_t>(body));
  return std::move(out);
}

bool stun_parse(const uint8_t* data, size_t size, StunMessage* msg, std::string* why) {
  *msg = StunMessage{};
  if (size < kStunHeaderSize) return reject(why, "Bad message");
  msg->type = load_be16(data);
  msg->length = load_be16(data + 2);
  for (size_t i = 0; i < 16; ++i) msg->id[i] = data[4 + i];
  // Exact match: trailing bytes after the body are rejected as well as a short body.
  if (size_t{msg->length} + kStunHeaderSize != size)
    return reject(why, "Message header length doesn't match message size: " + std::to_string(msg->length) +
                           " - " + std::to_string(size));

  const uint8_t* p = data + kStunHeaderSize;
  size_t left = msg->length;
  bool ok = true;
  while (left > 0) {
    // With left equal to 1 only p[0] lies inside the data, so the type shown is that single byte.
    if (left < 4) {  // not even an attribute header: it cannot fit
      ok = reject(why, "claims attribute is larger than size of message (attribute type=" +
                           std::to_string(left >= 2 ? load_be16(p) : p[0]) + ")");
      break;
    }
    uint16_t type = load_be16(p);
    uint16_t len = load_be16(p + 2);
    // Checked against what is left of the body, so a value never reaches past data+size.
    if (size_t{len} + 4 > left) {
      ok = reject(why, "claims attribute is larger than size of message (attribute type=" +
                           std::to_string(type) + ")");
      break;
    }
    if (!read_attribute(type, p + 4, len, msg, why)) {
      ok = false;
      break;
    }
    // Values are not padded to whole words here: a 5-byte value moves p by 9 bytes, and the next
    // header is read from there.
    p += 4 + len;
    left -= 4 + size_t{len};
  }
  // The reason set by the failing step stays in *why. The partly filled attributes are dropped by
  // copying only type, length and id into a fresh message.
  if (!ok) {
    // Only the header of a rejected message counts.
    StunMessage header;
    header.type = msg->type;
    header.length = msg->length;
    header.id = msg->id;
    *msg = header;
  }
  return ok;
}

}  // namespace wexa
