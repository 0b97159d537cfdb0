// The manager's operator pages offscreen against a real WexaServer on loopback: IP rules,
// options, statistics, on-line users, export and forwarding.
#include <arpa/inet.h>
#include <poll.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include "manager/ui/ip_rules_page.h"
#include "tests/manager_ui/manager_ui_fixture.h"

namespace wexa::manager::ui::test {
namespace {

// A TCP connection to the server's peer port from a loopback address of our choice.
class PeerProbe {
 public:
  PeerProbe(const char* from, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~PeerProbe() { close(fd_); }
  bool connected() const { return connected_; }
  // True when the server closes (or resets) the connection within ms.
  bool closed_within(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char c;
    return recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

uint16_t peer_port() { return static_cast<uint16_t>(std::stoi(getenv("WEXA_PEER_PORT"))); }

QStringList row(QTreeWidget* list, int i) {
  QTreeWidgetItem* it = list->topLevelItem(i);
  return it ? QStringList{it->text(0), it->text(1)} : QStringList{};
}

TEST_F(ManagerWorld, IpRulesPageBlocksAPeerAfterTheReload) {
  // A file as an editor on another system leaves it: CR LF lines.
  {
    std::ofstream f(home_ + "iprule.rule", std::ios::binary);
    f << "ifstart=1\r\niprule=1\r\nexcept:\r\nbegin\r\n10.0.0.1-10.0.0.5\r\nend\r\naccept:\r\nbegin\r\n"
         "1.2.3.4-1.2.3.4\r\nend\r\n";
  }
  ASSERT_TRUE(start_service());
  MainWindow& w = window();
  w.select(Node::kIpRules);
  auto* page = qobject_cast<IpRulesPage*>(w.current_page());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->rule_file(), home_ + "iprule.rule");
  EXPECT_TRUE(page->in_force()->isChecked());
  EXPECT_TRUE(page->deny()->isChecked());
  ASSERT_EQ(page->list()->topLevelItemCount(), 1);
  EXPECT_EQ(row(page->list(), 0), (QStringList{"10.0.0.1", "10.0.0.5"}));

  // An end below the start is refused with the page's text; nothing is added.
  page->start_address()->setText("10.0.0.1");
  page->end_address()->setText("9.0.0.1");
  page->add();
  EXPECT_EQ(prompter_.last_caption(), QStringLiteral("提示"));
  EXPECT_EQ(prompter_.last_text(), QStringLiteral("结束IP地址不能比起始IP地址小!"));
  EXPECT_EQ(page->list()->topLevelItemCount(), 1);

  // A one-address range: typing the start offers it as the end too.
  page->end_address()->clear();
  page->start_address()->clear();
  page->start_address()->textEdited(QStringLiteral("127.0.0.2"));
  EXPECT_EQ(page->end_address()->text(), QStringLiteral("127.0.0.2"));
  page->start_address()->setText("127.0.0.2");
  page->add();
  ASSERT_EQ(page->list()->topLevelItemCount(), 2);
  EXPECT_EQ(row(page->list(), 1), (QStringList{"127.0.0.2", "127.0.0.2"}));
  page->add();  // the same range again: ignored
  EXPECT_EQ(page->list()->topLevelItemCount(), 2);
  EXPECT_EQ(read_text(home_ + "iprule.rule"),
            "ifstart=1\r\niprule=1\r\nexcept:\r\nbegin\r\n10.0.0.1-10.0.0.5\r\n127.0.0.2-127.0.0.2\r\nend\r\n"
            "accept:\r\nbegin\r\n1.2.3.4-1.2.3.4\r\nend\r\n");
  {
    PeerProbe refused("127.0.0.2", peer_port());
    ASSERT_TRUE(refused.connected());
    EXPECT_TRUE(refused.closed_within(10000));
  }

  // Removed again: the address is let in after the next reload.
  page->list()->topLevelItem(1)->setSelected(true);
  page->remove_selected();
  EXPECT_EQ(page->list()->topLevelItemCount(), 1);
  {
    PeerProbe let_in("127.0.0.2", peer_port());
    ASSERT_TRUE(let_in.connected());
    EXPECT_FALSE(let_in.closed_within(1500));
  }

  // The other mode shows the other list; both stay in the file.
  page->allow()->click();
  ASSERT_EQ(page->list()->topLevelItemCount(), 1);
  EXPECT_EQ(row(page->list(), 0), (QStringList{"1.2.3.4", "1.2.3.4"}));
  EXPECT_EQ(read_text(home_ + "iprule.rule"),
            "ifstart=1\r\niprule=0\r\nexcept:\r\nbegin\r\n10.0.0.1-10.0.0.5\r\nend\r\n"
            "accept:\r\nbegin\r\n1.2.3.4-1.2.3.4\r\nend\r\n");
  // Rules off: the controls follow.
  page->in_force()->click();
  EXPECT_FALSE(page->add_button()->isEnabled());
  EXPECT_EQ(read_text(home_ + "iprule.rule").substr(0, 11), "ifstart=0\r\n");
}

}  // namespace
}  // namespace wexa::manager::ui::test
