/*
 * Encodes and decodes the control protocol's replies. Fixed replies are built by chaining Writer
 * calls after the header, and are read back at fixed offsets once check_fixed has matched the code
 * and the exact size. List replies are assembled by ReplyBuilder, which asks record_size for room
 * and then lets write_record lay each record out. On the client side, a per-type lambda runs
 * through decode_records, which stops at the first bad record and reports how many bytes the whole
 * records covered. decode_list adds the header check and refuses the whole list on any record
 * error. failure_reply picks the empty or failed form of each reply.
 */
#include "protocol/replies.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "common/link_hash.h"

namespace wexa::control {

namespace {

// The password field is 20 bytes on the wire. At most 19 of them carry text, so the encoder always
// leaves at least one zero byte.
constexpr size_t kPasswordField = 20;

// Checks the header of a whole reply: the length word must equal the bytes given.
WireError check_reply(std::span<const uint8_t> reply, uint32_t expected_code, Header* h) {
  if (!read_header(reply, h)) return WireError::kTruncated;
  // The length word must equal the whole buffer. A reply with extra bytes, or one cut short after
  // its header, therefore gives kBadLength instead of being decoded in part.
  if (h->length != reply.size()) return WireError::kBadLength;
  if (h->code != expected_code) return WireError::kWrongCode;
  return WireError::kOk;
}

// A fixed-size reply: exactly `size` bytes with that code.
WireError check_fixed(std::span<const uint8_t> reply, uint32_t code, size_t size) {
  Header h;
  // Size is checked before the header, so a short buffer reports kTruncated. A longer reply whose
  // length word matches its own size passes check_reply and is refused just below as kBadLength.
  if (reply.size() < size) return WireError::kTruncated;
  WireError e = check_reply(reply, code, &h);
  if (e == WireError::kOk && h.length != size) return WireError::kBadLength;
  return e;
}

// Copies the text up to its first zero byte, without a terminator, and advances p past it. The
// caller writes the '|' or zero byte that follows.
void put_text(uint8_t*& p, std::string_view s) {
  s = up_to_nul(s);
  std::memcpy(p, s.data(), s.size());
  p += s.size();
}

// Copies only the digits, with no terminator. The fixed layouts leave exactly 40 bytes for them.
void put_hex(uint8_t* p, const std::string& hex) { std::memcpy(p, hex.data(), hex.size()); }

// A NUL-terminated text that must end inside the reply.
bool take_text(Reader& in, std::string* out) {
  const size_t before = in.position();
  *out = in.cstr();
  // The reader must have moved over the text and exactly one more byte, its terminator. Any other
  // advance means no terminator was consumed, and the text is refused.
  return in.position() == before + out->size() + 1;
}

template <class Record, class Decode>
RecordPrefix<Record> decode_records(std::span<const uint8_t> data, Decode decode_one) {
  Reader in(data);
  RecordPrefix<Record> out;
  // Empty data yields no records and kOk. used moves only after a whole record, so the bytes of a
  // record that fails midway are not counted. For example, two 46-byte peer records followed by 10
  // stray bytes give two records, kTruncated and used = 92.
  while (in.remaining() > 0) {
    Record r;
    if (WireError e = decode_one(in, &r); e != WireError::kOk) {
      out.error = e;
      break;
    }
    out.records.push_back(std::move(r));
    out.used = in.position();
  }
  return out;
}

// A whole reply: its header must be exact and every byte after it must form records.
template <class Record>
Result<std::vector<Record>> decode_list(std::span<const uint8_t> reply, uint32_t code,
                                        RecordPrefix<Record> (*decode)(std::span<const uint8_t>)) {
  Header h;
  if (WireError e = check_reply(reply, code, &h); e != WireError::kOk) return {e, {}};
  RecordPrefix<Record> all = decode(reply.subspan(kHeaderSize));
  // One bad record fails the whole list, even after good ones, because the length word of a whole
  // reply claims every byte.
  if (all.error != WireError::kOk) return {all.error, {}};
  return {WireError::kOk, std::move(all.records)};
}

}  // namespace

// --- fixed replies ---

std::vector<uint8_t> encode_status_reply(uint32_t code, uint8_t status) {
  // The header plus one status byte, kStatusReplySize (9) bytes in all.
  return Writer(code).u8(status).finish();
}

Result<StatusReply> decode_status_reply(std::span<const uint8_t> reply, uint32_t expected_code) {
  if (WireError e = check_fixed(reply, expected_code, kStatusReplySize); e != WireError::kOk) return {e, {}};
  // The code returned is the requested one, which check_fixed has already matched. The status is
  // the byte right after the header.
  return {WireError::kOk, {expected_code, reply[8]}};
}

std::vector<uint8_t> encode_count_reply(uint32_t count) {
  return Writer(cmd::kCountFolder).be32(count).finish();
}

Result<uint32_t> decode_count_reply(std::span<const uint8_t> reply) {
  if (WireError e = check_fixed(reply, cmd::kCountFolder, kCountReplySize); e != WireError::kOk) return {e, 0};
  return {WireError::kOk, load_be32(reply.data() + 8)};
}

std::vector<uint8_t> encode_create_reply(const CreateReply& r) {
  return Writer(cmd::kCreateFromTorrent).be32(r.handle).u8(r.status).finish();
}

Result<CreateReply> decode_create_reply(std::span<const uint8_t> reply) {
  if (WireError e = check_fixed(reply, cmd::kCreateFromTorrent, kCreateReplySize); e != WireError::kOk) {
    return {e, {}};
  }
  // The handle is big-endian at offsets 8 to 11, and the status is at offset 12.
  return {WireError::kOk, {load_be32(reply.data() + 8), reply[12]}};
}

std::vector<uint8_t> encode_server_info(const ServerInfo& info) {
  Writer w(cmd::kServerInfo);
  // After the header come the 20-byte peer id, five big-endian words, two little-endian 16-bit
  // settings and four single bytes. The password field therefore starts at 8 + 20 + 20 + 4 + 4 =
  // 56 and ends at 76.
  w.bytes(info.peer_id.data(), info.peer_id.size());
  w.be32(info.sent_mib).be32(info.received_mib).be32(info.send_rate).be32(info.receive_rate);
  w.be32(info.task_count).le16(info.http_port).le16(info.http_send_limit);
  w.u8(info.default_upload).u8(info.default_connections).u8(info.default_sources);
  w.u8(info.logged_in ? 1 : 0);
  // The password is cut at a zero byte and to 19 bytes, then padded with zeros to 20. A 5-byte
  // password gives 5 text bytes and 15 zeros.
  std::string_view pw = up_to_nul(info.password).substr(0, kPasswordField - 1);
  w.bytes(reinterpret_cast<const uint8_t*>(pw.data()), pw.size()).zeros(kPasswordField - pw.size());
  return w.finish();
}

Result<ServerInfo> decode_server_info(std::span<const uint8_t> reply) {
  if (WireError e = check_fixed(reply, cmd::kServerInfo, kServerInfoSize); e != WireError::kOk) return {e, {}};
  ServerInfo s;
  // check_fixed has already guaranteed all 76 bytes, so the reader's results go unchecked.
  Reader in(reply, kHeaderSize);
  uint8_t logged = 0;
  in.bytes(s.peer_id.data(), s.peer_id.size());
  in.be32(&s.sent_mib);
  in.be32(&s.received_mib);
  in.be32(&s.send_rate);
  in.be32(&s.receive_rate);
  in.be32(&s.task_count);
  in.le16(&s.http_port);
  in.le16(&s.http_send_limit);
  in.u8(&s.default_upload);
  in.u8(&s.default_connections);
  in.u8(&s.default_sources);
  in.u8(&logged);
  s.logged_in = logged != 0;
  // The password is read in place at offset 56 and bounded to 19 bytes, so the field's last byte
  // is ignored even when it is nonzero.
  s.password = std::string(bounded_cstr(reply.data() + 56, kPasswordField - 1));
  return {WireError::kOk, std::move(s)};
}

// --- records ---

void set_source_count(TaskListEntry* e, uint32_t count) {
  // Example: 300 sources give byte 40 = 255 and byte 85 = 300 - 256 = 44.
  e->sources = static_cast<uint8_t>(std::min<uint32_t>(count, 255));
  e->known_sources = static_cast<uint8_t>(count);
}

size_t record_size(const TaskListEntry& e) {
  // The size is 86 fixed bytes, plus the name, one '|', the advert and the terminating zero. Both
  // texts are cut at a zero byte, just as put_text cuts them. The name "a.bin" with an empty
  // advert gives 86 + 5 + 1 + 0 + 1 = 93.
  return kTaskEntryFixedSize + up_to_nul(e.name).size() + 1 + up_to_nul(e.advert).size() + 1;
}
size_t record_size(const PeerRecord&) { return kPeerRecordSize; }
size_t record_size(const ReportRecord& r) { return kReportFixedSize + up_to_nul(r.path).size() + 1; }
size_t record_size(const FileRecord& f) { return kFileRecordFixedSize + up_to_nul(f.name).size() + 1; }

void write_record(const TaskListEntry& e, uint8_t* out) {
  store_be32(out + 0, e.handle);
  // Each 64-bit size goes out as two big-endian words, high word first.
  store_be32(out + 4, static_cast<uint32_t>(e.total_size >> 32));
  store_be32(out + 8, static_cast<uint32_t>(e.total_size));
  store_be32(out + 12, static_cast<uint32_t>(e.completed >> 32));
  store_be32(out + 16, static_cast<uint32_t>(e.completed));
  store_be32(out + 20, e.sent);
  store_be32(out + 24, e.received);
  store_be32(out + 28, e.send_rate);
  store_be32(out + 32, e.receive_rate);
  out[36] = e.upload_limit;
  out[37] = e.connection_limit;
  out[38] = e.source_limit;
  out[39] = e.run_state;
  out[40] = e.sources;
  out[41] = e.connections;
  out[42] = e.kind;
  out[43] = e.published;
  out[44] = e.flags;
  // The hash is written as 40 upper-case hex digits at bytes 45 to 84, just before byte 85.
  put_hex(out + 45, hex_upper(e.hash.data(), e.hash.size()));
  out[85] = e.known_sources;
  uint8_t* p = out + kTaskEntryFixedSize;
  put_text(p, e.name);
  *p++ = '|';
  put_text(p, e.advert);
  *p = 0;
}

void write_record(const PeerRecord& r, uint8_t* out) {
  std::memcpy(out, r.peer_id.data(), 20);
  std::memcpy(out + 20, &r.addr_net, 4);  // network order in memory is the wire order
  store_be16(out + 24, r.port);
  store_be32(out + 26, r.sent);
  store_be32(out + 30, r.received);
  store_be32(out + 34, r.send_rate);
  store_be32(out + 38, r.receive_rate);
  out[42] = r.nat_type;
  // Three zero bytes pad the record to 46.
  out[43] = out[44] = out[45] = 0;
}

void write_record(const ReportRecord& r, uint8_t* out) {
  store_be32(out, r.size);
  store_be32(out + 4, r.creation_date);
  // The link hash text fills bytes 8 to 47, up to kReportFixedSize.
  put_hex(out + 8, link_hash_text(r.task_hash));
  uint8_t* p = out + kReportFixedSize;
  put_text(p, r.path);
  *p = 0;
}

void write_record(const FileRecord& f, uint8_t* out) {
  out[0] = f.index;
  store_be32(out + 1, f.length);
  // Bytes 5 to 8 are always zero.
  store_be32(out + 5, 0);
  uint8_t* p = out + kFileRecordFixedSize;
  put_text(p, f.name);
  *p = 0;
}

ReplyBuilder::ReplyBuilder(uint32_t code, size_t capacity)
    : buf_(Writer(code).finish()), capacity_(std::max(capacity, kHeaderSize)) {}

std::vector<uint8_t> ReplyBuilder::finish() {
  // The length word at offset 0 is written only here, from the final size. The buffer is then
  // moved out to the caller.
  store_be32(buf_.data(), static_cast<uint32_t>(buf_.size()));
  return std::move(buf_);
}

RecordPrefix<TaskListEntry> decode_task_records(std::span<const uint8_t> data) {
  return decode_records<TaskListEntry>(data, [](Reader& in, TaskListEntry* e) {
    uint32_t hi = 0, lo = 0, chi = 0, clo = 0;
    uint8_t fixed[9];
    // The 86 fixed bytes are read in wire order, with the 9 single bytes taken together.
    if (!in.be32(&e->handle) || !in.be32(&hi) || !in.be32(&lo) || !in.be32(&chi) || !in.be32(&clo) ||
        !in.be32(&e->sent) || !in.be32(&e->received) || !in.be32(&e->send_rate) ||
        !in.be32(&e->receive_rate) || !in.bytes(fixed, sizeof fixed)) {
      return WireError::kTruncated;
    }
    e->total_size = uint64_t{hi} << 32 | lo;
    e->completed = uint64_t{chi} << 32 | clo;
    e->upload_limit = fixed[0];
    e->connection_limit = fixed[1];
    e->source_limit = fixed[2];
    e->run_state = fixed[3];
    e->sources = fixed[4];
    e->connections = fixed[5];
    e->kind = fixed[6];
    e->published = fixed[7];
    e->flags = fixed[8];
    // Whatever hex_hash reports other than kOk is passed on unchanged.
    if (WireError err = in.hex_hash(&e->hash); err != WireError::kOk) return err;
    std::string text;
    if (!in.u8(&e->known_sources) || !take_text(in, &text)) return WireError::kTruncated;
    // Only the first '|' splits the text, so "a|b|c" gives name "a" and advert "b|c". With no '|'
    // the whole text becomes the name.
    size_t bar = text.find('|');
    e->name = text.substr(0, bar);
    e->advert = bar == std::string::npos ? std::string() : text.substr(bar + 1);
    return WireError::kOk;
  });
}

RecordPrefix<PeerRecord> decode_peer_records(std::span<const uint8_t> data) {
  return decode_records<PeerRecord>(data, [](Reader& in, PeerRecord* p) {
    uint8_t addr[4];
    // The record's last three padding bytes are skipped without being checked.
    if (!in.bytes(p->peer_id.data(), 20) || !in.bytes(addr, 4) || !in.be16(&p->port) || !in.be32(&p->sent) ||
        !in.be32(&p->received) || !in.be32(&p->send_rate) || !in.be32(&p->receive_rate) ||
        !in.u8(&p->nat_type) || !in.skip(3)) {
      return WireError::kTruncated;
    }
    // The address bytes are copied unchanged, so addr_net keeps network order, matching
    // write_record.
    std::memcpy(&p->addr_net, addr, 4);
    return WireError::kOk;
  });
}

RecordPrefix<ReportRecord> decode_report_records(std::span<const uint8_t> data) {
  return decode_records<ReportRecord>(data, [](Reader& in, ReportRecord* r) {
    uint8_t link[40];
    if (!in.be32(&r->size) || !in.be32(&r->creation_date) || !in.bytes(link, sizeof link)) {
      return WireError::kTruncated;
    }
    // The 40 bytes must parse as a link hash. A parse failure is kBadField, unlike a short read,
    // which is kTruncated.
    if (!parse_link_hash(std::string_view(reinterpret_cast<const char*>(link), sizeof link), &r->task_hash)) {
      return WireError::kBadField;
    }
    return take_text(in, &r->path) ? WireError::kOk : WireError::kTruncated;
  });
}

namespace {
// This decoder is file-local, and only decode_file_list uses it. The four bytes after the length
// are skipped, not checked for zero.
RecordPrefix<FileRecord> decode_file_records(std::span<const uint8_t> data) {
  return decode_records<FileRecord>(data, [](Reader& in, FileRecord* f) {
    if (!in.u8(&f->index) || !in.be32(&f->length) || !in.skip(4)) return WireError::kTruncated;
    return take_text(in, &f->name) ? WireError::kOk : WireError::kTruncated;
  });
}
}  // namespace

Result<std::vector<TaskListEntry>> decode_task_list(std::span<const uint8_t> reply) {
  return decode_list<TaskListEntry>(reply, cmd::kListTasks, &decode_task_records);
}

Result<std::vector<PeerRecord>> decode_peer_list(std::span<const uint8_t> reply) {
  return decode_list<PeerRecord>(reply, cmd::kListPeers, &decode_peer_records);
}

Result<std::vector<ReportRecord>> decode_report(std::span<const uint8_t> reply) {
  return decode_list<ReportRecord>(reply, cmd::kReport, &decode_report_records);
}

Result<std::vector<FileRecord>> decode_file_list(std::span<const uint8_t> reply) {
  return decode_list<FileRecord>(reply, cmd::kListFiles, &decode_file_records);
}

// Each answer has the same shape as a successful reply to that command.
std::vector<uint8_t> failure_reply(uint32_t code) {
  switch (code) {
    case cmd::kCountFolder:
      return encode_count_reply(0);
    case cmd::kCreateFromTorrent:
      return encode_create_reply({0, kStatusFailed});
    case cmd::kListTasks:
    case cmd::kListOne:
    case cmd::kListByPath:
    case cmd::kListPublished:
    case cmd::kListByHash:
    case cmd::kListPeers:
    case cmd::kReport:
    case cmd::kListFiles:
      // An empty list: only a header, whose length word is kHeaderSize, under the code that
      // list_reply_code gives.
      return ReplyBuilder(list_reply_code(code), kHeaderSize).finish();
    default:
      return encode_status_reply(code, kStatusFailed);
  }
}

}  // namespace wexa::control
