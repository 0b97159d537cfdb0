// The request handler on its own: every answer of the handler, judged from request texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/digest.h"
#include "common/gateway_hosts.h"
#include "gateway/http_request.h"
#include "gateway_fixture.h"

namespace wexa {
namespace {

using test::GatewayTest;
using test::TestTask;
using test::md5_hex;

// Fixed date for env.today, so the keycode expected in KeycodeOfTheDayFromAddressAndDate is
// reproducible: its digest input ends in "2026" "12" "7", the fields joined as plain decimal
// numbers.
LocalDate december_7() { return {2026, 12, 7}; }

// Each test starts from three published tasks (plain 1000 bytes, nosave 500 bytes flagged kNoSave,
// keyed 300 bytes flagged kKeycode) and an env with send limit 16 and client address 10.1.2.3.
// Every ask runs answer_http_request once and overwrites the one shared answer.
class RequestTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    plain = publish("a.rmvb", test::pattern(1000));
    nosave = publish("b.rmvb", test::pattern(500, 2), to_byte(TaskFlag::kNoSave));
    keyed = publish("c.rmvb", test::pattern(300, 3), to_byte(TaskFlag::kKeycode));
    env.tasks = &source_;
    env.send_limit = 16;
    env.client_addr_net = test::ip("10.1.2.3");
    env.today = december_7;
  }

  // "GET /<total>/<link>/<name><query> HTTP/1.1\r\n" + headers + "\r\n"
  static std::string request(const TestTask* t, const std::string& tail, const std::string& headers = "",
                             uint32_t total = 1000, const std::string& method = "GET") {
    // Always adds "Host: x" and the blank line that ends the head; the default total of 1000
    // matches the size of plain, so tests of keyed pass 300 themselves.
    return method + " /" + std::to_string(total) + "/" + t->link() + "/" + tail + " HTTP/1.1\r\nHost: x\r\n" +
           headers + "\r\n";
  }
  // The returned reference is to the shared member, so it shows whatever the next ask writes
  // there.
  const HttpAnswer& ask(const std::string& text) {
    answer_http_request(env, text.c_str(), text.size(), &answer);
    return answer;
  }
  // Copies the answer text into a string so it can be searched and compared as many times as
  // needed.
  std::string text() const { return std::string(answer.view()); }
  // The Location line an error redirect to error host number `host` is expected to carry.
  static std::string error_location(int host) {
    return "Location: http://" + std::string(error_host(host)) + "/\r\n";
  }

  TestTask* plain = nullptr;
  TestTask* nosave = nullptr;
  TestTask* keyed = nullptr;
  HttpRequestEnv env;
  HttpAnswer answer;
};

TEST_F(RequestTest, ServesWholeFileWithTheLinksTotal) {
  ask(request(plain, "a.rmvb"));
  EXPECT_EQ(answer.kind, HttpAnswerKind::kServe);
  EXPECT_TRUE(answer.keep_open);
  EXPECT_EQ(text(),
            "HTTP/1.1 200 OK\r\nServer: Wexa Server/1.0\r\nContent-Type: application\r\nConnection: Keep-Alive\r\n"
            "Cache-Control: no-cache\r\npragma: no-cache\r\nAccept-Ranges: bytes\r\nContent-Length: 1000\r\n\r\n");
  // Served answers point at the published task, which the connection then streams from.
  EXPECT_EQ(answer.task, plain);
  EXPECT_TRUE(answer.stream);
  // start and end are half-open: end 1000 is one past the last byte, as in the Ranges cases where
  // "100-199" gives 100 and 200.
  EXPECT_EQ(answer.start, 0);
  EXPECT_EQ(answer.end, 1000);

  // The total comes from the link as long as the file has that many bytes; a larger one
  // would promise bytes that never come.
  struct Case {
    // A total up to the file's size is served with that length (600 gives Content-Length 600); one
    // byte more, or the largest uint32, gives 404.
    uint32_t total;
    HttpAnswerKind kind;
    std::string length;
  } cases[] = {
      {600, HttpAnswerKind::kServe, "Content-Length: 600\r\n"},
      {1000, HttpAnswerKind::kServe, "Content-Length: 1000\r\n"},
      {1001, HttpAnswerKind::kNotFound, ""},
      {4294967295u, HttpAnswerKind::kNotFound, ""},
  };
  for (const Case& c : cases) {
    // HEAD is judged by the same length check and gets the same bare 404.
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::to_string(c.total) + " " + method);
      ask(request(plain, "a.rmvb", "", c.total, method));
      EXPECT_EQ(answer.kind, c.kind);
      if (c.kind == HttpAnswerKind::kServe) EXPECT_NE(text().find(c.length), std::string::npos);
      else EXPECT_EQ(text(), "HTTP/1.1 404 Not Found\r\n\r\n");
    }
  }
  // A Range header and a RealMedia agent do not get round the check: total 2000 exceeds the
  // 1000-byte file, so 404.
  ask(request(plain, "a.rmvb", "Range: bytes=10-\r\nUser-Agent: RMA/1.0\r\n", 2000));
  EXPECT_EQ(answer.kind, HttpAnswerKind::kNotFound);
}

