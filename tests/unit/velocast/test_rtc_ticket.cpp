// Stream tickets: made for one device id, valid for a minute, refused when
// changed in any part.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velocast/rtc_ticket.h"

namespace {

// The seconds the ticket code sees through fake_now. Tests move it by hand, so expiry is tested
// without waiting.
uint32_t g_now = 5000;
uint32_t fake_now() { return g_now; }

class TicketTest : public ::testing::Test {
 protected:
  // Ticket state outlives a test, so each one starts with a fresh rtc_ticket_init() and the time
  // back at 5000, whatever the last test added to it.
  void SetUp() override {
    ASSERT_EQ(1, rtc_ticket_init());
    g_now = 5000;
    rtc_ticket_set_clock(fake_now);
  }
  void TearDown() override { rtc_ticket_set_clock(nullptr); }

  std::string make(const char* device) {
    char t[RTC_TICKET_MAX];
    EXPECT_EQ(1, rtc_ticket_make(device, t, sizeof(t)));
    return t;
  }
};

TEST_F(TicketTest, ValidForItsDeviceForAMinute) {
  std::string t = make("0012D687-41C6");
  EXPECT_EQ(TicketCheck::Valid, rtc_ticket_check("0012D687-41C6", t.c_str()));
  EXPECT_EQ(TicketCheck::Forged, rtc_ticket_check("0012D687-41C7", t.c_str()));
  // The limit is inclusive. Made at 5000, the ticket still passes at 5000 + RTC_TICKET_LIFE_SEC
  // and is expired one second later.
  g_now += RTC_TICKET_LIFE_SEC;
  EXPECT_EQ(TicketCheck::Valid, rtc_ticket_check("0012D687-41C6", t.c_str()));
  g_now += 1;
  EXPECT_EQ(TicketCheck::Expired, rtc_ticket_check("0012D687-41C6", t.c_str()));
  EXPECT_NE(t, make("0012D687-41C6"));  // a fresh nonce each time
}

TEST_F(TicketTest, AnyChangeIsRefused) {
  std::string t = make("DEV");
  // A ticket is three parts joined by dots: expiry in decimal seconds, nonce, MAC. The cases below
  // change one part and keep the others as issued.
  size_t first_dot = t.find('.');
  size_t second_dot = t.find('.', first_dot + 1);
  std::string later = std::to_string(std::stoul(t.substr(0, first_dot)) + 3600) + t.substr(first_dot);
  std::string other_nonce = t;
  // The replacement depends on the character already there, so the ticket really changes whatever
  // the nonce came out as. The MAC's last character is handled the same way.
  other_nonce[first_dot + 1] = other_nonce[first_dot + 1] == 'a' ? 'b' : 'a';
  std::string other_mac = t;
  other_mac.back() = other_mac.back() == '0' ? '1' : '0';
  const struct {
    std::string ticket;
    TicketCheck want;
  } cases[] = {
      {"", TicketCheck::Missing},
      {later, TicketCheck::Forged},         // expiry pushed out
      {other_nonce, TicketCheck::Forged},
      {other_mac, TicketCheck::Forged},
      {t.substr(0, t.size() - 1), TicketCheck::Forged},  // cut
      {t + "0", TicketCheck::Forged},
      {t.substr(second_dot + 1), TicketCheck::Forged},
      {"x" + t, TicketCheck::Forged},
      {"...", TicketCheck::Forged},
      {std::string(500, '7'), TicketCheck::Forged},
      {"99999999999." + t.substr(first_dot + 1), TicketCheck::Forged},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, rtc_ticket_check("DEV", c.ticket.c_str())) << c.ticket;
  EXPECT_EQ(TicketCheck::Missing, rtc_ticket_check("DEV", nullptr));
}

TEST_F(TicketTest, ANewKeyVoidsOldTickets) {
  std::string t = make("DEV");
  // The clock has not moved, so the refusal can come only from the changed key, not from expiry.
  ASSERT_EQ(1, rtc_ticket_init());  // as after a restart
  EXPECT_EQ(TicketCheck::Forged, rtc_ticket_check("DEV", t.c_str()));
}

}  // namespace

TEST_F(TicketTest, AConnectSpendsItsTicket) {
  const char* dev = "0012D687-41C6";
  std::string t = make(dev);
  EXPECT_EQ(TicketCheck::Valid, rtc_ticket_spend(dev, t.c_str()));
  for (int i = 0; i < 3; i++) EXPECT_EQ(TicketCheck::Spent, rtc_ticket_spend(dev, t.c_str())) << i;
  EXPECT_EQ(TicketCheck::Valid, rtc_ticket_spend(dev, make(dev).c_str()));  // a fresh one opens the next
  // Refusals spend nothing.
  std::string other = make(dev);
  // The wrong device is tried first: if a refusal were recorded as a use, the right device's spend
  // after it would come back Spent.
  EXPECT_EQ(TicketCheck::Forged, rtc_ticket_spend("0012D687-41C7", other.c_str()));
  EXPECT_EQ(TicketCheck::Valid, rtc_ticket_spend(dev, other.c_str()));
}

TEST_F(TicketTest, MoreSpentThanRememberedRefusesTheOldestOnes) {
  const char* dev = "0012D687-41C6";
  std::string first = make(dev);
  g_now += 1;
  std::string unspent_later = make(dev);
  std::vector<std::string> later;
  // With first, this makes one spent ticket more than there are slots. The clock moves one second
  // per eight tickets, so many share an expiry, and all expire later than first (made at 5000) and
  // unspent_later (5001). The total advance, 1 + RTC_TICKET_SPENT_SLOTS / 8 rounded up, has to
  // stay within RTC_TICKET_LIFE_SEC, or first would be Expired instead of Spent.
  for (int i = 0; i < RTC_TICKET_SPENT_SLOTS; i++) {
    g_now += i % 8 == 0 ? 1 : 0;
    later.push_back(make(dev));
  }
  ASSERT_EQ(TicketCheck::Valid, rtc_ticket_spend(dev, first.c_str()));
  for (auto& t : later) ASSERT_EQ(TicketCheck::Valid, rtc_ticket_spend(dev, t.c_str()));
  // The first was forgotten: a ticket as old as it counts as spent.
  EXPECT_EQ(TicketCheck::Spent, rtc_ticket_spend(dev, first.c_str()));
  for (auto& t : later) EXPECT_EQ(TicketCheck::Spent, rtc_ticket_spend(dev, t.c_str()));
  // One that expires later than the forgotten one still opens a session.
  EXPECT_EQ(TicketCheck::Valid, rtc_ticket_spend(dev, unspent_later.c_str()));
  // Past their minute the slots are free again.
  g_now += RTC_TICKET_LIFE_SEC + 100;
  EXPECT_EQ(TicketCheck::Valid, rtc_ticket_spend(dev, make(dev).c_str()));
}
