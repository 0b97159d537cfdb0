/*
 * Turns Request variants into wire bytes and back. encode_request visits the variant, takes its
 * code from code_of and its body from the matching write_body overload. It refuses text that would
 * break the layout, meaning an embedded zero or a '|' where the decoder splits, and refuses bodies
 * over kMaxRequestSize. decode_request reads the header and checks the size limit, then
 * decode_body switches on the code and reads fields in the order the writer emits them, filling
 * one alternative of Request. A failure returns a DecodedRequest that keeps the code and holds an
 * empty Request.
 */
#include "protocol/requests.h"

#include <algorithm>
#include <type_traits>

namespace wexa::control {

namespace {

// The password field is always 20 bytes, of which at most 19 carry text.
constexpr size_t kPasswordField = 20;

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
bool has_bar(std::string_view s) { return s.find('|') != std::string_view::npos; }

template <class... S>
bool any_nul(const S&... s) {
  // A zero byte inside a string would end its terminated text early on the wire, so any such
  // string is refused.
  return (has_nul(s) || ...);
}

// Each request type: its code and how its body is written. A false return refuses the
// value (kBadField).
bool write_body(Writer& w, const CountFolderRequest& r) {
  // A false return here becomes kBadField in encode_request, and nothing is written to the wire.
  if (any_nul(r.folder)) return false;
  w.cstr(r.folder);
  return true;
}
bool write_body(Writer& w, const PublishRequest& r) {
  // The path must be free of '|' because the decoder splits at the first one. The advert may hold
  // bars, which decode back into the advert. With an empty advert no bar is sent, and the decoder
  // yields an empty advert either way.
  if (any_nul(r.path, r.advert) || has_bar(r.path)) return false;
  w.cstr(r.advert.empty() ? r.path : r.path + "|" + r.advert);
  return true;
}
bool write_body(Writer& w, const WithdrawRequest& r) {
  if (any_nul(r.folder)) return false;
  w.cstr(r.folder);
  return true;
}
bool write_body(Writer&, const ReloadIpRulesRequest&) { return true; }
bool write_body(Writer& w, const SetDefaultsRequest& r) {
  // A password of at most 19 bytes keeps at least one zero in the field. The body is three limits,
  // a zero byte, two big-endian 16-bit values and the 20-byte field, 28 bytes in all.
  if (any_nul(r.password) || r.password.size() >= kPasswordField) return false;
  w.u8(r.upload_limit).u8(r.connection_limit).u8(r.source_limit).u8(0);
  w.be16(r.http_port).be16(r.http_send_limit);
  w.bytes(reinterpret_cast<const uint8_t*>(r.password.data()), r.password.size());
  w.zeros(kPasswordField - r.password.size());
  return true;
}
bool write_body(Writer& w, const SetTaskLimitsRequest& r) {
  if (any_nul(r.folder)) return false;
  // The zero byte after the three limits pads the body. decode_body skips it.
  w.be32(r.handle).u8(r.upload_limit).u8(r.connection_limit).u8(r.source_limit).u8(0);
  w.cstr(r.folder);
  return true;
}
bool write_body(Writer& w, const CreateFromLinkRequest& r) {
  if (any_nul(r.target)) return false;
  w.hex_hash(r.hash).cstr(r.target);
  return true;
}
bool write_body(Writer& w, const CreateFromTorrentRequest& r) {
  if (any_nul(r.torrent_path, r.content_path)) return false;
  w.cstr(r.torrent_path).cstr(r.content_path);
  return true;
}
bool write_body(Writer& w, const TaskControlRequest& r) {
  w.be32(r.handle).be32(r.operation);
  return true;
}
bool write_body(Writer& w, const ListTasksRequest& r) {
  if (any_nul(r.folder)) return false;
  // A zero word comes before the folder. decode_body skips these four bytes for this request and
  // for the other two folder-list requests.
  w.be32(0).cstr(r.folder);
  return true;
}
bool write_body(Writer& w, const ListPeersRequest& r) {
  w.be32(r.handle);
  if (r.hash) {
    w.hex_hash(*r.hash);
  } else {
    // Forty zero bytes take the place of the hash when none is given.
    w.zeros(40);
  }
  return true;
}
bool write_body(Writer& w, const ReportRequest& r) {
  if (any_nul(r.filter)) return false;
  w.u8(r.selector).be32(r.from).be32(r.to).cstr(r.filter);
  return true;
}
bool write_body(Writer&, const ServerInfoRequest&) { return true; }
bool write_body(Writer& w, const ListOneRequest& r) {
  w.be32(r.handle);
  return true;
}
bool write_body(Writer& w, const ListFilesRequest& r) {
  w.be32(r.handle);
  return true;
}
bool write_body(Writer& w, const SelectStreamRequest& r) {
  w.be32(r.handle).u8(r.file_index);
  return true;
}
bool write_body(Writer& w, const ListByPathRequest& r) {
  if (any_nul(r.path)) return false;
  w.be32(0).cstr(r.path);
  return true;
}
bool write_body(Writer& w, const PublishFileRequest& r) {
  if (any_nul(r.content_path, r.torrent_stem, r.name, r.advert) ||
      has_bar(r.content_path) || has_bar(r.torrent_stem) || has_bar(r.name)) {
    return false;
  }
  w.cstr(r.content_path + "|" + r.torrent_stem + "|" + r.name + "|" + r.advert);
  return true;
}
bool write_body(Writer& w, const ListPublishedRequest& r) {
  if (any_nul(r.folder)) return false;
  w.be32(0).cstr(r.folder);
  return true;
}
bool write_body(Writer& w, const SetAdvertRequest& r) {
  if (any_nul(r.folder, r.advert)) return false;
  w.be32(r.handle).cstr(r.folder).cstr(r.advert);
  return true;
}
bool write_body(Writer& w, const SetMediaFolderRequest& r) {
  if (any_nul(r.media_folder)) return false;
  w.u8(r.connect_attempt_limit).cstr(r.media_folder);
  return true;
}
bool write_body(Writer& w, const SetFlagsRequest& r) {
  if (any_nul(r.folder)) return false;
  w.u8(r.mask).u8(r.values).be32(r.handle).cstr(r.folder);
  return true;
}
bool write_body(Writer& w, const ListByHashRequest& r) {
  w.hex_hash(r.hash);
  return true;
}

template <class T>
constexpr uint32_t code_of() {
  if constexpr (std::is_same_v<T, CountFolderRequest>) return cmd::kCountFolder;
  if constexpr (std::is_same_v<T, PublishRequest>) return cmd::kPublish;
  if constexpr (std::is_same_v<T, WithdrawRequest>) return cmd::kWithdraw;
  if constexpr (std::is_same_v<T, ReloadIpRulesRequest>) return cmd::kReloadIpRules;
  if constexpr (std::is_same_v<T, SetDefaultsRequest>) return cmd::kSetDefaults;
  if constexpr (std::is_same_v<T, SetTaskLimitsRequest>) return cmd::kSetTaskLimits;
  if constexpr (std::is_same_v<T, CreateFromLinkRequest>) return cmd::kCreateFromLink;
  if constexpr (std::is_same_v<T, CreateFromTorrentRequest>) return cmd::kCreateFromTorrent;
  if constexpr (std::is_same_v<T, TaskControlRequest>) return cmd::kTaskControl;
  if constexpr (std::is_same_v<T, ListTasksRequest>) return cmd::kListTasks;
  if constexpr (std::is_same_v<T, ListPeersRequest>) return cmd::kListPeers;
  if constexpr (std::is_same_v<T, ReportRequest>) return cmd::kReport;
  if constexpr (std::is_same_v<T, ServerInfoRequest>) return cmd::kServerInfo;
  if constexpr (std::is_same_v<T, ListOneRequest>) return cmd::kListOne;
  if constexpr (std::is_same_v<T, ListFilesRequest>) return cmd::kListFiles;
  if constexpr (std::is_same_v<T, SelectStreamRequest>) return cmd::kSelectStream;
  if constexpr (std::is_same_v<T, ListByPathRequest>) return cmd::kListByPath;
  if constexpr (std::is_same_v<T, PublishFileRequest>) return cmd::kPublishFile;
  if constexpr (std::is_same_v<T, ListPublishedRequest>) return cmd::kListPublished;
  if constexpr (std::is_same_v<T, SetAdvertRequest>) return cmd::kSetAdvert;
  if constexpr (std::is_same_v<T, SetMediaFolderRequest>) return cmd::kSetMediaFolder;
  if constexpr (std::is_same_v<T, SetFlagsRequest>) return cmd::kSetFlags;
  if constexpr (std::is_same_v<T, ListByHashRequest>) return cmd::kListByHash;
}

// --- decoding: one function per command over a reader placed after the header ---

template <class T>
DecodedRequest done(uint32_t code, T value) {
  return {WireError::kOk, code, Request{std::move(value)}};
}

// The failure keeps the code, so the caller still knows which command to answer.
DecodedRequest fail(uint32_t code, WireError e) { return {e, code, Request{}}; }

// The first '|' splits a "path|advert" string.
void split_bar(const std::string& s, std::string* before, std::string* after) {
  // Only the first bar splits the string: "p|a|b" gives path "p" and advert "a|b". With no bar the
  // advert is cleared.
  size_t bar = s.find('|');
  if (bar == std::string::npos) {
    *before = s;
    after->clear();
  } else {
    *before = s.substr(0, bar);
    *after = s.substr(bar + 1);
  }
}

DecodedRequest decode_body(uint32_t code, std::span<const uint8_t> bytes) {
  // Reading starts right after the header. Each case reads its fields in the order the matching
  // write_body writes them.
  Reader in(bytes, kHeaderSize);
  // cut() reports a fixed-size field that runs past the end of the request.
  const auto cut = [code] { return fail(code, WireError::kTruncated); };
  switch (code) {
    case cmd::kCountFolder:
      return done(code, CountFolderRequest{in.cstr()});
    case cmd::kPublish: {
      PublishRequest r;
      split_bar(in.cstr(), &r.path, &r.advert);
      return done(code, std::move(r));
    }
    case cmd::kWithdraw:
      return done(code, WithdrawRequest{in.cstr()});
    case cmd::kReloadIpRules:
      return done(code, ReloadIpRulesRequest{});
    case cmd::kSetDefaults: {
      SetDefaultsRequest r;
      if (!in.u8(&r.upload_limit) || !in.u8(&r.connection_limit) || !in.u8(&r.source_limit) ||
          !in.skip(1) || !in.be16(&r.http_port) || !in.be16(&r.http_send_limit)) {
        return cut();
      }
      // The field's last byte counts as zero: at most 19 bytes, and never past the read.
      uint8_t field[kPasswordField] = {};
      // Reading stops at the end of the request, so a short field still decodes instead of
      // failing. For example, 7 remaining bytes give n = 7. The copy is then cut at its first
      // zero.
      size_t n = std::min(in.remaining(), kPasswordField - 1);
      in.bytes(field, n);
      r.password = Reader(std::span<const uint8_t>(field, n)).cstr();
      return done(code, std::move(r));
    }
    case cmd::kSetTaskLimits: {
      SetTaskLimitsRequest r;
      if (!in.be32(&r.handle) || !in.u8(&r.upload_limit) || !in.u8(&r.connection_limit) ||
          !in.u8(&r.source_limit) || !in.skip(1)) {
        return cut();
      }
      r.folder = in.cstr();
      return done(code, std::move(r));
    }
    case cmd::kCreateFromLink: {
      CreateFromLinkRequest r;
      // Whatever hex_hash reports other than kOk is passed on unchanged.
      if (WireError e = in.hex_hash(&r.hash); e != WireError::kOk) return fail(code, e);
      r.target = in.cstr();
      return done(code, std::move(r));
    }
    case cmd::kCreateFromTorrent: {
      CreateFromTorrentRequest r;
      r.torrent_path = in.cstr();
      r.content_path = in.cstr();
      return done(code, std::move(r));
    }
    case cmd::kTaskControl: {
      TaskControlRequest r;
      if (!in.be32(&r.handle) || !in.be32(&r.operation)) return cut();
      return done(code, r);
    }
    case cmd::kListTasks:
    case cmd::kListPublished:
    case cmd::kListByPath: {
      // These three requests share one layout, four ignored bytes and then the text. The code
      // picks the alternative.
      if (!in.skip(4)) return cut();
      std::string s = in.cstr();
      if (code == cmd::kListTasks) return done(code, ListTasksRequest{std::move(s)});
      if (code == cmd::kListPublished) return done(code, ListPublishedRequest{std::move(s)});
      return done(code, ListByPathRequest{std::move(s)});
    }
    case cmd::kListPeers: {
      ListPeersRequest r;
      if (!in.be32(&r.handle)) return cut();
      TaskHash h;
      // The hash is optional. Any result other than kOk leaves hash unset instead of failing the
      // request.
      if (in.hex_hash(&h) == WireError::kOk) r.hash = h;
      return done(code, r);
    }
    case cmd::kReport: {
      ReportRequest r;
      if (!in.u8(&r.selector) || !in.be32(&r.from) || !in.be32(&r.to)) return cut();
      r.filter = in.cstr();
      return done(code, std::move(r));
    }
    case cmd::kServerInfo:
      return done(code, ServerInfoRequest{});
    case cmd::kListOne:
    case cmd::kListFiles: {
      TaskHandle h;
      if (!in.be32(&h)) return cut();
      if (code == cmd::kListOne) return done(code, ListOneRequest{h});
      return done(code, ListFilesRequest{h});
    }
    case cmd::kSelectStream: {
      SelectStreamRequest r;
      if (!in.be32(&r.handle) || !in.u8(&r.file_index)) return cut();
      return done(code, r);
    }
    case cmd::kPublishFile: {
      const std::string s = in.cstr();
      size_t b1 = s.find('|');
      size_t b2 = b1 == std::string::npos ? b1 : s.find('|', b1 + 1);
      size_t b3 = b2 == std::string::npos ? b2 : s.find('|', b2 + 1);
      // Fewer than three bars gives kBadField. Example: "c|t|n|a|b" has bars at 1, 3 and 5, giving
      // content "c", stem "t", name "n" and advert "a|b".
      if (b3 == std::string::npos) return fail(code, WireError::kBadField);
      return done(code, PublishFileRequest{s.substr(0, b1), s.substr(b1 + 1, b2 - b1 - 1),
                                           s.substr(b2 + 1, b3 - b2 - 1), s.substr(b3 + 1)});
    }
    case cmd::kSetAdvert: {
      SetAdvertRequest r;
      if (!in.be32(&r.handle)) return cut();
      r.folder = in.cstr();
      r.advert = in.cstr();
      return done(code, std::move(r));
    }
    case cmd::kSetMediaFolder: {
      SetMediaFolderRequest r;
      if (!in.u8(&r.connect_attempt_limit)) return cut();
      r.media_folder = in.cstr();
      return done(code, std::move(r));
    }
    case cmd::kSetFlags: {
      SetFlagsRequest r;
      if (!in.u8(&r.mask) || !in.u8(&r.values) || !in.be32(&r.handle)) return cut();
      r.folder = in.cstr();
      return done(code, std::move(r));
    }
    case cmd::kListByHash: {
      ListByHashRequest r;
      if (WireError e = in.hex_hash(&r.hash); e != WireError::kOk) return fail(code, e);
      return done(code, r);
    }
    default:
      // A code not listed above yields kUnknownCommand with an empty Request.
      return fail(code, WireError::kUnknownCommand);
  }
}

}  // namespace

uint32_t request_code(const Request& r) {
  // The code comes from the type of the alternative held, not from any stored field.
  return std::visit([](const auto& v) { return code_of<std::decay_t<decltype(v)>>(); }, r);
}

Result<std::vector<uint8_t>> encode_request(const Request& r) {
  return std::visit(
      [](const auto& v) -> Result<std::vector<uint8_t>> {
        Writer w(code_of<std::decay_t<decltype(v)>>());
        // A refused field gives kBadField before the size is looked at. The limit is then checked
        // on the finished request, so an over-long text gives kTooLong and no bytes are returned.
        if (!write_body(w, v)) return {WireError::kBadField, {}};
        if (w.size() > kMaxRequestSize) return {WireError::kTooLong, {}};
        return {WireError::kOk, w.finish()};
      },
      r);
}

DecodedRequest decode_request(std::span<const uint8_t> bytes) {
  Header h;
  // Without a whole header there is no code, so this failure reports code 0.
  if (!read_header(bytes, &h)) return fail(0, WireError::kTruncated);
  // The header is read before the size check, so a request that is too long still reports its own
  // code.
  if (bytes.size() > kMaxRequestSize) return fail(h.code, WireError::kTooLong);
  return decode_body(h.code, bytes);
}

}  // namespace wexa::control