// Content-Type by the extension of the name as decoded; the old texts for other names. The
// name only picks the type: whatever it says ("..", "/" once decoded), the file served is the
// link hash's.
TEST_F(RequestTest, ContentTypeByTheNamesExtension) {
  // For names with no known extension a 200 says "application" while a 206 says
  // "application/vnd.rn-realmedia".
  struct Case {
    std::string name;
    std::string whole, ranged;  // the types of a 200 and a 206
  } cases[] = {
      {"clip.mp4", "video/mp4", "video/mp4"},
      {"CLIP.Mp4?at=x", "video/mp4", "video/mp4"},
      {"my%20clip%20%26%20more.webm", "video/webm", "video/webm"},
      {"a%2Emkv", "video/x-matroska", "video/x-matroska"},
      {"a%zz.avi", "video/x-msvideo", "video/x-msvideo"},
      {"song.mp3", "audio/mpeg", "audio/mpeg"},
      {"old.flv", "video/x-flv", "video/x-flv"},
      {"a.rmvb", "application", "application/vnd.rn-realmedia"},
      {"noext", "application", "application/vnd.rn-realmedia"},
      {"a.mp4%00.exe", "application", "application/vnd.rn-realmedia"},
      {"a.mp4%", "application", "application/vnd.rn-realmedia"},
      {"%2e%2e%2f%2e%2e%2fetc%2fpasswd", "application", "application/vnd.rn-realmedia"},
      {"..%2F..%2Fa.mp4", "video/mp4", "video/mp4"},
  };
  // Each name is asked once whole and once with a range; whatever the name decodes to, the task
  // stays plain.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ask(request(plain, c.name));
    ASSERT_EQ(answer.kind, HttpAnswerKind::kServe);
    EXPECT_EQ(answer.task, plain);
    EXPECT_NE(text().find("\r\nContent-Type: " + c.whole + "\r\n"), std::string::npos) << text();
    ask(request(plain, c.name, "Range: bytes=10-\r\n"));
    ASSERT_EQ(answer.kind, HttpAnswerKind::kServe);
    EXPECT_EQ(answer.task, plain);
    EXPECT_NE(text().find("\r\nContent-Type: " + c.ranged + "\r\n"), std::string::npos) << text();
  }
  // The local player gets the name as sent: escapes stay escapes, never line breaks.
  ask(request(plain, "a%0d%0aSet-Cookie:%20x.mp4", "User-Agent: NSPlayer\r\n"));
  // The redirect keeps the escapes as sent, so no CR or LF reaches the Location header and no
  // Set-Cookie line appears.
  ASSERT_EQ(answer.kind, HttpAnswerKind::kLocalRedirect);
  EXPECT_NE(text().find("/a%0d%0aSet-Cookie:%20x.mp4?checksum="), std::string::npos) << text();
  EXPECT_EQ(text().find("\r\nSet-Cookie"), std::string::npos);
}

