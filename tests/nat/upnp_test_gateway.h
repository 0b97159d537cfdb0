// A small router for the port-mapper tests, all on loopback: it answers the multicast search on
// a UDP port of its own, serves a device description and a SOAP control endpoint on a TCP port,
// and records every request. Each misbehaviour a real or hostile gateway might show is a switch.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nat/upnp_mapper.h"
#include "platform/net.h"
#include "platform/ticks.h"

namespace wexa::test {

// One request as serve() parsed it. Without a SOAPAction header the action and argument fields
// stay empty; with one, an argument element that is absent reads as "?".
struct GatewayRequest {
  std::string method;   // GET / POST
  std::string path;
  std::string action;   // from the SOAPAction header: the part after '#'
  std::string soap_action_header;
  std::string external_port, protocol, internal_port, internal_client, description, lease;
  std::string text;     // the whole request
};

// Text between <name> and </name>, written here independently of the code under test.
inline std::string xml_value(const std::string& s, const std::string& name) {
  // "?" marks a missing element, so tests can tell it apart from an empty value.
  auto a = s.find("<" + name + ">");
  if (a == std::string::npos) return "?";
  // Skips the open tag itself: the name plus its two angle brackets.
  a += name.size() + 2;
  auto b = s.find("</" + name + ">", a);
  return b == std::string::npos ? "?" : s.substr(a, b - a);
}

inline std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// A device description with one WANIPConnection service. `url_base_element` is written as is
// ("" for none); "{HOST}" stands for the gateway's "127.0.0.1:port".
inline std::string igd_description(const std::string& url_base_element, const std::string& control_url,
                                   const std::string& service = "WANIPConnection") {
  // The wanted service sits in a nested device after a Layer3Forwarding service with its own
  // controlURL. A parser that took the first controlURL would pick the wrong one.
  return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\r\n" + url_base_element +
         "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
         "<friendlyName>Loopback Gateway</friendlyName><modelName>LG-1</modelName>"
         "<serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>"
         "<controlURL>/ctl/L3F</controlURL></service></serviceList>"
         "<deviceList><device><serviceList>"
         "<service><serviceType>urn:schemas-upnp-org:service:" + service + ":1</serviceType>"
         "<serviceId>urn:upnp-org:serviceId:" + service + "1</serviceId>"
         "<controlURL>" + control_url + "</controlURL><eventSubURL>/evt/c</eventSubURL></service>"
         "</serviceList></device></deviceList></device></root>\r\n";
}

// Defaults describe a well-behaved gateway; each test changes only the fields it needs.
struct GatewayOptions {
  // The search answer; "{LOCATION}" becomes the description URL. Empty: never answer.
  std::string ssdp_answer =
      "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:service:WANIPConnection:1\r\n"
      "USN: uuid:00000000-0000-0000-0000-000000000001::urn:schemas-upnp-org:service:WANIPConnection:1\r\n"
      "EXT:\r\nSERVER: Test/1.0 UPnP/1.0 LG/1.0\r\nLOCATION: {LOCATION}\r\n\r\n";
  std::string description_path = "/rootDesc.xml";
  std::string description = igd_description("", "/ctl/IPConn");
  // Any value other than 200 is sent with the reason "Error".
  int description_status = 200;
  size_t description_padding = 0;  // bytes of filler before the description (a huge answer)
  // POSTs to any other path get a 404, which exposes a wrongly joined control URL.
  std::string control_path = "/ctl/IPConn";
  uint32_t http_delay_ms = 0;      // wait before answering a description request
  uint32_t soap_delay_ms = 0;      // wait before answering a control request
  bool http_silent = false;        // close HTTP connections without answering
  uint32_t keep_open_ms = 0;       // after answering, keep the connection open this long
  int refuse_adds = 0;             // refuse this many AddPortMapping requests first; -1 = all
  bool refuse_deletes = false;
};

// One background thread polls both sockets and serves each connection to the end before the next
// one, so a serve delay also delays search answers. Tests read the logs through copies taken under
// mu_.
class TestGateway {
 public:
  // Both sockets bind loopback port 0 so the system picks free ports; any failure aborts the test
  // binary.
  explicit TestGateway(GatewayOptions o) : opt_(std::move(o)) {
    uint32_t lo = htonl(INADDR_LOOPBACK);
    udp_ = Socket::udp();
    tcp_ = Socket::tcp();
    set_reuse_addr(tcp_.get());
    if (bind_ipv4(udp_.get(), lo, 0) != NetError::kOk || bind_ipv4(tcp_.get(), lo, 0) != NetError::kOk ||
        listen_socket(tcp_.get(), 16) != NetError::kOk)
      std::abort();
    // Reads back the chosen ports, which are needed for host_, location() and config().
    local_endpoint(udp_.get(), nullptr, &ssdp_port_);
    local_endpoint(tcp_.get(), nullptr, &http_port_);
    // Non-blocking sockets let each loop turn check for a datagram and try one accept without
    // stalling.
    set_nonblocking(udp_.get());
    set_nonblocking(tcp_.get());
    host_ = "127.0.0.1:" + std::to_string(http_port_);
    // {HOST} is filled in before the thread starts, so the thread only ever sees the finished
    // description.
    opt_.description = replace_all(opt_.description, "{HOST}", host_);
    // Started last, after every member the thread uses is set.
    thread_ = std::thread([this] { run(); });
  }
  // The loop checks stop_ once per turn, so join waits at most for the current turn and any
  // connection being served.
  ~TestGateway() {
    stop_ = true;
    thread_.join();
  }

