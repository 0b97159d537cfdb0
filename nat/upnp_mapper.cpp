/*
 * Adds and deletes router port mappings through UPnP. The first add or delete works out the local
 * address and whether it is private. It then discovers the gateway once, by an SSDP search for the
 * PPP and IP connection services followed by a fetch of the device description, which yields the
 * control URL. Each mapping request is a SOAP call that http_exchange sends over one short TCP
 * connection. Successful adds are recorded in mappings_, which delete_mapping must match and
 * delete_all clears; failures leave their text in last_error_.
 */
#include "nat/upnp_mapper.h"

#include <cstdlib>

#include "common/deployment.h"
#include "common/netaddr.h"
#include "nat/upnp_message.h"
#include "platform/net.h"
#include "platform/ticks.h"

namespace wexa {

namespace {

constexpr int kMaxAttempts = 255;
// A hostile answer could list many locations; each costs a description fetch.
constexpr size_t kMaxLocations = 8;

// Any protocol value other than 0 counts as UDP, the same way delete_mapping compares protocols.
const char* protocol_text(uint8_t protocol) { return protocol == 0 ? "TCP" : "UDP"; }

// 2049..65534 from a 15-bit value, as the original generator's range gave.
uint16_t random_external_port() {
  // r*63486 stays below 2^32 (at most about 2.08e9), so the unsigned product does not overflow. r
  // = 0 gives 2049, and r = 16384 gives 31743 + 2049 = 33792.
  unsigned r = static_cast<unsigned>(std::rand()) & 0x7FFF;
  return static_cast<uint16_t>(r * 63486u / 32768u + 2049u);
}

}  // namespace

bool behind_router_address(uint32_t addr_net) {
  uint32_t a = ipv4_host(addr_net);
  uint8_t o1 = a >> 24, o2 = (a >> 16) & 0xFF;
  return o1 == 0 || o1 == 10 || (o1 == 172 && o2 >= 16 && o2 <= 31) || (o1 == 192 && o2 == 168);
}

UpnpConfig default_upnp_config() {
  UpnpConfig c;
  const HostPort& ssdp = deployment().ssdp;
  uint32_t addr = 0;
  // A dotted address is taken as it is; otherwise the name is resolved. When both fail, ssdp_addr
  // stays empty and discover sends nothing.
  if (parse_ipv4(ssdp.host, &addr) || resolve_ipv4(ssdp.host, &addr)) c.ssdp_addr = addr;
  c.ssdp_port = ssdp.port;
  return c;
}

UpnpMapper::UpnpMapper() : UpnpMapper(default_upnp_config()) {}

UpnpMapper::UpnpMapper(const UpnpConfig& config) : config_(config) {}

UpnpMapper::~UpnpMapper() { delete_all(); }

size_t UpnpMapper::delete_all() {
  // Copy first: a delete never changes the list without its remove flag, but stay safe.
  std::vector<PortMapping> made = mappings_;
  size_t deleted = 0;
  // With remove false, delete_mapping leaves the list alone. clear then empties the list
  // afterwards, including mappings the gateway refused to delete.
  for (const PortMapping& m : made)
    if (delete_mapping(m, false) == kUpnpOk) ++deleted;
  mappings_.clear();
  return deleted;
}

bool UpnpMapper::behind_router() {
  // The local address is found once and cached; its dotted text is what the add request names as
  // the internal client.
  if (!have_local_) {
    local_addr_ = config_.local_addr ? *config_.local_addr : local_ipv4();
    local_text_ = ipv4_text(local_addr_);
    have_local_ = true;
  }
  if (behind_router_address(local_addr_)) return true;
  last_error_ = "You aren't behind a Hardware Firewall or Router";
  return false;
}

bool UpnpMapper::ensure_router() {
  // discovered_ makes a failed search final: later calls report no router without searching again.
  if (control_url_.empty() && !discovered_) discover();
  if (!control_url_.empty()) return true;
  last_error_ = "Can not found a UPnP Router";
  return false;
}

int UpnpMapper::add_mapping(const PortMapping& mapping, bool retry) {
  if (!behind_router()) return kUpnpNotBehindNat;
  if (!ensure_router()) return kUpnpNoRouter;
  const char* protocol = protocol_text(mapping.protocol);
  // The first attempt uses the requested port, or the internal one. Each refusal under retry picks
  // a random port, so 255 attempts try at most 254 random ports. Any failed SOAP call is treated
  // as the port being in use.
  uint16_t external = mapping.external_port ? mapping.external_port : mapping.internal_port;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // The description carries this attempt's external port, so it changes with each retry.
    std::string description = "Wexa Player " + mapping.name + ":" + std::to_string(external);
    std::string args =
        upnp::add_mapping_arguments(external, protocol, mapping.internal_port, local_text_, description);
    if (soap_action("AddPortMapping", args)) {
      PortMapping made = mapping;
      made.external_port = external;
      mappings_.push_back(std::move(made));
      return kUpnpOk;
    }
    if (!retry) {
      last_error_ = "External NAT port in use";
      return kUpnpPortInUse;
    }
    external = random_external_port();
  }
  last_error_ = "External NAT port in use: Too many retries";
  return kUpnpPortInUse;
}