// A CR or LF anywhere in the path would be copied into the redirect's Location header (a
// client could add headers or a body of its own): 400 before any answer is built, whatever
// path the request would have taken.
TEST_F(RequestTest, LineBreakInThePathIsRefused) {
  // One agent per client class (local player, browser, none, RealMedia), so the refusal is shown
  // to come before any class is chosen.
  const std::string agents[] = {"User-Agent: NSPlayer\r\n", "User-Agent: Mozilla/5.0\r\n", "", "User-Agent: RMA\r\n"};
  // Line breaks in the name and in the query, alone and paired, one pair followed by a body.
  const std::string names[] = {"a.rmvb\r\nSet-Cookie: s=1", "a.rmvb?x=1\nSet-Cookie: s=1", "a\r.rmvb",
                               "a.rmvb?at=1&y=\r\n\r\n<html>"};
  for (const std::string& agent : agents) {
    for (const std::string& name : names) {
      SCOPED_TRACE(agent + name);
      ask(request(plain, name, agent));
      EXPECT_EQ(answer.kind, HttpAnswerKind::kBadRequest);
      EXPECT_FALSE(answer.keep_open);
      EXPECT_EQ(text(),
                "HTTP/1.1 400 Bad Request\r\nServer: Wexa Server/1.0\r\nConnection: close\r\n"
                "Content-Length: 0\r\n\r\n");
    }
  }
  // No hit was counted: refused requests never get as far as a redirect.
  EXPECT_EQ(plain->hits, 0);
  // Line breaks after the request line are the headers' own.
  ask(request(plain, "a.rmvb", "User-Agent: NSPlayer\r\n"));
  EXPECT_EQ(answer.kind, HttpAnswerKind::kLocalRedirect);
  EXPECT_EQ(text().find("Set-Cookie"), std::string::npos);
}

// Worked cases: "400" without a dash means 400 to the end; an end before the start ("500-100") is
// dropped; "-300" is the last 300 bytes, 700-999; an end or suffix past the file is cut to 1000;
// only the first of several ranges is used.
TEST_F(RequestTest, Ranges) {
  struct Case {
    const char* header;
    const char* status;
    const char* length;
    const char* range;  // Content-Range value
    int64_t start, end;
  } cases[] = {
      {"Range: bytes=400-\r\n", "206 Partial content", "600", "bytes 400-999/1000", 400, 1000},
      {"Range: bytes=400\r\n", "206 Partial content", "600", "bytes 400-999/1000", 400, 1000},
      {"Range:bytes=10-\r\n", "206 Partial content", "990", "bytes 10-999/1000", 10, 1000},
      {"Range: bytes=100-199\r\n", "206 Partial content", "100", "bytes 100-199/1000", 100, 200},
      {"Range: bytes=0-0\r\n", "206 Partial content", "1", "bytes 0-0/1000", 0, 1},
      {"Range: bytes=900-5000\r\n", "206 Partial content", "100", "bytes 900-999/1000", 900, 1000},
      {"Range: bytes=500-100\r\n", "206 Partial content", "500", "bytes 500-999/1000", 500, 1000},
      {"Range: bytes=-300\r\n", "206 Partial content", "300", "bytes 700-999/1000", 700, 1000},
      {"Range: bytes=-5000\r\n", "206 Partial content", "1000", "bytes 0-999/1000", 0, 1000},
      {"Range: bytes=0-99,200-299\r\n", "206 Partial content", "100", "bytes 0-99/1000", 0, 100},
      {"Range: bytes=1000-\r\n", "416 Range Not Satisfiable", "0", nullptr, 0, 0},
      {"Range: bytes=99999999999-\r\n", "416 Range Not Satisfiable", "0", nullptr, 0, 0},
      {"Range: bytes=-0\r\n", "416 Range Not Satisfiable", "0", nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    ask(request(plain, "a.rmvb", c.header));
    const std::string t = text();
    EXPECT_EQ(t.rfind(std::string("HTTP/1.1 ") + c.status + "\r\n", 0), 0u) << t;
    EXPECT_NE(t.find(std::string("Content-Length: ") + c.length + "\r\n"), std::string::npos) << t;
    EXPECT_TRUE(answer.keep_open);
    if (c.range) {
      EXPECT_NE(t.find(std::string("Content-Range: ") + c.range + "\r\n"), std::string::npos) << t;
      EXPECT_EQ(answer.start, c.start);
      EXPECT_EQ(answer.end, c.end);
    } else {
      EXPECT_NE(t.find("Content-Range: bytes */1000\r\n"), std::string::npos) << t;
      EXPECT_EQ(answer.kind, HttpAnswerKind::kRangeNotSatisfiable);
    }
  }
}

TEST_F(RequestTest, HeadGetsTheHeadersAndNoStream) {
  // HEAD gets the full 206 head, Content-Range included, but answer.stream is false, so no body
  // follows.
  ask(request(plain, "a.rmvb", "Range: bytes=400-\r\n", 1000, "HEAD"));
  EXPECT_EQ(answer.kind, HttpAnswerKind::kServe);
  EXPECT_FALSE(answer.stream);
  EXPECT_NE(text().find("Content-Range: bytes 400-999/1000\r\n"), std::string::npos);
  // Any method reads its path after its own space.
  ask(request(plain, "a.rmvb", "", 1000, "OPTIONS"));
  EXPECT_EQ(answer.kind, HttpAnswerKind::kServe);
  EXPECT_TRUE(answer.stream);
}

TEST_F(RequestTest, MalformedPathsAnswerNotFound) {
  // The link is 40 hexadecimal characters; the cases below break the path, the name, the query or
  // the task lookup one at a time.
  const std::string link = plain->link();
  const std::string cases[] = {
      "GET /1000/" + link.substr(1) + "/a.rmvb HTTP/1.1\r\n\r\n",           // 39 characters
      "GET /1000/" + link + "0/a.rmvb HTTP/1.1\r\n\r\n",                     // 41 characters
      "GET /1000/" + link + "/ HTTP/1.1\r\n\r\n",                            // empty name
      "GET /1000/" + link + "/?at=1 HTTP/1.1\r\n\r\n",                       // empty name before a query
      "GET /1000/" + link + "/a.rmvb?at HTTP/1.1\r\n\r\n",                   // parameter without "="
      "GET /1000/" + link + "/a.rmvb?at=1&&x=2 HTTP/1.1\r\n\r\n",            // empty parameter
      "GET /1000/" + link + "/a.rmvb?x=1&y HTTP/1.1\r\n\r\n",                // "=" only in a later one
      "GET /1000/" + link.substr(0, 39) + "G/a.rmvb HTTP/1.1\r\n\r\n",       // not hexadecimal
      "GET /1000 HTTP/1.1\r\n\r\n",                                          // no slashes
      "GET/1000/" + link + "/a.rmvb\r\nHTTP/1.1\r\n\r\n",                    // no space at all
      "GET /1000/" + std::string(40, '0') + "/a.rmvb HTTP/1.1\r\n\r\n",      // no such task
  };
  // Each gets the same bare 404 and the connection is closed, unlike a 416.
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    ask(c);
    EXPECT_EQ(answer.kind, HttpAnswerKind::kNotFound);
    EXPECT_EQ(text(), "HTTP/1.1 404 Not Found\r\n\r\n");
    EXPECT_FALSE(answer.keep_open);
  }
}