  uint16_t ssdp_port() const { return ssdp_port_; }
  uint16_t http_port() const { return http_port_; }
  const std::string& host() const { return host_; }
  std::string location() const { return "http://" + host_ + opt_.description_path; }

  // A mapper configuration that searches here, for a host at 10.0.0.5.
  UpnpConfig config() const {
    UpnpConfig c;
    c.ssdp_addr = htonl(INADDR_LOOPBACK);
    c.ssdp_port = ssdp_port_;
    uint32_t local = 0;
    inet_pton(AF_INET, "10.0.0.5", &local);
    c.local_addr = local;
    return c;
  }

  // Returns a copy, because the gateway thread may append while the test reads.
  std::vector<std::string> searches() const {
    std::lock_guard<std::mutex> l(mu_);
    return searches_;
  }
  std::vector<GatewayRequest> requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  // Description GETs have an empty action and so are never returned here.
  std::vector<GatewayRequest> actions(const std::string& name) const {
    std::vector<GatewayRequest> out;
    for (auto& r : requests())
      if (r.action == name) out.push_back(r);
    return out;
  }

 private:
  // Each turn waits up to 2 ms for a search datagram, then tries one accept.
  void run() {
    while (!stop_) {
      if (wait_readable(udp_.get(), 2)) on_datagram();
      SocketHandle c = accept_socket(tcp_.get(), nullptr, nullptr);
      if (c != kInvalidSocket) serve(Socket(c));
    }
  }

  // Every datagram is recorded, even when the gateway is set never to answer.
  void on_datagram() {
    char buf[4096];
    uint32_t from = 0;
    uint16_t port = 0;
    long n = recv_from(udp_.get(), buf, sizeof buf, &from, &port);
    if (n <= 0) return;
    {
      std::lock_guard<std::mutex> l(mu_);
      searches_.emplace_back(buf, static_cast<size_t>(n));
    }
    if (opt_.ssdp_answer.empty()) return;
    // The answer goes back to the sender's own address and port, with {LOCATION} replaced by the
    // description URL.
    std::string answer = replace_all(opt_.ssdp_answer, "{LOCATION}", location());
    send_to(udp_.get(), answer.data(), answer.size(), from, port);
  }

