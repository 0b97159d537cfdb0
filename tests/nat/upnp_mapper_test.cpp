/*
 * Runs UpnpMapper end to end against the loopback TestGateway. Each test builds GatewayOptions,
 * starts a gateway and points a mapper at it through gw.config(). It then calls add_mapping and
 * delete_mapping and checks two things: the mapper's return codes, errors and recorded state, and
 * the searches and SOAP requests the gateway logged. Discovery (search, description fetch, control
 * URL) happens inside the mapper's first call, not in its constructor. Destroying the mapper sends
 * a DeletePortMapping for each mapping still on its list.
 */
#include "nat/upnp_mapper.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "tests/nat/upnp_test_gateway.h"

namespace wexa {
namespace {

using test::GatewayOptions;
using test::TestGateway;

// Sets both ports to `port`. In these tests protocol 0 goes out as TCP and 1 as UDP.
PortMapping peer_mapping(uint16_t port, uint8_t protocol = 0) { return {port, port, protocol, kPeerPortMappingName}; }

// A mapping stays in place while the mapper lives, and the destructor removes every remaining one
// in the order it was added.
TEST(UpnpMapper, MapsAndDeletesAtDestruction) {
  GatewayOptions o;
  // The gateway answers only with the IP service, so the mapper must settle on WANIPConnection
  // even though it searches for PPP first.
  o.ssdp_answer = "HTTP/1.1 200 OK\r\nst: urn:schemas-upnp-org:service:WANIPConnection:1\r\n"
                  "location: {LOCATION}\r\n\r\n";  // header names in lower case
  TestGateway gw(o);
  {
    // No search happens until the first add_mapping, which runs discovery and then sends the SOAP
    // request.
    UpnpMapper m(gw.config());
    ASSERT_EQ(m.add_mapping(peer_mapping(30050), false), kUpnpOk) << m.last_error();
    EXPECT_EQ(m.add_mapping({8081, 0, 1, "UDP Port"}, false), kUpnpOk);

    // one search round: PPP first, then IP
    auto searches = gw.searches();
    // Exactly two datagrams, one per search target. This proves the PPP search is sent even though
    // only the IP one gets a fitting answer.
    ASSERT_EQ(searches.size(), 2u);
    EXPECT_NE(searches[0].find("ST: urn:schemas-upnp-org:service:WANPPPConnection:1\r\n"), std::string::npos);
    EXPECT_NE(searches[1].find("ST: urn:schemas-upnp-org:service:WANIPConnection:1\r\n"), std::string::npos);

    EXPECT_EQ(m.location(), gw.location());
    EXPECT_EQ(m.search_target(), "urn:schemas-upnp-org:service:WANIPConnection:1");
    // The control URL comes from the description joined to the gateway host, not from the search
    // answer.
    EXPECT_EQ(m.control_url(), "http://" + gw.host() + "/ctl/IPConn");
    EXPECT_EQ(m.friendly_name(), "Loopback Gateway");
    EXPECT_EQ(m.model_name(), "LG-1");

    // AddPortMapping requests arrive in call order, so index 0 is the TCP peer mapping and index 1
    // is the UDP one.
    auto adds = gw.actions("AddPortMapping");
    ASSERT_EQ(adds.size(), 2u);
    EXPECT_EQ(adds[0].path, "/ctl/IPConn");
    EXPECT_EQ(adds[0].soap_action_header, "urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping");
    EXPECT_EQ(adds[0].external_port, "30050");
    EXPECT_EQ(adds[0].internal_port, "30050");
    EXPECT_EQ(adds[0].protocol, "TCP");
    // The internal client is the local address from gw.config(), sent as dotted text.
    EXPECT_EQ(adds[0].internal_client, "10.0.0.5");
    // The description ends with the external port after a colon: TCP 30050 gives "...TCP
    // Port:30050".
    EXPECT_EQ(adds[0].description, "Wexa Player TCP Port:30050");
    // Lease 0 asks the gateway for a mapping with no expiry.
    EXPECT_EQ(adds[0].lease, "0");
    EXPECT_EQ(adds[1].external_port, "8081");  // external 0 means the internal port
    EXPECT_EQ(adds[1].protocol, "UDP");
    EXPECT_EQ(adds[1].description, "Wexa Player UDP Port:8081");

    ASSERT_EQ(m.mappings().size(), 2u);
    EXPECT_EQ(m.mappings()[1].external_port, 8081);
    // Nothing is deleted while the mapper is alive.
    EXPECT_TRUE(gw.actions("DeletePortMapping").empty());
  }
  // The mapper's scope has just closed, so these deletes come only from its destructor.
  auto dels = gw.actions("DeletePortMapping");
  ASSERT_EQ(dels.size(), 2u);
  EXPECT_EQ(dels[0].external_port, "30050");
  EXPECT_EQ(dels[0].protocol, "TCP");
  EXPECT_EQ(dels[1].external_port, "8081");
  EXPECT_EQ(dels[1].protocol, "UDP");
  // The destructor reuses the control URL it already found and sends no new search.
  EXPECT_EQ(gw.searches().size(), 2u);  // discovery ran once
}

// Routers answer the search for the PPP service even when they describe only the IP one.
TEST(UpnpMapper, AnswerForTheOtherServiceStillFindsTheDescribedOne) {
  GatewayOptions o;
  // The search answer names the PPP service, but the described service is the IP one; the mapper
  // must take its target from the description.
  o.ssdp_answer = "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:service:WANPPPConnection:1\r\n"
                  "LOCATION: {LOCATION}\r\n\r\n";
  TestGateway gw(o);
  UpnpMapper m(gw.config());
  ASSERT_EQ(m.add_mapping(peer_mapping(30050), false), kUpnpOk) << m.last_error();
  EXPECT_EQ(m.search_target(), "urn:schemas-upnp-org:service:WANIPConnection:1");
  auto adds = gw.actions("AddPortMapping");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].soap_action_header, "urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping");
}

