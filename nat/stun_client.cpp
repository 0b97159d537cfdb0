/*
 * Runs classic STUN NAT detection. It opens two UDP sockets on adjacent ports and sends numbered
 * binding requests in rounds until each is answered or the rounds run out. The answers are
 * recorded in NatObservations and reduced to a NAT type code with flag bits. Each request's test
 * number is the first byte of its transaction ID, and that byte alone matches answers to tests.
 * detect_nat_type tests a primary server, falls back to a secondary on Blocked or Error, and
 * stores the code in the process state.
 */
#include "nat/stun_client.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/bytes.h"
#include "common/log.h"
#include "common/netaddr.h"
#include "common/process_state.h"
#include "nat/stun_socket.h"
#include "platform/net.h"
#include "platform/ticks.h"
#include "platform/waiter.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace wexa {

namespace {

// The wait between two rounds of requests once anything has been sent, and how many quiet
// rounds end the test.
constexpr uint32_t kRoundMs = 150;
constexpr int kMaxRounds = 6;
// A pause after each request so that a burst of them does not arrive as one.
constexpr uint32_t kSendGapMs = 10;
// A hard bound on one test: a sender that never lets the waits run out must not hold the
// start-up forever. Two full runs of rounds (before and after the first answer) fit well inside.
constexpr uint32_t kTestLimitMs = 5000;

// Seeds from the processor time-stamp counter where available, otherwise from the steady clock.
uint64_t seed_value() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

// The generator's values are used as 15-bit numbers wherever they are combined.
uint32_t rand15() {
  static std::once_flag seeded;
  // call_once seeds the shared rand() generator exactly once, even if several threads draw.
  std::call_once(seeded, [] { std::srand(static_cast<unsigned>(seed_value())); });
  return static_cast<uint32_t>(std::rand()) & 0x7FFF;
}

void pause_after_send() {
  uint32_t start = tick_count();
  for (;;) {
    // Unsigned subtraction keeps elapsed correct across a tick-counter wrap. The loop repeats
    // because a sleep may end early: elapsed 3 sleeps 8 ms, and the function returns once elapsed
    // exceeds 10.
    uint32_t elapsed = tick_count() - start;
    if (elapsed > kSendGapMs) return;
    sleep_ms(kSendGapMs + 1 - elapsed);
  }
}

void send_test(SocketHandle s, uint8_t test, const StunAddress& dest, bool verbose) {
  std::vector<uint8_t> req = stun_encode(stun_test_request(test));
  if (verbose)
    log_info("Sending test %u to %s:%u", unsigned{test}, ipv4_text(ipv4_net(dest.addr)).c_str(),
             unsigned{dest.port});
  stun_send(s, req.data(), req.size(), dest, verbose);
  pause_after_send();
}

}  // namespace

const char* nat_type_text(int code) {
  switch (code) {
    case kNatOpen:
      return "Open";
    case kNatFullCone:
      return "Full Cone Nat";
    case kNatAddressRestricted:
      return "Address Restricted Nat";
    case kNatPortRestricted:
      return "Port Restricted Nat";
    case kNatSymmetric:
      return "Symmetric Nat";
    case kNatSymmetricFirewall:
      return "Symmetric Firewall";
    case kNatBlocked:
      return "Blocked or could not reach STUN server";
    case kNatError:
      return "Some error detetecting NAT type";
    default:
      return "Unkown NAT type";
  }
}

bool stun_parse_server(std::string_view text, StunAddress* server) {
  // "host:abc" keeps 3478 because strtol stops at 'a'. "host:" parses no digits, so end already
  // sits on the terminator, the port becomes 0 and fails. "host:80" fails the 1024 lower bound.
  std::string s(text.substr(0, 511));
  std::string host = s;
  long port = kStunDefaultPort;
  if (auto colon = s.find(':'); colon != std::string::npos) {
    host = s.substr(0, colon);
    const char* digits = s.c_str() + colon + 1;
    char* end = nullptr;
    long v = std::strtol(digits, &end, 10);
    if (*end == '\0') port = v;  // otherwise not a plain number: the default stands
  }
  if (port < 1024 || port > 65534) return false;

  uint32_t net = 0;
  if (!host.empty() && host[0] >= '0' && host[0] <= '9') {
    if (!parse_ipv4(host, &net)) return false;
  } else if (int err = 0; !resolve_host(host, &net, &err)) {
    log_warn("error was %d", err);
    return false;
  }
  server->addr = ipv4_host(net);
  server->port = static_cast<uint16_t>(port);
  return true;
}

