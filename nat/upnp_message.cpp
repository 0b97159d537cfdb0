/*
 * Builds the text of gateway discovery, description and SOAP control requests, and picks apart
 * what a gateway answers, all as pure string work with no shared state. A caller goes from
 * search_target and search_request to search_locations on each datagram answer, then through
 * split_url and description_request to answer_complete, answer_body and parse_description, and
 * finally to soap_request with one of the argument builders. Views returned here point into the
 * answer passed in and live only as long as it does.
 */
#include "nat/upnp_message.h"

#include "common/netaddr.h"
#include "platform/ascii.h"

namespace wexa::upnp {

namespace {

constexpr std::string_view kSoapEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kSoapEncodingNs = "http://schemas.xmlsoap.org/soap/encoding/";

// Only these four characters count as blanks for trim.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Letters are compared through ascii_lower, so "location:" matches "LOCATION:"; a text shorter
// than the prefix never matches.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(s[i]) != ascii_lower(prefix[i])) return false;
  return true;
}

// Value is copied as given, e.g. name NewProtocol and value TCP give
// <NewProtocol>TCP</NewProtocol>.
void append_element(std::string* out, std::string_view name, std::string_view value) {
  *out += '<';
  *out += name;
  *out += '>';
  *out += value;
  *out += "</";
  *out += name;
  *out += '>';
}

}  // namespace

// E.g. service WANIPConnection and version 1 give urn:schemas-upnp-org:service:WANIPConnection:1.
std::string search_target(std::string_view service, int version) {
  std::string t = "urn:schemas-upnp-org:service:";
  t += service;
  t += ':';
  t += std::to_string(version);
  return t;
}

std::string search_request(std::string_view target) {
  std::string r =
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 6\r\nST: ";
  r += target;
  r += "\r\n\r\n";
  return r;
}

std::string_view status_code(std::string_view answer) {
  // Only the first line is read: it ends at the first CR or LF, or is the whole answer when there
  // is neither.
  std::string_view line = answer.substr(0, answer.find_first_of("\r\n"));
  size_t first = line.find(' ');
  if (first == std::string_view::npos) return {};
  // For "HTTP/1.1 200 OK" the text after the first blank is "200 OK", cut at its next blank to
  // "200"; a line with no blank gives an empty view.
  line.remove_prefix(first + 1);
  return line.substr(0, line.find(' '));
}

bool status_ok(std::string_view answer) {
  std::string_view code = status_code(answer);
  // Any 2xx code passes; an empty code fails.
  return !code.empty() && code.front() == '2';
}

std::vector<std::string> search_locations(std::string_view answer, size_t max) {
  std::vector<std::string> out;
  // Stops at max locations, at the end of the text, or at the first empty line.
  while (!answer.empty() && out.size() < max) {
    size_t nl = answer.find('\n');
    std::string_view line = answer.substr(0, nl);
    // A last line without a newline is taken whole and leaves answer empty, ending the loop.
    answer = nl == std::string_view::npos ? std::string_view{} : answer.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // end of the header
    if (starts_with_nocase(line, "LOCATION:")) {
      // 9 is the length of "LOCATION:", so the value starts after the colon; an empty value is
      // skipped.
      std::string_view value = trim(line.substr(9));
      if (!value.empty()) out.emplace_back(value);
    }
  }
  return out;
}

bool split_url(std::string_view url, Url* out) {
  url = trim(url);
  // Any scheme is accepted; only the "://" separator is required.
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  size_t slash = rest.find('/');
  std::string_view host_part = rest.substr(0, slash);
  Url u;
  u.host_part = std::string(host_part);
  u.path = slash == std::string_view::npos ? std::string{} : std::string(rest.substr(slash));
  std::string host;
  // Port is 80 when the host part names none; on either failure *out is left untouched, because u
  // is moved in only on success.
  if (!split_host_port(host_part, 80, &host, &u.port)) return false;
  if (!parse_ipv4(host, &u.addr)) return false;
  *out = std::move(u);
  return true;
}

std::string element_text(std::string_view body, std::string_view name) {
  std::string open;
  open.append("<").append(name).append(">");
  std::string close;
  close.append("</").append(name).append(">");
  // Tags are matched exactly and case-sensitively; the closing tag is searched only after the
  // opening one.
  size_t start = body.find(open);
  if (start == std::string_view::npos) return {};
  start += open.size();
  size_t end = body.find(close, start);
  if (end == std::string_view::npos) return {};
  return std::string(trim(body.substr(start, end - start)));
}