// URL bases with and without a trailing slash or a path prefix must all join the control path with
// exactly one slash.
TEST(UpnpMapper, ControlUrlJoinedToUrlBase) {
  struct Case {
    std::string url_base;
    std::string control;
    std::string want_path;
  } cases[] = {
      {"", "/ctl/IPConn", "/ctl/IPConn"},
      {"<URLBase>http://{HOST}/</URLBase>", "/ctl/IPConn", "/ctl/IPConn"},
      {"<URLBase>http://{HOST}</URLBase>", "/ctl/IPConn", "/ctl/IPConn"},
      {"<URLBase>http://{HOST}/igd</URLBase>", "/ctl/IPConn", "/igd/ctl/IPConn"},
      {"<URLBase>http://{HOST}/igd/</URLBase>", "/ctl/IPConn", "/igd/ctl/IPConn"},
  };
  for (const Case& c : cases) {
    GatewayOptions o;
    o.description = test::igd_description(c.url_base, c.control);
    // The gateway answers control requests only at want_path, so a wrong join gets a 404 and the
    // add fails.
    o.control_path = c.want_path;
    TestGateway gw(o);
    UpnpMapper m(gw.config());
    EXPECT_EQ(m.add_mapping(peer_mapping(30050), false), kUpnpOk) << c.url_base;
    auto adds = gw.actions("AddPortMapping");
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0].path, c.want_path) << c.url_base;
  }
}

// One refusal with retries off: no second attempt, and the refused mapping is not recorded.
TEST(UpnpMapper, RefusedOnceWithoutRetriesIsPortInUse) {
  GatewayOptions o;
  o.refuse_adds = 1;
  TestGateway gw(o);
  UpnpMapper m(gw.config());
  EXPECT_EQ(m.add_mapping(peer_mapping(30050), false), kUpnpPortInUse);
  EXPECT_EQ(m.last_error(), "External NAT port in use");
  EXPECT_EQ(gw.actions("AddPortMapping").size(), 1u);
  EXPECT_TRUE(m.mappings().empty());
}