uint32_t stun_random32() {
  uint32_t hi = rand15();
  // Bits 15 and 31 are always zero, because each half has only 15 bits.
  return (hi << 16) + rand15();
}

// Example: 0x12345 masks to 0x2345, and setting bit 14 gives 0x6345, port 25413. Socket b then
// uses 25414.
uint16_t stun_random_port() { return static_cast<uint16_t>((stun_random32() & 0x3FFF) | 0x4000); }

StunMessage stun_test_request(uint8_t test) {
  StunMessage m;
  m.type = kStunBindingRequest;
  // The 16-byte ID is filled from four random words, then its first byte is overwritten with the
  // test number. Tests 10 and 11 carry no change flags.
  for (size_t i = 0; i < 16; i += 4) store_le32(m.id.data() + i, stun_random32());
  m.id[0] = test;
  uint32_t flags = 0;
  if (test == 2 || test == 4) flags = kStunChangeIp;
  if (test == 3) flags = kStunChangePort;
  m.change_request = flags;
  return m;
}

int stun_classify(const NatObservations& o) {
  if (!o.test1) return kNatBlocked;
  if (!o.behind_nat) return o.test2 ? kNatOpen : kNatSymmetricFirewall;
  if (o.test2) return kNatFullCone;
  if (!o.mapped_same) return kNatSymmetric;
  return o.test3 ? kNatAddressRestricted : kNatPortRestricted;
}

int stun_result(const NatObservations& o) {
  int r = stun_classify(o);
  // The hairpin bit is set when the hairpin test went unanswered. Port Restricted without hairpin
  // and with the port preserved is 3 | 0x08 | 0x10 = 0x1b.
  if (!o.hairpin) r |= kNatResultNoHairpin;
  if (o.preserves_port) r |= kNatResultPreservesPort;
  return r;
}

std::string stun_report_text(int result) {
  // Only codes 1-4 get the port and hairpin words, and the symmetric firewall gets only the
  // hairpin word. For 0x1b the lines are "Primary: Port Restricted Nat, preserves ports, no
  // hairpin" and "Return value is 0x1b".
  int code = result < 0 ? kNatError : (result & 7);
  std::string s = "Primary: ";
  s += nat_type_text(code);
  const char* hairpin = (result & kNatResultNoHairpin) ? ", no hairpin" : ", will hairpin";
  if (code >= kNatFullCone && code <= kNatSymmetric) {
    s += (result & kNatResultPreservesPort) ? ", preserves ports" : ", random port";
    s += hairpin;
  } else if (code == kNatSymmetricFirewall) {
    s += hairpin;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(result));
  s += "\t\nReturn value is 0x";
  s += hex;
  s += "\n";
  return s;
}