  // The connection is switched to blocking with a 1000 ms receive timeout, so a client that stops
  // sending cannot hang the gateway thread.
  void serve(Socket c) {
    set_nonblocking(c.get(), false);
    set_recv_timeout(c.get(), 1000);
    std::string req;
    char buf[4096];
    size_t need = std::string::npos;
    // Reads until 64 KiB, or until the header plus its Content-Length have arrived. need stays
    // npos until the header ends.
    while (req.size() < 65536 && (need == std::string::npos || req.size() < need)) {
      long n = recv_bytes(c.get(), buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      size_t end = req.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        size_t len = 0;
        auto cl = req.find("Content-Length: ");
        // Only the exact "Content-Length: " spelling is read (16 characters), and only inside the
        // header.
        if (cl != std::string::npos && cl < end) len = std::strtoul(req.c_str() + cl + 16, nullptr, 10);
        // For example, a header ending at offset 100 with length 50 gives need = 100 + 4 + 50 =
        // 154.
        need = end + 4 + len;
      }
    }
    GatewayRequest r;
    r.text = req;
    // Method is the text before the first space; path is the text between the first and second
    // space.
    r.method = req.substr(0, req.find(' '));
    auto p = req.find(' ');
    if (p != std::string::npos) r.path = req.substr(p + 1, req.find(' ', p + 1) - p - 1);
    auto sa = req.find("SOAPAction: \"");
    if (sa != std::string::npos) {
      // 13 is the length of the header name plus the opening quote.
      r.soap_action_header = req.substr(sa + 13, req.find('"', sa + 13) - sa - 13);
      // Without a '#', find returns npos and npos + 1 wraps to 0, so the whole header becomes the
      // action.
      r.action = r.soap_action_header.substr(r.soap_action_header.find('#') + 1);
      r.external_port = xml_value(req, "NewExternalPort");
      r.protocol = xml_value(req, "NewProtocol");
      r.internal_port = xml_value(req, "NewInternalPort");
      r.internal_client = xml_value(req, "NewInternalClient");
      r.description = xml_value(req, "NewPortMappingDescription");
      r.lease = xml_value(req, "NewLeaseDuration");
    }
    // Refusal is decided under the lock because refuse_adds counts down; -1 is never decremented,
    // so every add is refused.
    bool refuse = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(r);
      if (r.action == "AddPortMapping" && opt_.refuse_adds != 0) {
        refuse = true;
        if (opt_.refuse_adds > 0) --opt_.refuse_adds;
      }
      if (r.action == "DeletePortMapping") refuse = opt_.refuse_deletes;
    }
    // A silent gateway records the request but sends nothing back.
    if (opt_.http_silent) return;
    // POST requests wait soap_delay_ms and GET requests wait http_delay_ms.
    uint32_t delay = r.method == "POST" ? opt_.soap_delay_ms : opt_.http_delay_ms;
    if (delay) sleep_ms(delay);

    std::string status = "404 Not Found", body;
    // Padding spaces come before the description, so a large padding makes the answer huge before
    // any XML appears.
    if (r.method == "GET" && r.path == opt_.description_path) {
      status = std::to_string(opt_.description_status) + (opt_.description_status == 200 ? " OK" : " Error");
      body = std::string(opt_.description_padding, ' ') + opt_.description;
    } else if (r.method == "POST" && r.path == opt_.control_path && !r.action.empty()) {
      if (refuse) {
        status = "500 Internal Server Error";
        body = "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>718</errorCode>"
               "<errorDescription>ConflictInMappingEntry</errorDescription></UPnPError></detail>"
               "</s:Fault></s:Body></s:Envelope>";
      } else {
        status = "200 OK";
        body = "<s:Envelope><s:Body><u:" + r.action + "Response/></s:Body></s:Envelope>";
      }
    }
    // Content-Length is always sent, and "Connection: close" is left out only when the connection
    // is kept open.
    std::string answer = "HTTP/1.1 " + status + "\r\nContent-Type: text/xml\r\nContent-Length: " +
                         std::to_string(body.size()) + (opt_.keep_open_ms ? "\r\n" : "\r\nConnection: close\r\n") + "\r\n" + body;
    set_recv_timeout(c.get(), 0);
    for (size_t sent = 0; sent < answer.size();) {  // ends when the client has gone
      long n = send_bytes(c.get(), answer.data() + sent, answer.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    // Keeps the connection until the client sends or closes, or until keep_open_ms passes, then
    // reads once.
    if (opt_.keep_open_ms && wait_readable(c.get(), opt_.keep_open_ms)) recv_bytes(c.get(), buf, sizeof buf);
  }

  GatewayOptions opt_;
  Socket udp_, tcp_;
  uint16_t ssdp_port_ = 0, http_port_ = 0;
  std::string host_;
  // Set by the destructor and read by the gateway thread each turn.
  std::atomic<bool> stop_{false};
  // Guards searches_, requests_ and the refuse_adds countdown in opt_.
  mutable std::mutex mu_;
  std::vector<std::string> searches_;
  std::vector<GatewayRequest> requests_;
  std::thread thread_;
};

}  // namespace wexa::test