// With retries on, a refused add is repeated with a random external port while the internal port
// stays 30050. The stored mapping keeps the port the gateway accepted.
TEST(UpnpMapper, RefusedOnceWithRetriesTakesARandomPort) {
  GatewayOptions o;
  o.refuse_adds = 1;
  TestGateway gw(o);
  UpnpMapper m(gw.config());
  ASSERT_EQ(m.add_mapping(peer_mapping(30050), true), kUpnpOk);
  auto adds = gw.actions("AddPortMapping");
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[0].external_port, "30050");
  int second = std::atoi(adds[1].external_port.c_str());
  // The random port must fall within 2049..65534.
  EXPECT_GE(second, 2049);
  EXPECT_LE(second, 65534);
  EXPECT_EQ(adds[1].internal_port, "30050");
  EXPECT_EQ(adds[1].description, "Wexa Player TCP Port:" + adds[1].external_port);
  ASSERT_EQ(m.mappings().size(), 1u);
  EXPECT_EQ(m.mappings()[0].external_port, second);
  EXPECT_EQ(m.mappings()[0].internal_port, 30050);
}

// Every add is refused. The first attempt uses 30050 and 254 random ports follow, for 255 requests
// in all before the mapper gives up.
TEST(UpnpMapper, RetriesStopAfter255Attempts) {
  GatewayOptions o;
  o.refuse_adds = -1;
  TestGateway gw(o);
  UpnpMapper m(gw.config());
  EXPECT_EQ(m.add_mapping(peer_mapping(30050), true), kUpnpPortInUse);
  EXPECT_EQ(m.last_error(), "External NAT port in use: Too many retries");
  auto adds = gw.actions("AddPortMapping");
  ASSERT_EQ(adds.size(), 255u);
  // Index 0 is the requested 30050, so only the retries are range-checked.
  for (size_t i = 1; i < adds.size(); ++i) {
    int p = std::atoi(adds[i].external_port.c_str());
    EXPECT_GE(p, 2049);
    EXPECT_LE(p, 65534);
  }
}

// Ownership is judged against the mapper's own list, and the second argument decides whether the
// entry is removed from it.
TEST(UpnpMapper, DeleteResults) {
  GatewayOptions o;
  TestGateway gw(o);
  auto m = std::make_unique<UpnpMapper>(gw.config());
  ASSERT_EQ(m->add_mapping(peer_mapping(30050), false), kUpnpOk);
  ASSERT_EQ(m->add_mapping(peer_mapping(30051), false), kUpnpOk);

  // matched by external port and protocol
  EXPECT_EQ(m->delete_mapping(peer_mapping(30050, 1), true), kUpnpNotOwned);
  EXPECT_EQ(m->last_error(), "Port mapping not owned by this class");
  // An unknown external port is refused locally, with no request sent to the gateway.
  EXPECT_EQ(m->delete_mapping({1, 30052, 0, "TCP Port"}, true), kUpnpNotOwned);
  EXPECT_TRUE(gw.actions("DeletePortMapping").empty());

  EXPECT_EQ(m->delete_mapping(peer_mapping(30050), false), kUpnpOk);  // kept on the list
  EXPECT_EQ(m->mappings().size(), 2u);
  // Only external port and protocol match, so internal port 9999 and name "x" are ignored here.
  EXPECT_EQ(m->delete_mapping({9999, 30050, 0, "x"}, true), kUpnpOk);  // taken off
  ASSERT_EQ(m->mappings().size(), 1u);
  EXPECT_EQ(m->mappings()[0].external_port, 30051);
  // Two explicit deletes of 30050 plus the destructor's delete of 30051 make three requests in
  // all.
  m.reset();
  auto dels = gw.actions("DeletePortMapping");
  ASSERT_EQ(dels.size(), 3u);
  EXPECT_EQ(dels[2].external_port, "30051");
}

