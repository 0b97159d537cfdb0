// NAT type detection with classic STUN binding requests (tests I, II, III, I towards the changed
// address, and a hairpin test), reduced to the one-byte NAT type code the engine and the
// index-server client act on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/deployment.h"
#include "nat/stun_message.h"

namespace wexa {

// NAT type codes.
enum : uint8_t {
  kNatOpen = 0,
  kNatFullCone = 1,
  kNatAddressRestricted = 2,
  kNatPortRestricted = 3,
  kNatSymmetric = 4,
  kNatSymmetricFirewall = 5,
  kNatBlocked = 6,
  kNatError = 7,
};

// Bits of a single test's result above the code.
constexpr int kNatResultNoHairpin = 0x08;
constexpr int kNatResultPreservesPort = 0x10;

constexpr uint16_t kStunDefaultPort = 3478;

// Report text of a code ("Open", "Full Cone Nat", ...).
const char* nat_type_text(int code);

// Parses "host[:port]": at most 511 characters are looked at; a port that is missing or not a
// plain number is 3478; ports below 1024 or above 65534 fail. A host starting with a digit must
// be a dotted quad; anything else is resolved by name ("error was N" on standard output when
// it does not resolve). The address comes back in host order.
bool stun_parse_server(std::string_view text, StunAddress* server);

// 32-bit random value from two 15-bit draws, and a random port in 16384-32767.
uint32_t stun_random32();
uint16_t stun_random_port();

// The binding request of test n (1, 2, 3, 10 or 11): a random transaction ID whose first byte
// is n, and the CHANGE-REQUEST flags of that test.
StunMessage stun_test_request(uint8_t test);

// What one NAT test saw.
struct NatObservations {
  bool test1 = false;      // binding answered
  bool test2 = false;      // answered from the other address and port
  bool test3 = false;      // answered from the other port
  bool test1b = false;     // test I towards the changed address answered
  bool hairpin = false;    // our own mapped address reached us
  bool behind_nat = false;
  bool mapped_same = true;  // the changed address saw the same mapping
  bool preserves_port = false;
  StunAddress mapped;       // from the first test I answer
  StunAddress changed;      // where test I(2) went
  uint16_t local_port = 0;  // of the first test socket
};

// Code 0-6 from the observations.
int stun_classify(const NatObservations& o);
// The single-test result: the code plus the hairpin and port-preservation bits.
int stun_result(const NatObservations& o);
// The report lines for a result ("Primary: ...\t\nReturn value is 0x...\n").
std::string stun_report_text(int result);
// The detection's outcome as one line for the operator, e.g.
// "NAT type: port-restricted, external 203.0.113.7:40123" (no address when test I went
// unanswered).
std::string nat_summary_line(int code, const NatObservations& o);

// One NAT test against the server text with the given local port (0 = random); writes its
// report to standard output. Returns the single-test result, or -1 when its sockets cannot be
// opened or waiting on them fails. obs (optional) receives what the test saw.
int stun_nat_test(std::string_view server, uint16_t local_port, NatObservations* obs = nullptr,
                  bool verbose = false);

// The detection: test the primary host; when that gives Blocked or Error, test the secondary
// host once and keep its code, whatever it is. Stores the code in the process's NAT type and
// returns it, and logs nat_summary_line. obs (optional) receives what the last test run saw. The overload without
// arguments uses WEXA_STUN_SERVERS.
uint8_t detect_nat_type(const HostPort& primary, const HostPort& secondary, NatObservations* obs = nullptr,
                        bool verbose = false);
uint8_t detect_nat_type();

}  // namespace wexa
