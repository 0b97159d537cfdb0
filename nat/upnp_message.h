// Texts of the gateway protocol: the multicast search, the device description and the SOAP
// control requests, and the parsing of what a gateway answers. Everything here is pure text work
// over bounded inputs (a gateway's answer is never read past 10240 bytes), so it can be fed
// anything a hostile gateway might send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wexa::upnp {

// Largest answer read from a gateway, datagram or HTTP.
constexpr size_t kMaxAnswer = 10240;

// The two connection services looked for, in the order they are tried.
constexpr std::string_view kPppService = "WANPPPConnection";
constexpr std::string_view kIpService = "WANIPConnection";

// "urn:schemas-upnp-org:service:<service>:<version>".
std::string search_target(std::string_view service, int version);

// The M-SEARCH datagram for one search target.
std::string search_request(std::string_view target);

// The status code of an HTTP-style answer: the text between the first and the second blank
// of its first line (or up to the line's end when there is no second blank).
std::string_view status_code(std::string_view answer);

// True when the status code begins with '2'.
bool status_ok(std::string_view answer);

// LOCATION values from the header lines of a search answer, in order, at most `max`: every line
// (up to the first empty one) whose first nine characters are "LOCATION:" in any letter case
// gives the rest of that line, blanks at both ends removed.
std::vector<std::string> search_locations(std::string_view answer, size_t max);

// An http URL split into its host part, its address and port, and its path.
struct Url {
  std::string host_part;  // as written: "a.b.c.d" or "a.b.c.d:port"
  uint32_t addr = 0;      // network byte order
  uint16_t port = 80;
  std::string path;       // from the first '/' after the host part, or empty
};

// Splits "<scheme>://host[:port][/path]". The host must be a dotted IPv4 address: names are
// not resolved, since a gateway on the local link has no business sending them.
bool split_url(std::string_view url, Url* out);

// Text between the first "<name>" and the first "</name>" after it, blanks at both ends
// removed; empty when either tag is missing. An opening tag with attributes is not found.
std::string element_text(std::string_view body, std::string_view name);

// What the device description gives for one service.
struct Description {
  std::string friendly_name;
  std::string model_name;
  std::string url_base;     // always ends with '/'
  std::string control_url;  // empty when the service is not described
};

// Reads a description body fetched from `host_part` for the service `target`. True when it
// names a control URL for that service.
bool parse_description(std::string_view body, std::string_view host_part, std::string_view target,
                       Description* out);

// The part of an HTTP answer after its header (after the first empty line), or all of it when
// there is no empty line.
std::string_view answer_body(std::string_view answer);

// True when an HTTP answer is complete by its own account: its header has ended and the body
// holds the Content-Length bytes it announced. Without Content-Length it is complete only when
// the gateway closes the connection.
bool answer_complete(std::string_view answer);

// GET request for a device description.
std::string description_request(const Url& location);

// A SOAP control request for `action` of service `target`, posted to `control`.
std::string soap_request(const Url& control, std::string_view target, std::string_view action,
                         std::string_view arguments);

// Argument lists of the two actions.
std::string add_mapping_arguments(uint16_t external_port, std::string_view protocol, uint16_t internal_port,
                                  std::string_view internal_client, std::string_view description);
std::string delete_mapping_arguments(uint16_t external_port, std::string_view protocol);

}  // namespace wexa::upnp