// The gateway refuses the delete, so the mapping stays listed even though removal was asked for.
TEST(UpnpMapper, RefusedDeleteIsReported) {
  GatewayOptions o;
  o.refuse_deletes = true;
  TestGateway gw(o);
  UpnpMapper m(gw.config());
  ASSERT_EQ(m.add_mapping(peer_mapping(30050), false), kUpnpOk);
  EXPECT_EQ(m.delete_mapping(peer_mapping(30050), true), kUpnpNoRouter);
  EXPECT_EQ(m.last_error(), "Error getting StaticPortMappingCollection");
  EXPECT_EQ(m.mappings().size(), 1u);
}

// Local addresses outside the private ranges make the mapper refuse before any network traffic.
TEST(UpnpMapper, PublicAddressGetsNoTraffic) {
  TestGateway gw(GatewayOptions{});
  for (const char* addr : {"127.0.0.1", "11.1.2.3", "169.254.1.1", "172.32.0.1", "192.169.0.1"}) {
    UpnpConfig c = gw.config();
    uint32_t a = 0;
    inet_pton(AF_INET, addr, &a);
    c.local_addr = a;
    UpnpMapper m(c);
    EXPECT_EQ(m.add_mapping(peer_mapping(30050), false), kUpnpNotBehindNat) << addr;
    EXPECT_EQ(m.last_error(), "You aren't behind a Hardware Firewall or Router");
    EXPECT_EQ(m.delete_mapping(peer_mapping(30050), true), kUpnpNotBehindNat);
  }
  // Neither adds nor deletes reached the gateway for any of those addresses.
  EXPECT_TRUE(gw.searches().empty());
  EXPECT_TRUE(gw.requests().empty());
  uint32_t a = 0;
  // Both ends of the 172.16–172.31 block count as behind a router, as do the other listed private
  // ranges.
  for (const char* addr : {"0.1.2.3", "10.9.9.9", "172.16.0.1", "172.31.255.255", "192.168.7.7"}) {
    inet_pton(AF_INET, addr, &a);
    EXPECT_TRUE(behind_router_address(a)) << addr;
  }
}

// A gateway that never answers the search: the search ends by itself after its 500 turns, and
// discovery is not repeated for later calls.
TEST(UpnpMapper, SilentGatewayEndsTheSearch) {
  // An empty answer makes the gateway record searches but never reply.
  GatewayOptions o;
  o.ssdp_answer.clear();
  TestGateway gw(o);
  UpnpMapper m(gw.config());
  // Ends by itself (about five seconds on an idle machine); a hang would not come back.
  EXPECT_EQ(m.add_mapping(peer_mapping(30050), false), kUpnpNoRouter);
  EXPECT_EQ(m.last_error(), "Can not found a UPnP Router");
  size_t searched = gw.searches().size();
  // 500 turns with a search every 100 gives 5 rounds, each sending both targets: 10 datagrams.
  EXPECT_EQ(searched, 10u);  // both targets, every 100 turns
  // After a failed discovery, later calls return kUpnpNoRouter at once without searching again.
  EXPECT_EQ(m.delete_mapping(peer_mapping(30050), true), kUpnpNoRouter);
  EXPECT_EQ(m.add_mapping(peer_mapping(30050), false), kUpnpNoRouter);
  EXPECT_EQ(gw.searches().size(), searched);
}

