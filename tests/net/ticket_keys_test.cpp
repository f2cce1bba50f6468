// The ticket keys' rotation by an injected clock: the newest key seals for a day, an older one
// opens (and asks for renewal) until a ticket's life has passed since its successor was made, and
// every change is stored; what a last run kept is taken in any order and held to its bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "net/tls.hpp"

namespace {

using vantolo::net::TicketKey;
using vantolo::net::TicketKeys;

constexpr int64_t kT0 = 1'800'000'000;
constexpr int64_t kDay = 86'400;

TicketKey key_made(int64_t made, unsigned char tag) {
  TicketKey k;
  k.made = made;
  k.name.fill(tag);
  k.aes.fill(tag);
  k.hmac.fill(tag);
  return k;
}

TEST(TicketKeys, TheNewestSealsADayAndOlderOnesOpenUntilTheirTicketsArePastTheirLife) {
  int64_t now = kT0;
  int stores = 0;
  std::vector<TicketKey> stored;
  TicketKeys keys(
      {}, [&] { return now; },
      [&](const std::vector<TicketKey>& k) {
        ++stores;
        stored = k;
      });
  auto first = keys.issuing();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->made, kT0);
  EXPECT_EQ(stores, 1);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, first->name);

  struct Step {
    int64_t at;
    std::size_t keys;
    bool changes, first_opens, first_renewed;
  };
  // A second key a day on, a third once the second is a day old (its first ticket is read a week
  // on), and the first opens until the second is a ticket's life old.
  const Step steps[] = {
      {kT0 + kDay - 1, 1, false, true, false},
      {kT0 + kDay, 2, true, true, true},
      {kT0 + kDay + TicketKeys::TICKET_LIFE_S - 1, 3, true, true, true},
      {kT0 + kDay + TicketKeys::TICKET_LIFE_S, 2, true, false, false},
  };
  for (const auto& s : steps) {
    now = s.at;
    const int stores_before = stores;
    auto issuing = keys.issuing();
    ASSERT_TRUE(issuing) << s.at - kT0;
    EXPECT_EQ(keys.keys().size(), s.keys) << s.at - kT0;
    bool renew = false;
    auto opened = keys.opening(first->name.data(), renew);
    EXPECT_EQ(opened.has_value(), s.first_opens) << s.at - kT0;
    EXPECT_EQ(renew, s.first_renewed) << s.at - kT0;
    if (opened) EXPECT_EQ(opened->aes, first->aes);
    // What changed is stored, as it now is; nothing else is.
    EXPECT_EQ(stores, stores_before + (s.changes ? 1 : 0)) << s.at - kT0;
    EXPECT_EQ(stored.size(), s.keys) << s.at - kT0;
  }
  // A name of no key kept opens nothing.
  unsigned char stranger[16] = {0x5a};
  bool renew = false;
  EXPECT_FALSE(keys.opening(stranger, renew));
}

TEST(TicketKeys, WhatALastRunKeptIsTakenNewestFirstAndHeldToItsBound) {
  // Kept out of order, one past its tickets' life, and a clock set back behind the newest.
  int64_t now = kT0;
  std::vector<TicketKey> kept = {key_made(kT0 - 3 * kDay, 3), key_made(kT0 - 12 * kDay, 12),
                                 key_made(kT0 - 2 * kDay, 2), key_made(kT0 - 10 * kDay, 10)};
  TicketKeys keys(kept, [&] { return now; });
  EXPECT_TRUE(keys.rotate());
  auto now_kept = keys.keys();
  // A fresh key (the newest kept is 2 days old), then 2, 3 and 10 days old; 12 is past: its
  // successor (10) was made 10 days ago.
  ASSERT_EQ(now_kept.size(), 4u);
  EXPECT_EQ(now_kept[0].made, kT0);
  EXPECT_EQ(now_kept[1].name[0], 2);
  EXPECT_EQ(now_kept[2].name[0], 3);
  EXPECT_EQ(now_kept[3].name[0], 10);
  EXPECT_FALSE(keys.rotate());

  // The clock set back: the newest still seals, nothing is made or dropped.
  now = kT0 - 5 * kDay;
  EXPECT_FALSE(keys.rotate());
  EXPECT_EQ(keys.issuing()->made, kT0);

  // More than the bound kept: the oldest past it go.
  std::vector<TicketKey> many;
  for (int i = 0; i < 40; ++i)
    many.push_back(key_made(kT0 - i * 3600, static_cast<unsigned char>(i)));
  TicketKeys bounded(many, [&] { return kT0; });
  EXPECT_TRUE(bounded.rotate());
  EXPECT_EQ(bounded.keys().size(), TicketKeys::MOST);
  EXPECT_EQ(bounded.keys().front().name[0], 0);
}

}  // namespace
