// Intrusive lists: order of insertion and removal, splicing, and the
// pointer checks.
#include "halvex/containers/hx_list.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"

namespace {

struct Item {
  int id;
  link_t link;  // not first: the owner finds the item from its link
};

Item* item_of(link_t* l) {
  return reinterpret_cast<Item*>(reinterpret_cast<char*>(l) - offsetof(Item, link));
}

std::vector<int> ids(link_t* head) {
  std::vector<int> out;
  for (link_t* l = link_get_next(head, head); l != nullptr; l = link_get_next(head, l)) {
    out.push_back(item_of(l)->id);
  }
  return out;
}

std::vector<int> ids_backwards(link_t* head) {
  std::vector<int> out;
  for (link_t* l = link_get_previous(head, head); l != nullptr; l = link_get_previous(head, l)) {
    out.push_back(item_of(l)->id);
  }
  return out;
}

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link_initialise(&head);
    for (int i = 0; i < 6; i++) items[i].id = i;
  }
  link_t head;
  Item items[6];
};

TEST_F(ListTest, EmptyList) {
  EXPECT_TRUE(link_is_empty(&head));
  EXPECT_EQ(link_count(&head), 1u);
  EXPECT_EQ(link_remove_first(&head), nullptr);
  EXPECT_EQ(link_remove_last(&head), nullptr);
  EXPECT_EQ(link_get_next(&head, &head), nullptr);
  EXPECT_TRUE(link_list_contains(&head, &head));
  EXPECT_TRUE(link_check_list(&head));
}

TEST_F(ListTest, InsertionOrder) {
  link_insert_before(&head, &items[1].link);  // append
  link_insert_before(&head, &items[2].link);  // append
  link_insert_first(&head, &items[0].link);   // front
  link_insert_before(&items[2].link, &items[3].link);
  EXPECT_EQ(ids(&head), (std::vector<int>{0, 1, 3, 2}));
  EXPECT_EQ(ids_backwards(&head), (std::vector<int>{2, 3, 1, 0}));
  EXPECT_EQ(link_count(&head), 5u);
  EXPECT_FALSE(link_is_empty(&head));
  EXPECT_EQ(link_get_next(&head, &items[2].link), nullptr);  // last element
  EXPECT_EQ(link_get_previous(&head, &items[0].link), nullptr);
  EXPECT_TRUE(link_list_contains(&head, &items[3].link));
  EXPECT_FALSE(link_list_contains(&head, &items[4].link));
  EXPECT_TRUE(link_check_list(&head));

  link_move_before(&items[0].link, &items[2].link);
  EXPECT_EQ(ids(&head), (std::vector<int>{2, 0, 1, 3}));
  link_remove(&items[1].link);
  EXPECT_EQ(ids(&head), (std::vector<int>{2, 0, 3}));
  EXPECT_EQ(item_of(link_remove_first(&head))->id, 2);
  EXPECT_EQ(item_of(link_remove_last(&head))->id, 3);
  EXPECT_EQ(ids(&head), (std::vector<int>{0}));
  EXPECT_TRUE(link_check_list(&head));
}

TEST_F(ListTest, SpliceJoinsAndCuts) {
  link_t other;
  link_initialise(&other);
  link_insert_before(&head, &items[0].link);
  link_insert_before(&head, &items[1].link);
  link_insert_before(&other, &items[2].link);
  link_insert_before(&other, &items[3].link);
  // Joining: the other ring, starting at items[2], goes in before head,
  // that is after the last element; the other head comes along last.
  link_splice(&head, &items[2].link);
  EXPECT_EQ(link_count(&head), 6u);
  EXPECT_TRUE(link_list_contains(&head, &other));
  link_remove(&other);
  EXPECT_EQ(ids(&head), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(link_check_list(&head));
  // Cutting: splicing head with items[2] on one ring gives back two rings.
  link_splice(&head, &items[2].link);
  EXPECT_EQ(ids(&head), (std::vector<int>{0, 1}));
  EXPECT_EQ(link_count(&items[2].link), 2u);  // items[2] and items[3]
  EXPECT_TRUE(link_check_list(&head));
  EXPECT_TRUE(link_check_list(&items[2].link));
}

TEST_F(ListTest, ChecksNameTheBrokenSide) {
  const struct {
    const char* name;
    void (*corrupt)(Item*);
    std::string message;
    bool ring_broken;  // false: the corruption left a consistent, shorter ring
  } cases[] = {
      // items[1]'s previous neighbour forgets it.
      {"previous", [](Item* it) { it[0].link.next = &it[2].link; },
       "Bad previous pointer (next is OK).", true},
      // items[1]'s next neighbour points back elsewhere.
      {"next", [](Item* it) { it[2].link.previous = &it[0].link; },
       "Bad next pointer (previous is OK).", true},
      {"both",
       [](Item* it) {
         it[0].link.next = &it[2].link;
         it[2].link.previous = &it[0].link;
       },
       "Bad previous and next pointers.", false},
  };
  for (const auto& c : cases) {
    link_initialise(&head);
    for (int i = 0; i < 3; i++) link_insert_before(&head, &items[i].link);
    c.corrupt(items);
    EXPECT_EQ(hx::assertion_message([&] { link_check(&items[1].link); }), c.message) << c.name;
    EXPECT_EQ(hx::assertion_message([&] { link_check_list(&head); }).empty(), !c.ring_broken)
        << c.name;
  }
}

}  // namespace