// Every way a gateway can fail discovery ends in "no router", quickly and without a hang.
TEST(UpnpMapper, HostileOrBrokenGateways) {
  // Starts from default options and applies one change, so each case differs from a working
  // gateway in a single way.
  auto with = [](auto change) {
    GatewayOptions o;
    change(o);
    return o;
  };
  struct Case {
    const char* what;
    GatewayOptions options;
  } cases[] = {
      {"search answer not 2xx",
       with([](GatewayOptions& o) { o.ssdp_answer = "HTTP/1.1 404 Not Found\r\nLOCATION: {LOCATION}\r\n\r\n"; })},
      {"search answer without a known service",
       with([](GatewayOptions& o) {
         o.ssdp_answer = "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: {LOCATION}\r\n\r\n";
       })},
      {"no LOCATION line",
       with([](GatewayOptions& o) {
         o.ssdp_answer = "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:service:WANIPConnection:1\r\n\r\n";
       })},
      {"LOCATION with a host name",
       with([](GatewayOptions& o) {
         // A host name in LOCATION is rejected; only numeric hosts are accepted.
         o.ssdp_answer = "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:service:WANIPConnection:1\r\n"
                         "LOCATION: http://gateway.invalid/rootDesc.xml\r\n\r\n";
       })},
      {"huge search answer",
       with([](GatewayOptions& o) {
         o.ssdp_answer = "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:service:WANIPConnection:1\r\n" +
                         std::string(12000, 'X') + "\r\nLOCATION: {LOCATION}\r\n\r\n";  // past the 10240 bytes read
       })},
      {"description status 500", with([](GatewayOptions& o) { o.description_status = 500; })},
      {"description without the service",
       with([](GatewayOptions& o) { o.description = test::igd_description("", "/ctl/IPConn", "WANEthernetLink"); })},
      {"description without controlURL",
       with([](GatewayOptions& o) { o.description = test::igd_description("", ""); })},
      {"description of a megabyte", with([](GatewayOptions& o) { o.description_padding = 1 << 20; })},
      {"description answered too late", with([](GatewayOptions& o) { o.http_delay_ms = 1200; })},
      {"HTTP closed without an answer", with([](GatewayOptions& o) { o.http_silent = true; })},
  };
  // Each case gets a fresh gateway, and an empty control URL shows that discovery left no partial
  // result behind.
  for (Case& c : cases) {
    TestGateway gw(c.options);
    UpnpMapper m(gw.config());
    EXPECT_EQ(m.add_mapping(peer_mapping(30050), false), kUpnpNoRouter) << c.what;
    EXPECT_TRUE(m.control_url().empty()) << c.what;
    EXPECT_TRUE(gw.actions("AddPortMapping").empty()) << c.what;
  }
}

// A gateway that keeps its connections open is read up to the announced Content-Length.
TEST(UpnpMapper, KeptOpenConnectionsEndAtContentLength) {
  // The gateway holds each connection open for 3000 ms after answering. A 1200 ms delay already
  // fails the description fetch, so success here means the mapper stopped reading at
  // Content-Length rather than waiting for close.
  GatewayOptions o;
  o.keep_open_ms = 3000;
  TestGateway gw(o);
  UpnpMapper m(gw.config());
  ASSERT_EQ(m.add_mapping(peer_mapping(30050), false), kUpnpOk);
  EXPECT_EQ(m.control_url(), "http://" + gw.host() + "/ctl/IPConn");
}

// A control endpoint that answers too late has refused the mapping.
TEST(UpnpMapper, SlowControlEndpointRefuses) {
  // The SOAP answer comes 1200 ms late and is treated as a refusal. With retries off only one
  // request is made.
  GatewayOptions o;
  o.soap_delay_ms = 1200;
  TestGateway gw(o);
  UpnpMapper m(gw.config());
  EXPECT_EQ(m.add_mapping(peer_mapping(30050), false), kUpnpPortInUse);
  EXPECT_EQ(gw.actions("AddPortMapping").size(), 1u);
}

// The search destination comes from WEXA_SSDP when the mapper is made without a configuration.
TEST(UpnpMapperDeathTest, SearchGoesToWexaSsdp) {
  // The "threadsafe" style re-runs the test binary for this test, so the setenv calls and the
  // gateway thread live only in the child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TestGateway gw(GatewayOptions{});
        std::string dest = "127.0.0.1:" + std::to_string(gw.ssdp_port());
        setenv("WEXA_SSDP", dest.c_str(), 1);
        setenv("WEXA_LOCAL_ADDR", "192.168.77.2", 1);
        int r;
        {
          UpnpMapper m;
          r = m.add_mapping(peer_mapping(30050), false);
        }
        bool ok = r == kUpnpOk && gw.searches().size() == 2 && gw.actions("DeletePortMapping").size() == 1 &&
                  gw.actions("AddPortMapping")[0].internal_client == "192.168.77.2";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace wexa