int UpnpMapper::delete_mapping(const PortMapping& mapping, bool remove) {
  if (!behind_router()) return kUpnpNotBehindNat;
  if (!ensure_router()) return kUpnpNoRouter;
  uint16_t external = mapping.external_port ? mapping.external_port : mapping.internal_port;
  auto owned = mappings_.begin();
  for (; owned != mappings_.end(); ++owned)
    if (owned->external_port == external && (owned->protocol == 0) == (mapping.protocol == 0)) break;
  if (owned == mappings_.end()) {
    last_error_ = "Port mapping not owned by this class";
    return kUpnpNotOwned;
  }
  if (!soap_action("DeletePortMapping", upnp::delete_mapping_arguments(external, protocol_text(mapping.protocol)))) {
    last_error_ = "Error getting StaticPortMappingCollection";
    return kUpnpNoRouter;
  }
  if (remove) mappings_.erase(owned);
  return kUpnpOk;
}

void UpnpMapper::discover() {
  discovered_ = true;
  if (!config_.ssdp_addr) return;
  Socket s = Socket::udp();
  if (!s.valid() || !set_nonblocking(s.get())) return;

  const std::string targets[2] = {upnp::search_target(upnp::kPppService, version_),
                                  upnp::search_target(upnp::kIpService, version_)};
  std::string answer(upnp::kMaxAnswer, '\0');
  long got = -1;
  // A zero resend_every would divide by zero below, so it becomes 1. With the defaults both
  // searches go out at turns 0, 100, 200, 300 and 400, and the search lasts at most about 500 × 10
  // ms.
  uint32_t resend = config_.resend_every ? config_.resend_every : 1;
  // A receive error leaves got negative and the search goes on; only a positive count ends it
  // early.
  for (uint32_t i = 0; i < config_.search_turns && got <= 0; ++i) {
    if (i % resend == 0) {
      for (const std::string& t : targets) {
        std::string req = upnp::search_request(t);
        send_to(s.get(), req.data(), req.size(), *config_.ssdp_addr, config_.ssdp_port);
      }
    }
    // Waiting for the datagram rather than sleeping the whole turn ends the search as soon
    // as the answer is there; a turn still never lasts longer than turn_ms.
    if (wait_readable(s.get(), config_.turn_ms)) got = recv_from(s.get(), answer.data(), answer.size(), nullptr, nullptr);
  }
  s.close();
  if (got <= 0) return;
  answer.resize(static_cast<size_t>(got));
  if (!upnp::status_ok(answer)) return;

  for (const std::string& target : targets) {
    // Only the first target found in the answer is followed. The search ends there whether or not
    // a description worked.
    if (answer.find(target) == std::string::npos) continue;
    for (const std::string& location : upnp::search_locations(answer, kMaxLocations)) {
      location_ = location;
      // location_ keeps the last location tried, which is the one that worked when a description
      // succeeded.
      if (fetch_description(location, target)) break;
    }
    return;
  }
}