bool parse_description(std::string_view body, std::string_view host_part, std::string_view target,
                       Description* out) {
  Description d;
  d.friendly_name = element_text(body, "friendlyName");
  d.model_name = element_text(body, "modelName");
  d.url_base = element_text(body, "URLBase");
  if (d.url_base.empty()) d.url_base = "http://" + std::string(host_part) + "/";
  if (d.url_base.back() != '/') d.url_base += '/';

  // The service is found only through an exact serviceType element; its controlURL is read between
  // that tag and the next </service>.
  std::string service = "<serviceType>" + std::string(target) + "</serviceType>";
  size_t at = body.find(service);
  if (at != std::string_view::npos) {
    std::string_view piece = body.substr(at + service.size());
    piece = piece.substr(0, piece.find("</service>"));
    std::string control = element_text(piece, "controlURL");
    if (!control.empty() && control.front() == '/') {
      control = d.url_base + control.substr(1);
    } else if (!control.empty() && control.find("://") == std::string::npos) {
      // a relative path without the slash is still relative to the base
      control = d.url_base + control;
    }
    d.control_url = std::move(control);
  }
  // out is filled even when false is returned, so names and base stay available.
  bool found = !d.control_url.empty();
  *out = std::move(d);
  return found;
}

std::string_view answer_body(std::string_view answer) {
  // A CRLF pair is preferred; a bare LF pair is the fallback.
  size_t end = answer.find("\r\n\r\n");
  if (end != std::string_view::npos) return answer.substr(end + 4);
  end = answer.find("\n\n");
  if (end != std::string_view::npos) return answer.substr(end + 2);
  return answer;
}

bool answer_complete(std::string_view answer) {
  size_t end = answer.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  // The header keeps its final CRLF so each of its lines ends in one; body counts bytes after the
  // empty line.
  std::string_view header = answer.substr(0, end + 2);
  size_t body = answer.size() - (end + 4);
  while (!header.empty()) {
    size_t nl = header.find("\r\n");
    std::string_view line = header.substr(0, nl);
    header = nl == std::string_view::npos ? std::string_view{} : header.substr(nl + 2);
    if (!starts_with_nocase(line, "Content-Length:")) continue;
    std::string_view digits = trim(line.substr(15));
    // Nine digits at most keep len below 10^9, so the arithmetic cannot overflow; an empty, longer
    // or non-digit value means incomplete.
    if (digits.empty() || digits.size() > 9) return false;
    size_t len = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      len = len * 10 + static_cast<size_t>(c - '0');
    }
    // Only the first Content-Length line decides, e.g. 120 announced with 150 bytes after the
    // header is complete.
    return body >= len;
  }
  // Without Content-Length the answer never counts as complete here.
  return false;
}

std::string description_request(const Url& location) {
  return "GET " + location.path + " HTTP/1.1\r\nHOST: " + location.host_part + "\r\nACCEPT-LANGUAGE: en\r\n\r\n";
}

std::string soap_request(const Url& control, std::string_view target, std::string_view action,
                         std::string_view arguments) {
  std::string body = "<?xml version=\"1.0\"?><s:Envelope\r\n    xmlns:s=\"";
  body += kSoapEnvelopeNs;
  body += "\"\r\n    s:encodingStyle=\"";
  body += kSoapEncodingNs;
  body += "\">\r\n  <s:Body>\r\n    <u:";
  body += action;
  body += " xmlns:u=\"";
  body += target;
  body += "\">\r\n";
  body += arguments;
  body += "    </u:";
  body += action;
  body += ">\r\n  </s:Body>\r\n</s:Envelope>\r\n\r\n";

  // Content-Length is the byte size of the envelope built above, and SOAPAction is "target#action"
  // in quotes.
  std::string r = "POST " + control.path + " HTTP/1.1\r\nHOST: " + control.host_part +
                  "\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"";
  r += target;
  r += '#';
  r += action;
  r += "\"\r\n\r\n";
  r += body;
  return r;
}

std::string add_mapping_arguments(uint16_t external_port, std::string_view protocol, uint16_t internal_port,
                                  std::string_view internal_client, std::string_view description) {
  std::string a;
  append_element(&a, "NewRemoteHost", "");
  append_element(&a, "NewExternalPort", std::to_string(external_port));
  append_element(&a, "NewProtocol", protocol);
  append_element(&a, "NewInternalPort", std::to_string(internal_port));
  append_element(&a, "NewInternalClient", internal_client);
  append_element(&a, "NewEnabled", "1");
  append_element(&a, "NewPortMappingDescription", description);
  append_element(&a, "NewLeaseDuration", "0");
  return a;
}

std::string delete_mapping_arguments(uint16_t external_port, std::string_view protocol) {
  std::string a;
  append_element(&a, "NewRemoteHost", "");
  append_element(&a, "NewExternalPort", std::to_string(external_port));
  append_element(&a, "NewProtocol", protocol);
  return a;
}

}  // namespace wexa::upnp
