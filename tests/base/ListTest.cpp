#include <gtest/gtest.h>

#include <vector>

#include "base/List.h"

namespace {

struct Item {
  double key;
  int id;
};

double KeyOf(const Item& item, const double& offset) {
  return item.key - offset;
}

std::vector<int> Ids(const List<Item>& list) {
  std::vector<int> ids;
  for (const Item& item : list) ids.push_back(item.id);
  return ids;
}

std::vector<int> Values(const List<int>& list) {
  std::vector<int> values;
  for (int v : list) values.push_back(v);
  return values;
}

// Count, both ends and the walk from the front must agree.
void ExpectConsistent(List<int>& list) {
  const std::vector<int> values = Values(list);
  ASSERT_EQ(list.NumberOfElements(), static_cast<int>(values.size()));
  if (values.empty()) {
    EXPECT_EQ(list.BeginNode(), nullptr);
    EXPECT_EQ(list.EndNode(), nullptr);
    return;
  }
  EXPECT_EQ(list.BeginNode()->value, values.front());
  EXPECT_EQ(list.EndNode()->value, values.back());
  EXPECT_EQ(list.EndNode()->next, nullptr);
}

TEST(ListTest, InsertDeleteAndEnds) {
  List<int> list;
  EXPECT_EQ(list.InsertAt(1, 7), 1);  // into an empty list: both ends on the new node
  ExpectConsistent(list);
  EXPECT_EQ(list.InsertAt(3, 9), -1);  // Count + 2: refused, unchanged
  EXPECT_EQ(list.InsertAt(0, 9), -1);
  EXPECT_EQ(Values(list), std::vector<int>{7});
  EXPECT_EQ(list.InsertAt(2, 9), 2);  // Count + 1: at the end
  EXPECT_EQ(list.InsertAt(1, 5), 3);  // at the front
  EXPECT_EQ(list.InsertAt(3, 8), 4);  // in the middle
  EXPECT_EQ(Values(list), (std::vector<int>{5, 7, 8, 9}));
  ExpectConsistent(list);

  EXPECT_EQ(list.Delete(0), -1);
  EXPECT_EQ(list.Delete(5), -1);
  EXPECT_EQ(list.Delete(4), 3);  // the last: End moves back
  ExpectConsistent(list);
  EXPECT_EQ(list.Add(10), 4);
  EXPECT_EQ(list.EndNode()->value, 10);
  EXPECT_EQ(list.Delete(1), 3);
  EXPECT_EQ(Values(list), (std::vector<int>{7, 8, 10}));
  ExpectConsistent(list);
  while (list.NumberOfElements() > 0) list.Delete(1);
  ExpectConsistent(list);
  EXPECT_EQ(list.Add(1), 1);
  ExpectConsistent(list);
}

TEST(ListTest, CursorWalk) {
  List<int> list;
  for (int v : {4, 5, 6}) list.Add(v);
  EXPECT_EQ(list.First(), 4);
  ASSERT_NE(list.Next(), nullptr);
  EXPECT_EQ(*list.Next(), 6);
  EXPECT_EQ(list.Next(), nullptr);
  EXPECT_EQ(list.GoTo(2), 5);
  EXPECT_EQ(*list.Next(), 5);  // GoTo leaves the cursor on its node
  EXPECT_EQ(list.Clear(), 0);
  ExpectConsistent(list);
}

TEST(ListTest, CopiesAreIndependent) {
  List<int> a;
  for (int v : {1, 2, 3}) a.Add(v);
  List<int> b;
  b.Add(99);
  b = a;
  a.Delete(1);
  EXPECT_EQ(Values(b), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Values(a), (std::vector<int>{2, 3}));
  ExpectConsistent(b);
}

TEST(ListTest, SortAndFindMin) {
  struct Case {
    std::vector<Item> items;
    int order;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {{{3, 1}, {1, 2}, {2, 3}}, 1, {2, 3, 1}},
      {{{3, 1}, {1, 2}, {2, 3}}, -1, {1, 3, 2}},
      // Equal keys keep their order ascending and come out reversed descending.
      {{{2, 1}, {1, 2}, {2, 3}}, 1, {2, 1, 3}},
      {{{2, 1}, {1, 2}, {2, 3}}, -1, {3, 1, 2}},
      {{}, 1, {}},
  };
  for (const Case& c : cases) {
    List<Item> list;
    for (const Item& item : c.items) list.Add(item);
    EXPECT_EQ(list.Sort(KeyOf, 0.0, c.order), static_cast<int>(c.items.size()));
    EXPECT_EQ(Ids(list), c.expected);
    if (!c.items.empty()) {
      EXPECT_EQ(list.Back().id, c.expected.back());
    }
  }

  List<Item> list;
  for (const Item& item : {Item{5, 1}, Item{2, 2}, Item{2, 3}}) list.Add(item);
  EXPECT_EQ(list.FindMin(KeyOf, 0.0).id, 2);  // the first of equal minima
  EXPECT_EQ(list.FindMin(KeyOf, 4.5).id, 2);  // keys relative to the reference
  List<Item> far;
  for (const Item& item : {Item{3e10, 1}, Item{2e10, 2}}) far.Add(item);
  EXPECT_EQ(far.FindMin(KeyOf, 0.0).id, 1);  // nothing below 1e10: the first element
}

}  // namespace
