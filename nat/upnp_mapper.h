// Port forwarding on the home router: finds the router's connection service once (multicast
// search, device description) and asks it by SOAP to add and delete port mappings. One object
// per engine, used from one thread; every call blocks that thread for a bounded time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wexa {

struct PortMapping {
  uint16_t internal_port = 0;
  uint16_t external_port = 0;  // 0 = same as the internal port
  uint8_t protocol = 0;        // 0 = TCP, otherwise UDP
  std::string name;            // e.g. "TCP Port"
};

// Name the engine gives the mapping of its peer port.
constexpr const char* kPeerPortMappingName = "TCP Port";

// Results of add_mapping / delete_mapping.
enum UpnpResult : int {
  kUpnpOk = 0,
  kUpnpNoRouter = 1,     // no gateway found, or it refused a delete
  kUpnpNotOwned = 2,     // delete of a mapping this object did not make
  kUpnpPortInUse = 3,    // the gateway refused the mapping
  kUpnpNotBehindNat = 4, // this host's address is not a private one
};

struct UpnpConfig {
  // Where the search goes (network byte order, host-order port); the deployment's WEXA_SSDP
  // when not given.
  std::optional<uint32_t> ssdp_addr;
  uint16_t ssdp_port = 1900;
  // This host's address (network byte order); local_ipv4() when not given.
  std::optional<uint32_t> local_addr;
  // Search: `search_turns` waits of `turn_ms`, both searches sent again every `resend_every` turns.
  uint32_t search_turns = 500;
  uint32_t resend_every = 100;
  uint32_t turn_ms = 10;
  // HTTP exchange: how long the connect may take, and how long after sending the answer may
  // take to arrive in full (the wait ends early once it is complete). A gateway slower than
  // that counts as not answering.
  uint32_t connect_wait_ms = 200;
  uint32_t answer_wait_ms = 500;
};

// The search destination of the deployment (WEXA_SSDP), with the port in `config`.
UpnpConfig default_upnp_config();

class UpnpMapper {
 public:
  UpnpMapper();
  explicit UpnpMapper(const UpnpConfig& config);
  // delete_all().
  ~UpnpMapper();
  UpnpMapper(const UpnpMapper&) = delete;
  UpnpMapper& operator=(const UpnpMapper&) = delete;

  // 0 mapped (the mapping, with the external port used, is kept); 1 no router; 3 port in use
  // (with `retry`, up to 255 attempts on random external ports); 4 not behind a router.
  int add_mapping(const PortMapping& mapping, bool retry);
  // 0 deleted (taken off the list when `remove`); 1 no router or refused; 2 not made by this
  // object (matched by external port and protocol); 4 not behind a router.
  int delete_mapping(const PortMapping& mapping, bool remove);
  // Deletes every mapping this object made and forgets them; the number the gateway deleted.
  size_t delete_all();

  const std::string& last_error() const { return last_error_; }
  const std::vector<PortMapping>& mappings() const { return mappings_; }
  const std::string& search_target() const { return search_target_; }
  const std::string& location() const { return location_; }
  const std::string& url_base() const { return url_base_; }
  const std::string& control_url() const { return control_url_; }
  const std::string& friendly_name() const { return friendly_name_; }
  const std::string& model_name() const { return model_name_; }
  // Dotted local address ("" until the first add or delete found it).
  const std::string& local_address() const { return local_text_; }

 private:
  bool behind_router();
  bool ensure_router();
  void discover();
  bool fetch_description(const std::string& location, const std::string& target);
  bool soap_action(const char* action, const std::string& arguments);
  bool http_exchange(uint32_t addr, uint16_t port, const std::string& request, std::string* answer) const;

  UpnpConfig config_;
  int version_ = 1;
  std::string search_target_;
  std::string location_;
  std::string url_base_;
  std::string control_url_;
  std::string friendly_name_;
  std::string model_name_;
  std::vector<PortMapping> mappings_;
  bool have_local_ = false;
  uint32_t local_addr_ = 0;
  std::string local_text_;
  std::string last_error_;
  bool discovered_ = false;
};

// The address test for "behind a router": first octet 0 or 10, 172.16/12, 192.168/16.
bool behind_router_address(uint32_t addr_net);

}  // namespace wexa