// The service that answered the search is looked for first. Gateways answer a search for a
// connection service they do not have (the PPP one, on an IP-only router), so the description
// is then searched for the other connection service as well.
bool UpnpMapper::fetch_description(const std::string& location, const std::string& target) {
  upnp::Url url;
  if (!upnp::split_url(location, &url)) return false;
  std::string answer;
  if (!http_exchange(url.addr, url.port, upnp::description_request(url), &answer)) return false;
  if (!upnp::status_ok(answer)) return false;
  std::string_view body = upnp::answer_body(answer);
  const std::string ppp = upnp::search_target(upnp::kPppService, version_);
  const std::string ip = upnp::search_target(upnp::kIpService, version_);
  for (const std::string* t : {&target, target == ppp ? &ip : &ppp}) {
    upnp::Description d;
    bool found = upnp::parse_description(body, url.host_part, *t, &d);
    // These are overwritten on every try, so after a failed first target they hold what the second
    // parse gave.
    friendly_name_ = std::move(d.friendly_name);
    model_name_ = std::move(d.model_name);
    url_base_ = std::move(d.url_base);
    if (found) {
      control_url_ = std::move(d.control_url);
      search_target_ = *t;
      return true;
    }
  }
  return false;
}

bool UpnpMapper::soap_action(const char* action, const std::string& arguments) {
  upnp::Url url;
  if (!upnp::split_url(control_url_, &url)) return false;
  std::string answer;
  if (!http_exchange(url.addr, url.port, upnp::soap_request(url, search_target_, action, arguments), &answer))
    return false;
  // Success rests on the HTTP status alone; the SOAP body is not examined.
  return upnp::status_ok(answer);
}

// One request, one answer of at most kMaxAnswer bytes: what arrives within answer_wait_ms after
// sending is the answer. The wait ends early when the gateway closes, the answer is complete by
// its Content-Length, or the buffer is full.
bool UpnpMapper::http_exchange(uint32_t addr, uint16_t port, const std::string& request, std::string* answer) const {
  Socket s = Socket::tcp();
  if (!s.valid() || !set_nonblocking(s.get())) return false;
  NetError e = connect_ipv4(s.get(), addr, port);
  // A non-blocking connect usually reports would-block. Completion is then judged by waiting until
  // the socket is writable and reading the connect result.
  if (e != NetError::kOk && e != NetError::kWouldBlock) return false;
  if (e == NetError::kWouldBlock &&
      (!wait_writable(s.get(), config_.connect_wait_ms) || connect_result(s.get()) != NetError::kOk))
    return false;
  if (send_bytes(s.get(), request.data(), request.size()) != static_cast<long>(request.size())) return false;

  std::string buf(upnp::kMaxAnswer, '\0');
  size_t have = 0;
  uint32_t start = tick_count();
  for (;;) {
    // Unsigned subtraction keeps spent right across a wrap of the tick counter. Past the check
    // below, spent is under answer_wait_ms, so the remaining wait is never zero.
    uint32_t spent = tick_count() - start;
    if (spent >= config_.answer_wait_ms || have == buf.size()) break;
    if (!wait_readable(s.get(), config_.answer_wait_ms - spent)) break;
    long r = recv_bytes(s.get(), buf.data() + have, buf.size() - have);
    if (r > 0) {
      have += static_cast<size_t>(r);
      if (upnp::answer_complete(std::string_view(buf.data(), have))) break;
    } else if (r == 0 || last_net_error() != NetError::kWouldBlock) {
      break;
    }
  }
  buf.resize(have);
  *answer = std::move(buf);
  // Any received bytes count, even a cut or timed-out answer; callers then judge it by status_ok.
  return have > 0;
}

}  // namespace wexa
