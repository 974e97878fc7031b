// Enumeration across the transport table, with stand-in transports in the table's places.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/transports.h"

namespace {

struct fake_transport_state {
    std::int32_t result = 1;
    std::vector<std::string> paths;
    int enumerations = 0;
};

fake_transport_state states[3];

template <int N>
std::int32_t fake_enumerate(kelvane_device **chain) {
    fake_transport_state &state = states[N];
    ++state.enumerations;
    if (state.result != 1) {
        return state.result;
    }
    kelvane_device *head = nullptr;
    for (auto it = state.paths.rbegin(); it != state.paths.rend(); ++it) {
        auto *device = new kelvane_device;
        device->path = *it;
        device->next = head;
        head = device;
    }
    *chain = head;
    return 1;
}

std::int32_t started() {
    return 1;
}
const char *name_a() {
    return "REAL";
}
const char *name_b() {
    return "MSRDP";
}
const char *name_c() {
    return "CITRIXVC";
}
const char *name_other() {
    return "OTHER";
}

constexpr kelvane_transport make(std::int32_t (*enumerate)(kelvane_device **),
                                 const char *(*name)()) {
    return {started, started, nullptr, nullptr, enumerate,
            nullptr, nullptr, nullptr, nullptr, name};
}

const kelvane_transport fakes[3] = {make(fake_enumerate<0>, name_a),
                                    make(fake_enumerate<1>, name_b),
                                    make(fake_enumerate<2>, name_c)};
const kelvane_transport unknown = make(fake_enumerate<0>, name_other);

class TransportTable : public testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            transport_table[i].transport = &fakes[i];
            transport_table[i].transport_enabled = 1;
            states[i] = {};
        }
    }
    void TearDown() override {
        for (auto &entry : transport_table) {
            entry.transport = nullptr;
            entry.transport_enabled = 0;
        }
    }
};

std::vector<std::string> paths_of(const kelvane_device *chain) {
    std::vector<std::string> paths;
    for (; chain != nullptr; chain = chain->next) {
        paths.push_back(chain->path);
    }
    return paths;
}

TEST_F(TransportTable, ChainsAreJoinedInTableOrder) {
    states[0].paths = {"local-1", "local-2"};
    states[2].paths = {"citrix-1"};
    states[1].paths = {"rdp-1"};
    kelvane_device *chain = nullptr;
    ASSERT_EQ(kelvane_enumerate_devices(&chain), 1);
    EXPECT_EQ(paths_of(chain),
              (std::vector<std::string>{"local-1", "local-2", "rdp-1", "citrix-1"}));
    kelvane_free_devices(chain);
}

TEST_F(TransportTable, NoPadGivesSuccessAndAnEmptyChain) {
    kelvane_device sentinel;
    kelvane_device *chain = &sentinel;  // must be overwritten
    ASSERT_EQ(kelvane_enumerate_devices(&chain), 1);
    EXPECT_EQ(chain, nullptr);
}

TEST_F(TransportTable, DisabledTransportsAreNotAsked) {
    transport_table[0].transport_enabled = 0;
    transport_table[1].transport_enabled = 0;
    states[0].paths = {"local-1"};
    states[2].paths = {"citrix-1"};
    kelvane_device *chain = nullptr;
    ASSERT_EQ(kelvane_enumerate_devices(&chain), 1);
    EXPECT_EQ(paths_of(chain), std::vector<std::string>{"citrix-1"});
    EXPECT_EQ(states[0].enumerations, 0);
    kelvane_free_devices(chain);
}

TEST_F(TransportTable, FailingTransportFailsTheWholeEnumeration) {
    states[0].paths = {"local-1"};
    states[1].result = 0;
    kelvane_device *chain = nullptr;
    EXPECT_EQ(kelvane_enumerate_devices(&chain), 0);
    EXPECT_EQ(chain, nullptr);  // left unset; the pads found before are released
}

TEST_F(TransportTable, EnabledFlagsAreFoundByName) {
    transport_table[1].transport_enabled = 0;
    EXPECT_EQ(kelvane_transport_enabled(&fakes[0]), 1);
    EXPECT_EQ(kelvane_transport_enabled(&fakes[1]), 0);
    kelvane_set_transport_enabled(&fakes[1], 1);
    EXPECT_EQ(transport_table[1].transport_enabled, 1);
}

TEST_F(TransportTable, UnknownNameIsDisabledAndChangesNothing) {
    EXPECT_EQ(kelvane_transport_enabled(&unknown), 0);
    kelvane_set_transport_enabled(&unknown, 0);
    for (const auto &entry : transport_table) {
        EXPECT_EQ(entry.transport_enabled, 1);
    }
}

TEST(OpenDeviceList, TakeRemovesOnlyTheTransportsDevices) {
    kelvane_device a, b, c;
    a.transport = &fakes[0];
    b.transport = &fakes[1];
    c.transport = &fakes[0];
    for (kelvane_device *device : {&a, &b, &c}) {
        open_device_list_add(device);
    }
    EXPECT_EQ(open_device_list_take(&fakes[0]), (std::vector<kelvane_device *>{&a, &c}));
    ASSERT_NE(open_device_list->first, nullptr);
    EXPECT_EQ(open_device_list->first->item, &b);
    EXPECT_EQ(open_device_list->first, open_device_list->last);
    open_device_list_remove(&b);
    open_device_list_remove(&b);  // not listed any more: nothing happens
    EXPECT_EQ(open_device_list->first, nullptr);
}

}  // namespace
