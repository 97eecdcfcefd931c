// The exporter's connection bounds on the table itself: who comes in, and
// which connection makes room for a newcomer.
#include "connection_caps.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using smdhost::metrics::ConnectionCaps;

// One connection to seed the table with. With waiting false it is added but never marked as
// waiting, so it fills a place under both caps yet cannot be picked to go.
struct Held {
  ConnectionCaps::Id id;
  const char* address;
  bool waiting;
};

TEST(ConnectionCaps, ANewcomerEvictsTheLongestWaitingOfTheAddressHoldingTheMostOrIsRefused) {
  struct Case {
    const char* name;
    std::vector<Held> held;  // in the order they came (and began to wait)
    const char* newcomer;
    bool admitted;
    // Empty both when there is room and when the newcomer is refused; admitted tells the two
    // apart.
    std::optional<ConnectionCaps::Id> evicted;
  };
  // Caps: 4 in all, 2 per address.
  const Case cases[] = {
      {"room for it", {{1, "a", true}, {2, "b", true}}, "c", true, std::nullopt},
      {"its address at its cap: its own longest waiting goes",
       {{1, "a", true}, {2, "b", true}, {3, "b", true}},
       "b",
       true,
       2},
      {"its address at its cap, all busy: refused",
       {{1, "a", true}, {2, "b", false}, {3, "b", false}},
       "b",
       false,
       std::nullopt},
      {"all taken: from the address holding the most",
       {{1, "a", true}, {2, "b", true}, {3, "c", true}, {4, "b", true}},
       "d",
       true,
       2},
      {"all taken, the one holding the most busy: the next holding the most",
       {{1, "a", true}, {2, "b", false}, {3, "b", false}, {4, "c", true}},
       "d",
       true,
       1},
      {"all taken, equal holders: the one that has waited longest",
       {{1, "c", true}, {2, "a", true}, {3, "b", true}, {4, "d", false}},
       "e",
       true,
       1},
      {"all taken and all busy: refused",
       {{1, "a", false}, {2, "b", false}, {3, "c", false}, {4, "d", false}},
       "e",
       false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionCaps caps(4, 2);
    for (const Held& h : c.held) {
      // Adding and marking in list order makes that order the waiting order: with b holding 2 and
      // 4, id 2 goes.
      caps.add(h.id, h.address);
      if (h.waiting) caps.waiting(h.id);
    }
    const ConnectionCaps::Admission a = caps.admit(c.newcomer);
    EXPECT_EQ(a.admitted, c.admitted);
    EXPECT_EQ(a.evict, c.evicted);
  }
}

TEST(ConnectionCaps, WaitingAgainMovesAConnectionBehindAndRemovalFreesItsPlace) {
  // Three connections from "a" fill the total cap, so "b", holding none itself, needs one of them
  // to go.
  ConnectionCaps caps(3, 3);
  caps.add(1, "a");
  caps.add(2, "a");
  caps.add(3, "a");
  for (const ConnectionCaps::Id id : {1, 2, 3}) caps.waiting(id);
  // admit only names the connection to evict: it neither removes it nor adds the newcomer, which
  // is why the size is still 2 after three such calls and one removal.
  EXPECT_EQ(caps.admit("b").evict, 1u);
  caps.busy(1);  // answered: it is not taken while it is
  EXPECT_EQ(caps.admit("b").evict, 2u);
  caps.waiting(1);  // kept alive: it waits again, behind the others
  // Marking one that already waits also moves it to the back: the order goes from 2, 3, 1 to 3, 1,
  // 2, so 3 is next.
  caps.waiting(2);
  EXPECT_EQ(caps.admit("b").evict, 3u);
  caps.remove(3);
  caps.remove(3);  // twice: nothing more
  // A repeated removal that counted again would leave 1 here and for "a".
  EXPECT_EQ(caps.size(), 2u);
  EXPECT_EQ(caps.count("a"), 2u);
  const ConnectionCaps::Admission room = caps.admit("b");
  EXPECT_TRUE(room.admitted);
  EXPECT_FALSE(room.evict);
  caps.remove(1);
  caps.remove(2);
  EXPECT_EQ(caps.count("a"), 0u);
  // With the table empty there is no candidate, so the result holds no id.
  EXPECT_FALSE(caps.longest_waiting());
}

}  // namespace
