/*
 * Tests the text helpers of the UPnP message layer without any network. Some helpers build
 * messages: the SSDP search request, the SOAP control request with its argument lists, and the
 * description GET. Others read them: status lines, LOCATION headers of search answers, numeric
 * http URLs, single XML elements, device descriptions and HTTP answer completeness. Each case
 * fixes the exact text produced or the exact edge case accepted or refused.
 */
#include "nat/upnp_message.h"

#include <gtest/gtest.h>

namespace wexa::upnp {
namespace {

TEST(UpnpMessage, SearchRequestText) {
  // The target is the service URN with the version number appended after a colon.
  EXPECT_EQ(search_target(kIpService, 1), "urn:schemas-upnp-org:service:WANIPConnection:1");
  // The request text is compared byte for byte, so header order and the closing blank line are
  // part of the contract.
  EXPECT_EQ(search_request(search_target(kPppService, 1)),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 6\r\n"
            "ST: urn:schemas-upnp-org:service:WANPPPConnection:1\r\n\r\n");
}

// The status code is the text between the first and second space. status_ok accepts any code
// beginning with '2', even a single digit.
TEST(UpnpMessage, StatusCode) {
  struct Case {
    const char* answer;
    const char* code;
    bool ok;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", "200", true},
      {"HTTP/1.1 204\r\nX: y\r\n", "204", true},
      {"HTTP/1.0 404 Not Found\r\n", "404", false},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n<x>", "500", false},
      {"HTTP/1.1  200 OK\r\n", "", false},  // empty text between the first two blanks
      {"garbage", "", false},
      {"", "", false},
      {"HTTP/1.1 2\r\n", "2", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_code(c.answer), c.code) << c.answer;
    EXPECT_EQ(status_ok(c.answer), c.ok) << c.answer;
  }
}

// LOCATION is matched case-insensitively, only as a whole header name, and only in the header. The
// space after the colon and trailing blanks are optional, and a LOCATION line in the body is
// ignored.
TEST(UpnpMessage, LocationsFromHeaderLinesOnly) {
  std::string answer =
      "HTTP/1.1 200 OK\r\nST: x\r\nlocation: http://10.0.0.1:5000/a.xml\r\nLoCaTiOn:http://10.0.0.1/b.xml \r\n"
      "LOCATIONS: no\r\nXLOCATION: no\r\n\r\nLOCATION: http://10.0.0.1/body.xml\r\n";
  // The second argument caps how many locations are returned.
  auto got = search_locations(answer, 8);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "http://10.0.0.1:5000/a.xml");
  EXPECT_EQ(got[1], "http://10.0.0.1/b.xml");
  // bounded count, and bare LF line ends are read as well
  std::string many;
  for (int i = 0; i < 100; ++i) many += "LOCATION: http://10.0.0.1/" + std::to_string(i) + "\n";
  // 100 LF-terminated LOCATION lines with a cap of 8 give exactly 8.
  EXPECT_EQ(search_locations("HTTP/1.1 200 OK\n" + many, 8).size(), 8u);
  // An empty LOCATION value is dropped rather than returned as an empty string.
  EXPECT_TRUE(search_locations("HTTP/1.1 200 OK\r\nLOCATION:\r\n", 8).empty());
}

// A leading blank is skipped, the port defaults to 80 and a missing path stays empty. The scheme
// and a numeric host are required, and port 0, ports above 65535 and empty ports or hosts are
// refused.
TEST(UpnpMessage, SplitUrl) {
  Url u;
  ASSERT_TRUE(split_url(" http://192.168.1.1:5000/rootDesc.xml", &u));
  EXPECT_EQ(u.host_part, "192.168.1.1:5000");
  EXPECT_EQ(u.port, 5000);
  EXPECT_EQ(u.path, "/rootDesc.xml");
  ASSERT_TRUE(split_url("http://10.1.2.3", &u));
  EXPECT_EQ(u.host_part, "10.1.2.3");
  EXPECT_EQ(u.port, 80);
  EXPECT_EQ(u.path, "");
  for (const char* bad : {"10.0.0.1/x", "http://router.local/x", "http://10.0.0.1:0/x", "http://10.0.0.1:99999/",
                          "http://:80/", "http://10.0.0.1:/x", "http:///x", ""})
    EXPECT_FALSE(split_url(bad, &u)) << bad;
}

// element_text takes the first exact open tag and its close tag, and trims surrounding blanks and
// line ends. A stray close tag before the open tag does not end the search.
TEST(UpnpMessage, ElementText) {
  EXPECT_EQ(element_text("<a>1</a><a>2</a>", "a"), "1");
  EXPECT_EQ(element_text("<a x=\"1\">v</a>", "a"), "");  // attributes: not found
  EXPECT_EQ(element_text("<a>open only", "a"), "");
  EXPECT_EQ(element_text("</a><a> v \r\n</a>", "a"), "v");
}

// One description case: the URLBase element to embed, the controlURL text, and the base and
// control URL expected from parse_description.
struct BaseCase {
  const char* url_base_element;
  const char* control;
  const char* want_base;
  const char* want_control;
};

TEST(UpnpMessage, DescriptionJoinsControlUrlToBase) {
  const BaseCase cases[] = {
      {"", "/ctl/IPConn", "http://10.0.0.1:5000/", "http://10.0.0.1:5000/ctl/IPConn"},
      {"<URLBase>http://10.0.0.9:80/</URLBase>", "/ctl/IPConn", "http://10.0.0.9:80/", "http://10.0.0.9:80/ctl/IPConn"},
      {"<URLBase>http://10.0.0.9:80/igd</URLBase>", "/ctl/IPConn", "http://10.0.0.9:80/igd/",
       "http://10.0.0.9:80/igd/ctl/IPConn"},
      {"<URLBase>http://10.0.0.9</URLBase>", "ctl", "http://10.0.0.9/", "http://10.0.0.9/ctl"},
      {"", "http://10.0.0.7:1234/c", "http://10.0.0.1:5000/", "http://10.0.0.7:1234/c"},
  };
  for (const BaseCase& c : cases) {
    std::string body = std::string("<root>") + c.url_base_element +
                       "<friendlyName>Box</friendlyName><modelName>M1</modelName><serviceList>"
                       "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
                       "<controlURL>" + c.control + "</controlURL></service></serviceList></root>";
    Description d;
    // The host argument supplies the default base when the description has no URLBase.
    ASSERT_TRUE(parse_description(body, "10.0.0.1:5000", search_target(kIpService, 1), &d)) << c.control;
    EXPECT_EQ(d.url_base, c.want_base);
    EXPECT_EQ(d.control_url, c.want_control);
    EXPECT_EQ(d.friendly_name, "Box");
    EXPECT_EQ(d.model_name, "M1");
  }
}

// Each case has no usable service, so parse_description returns false.
TEST(UpnpMessage, DescriptionWithoutTheService) {
  const std::string target = search_target(kIpService, 1);
  Description d;
  // another service only
  EXPECT_FALSE(parse_description("<service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1"
                                 "</serviceType><controlURL>/p</controlURL></service>",
                                 "10.0.0.1", target, &d));
  // url_base is filled in even when parsing fails.
  EXPECT_EQ(d.url_base, "http://10.0.0.1/");
  // the service has no controlURL of its own: the next service's is not taken
  EXPECT_FALSE(parse_description("<serviceType>" + target + "</serviceType></service>"
                                 "<service><controlURL>/other</controlURL></service>",
                                 "10.0.0.1", target, &d));
  EXPECT_TRUE(d.control_url.empty());
  // serviceType written with blanks inside the element is not the service
  EXPECT_FALSE(parse_description("<serviceType> " + target + "</serviceType><controlURL>/c</controlURL>",
                                 "10.0.0.1", target, &d));
  EXPECT_FALSE(parse_description("", "10.0.0.1", target, &d));
}

// The body is everything after the first blank line; without one the whole text is returned.
TEST(UpnpMessage, AnswerBody) {
  EXPECT_EQ(answer_body("HTTP/1.1 200 OK\r\nA: b\r\n\r\n<x/>"), "<x/>");
  EXPECT_EQ(answer_body("no header end"), "no header end");
}

// An answer is complete only when its header has ended and carries a Content-Length equal to the
// body length. The name may be any case and the value may have blanks; an absent, negative,
// oversized or body-only length means it is not complete.
TEST(UpnpMessage, AnswerComplete) {
  struct Case {
    const char* answer;
    bool complete;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n<x/>", true},
      {"HTTP/1.1 200 OK\r\ncontent-length:5\r\n\r\n<x/>", false},
      {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH:  0 \r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n", false},  // header not ended
      {"HTTP/1.1 200 OK\r\n\r\n<x/>", false},                 // ends only at close
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\n\r\nContent-Length: 0\r\n\r\n", false},  // in the body
  };
  for (const Case& c : cases) EXPECT_EQ(answer_complete(c.answer), c.complete) << c.answer;
}

// The SOAP request POSTs to the URL's path with HOST taken from host_part, and its SOAPAction is
// the quoted "target#action".
TEST(UpnpMessage, SoapRequestText) {
  Url u;
  ASSERT_TRUE(split_url("http://10.0.0.1:5000/ctl/IPConn", &u));
  const std::string target = search_target(kIpService, 1);
  // Delete arguments always send an empty NewRemoteHost.
  std::string args = delete_mapping_arguments(30050, "TCP");
  EXPECT_EQ(args, "<NewRemoteHost></NewRemoteHost><NewExternalPort>30050</NewExternalPort><NewProtocol>TCP</NewProtocol>");
  std::string req = soap_request(u, target, "DeletePortMapping", args);
  std::string body =
      "<?xml version=\"1.0\"?><s:Envelope\r\n    xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"\r\n"
      "    s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n  <s:Body>\r\n"
      "    <u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\r\n" +
      args + "    </u:DeletePortMapping>\r\n  </s:Body>\r\n</s:Envelope>\r\n\r\n";
  // Content-Length is checked against the exact envelope built above, so any change to the
  // envelope text must keep the two in step.
  EXPECT_EQ(req, "POST /ctl/IPConn HTTP/1.1\r\nHOST: 10.0.0.1:5000\r\nContent-Length: " +
                     std::to_string(body.size()) +
                     "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
                     "SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#DeletePortMapping\"\r\n\r\n" +
                     body);
  // Add arguments come in a fixed order and always send NewEnabled 1 and lease 0.
  EXPECT_EQ(add_mapping_arguments(30050, "UDP", 8080, "10.0.0.5", "Wexa Player TCP Port:30050"),
            "<NewRemoteHost></NewRemoteHost><NewExternalPort>30050</NewExternalPort><NewProtocol>UDP</NewProtocol>"
            "<NewInternalPort>8080</NewInternalPort><NewInternalClient>10.0.0.5</NewInternalClient>"
            "<NewEnabled>1</NewEnabled><NewPortMappingDescription>Wexa Player TCP Port:30050"
            "</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>");
  // The description GET uses the URL's path and host_part, as the SOAP request does.
  EXPECT_EQ(description_request(u), "GET /ctl/IPConn HTTP/1.1\r\nHOST: 10.0.0.1:5000\r\nACCEPT-LANGUAGE: en\r\n\r\n");
}

}  // namespace
}  // namespace wexa::upnp
