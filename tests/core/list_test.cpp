#include <gtest/gtest.h>

#include <vector>

#include "device/list.h"

namespace {

int items[4];

using int_list = kelvane_list<int *>;

std::vector<int *> forward(const int_list &list) {
    std::vector<int *> seen;
    for (auto *e = list.first; e != nullptr; e = e->next) {
        seen.push_back(e->item);
    }
    return seen;
}

std::vector<int *> backward(const int_list &list) {
    std::vector<int *> seen;
    for (auto *e = list.last; e != nullptr; e = e->prev) {
        seen.push_back(e->item);
    }
    return seen;
}

struct removal_case {
    const char *name;
    int removed;  // index of the entry removed from a list of three
    std::vector<int> left;
    friend void PrintTo(const removal_case &c, std::ostream *out) { *out << c.name; }
};

class ListRemoval : public testing::TestWithParam<removal_case> {};

TEST_P(ListRemoval, KeepsBothDirectionsLinked) {
    int_list list;
    int_list::entry *entries[3];
    for (int i = 0; i < 3; ++i) {
        entries[i] = list.add(&items[i]);
    }
    list.remove(entries[GetParam().removed]);

    std::vector<int *> expected;
    for (const int i : GetParam().left) {
        expected.push_back(&items[i]);
    }
    EXPECT_EQ(forward(list), expected);
    EXPECT_EQ(backward(list), std::vector<int *>(expected.rbegin(), expected.rend()));
    EXPECT_EQ(list.first->prev, nullptr);
    EXPECT_EQ(list.last->next, nullptr);
}

INSTANTIATE_TEST_SUITE_P(FromListOfThree, ListRemoval,
                         testing::Values(removal_case{"head", 0, {1, 2}},
                                         removal_case{"middle", 1, {0, 2}},
                                         removal_case{"tail", 2, {0, 1}}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(List, RemovingTheOnlyEntryEmptiesTheList) {
    int_list list;
    list.remove(list.add(&items[0]));
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
    EXPECT_TRUE(list.empty());
}

TEST(List, AddAppendsAtTheTailInOrder) {
    int_list list;
    for (int &item : items) {
        list.add(&item);
    }
    EXPECT_EQ(forward(list), (std::vector<int *>{&items[0], &items[1], &items[2], &items[3]}));
    const auto *found = list.find(&items[2]);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->item, &items[2]);
}

TEST(List, MissingEntryIsIgnored) {
    int_list list;
    list.remove(nullptr);
    EXPECT_EQ(list.find(&items[0]), nullptr);
    EXPECT_EQ(list.first, nullptr);
}

TEST(List, RemovedAndReservedEntriesAreTakenByLaterAdds) {
    int_list list;
    int_list::entry *removed = list.add(&items[0]);
    list.remove(removed);
    int_list::entry *again = list.add(&items[1]);
    EXPECT_EQ(again, removed);
    EXPECT_EQ(again->item, &items[1]);
    EXPECT_EQ(again->prev, nullptr);
    EXPECT_EQ(again->next, nullptr);

    list.reserve(2);
    int_list::entry *first_spare = list.add(&items[2]);
    int_list::entry *second_spare = list.add(&items[3]);
    EXPECT_NE(first_spare, second_spare);
    EXPECT_EQ(forward(list), (std::vector<int *>{&items[1], &items[2], &items[3]}));
    list.clear();
    EXPECT_TRUE(list.empty());
}

}  // namespace