TEST_F(RequestTest, TextWithoutHttpIsDroppedSilently) {
  // No " HTTP/" after the path: nothing is written (length 0) and the connection is closed.
  ask("GET /1000/x/a.rmvb\r\n\r\n");
  EXPECT_EQ(answer.kind, HttpAnswerKind::kDrop);
  EXPECT_EQ(answer.length, 0u);
  EXPECT_FALSE(answer.keep_open);
  // A zero byte ends the text.
  std::string t = request(plain, "a.rmvb");
  // The zero byte at index 3 leaves only "GET" to be read, so the request is dropped too.
  t[3] = '\0';
  ask(t);
  EXPECT_EQ(answer.kind, HttpAnswerKind::kDrop);
}

TEST_F(RequestTest, LinkHashInEitherCase) {
  // Lower-case hexadecimal finds the same task as the link's own case.
  std::string lower = plain->link();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string t = "GET /1000/" + lower + "/a.rmvb HTTP/1.1\r\n\r\n";
  ask(t);
  EXPECT_EQ(answer.kind, HttpAnswerKind::kServe);
  EXPECT_EQ(answer.task, plain);
}

TEST_F(RequestTest, KeycodeOfTheDayFromAddressAndDate) {
  const std::string expected = md5_hex("10.1.2.3" "2026" "12" "7");
  std::string upper = expected;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // No keycode, or one with a wrong character, sends a keyed task to error host 4.
  ask(request(keyed, "c.rmvb", "", 300));
  EXPECT_EQ(answer.error_host, 4);
  EXPECT_NE(text().find(error_location(4)), std::string::npos);
  ask(request(keyed, "c.rmvb?keycode=" + expected.substr(1) + "0", "", 300));
  EXPECT_EQ(answer.error_host, 4);
  ask(request(keyed, "c.rmvb?keycode=" + expected, "", 300));
  EXPECT_EQ(answer.kind, HttpAnswerKind::kServe);
  // The keycode is accepted in upper case and among other parameters.
  ask(request(keyed, "c.rmvb?x=1&keycode=" + upper + "&y=2", "", 300));
  EXPECT_EQ(answer.kind, HttpAnswerKind::kServe);
  // A later keycode replaces an earlier one.
  ask(request(keyed, "c.rmvb?keycode=" + expected + "&keycode=0", "", 300));
  EXPECT_EQ(answer.error_host, 4);

  // Another address needs another keycode; a password is put first.
  env.client_addr_net = test::ip("10.1.2.4");
  ask(request(keyed, "c.rmvb?keycode=" + expected, "", 300));
  EXPECT_EQ(answer.error_host, 4);
  env.password = "secret";
  ask(request(keyed, "c.rmvb?keycode=" + md5_hex("secret10.1.2.4" "2026127"), "", 300));
  EXPECT_EQ(answer.kind, HttpAnswerKind::kServe);
  // Tasks without the flag do not look at keycodes.
  ask(request(plain, "a.rmvb?keycode=nonsense"));
  EXPECT_EQ(answer.kind, HttpAnswerKind::kServe);
}

