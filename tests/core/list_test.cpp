#include <gtest/gtest.h>

#include <vector>

#include "device/list.h"

namespace {

int items[4];

std::vector<void *> forward(const kelvane_list &list) {
    std::vector<void *> seen;
    for (auto *e = list.first; e != nullptr; e = e->next) {
        seen.push_back(e->item);
    }
    return seen;
}

std::vector<void *> backward(const kelvane_list &list) {
    std::vector<void *> seen;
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
    kelvane_list list{};
    kelvane_list_entry *entries[3];
    for (int i = 0; i < 3; ++i) {
        entries[i] = kelvane_list_add(&list, &items[i]);
    }
    kelvane_list_remove(&list, entries[GetParam().removed]);

    std::vector<void *> expected;
    for (const int i : GetParam().left) {
        expected.push_back(&items[i]);
    }
    EXPECT_EQ(forward(list), expected);
    EXPECT_EQ(backward(list), std::vector<void *>(expected.rbegin(), expected.rend()));
    EXPECT_EQ(list.first->prev, nullptr);
    EXPECT_EQ(list.last->next, nullptr);
    while (list.first != nullptr) {
        kelvane_list_remove(&list, list.first);
    }
}

INSTANTIATE_TEST_SUITE_P(FromListOfThree, ListRemoval,
                         testing::Values(removal_case{"head", 0, {1, 2}},
                                         removal_case{"middle", 1, {0, 2}},
                                         removal_case{"tail", 2, {0, 1}}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(List, RemovingTheOnlyEntryEmptiesTheList) {
    kelvane_list list{};
    kelvane_list_remove(&list, kelvane_list_add(&list, &items[0]));
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
}

TEST(List, AddAppendsAtTheTailInOrder) {
    kelvane_list list{};
    for (int &item : items) {
        kelvane_list_add(&list, &item);
    }
    EXPECT_EQ(forward(list), (std::vector<void *>{&items[0], &items[1], &items[2], &items[3]}));
    EXPECT_EQ(kelvane_list_find(&list, &items[2])->item, &items[2]);
    while (list.first != nullptr) {
        kelvane_list_remove(&list, list.first);
    }
}

TEST(List, MissingListOrEntryIsIgnored) {
    EXPECT_EQ(kelvane_list_add(nullptr, &items[0]), nullptr);
    kelvane_list list{};
    kelvane_list_remove(&list, nullptr);
    kelvane_list_remove(nullptr, nullptr);
    EXPECT_EQ(kelvane_list_find(nullptr, &items[0]), nullptr);
    EXPECT_EQ(list.first, nullptr);
}

}  // namespace
