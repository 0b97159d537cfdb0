/*
 * Tests IpRules, which reads the manager's rules text (an ifstart switch, an iprule mode, a deny
 * "except" section and an allow "accept" section of inclusive address ranges) and answers whether
 * an IPv4 address may pass. Each test loads text or a file, then checks match() on probe addresses
 * and the snapshot() fields. format_ip_rules is checked to write the same layout load_text reads.
 * The tests also cover loads that stop early, a match running during reloads, and the process-wide
 * rules reloaded from the program folder.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/netaddr.h"
#include "common/process_state.h"
#include "gateway/ip_rules.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"

namespace wexa {
namespace {

using test::ip;

// Builds the value from ip()'s four bytes in memory order, first byte highest; the IpRange
// comparisons below show that range lists hold values in this form.
uint32_t host(const char* dotted) {
  uint32_t a = ip(dotted);
  const auto* b = reinterpret_cast<const uint8_t*>(&a);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

// The file as the manager writes it.
std::string rules_file(int enabled, int mode, const std::string& deny, const std::string& allow) {
  // Lines end in CR LF; deny and allow must already end each range line with "\r\n", and an empty
  // string gives an empty section.
  return "ifstart=" + std::to_string(enabled) + "\r\niprule=" + std::to_string(mode) +
         "\r\nexcept:\r\nbegin\r\n" + deny + "end\r\naccept:\r\nbegin\r\n" + allow + "end\r\n";
}

// One probe address and whether match() must allow it.
struct Probe {
  const char* addr;
  bool allowed;
};

void expect_probes(const IpRules& rules, std::initializer_list<Probe> probes) {
  // Streams the address into any failure so the failing probe is named.
  for (const Probe& p : probes) EXPECT_EQ(rules.match(ip(p.addr)), p.allowed) << p.addr;
}

// Default rules are off, so every address passes, and the mode defaults to the deny list.
TEST(IpRules, StartsOffAndAllowsEverybody) {
  IpRules rules;
  expect_probes(rules, {{"1.2.3.4", true}, {"255.255.255.255", true}});
  EXPECT_EQ(rules.snapshot().mode, IpRuleMode::kDenyList);
}

TEST(IpRules, AllowList) {
  IpRules rules;
  ASSERT_TRUE(rules.load_text(rules_file(1, 0, "10.0.0.0-10.255.255.255\r\n",
                                         "192.168.0.1-192.168.0.254\r\n127.0.0.1-127.0.0.1\r\n")));
  // Mode 0 checks only the accept ranges, with both bounds inclusive.
  expect_probes(rules, {{"192.168.0.1", true},
                        {"192.168.0.100", true},
                        {"192.168.0.254", true},  // the end bound is inside
                        {"192.168.0.255", false},
                        {"192.168.0.0", false},
                        {"127.0.0.1", true},  // one-address range "a-a"
                        {"127.0.0.2", false},
                        {"10.1.2.3", false}});  // the deny list does not count here
}

TEST(IpRules, EmptyAllowListRefusesEverybody) {
  IpRules rules;
  // With the rules on and an empty allow list, no address can fall in a range, so every address is
  // refused.
  ASSERT_TRUE(rules.load_text(rules_file(1, 0, "10.0.0.0-10.255.255.255\r\n", "")));
  expect_probes(rules, {{"10.1.2.3", false}, {"127.0.0.1", false}, {"8.8.8.8", false}});
}

TEST(IpRules, DenyListWithInclusiveEnd) {
  IpRules rules;
  ASSERT_TRUE(rules.load_text(
      rules_file(1, 1, "10.0.0.0-10.255.255.255\r\n10.20.30.40-10.20.30.40\r\n172.16.0.5-172.16.0.5\r\n",
                 "11.0.0.0-11.255.255.255\r\n")));
  expect_probes(rules, {{"10.1.2.3", false},
                        {"10.0.0.0", false},
                        {"10.255.255.255", false},  // end bound refused too
                        {"11.1.2.3", true},
                        {"9.255.255.255", true},
                        {"172.16.0.5", false},  // "a-a" blocks exactly that address
                        {"172.16.0.4", true},
                        {"172.16.0.6", true}});
}

TEST(IpRules, AnyNonZeroModeIsDenyListAndIfstartZeroAllowsAll) {
  IpRules rules;
  // ifstart 0 lets every address pass, even with a deny range covering the whole address space.
  ASSERT_TRUE(rules.load_text(rules_file(0, 7, "0.0.0.0-255.255.255.255\r\n", "")));
  EXPECT_EQ(rules.snapshot().mode, IpRuleMode::kDenyList);
  expect_probes(rules, {{"1.2.3.4", true}});
  // The values " -3x" and "+0" read as -3 and 0: leading blanks, a sign and trailing junk are
  // accepted. Neither section appears, so the lists from the previous load stay.
  ASSERT_TRUE(rules.load_text("ifstart= -3x\niprule=+0\n"));
  EXPECT_EQ(rules.snapshot().enabled, -3);  // non-zero: on
  EXPECT_EQ(rules.snapshot().mode, IpRuleMode::kAllowList);
  expect_probes(rules, {{"1.2.3.4", false}});  // on, and the allow list is still empty
}

TEST(IpRules, LfOnlyLoadsLikeCrLf) {
  std::string crlf = rules_file(1, 1, "1.0.0.0-1.0.0.9\r\n", "2.0.0.0-2.0.0.9\r\n");
  std::string lf;
  // Drops every CR, leaving LF-only line ends.
  for (char c : crlf)
    if (c != '\r') lf.push_back(c);
  IpRules a, b;
  ASSERT_TRUE(a.load_text(crlf));
  ASSERT_TRUE(b.load_text(lf));
  IpRulesSnapshot sa = a.snapshot(), sb = b.snapshot();
  EXPECT_EQ(sa.deny, sb.deny);
  EXPECT_EQ(sa.allow, sb.allow);
  EXPECT_EQ(sa.deny, (std::vector<IpRange>{{host("1.0.0.0"), host("1.0.0.9")}}));
}

TEST(IpRules, FormatMatchesTheManagersLayout) {
  IpRulesSnapshot s;
  s.enabled = 1;
  s.mode = IpRuleMode::kDenyList;
  s.deny = {{host("10.0.0.1"), host("10.0.0.1")}};
  s.allow = {{host("1.2.3.4"), host("5.6.7.8")}};
  EXPECT_EQ(format_ip_rules(s), rules_file(1, 1, "10.0.0.1-10.0.0.1\r\n", "1.2.3.4-5.6.7.8\r\n"));
  IpRules rules;
  // Loading the formatted text must give back the same lists.
  ASSERT_TRUE(rules.load_text(format_ip_rules(s)));
  IpRulesSnapshot back = rules.snapshot();
  EXPECT_EQ(back.deny, s.deny);
  EXPECT_EQ(back.allow, s.allow);
}

// Each case starts from rules on, deny-list mode, deny 1.1.1.1-1.1.1.2 and allow
// 2.2.2.2-2.2.2.3, then loads the text.
TEST(IpRules, MalformedAndPartialFiles) {
  const IpRange d0{host("1.1.1.1"), host("1.1.1.2")}, a0{host("2.2.2.2"), host("2.2.2.3")};
  const IpRange r5{host("5.5.5.5"), host("5.5.5.6")};
  struct Case {
    const char* name;
    std::string text;
    bool result;
    std::vector<IpRange> deny, allow;
    int32_t enabled;
  };
  // Settings and ranges read before a load stops stay in force, and a section the failed load had
  // begun keeps only the lines read so far. For example, "range without dash" keeps r5 and
  // "section without begin" leaves deny empty. In the zero-byte case the explicit length 28 keeps
  // the '\0' inside the string, and nothing after it is read. A lone CR does not end a line, so
  // "colour" is never seen as a key.
  const Case cases[] = {
      {"empty line ends the load", "ifstart=0\niprule=1\n\nexcept:\nbegin\n5.5.5.5-5.5.5.6\nend\n", true,
       {d0}, {a0}, 0},
      {"empty text", "", true, {d0}, {a0}, 1},
      {"unknown key stops", "ifstart=0\ncolour=red\niprule=0\n", false, {d0}, {a0}, 0},
      {"unknown header stops", "ifstart=0\nreject:\nbegin\nend\n", false, {d0}, {a0}, 0},
      {"section without begin", "except:\n5.5.5.5-5.5.5.6\nend\n", false, {}, {a0}, 1},
      {"range without dash", "except:\nbegin\n5.5.5.5-5.5.5.6\n5.5.5.5\nend\n", false, {r5}, {a0}, 1},
      {"empty line in section", "accept:\nbegin\n5.5.5.5-5.5.5.6\n\nend\n", false, {d0}, {r5}, 1},
      {"section cut off", "accept:\nbegin\n5.5.5.5-5.5.5.6", false, {d0}, {r5}, 1},
      {"only one section present", "accept:\nbegin\nend\n", true, {d0}, {}, 1},
      {"zero byte ends the text", std::string("accept:\nbegin\nend\n\0ifstart=0\n", 28), true, {d0}, {}, 1},
      {"CR alone is not a line end", "ifstart=0\rcolour=1\n", true, {d0}, {a0}, 0},
      {"bad halves read as 255.255.255.255", "except:\nbegin\n5.5.5.5-five\n1.2.3-1.2.3.4\nend\n", true,
       {{host("5.5.5.5"), 0xFFFFFFFFu}, {0xFFFFFFFFu, host("1.2.3.4")}}, {a0}, 1},
      {"begin with trailing blank", "except:\nbegin \nend\n", false, {}, {a0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IpRules rules;
    // Each case starts from the same fresh baseline, so the cases cannot affect one another.
    ASSERT_TRUE(rules.load_text("ifstart=1\niprule=1\nexcept:\nbegin\n1.1.1.1-1.1.1.2\nend\n"
                                "accept:\nbegin\n2.2.2.2-2.2.2.3\nend\n"));
    EXPECT_EQ(rules.load_text(c.text), c.result);
    IpRulesSnapshot s = rules.snapshot();
    EXPECT_EQ(s.deny, c.deny);
    EXPECT_EQ(s.allow, c.allow);
    EXPECT_EQ(s.enabled, c.enabled);
  }
}

TEST(IpRules, TextBeyondTheReadLimitIsIgnored) {
  std::string body;
  while (body.size() < kIpRulesMaxText) body += "3.3.3.3-3.3.3.4\n";
  IpRules rules;
  // The section runs past the limit, so its "end" is never read.
  EXPECT_FALSE(rules.load_text("ifstart=1\niprule=1\nexcept:\nbegin\n" + body + "end\n"));
  IpRulesSnapshot s = rules.snapshot();
  // Ranges read before the cut-off are kept even though the load fails.
  EXPECT_GT(s.deny.size(), 5000u);
  EXPECT_LT(s.deny.size(), kIpRulesMaxText / 16);
  // Under the limit once CR LF counts as one character: loads whole.
  std::string lines;
  for (size_t i = 0; i < 5000; ++i) lines += "4.4.4.4-4.4.4.5\r\n";  // 85,000 bytes, 80,000 characters
  EXPECT_TRUE(rules.load_text("except:\r\nbegin\r\n" + lines + "end\r\n"));
  EXPECT_EQ(rules.snapshot().deny.size(), 5000u);
}

// Two files that agree on every address probed: 10.0.0.1 refused, 10.0.0.2 allowed. A match
// that saw the mode of one and the lists of the other (mid-load) would refuse 10.0.0.2.
TEST(IpRules, MatchNeverSeesHalfALoad) {
  const std::string deny_file = rules_file(1, 1, "10.0.0.1-10.0.0.1\r\n", "");
  const std::string allow_file = rules_file(1, 0, "", "10.0.0.2-10.0.0.2\r\n");
  IpRules rules;
  ASSERT_TRUE(rules.load_text(deny_file));
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread matcher([&] {
    while (!done.load()) {
      // Either result would come only from a match that saw parts of two different loads.
      if (rules.match(ip("10.0.0.1")) || !rules.match(ip("10.0.0.2"))) ++wrong;
    }
  });
  // Alternates between the two files while the matcher thread keeps probing.
  for (int i = 0; i < 2000; ++i) rules.load_text(i % 2 ? deny_file : allow_file);
  done = true;
  matcher.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Gives each test its own temporary folder. tmp_ is declared before dir_, so it is built first;
// dir_ reads its path.
class IpRulesFile : public ::testing::Test {
 protected:
  // Stops the test at once if the temporary folder could not be made.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  void write(const std::string& text) { test::write_text(dir_ + std::string(kIpRulesFileName), text); }
  test::TempDir tmp_{"iprules"};
  std::string dir_ = tmp_.path();
};

TEST_F(IpRulesFile, ReloadPicksUpTheNewFile) {
  IpRules rules;
  const std::string path = dir_ + std::string(kIpRulesFileName);
  // While the file is missing, the default allow-all rules stay in force.
  EXPECT_FALSE(rules.load_file(path));  // missing: nothing changes
  expect_probes(rules, {{"10.0.0.1", true}});

  write(rules_file(1, 1, "10.0.0.1-10.0.0.1\r\n", ""));
  ASSERT_TRUE(rules.load_file(path));
  expect_probes(rules, {{"10.0.0.1", false}, {"10.0.0.2", true}});

  write(rules_file(1, 0, "10.0.0.1-10.0.0.1\r\n", "10.0.0.1-10.0.0.1\r\n"));
  ASSERT_TRUE(rules.load_file(path));
  expect_probes(rules, {{"10.0.0.1", true}, {"10.0.0.2", false}});

  std::filesystem::remove(path);
  // A failed load leaves the previous rules in place.
  EXPECT_FALSE(rules.load_file(path));  // the last good rules stay
  expect_probes(rules, {{"10.0.0.1", true}, {"10.0.0.2", false}});
}

TEST_F(IpRulesFile, ProcessRulesLoadFromTheProgramFolder) {
  // The process-wide program folder is pointed at the temporary folder and restored at the end, so
  // later tests see the old value.
  const std::string saved = process().program_folder;
  process().program_folder = dir_;
  write(rules_file(1, 1, "127.0.0.9-127.0.0.9\r\n", ""));
  EXPECT_TRUE(reload_ip_rules());
  EXPECT_FALSE(ip_rules().match(ip("127.0.0.9")));
  EXPECT_TRUE(ip_rules().match(ip("127.0.0.1")));
  // ifstart 0 turns the rules off, so the address blocked before passes again.
  write(rules_file(0, 1, "", ""));
  EXPECT_TRUE(reload_ip_rules());
  EXPECT_TRUE(ip_rules().match(ip("127.0.0.9")));
  process().program_folder = saved;
}

}  // namespace
}  // namespace wexa