TEST_F(RequestTest, LocalRedirectWithSaveFlagAndChecksum) {
  struct Case {
    TestTask* task;
    std::string tail;
    // location_path is the name with "save=false" added for a no-save task, after "?" or "&" as
    // the query requires.
    std::string location_path;  // before the checksum
  } cases[] = {
      {plain, "a.rmvb", "a.rmvb"},
      {plain, "a.rmvb?x=1", "a.rmvb?x=1"},
      {nosave, "b.rmvb", "b.rmvb?save=false"},
      {nosave, "b.rmvb?x=1", "b.rmvb?x=1&save=false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    const int hits = c.task->hits;
    const std::string req = request(c.task, c.tail, "User-Agent: NSPlayer/9.0\r\n");
    ask(req);
    const std::string path = "/1000/" + c.task->link() + "/" + c.location_path;
    // The checksum is the MD5 of the whole path including any save flag, appended with "?" or "&"
    // the same way.
    const std::string sum = md5_hex(path);
    const char sep = path.find('?') == std::string::npos ? '?' : '&';
    EXPECT_EQ(text(),
              "HTTP/1.1 302 Found\r\nServer: Wexa Server/1.0\r\nConnection: close\r\nCache-Control: no-cache\r\n"
              "Location: http://localhost:8031" + path + sep + "checksum=" + sum +
                  "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_FALSE(answer.keep_open);
    // Each local redirect counts one hit on its task.
    EXPECT_EQ(c.task->hits, hits + 1);
  }
  // A Windows-Media-Player agent is sent to the local player like NSPlayer.
  ask(request(plain, "a.rmvb", "User-Agent: Windows-Media-Player/12\r\n"));
  EXPECT_EQ(answer.kind, HttpAnswerKind::kLocalRedirect);
}

// A browser with "X-Client: WEXA" and no "at" goes to error host 1, and with "at=1" to the player;
// an empty "at=" is enough for a browser. "at=1" without any agent is served directly, and "RMA
// ... WEXA" goes to the player.
TEST_F(RequestTest, ClientClassesAndPlayerMark) {
  const std::string moz = "User-Agent: Mozilla/5.0\r\n";
  struct Case {
    std::string tail, headers;
    HttpAnswerKind kind;
    int host;
  } cases[] = {
      {"a.rmvb", moz, HttpAnswerKind::kServe, 0},                           // browser: direct
      {"a.rmvb", moz + "X-Client: WEXA\r\n", HttpAnswerKind::kErrorRedirect, 1},
      {"a.rmvb?at=1", moz + "X-Client: WEXA\r\n", HttpAnswerKind::kLocalRedirect, 0},
      {"a.rmvb?at=", moz, HttpAnswerKind::kLocalRedirect, 0},               // tagged, not classified
      {"a.rmvb?at=1", "", HttpAnswerKind::kServe, 0},                       // tagged without agent: direct
      {"a.rmvb", "User-Agent: RMA/1.0\r\n", HttpAnswerKind::kServe, 0},     // RealMedia path
      {"a.rmvb", "User-Agent: RMA/1.0 WEXA\r\n", HttpAnswerKind::kLocalRedirect, 0},
      {"a.rmvb", "User-Agent: curl/8\r\n", HttpAnswerKind::kServe, 0},      // unknown: direct
      {"a.rmvb", "User-Agent: mozilla\r\n", HttpAnswerKind::kServe, 0},     // case-sensitive
      {"a.rmvb", "User-agent: NSPlayer\r\n", HttpAnswerKind::kServe, 0},    // no "User-Agent: "
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail + " " + c.headers);
    ask(request(plain, c.tail, c.headers));
    EXPECT_EQ(answer.kind, c.kind) << text();
    EXPECT_EQ(answer.error_host, c.host);
  }
}

TEST_F(RequestTest, TagIsTheDigestOfTotalAndLinkHash) {
  // The tag is the MD5 of "/total/link", accepted in upper case; a tag made from 999 instead of
  // 1000 leaves the browser served directly.
  const std::string sum = md5_hex("/1000/" + plain->link());
  std::string upper = sum;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string moz = "User-Agent: Mozilla/5.0\r\n";
  ask(request(plain, "a.rmvb?tag=" + upper, moz));
  EXPECT_EQ(answer.kind, HttpAnswerKind::kLocalRedirect);
  ask(request(plain, "a.rmvb?tag=" + md5_hex("/999/" + plain->link()), moz));
  EXPECT_EQ(answer.kind, HttpAnswerKind::kServe);  // a wrong tag leaves a plain browser
}

TEST_F(RequestTest, SendLimitZeroAndNoSave) {
  const int hits = plain->hits;
  // With send limit 0 a browser gets error host 2 and a RealMedia agent error host 3.
  env.send_limit = 0;
  ask(request(plain, "a.rmvb"));
  EXPECT_EQ(answer.error_host, 2);
  EXPECT_NE(text().find(error_location(2)), std::string::npos);
  ask(request(plain, "a.rmvb", "User-Agent: RMA/1.0\r\n"));
  EXPECT_EQ(answer.error_host, 3);
  // Error host 3 does not look at the task; redirects to the player still work.
  ask("GET /1000/" + std::string(40, 'F') + "/a.rmvb HTTP/1.1\r\nUser-Agent: RMA\r\n\r\n");
  EXPECT_EQ(answer.error_host, 3);
  ask(request(plain, "a.rmvb", "User-Agent: NSPlayer\r\n"));
  EXPECT_EQ(answer.kind, HttpAnswerKind::kLocalRedirect);
  EXPECT_EQ(plain->hits, hits + 1);

  env.send_limit = 16;
  // At a normal limit a no-save task sends a browser to error host 2, while a RealMedia agent is
  // served the 500 bytes.
  ask(request(nosave, "b.rmvb"));
  EXPECT_EQ(answer.error_host, 2);
  ask(request(nosave, "b.rmvb", "User-Agent: RMA/1.0\r\n", 500));  // RealMedia ignores no-save
  EXPECT_EQ(answer.kind, HttpAnswerKind::kServe);
  // Only the player redirect above added a hit; the error redirects and the served answers added
  // none.
  EXPECT_EQ(plain->hits, hits + 1);  // error redirects and served answers count nothing
  EXPECT_EQ(nosave->hits, 0);
}

TEST_F(RequestTest, PathTooLongForTheRedirectIsRefused) {
  const std::string ua = "User-Agent: NSPlayer\r\n";
  // The longest path that fits, then one byte more.
  std::string name = "a.rmvb?p=";
  // A 3000-byte query cannot fit in the redirect: 414, connection closed, and no hit counted.
  ask(request(nosave, name + std::string(3000, 'x'), ua));
  EXPECT_EQ(answer.kind, HttpAnswerKind::kUriTooLong);
  EXPECT_EQ(text().rfind("HTTP/1.1 414 URI Too Long\r\n", 0), 0u);
  EXPECT_FALSE(answer.keep_open);
  EXPECT_EQ(nosave->hits, 0);
  size_t fit = 0;
  // Grows the query one byte at a time from 700; every answer that fits still ends with the blank
  // line, so none is cut short.
  for (size_t n = 700; n < 1100; ++n) {
    ask(request(nosave, name + std::string(n, 'x'), ua));
    if (answer.kind != HttpAnswerKind::kLocalRedirect) break;
    fit = n;
    EXPECT_EQ(text().substr(text().size() - 4), "\r\n\r\n");
  }
  ASSERT_GT(fit, 0u);
  // The first length that no longer fits gets 414, and that answer stays within kHttpAnswerMax.
  EXPECT_EQ(answer.kind, HttpAnswerKind::kUriTooLong);
  EXPECT_LE(answer.length, kHttpAnswerMax);
  // A long path that needs no copy is still served.
  ask(request(plain, name + std::string(3000, 'x')));
  EXPECT_EQ(answer.kind, HttpAnswerKind::kServe);
}

}  // namespace
}  // namespace wexa