int stun_nat_test(std::string_view server_text, uint16_t local_port, NatObservations* obs_out, bool verbose) {
  log_info("STUN client version 0.94");
  StunAddress server;
  // A server that cannot be named counts as one that never answers.
  bool have_server = stun_parse_server(server_text, &server);

  uint16_t port = local_port != 0 ? local_port : stun_random_port();
  Socket a, b;
  // Socket b uses port + 1, so a local port of 0xFFFF opens neither socket and the test returns
  // -1.
  if (port < 0xFFFF) {
    a = Socket(stun_open_port(port, 0, verbose));
    b = Socket(stun_open_port(static_cast<uint16_t>(port + 1), 0, verbose));
  }
  if (!a.valid() || !b.valid()) {
    log_error("Some problem opening port/interface to send on");
    return -1;
  }

  NatObservations o;
  o.local_port = port;
  StunAddress target = server;  // test I(2) goes here once the changed address is known
  o.changed = target;
  int counter = 0;
  uint32_t started = tick_count();
  uint8_t buf[kStunBufferSize];
  SocketWaiter waiter;
  waiter.add(a.get(), kNetRead);
  waiter.add(b.get(), kNetRead);

  while (have_server) {
    // The first wait is 0 ms, so the first round goes out at once. Each later quiet 150 ms wait
    // resends every test still unanswered.
    int r = waiter.wait(counter == 0 ? 0 : kRoundMs);
    if (r == kWaitFailed || r == kWaitWoken) {
      int e = errno;
      log_error("Error %d %s in select", e, std::strerror(e));
      return -1;
    }
    if (r == kWaitTimeout) {
      if (++counter > kMaxRounds) break;
      if (!o.test1) send_test(a.get(), 1, server, verbose);
      if (o.test1 && !o.test1b && target.addr != 0 && target.port != 0) send_test(a.get(), 10, target, verbose);
      if (!o.test2) send_test(b.get(), 2, server, verbose);
      if (!o.test3) send_test(b.get(), 3, server, verbose);
      // The hairpin test sends from socket a to our own mapped address.
      if (o.test1 && !o.hairpin && o.mapped.addr != 0 && o.mapped.port != 0)
        send_test(a.get(), 11, o.mapped, verbose);
    } else {
      for (size_t i = static_cast<size_t>(r); i < waiter.count(); ++i) {
        if (!waiter.events(i).has(kNetRead)) continue;
        size_t len = 0;
        StunAddress from;
        stun_receive(waiter.socket(i), buf, &len, &from, verbose);
        StunMessage msg;
        std::string why;
        // A rejected message still carries its transaction ID, and that alone counts.
        if (!stun_parse(buf, len, &msg, &why) && verbose) log_info("%s", why.c_str());
        switch (msg.id[0]) {
          case 1:
            if (!o.test1) {
              o.mapped = msg.mapped.value_or(StunAddress{});
              target.addr = msg.changed ? msg.changed->addr : 0;
              o.changed = target;
              o.preserves_port = o.mapped.port == port;
              counter = 0;
            }
            o.test1 = true;
            break;
          case 2:
            o.test2 = true;
            break;
          case 3:
            o.test3 = true;
            break;
          case 10:
            if (!o.test1b) o.mapped_same = msg.mapped.value_or(StunAddress{}) == o.mapped;
            o.test1b = true;
            break;
          case 11:
            o.hairpin = true;
            break;
          default:
            break;
        }
      }
    }
    // Checked on every iteration, so a steady stream of packets cannot hold the loop past 5
    // seconds.
    if (tick_count() - started > kTestLimitMs) break;
  }

  // Binding to the mapped address works only when it is one of ours.
  Socket probe(stun_open_port(0, o.mapped.addr, false));
  o.behind_nat = !probe.valid();
  probe.close();

  int result = stun_result(o);
  // The report keeps its two lines; each becomes a log line of its own.
  const std::string report = stun_report_text(result);
  // Splitting at each '\n' logs two lines, the first ending in the tab. After the final newline,
  // at equals the size and the loop stops without logging an empty line.
  for (size_t at = 0, end; at < report.size(); at = end + 1) {
    end = report.find('\n', at);
    if (end == std::string::npos) end = report.size();
    log_info("%s", report.substr(at, end - at).c_str());
  }
  if (obs_out) *obs_out = o;
  return result;
}

std::string nat_summary_line(int code, const NatObservations& o) {
  static const char* const kNames[] = {"open",      "full-cone",          "address-restricted",
                                       "port-restricted", "symmetric", "symmetric-firewall",
                                       "blocked (no STUN server answered)", "error (no test could run)"};
  std::string s = "NAT type: ";
  s += (code >= 0 && code <= kNatError) ? kNames[code] : "unknown";
  if (o.test1) {
    s += ", external " + ipv4_text(ipv4_net(o.mapped.addr)) + ":" + std::to_string(o.mapped.port);
  }
  return s;
}

uint8_t detect_nat_type(const HostPort& primary, const HostPort& secondary, NatObservations* obs, bool verbose) {
  NatObservations seen;
  // Each run clears seen and writes its code to the process state, so after a fallback both hold
  // the secondary's result. r & 7 drops the flag bits.
  auto run = [&seen, verbose](const HostPort& h) {
    seen = NatObservations{};
    int r = stun_nat_test(h.host + ":" + std::to_string(h.port), 0, &seen, verbose);
    uint8_t code = static_cast<uint8_t>(r < 0 ? kNatError : (r & 7));
    process().nat_type = code;
    return code;
  };
  uint8_t code = run(primary);
  // Codes 6 and 7 trigger the single fallback.
  if (code >= kNatBlocked) code = run(secondary);
  log_info("%s", nat_summary_line(code, seen).c_str());
  if (obs) *obs = seen;
  return code;
}

uint8_t detect_nat_type() {
  const Deployment& d = deployment();
  // Uses the deployment's configured STUN hosts, with no observations returned and non-verbose
  // sends.
  return detect_nat_type(d.stun_primary, d.stun_secondary);
}

}  // namespace wexa
