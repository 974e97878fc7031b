// Transfers of a remote pad that go out together fail as the same transfers made one by one do:
// the same result, the same text and the same table of regions in the device record, with the
// one-by-one form's requests reaching the peer in the same order. A run that sends ahead may
// have sent more requests, after the first one that failed or whose answer ruled them out (a
// pad that says it has no display): those the one-by-one form did not make because of it.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "device/feature_reports.h"
#include "device/last_error.h"
#include "device/regions.h"
#include "doubles/remote_doubles.h"
#include "remote/remote_device.h"
#include "sim/bmp_file.h"
#include "sim/dispatcher_transport.h"
#include "support/wait.h"
#include "zeva.h"

namespace {

std::shared_ptr<remote_dispatcher> bound;  // the dispatcher behind the test transports

// The remote operations over the test's dispatcher, each run's transfers made one by one as they
// are collected (the runs of kelvane_transport itself).
class one_by_one_transport final : public kelvane_transport {
  public:
    bool start() override { return true; }
    bool stop() override { return true; }
    bool open_device(kelvane_device *device) override { return remote_open_device(*bound, device); }
    bool close_device(kelvane_device *device) override {
        return remote_close_device(*bound, device);
    }
    bool enumerate(device_chain &chain) override { return remote_enumerate(*bound, this, chain); }
    bool read_input(kelvane_device *device) override { return remote_read_input(*bound, device); }
    bool write_output(kelvane_device *device, const std::uint8_t *bytes,
                      std::uint32_t length) override {
        return remote_write_output(device, bytes, length);
    }
    bool set_feature(kelvane_device *device, const std::uint8_t *bytes,
                     std::uint32_t length) override {
        return remote_set_feature(*bound, device, bytes, length);
    }
    bool get_feature(kelvane_device *device, std::uint8_t *buffer, std::uint32_t length) override {
        return remote_get_feature(*bound, device, buffer, length);
    }
    const char *name() const override { return "MSRDP"; }
};

sim::dispatcher_transport together;
one_by_one_transport one_by_one;

// A feature request as a pad sees it: "get 110", "write 3" (report 112 of region 3), "set 115".
std::string describe(const sim::received_message &m) {
    if (m.type == remote_type::get_feature_request) {
        return "get " + std::to_string(m.report_id);
    }
    if (m.type == remote_type::set_feature_request && m.data.size() >= 2) {
        return m.data[0] == region_write_report ? "write " + std::to_string(m.data[1])
                                                : "set " + std::to_string(m.data[0]);
    }
    return "type " + std::to_string(m.type);
}

struct outcome {
    std::int32_t result = 0;  // an operation's truth or a call's status
    std::string text;
    std::vector<kelvane_region> regions;  // the device record's table
    std::string requests;                 // what the peer received for the pad, after its open
};

// Sets the pad up for a case, after the device was opened.
using prepare = std::function<void(sim::pad &)>;
// The operation, on an open device.
using operation = std::function<bool(kelvane_device *)>;
// A host's call on the open device as a session.
using host_call = std::function<std::int32_t(zeva_session *)>;

// Regions 2 to count differ in the pad's current table from its default one.
void change_current_regions(sim::pad &pad) {
    for (kelvane_region r : pad.default_regions()) {
        if (r.number >= 2) {
            r.x_max = static_cast<std::uint16_t>(r.x_max - 1);
            pad.set_current_region(r);
        }
    }
}

bool restore(kelvane_device *device) {
    return kelvane_restore_regions(device);
}

bool clear(kelvane_device *device) {
    return kelvane_clear_screen(device);
}

// The description read again, in a run of the device's transport.
bool describe_again(kelvane_device *device) {
    bool described = false;
    device->transport->with_transfers(device, [&](feature_transfers &transfers) {
        device_description description(device, false, nullptr);
        description.begin(transfers);
        described = description.finish(transfers);
    });
    return described;
}

// The restore and the session end behind it, as a session's end makes them.
bool restore_then_end(kelvane_device *device) {
    bool restored = false;
    device->transport->with_transfers(device, [&](feature_transfers &transfers) {
        region_restore restore(device);
        restore.begin(transfers);
        kelvane_post_session_end(transfers);
        restored = restore.finish(transfers);
        restored = transfers.collect() && restored;
    });
    return restored;
}

sim::pad_description twelve_regions() {
    sim::pad_description d;
    d.region_count = 12;
    return d;
}

struct fault_case {
    const char *name;
    sim::pad_description description;
    prepare setup;
    operation run;
    const char *one_by_one;  // the requests of each form
    const char *together;
};

// The test transports over a running dispatcher, a simulated peer on its other end.
class remote_link : public testing::Test {
  protected:
    void SetUp() override {
        bound = link.dispatcher;
        together.bind(bound.get());
        link.hooks.unsolicited = [](remote_message *message) {
            remote_handle_unsolicited(*bound, *message, 300);
        };
        ASSERT_EQ(dispatcher_start(*link.dispatcher, link.hooks), 1);
        ASSERT_TRUE(link.peer->wait_received(1));  // the reply to the peer's opening query
    }
    void TearDown() override {
        dispatcher_stop(*bound);
        bound.reset();
    }

    // The operation through the transport, on a pad of its own.
    outcome run_on_pad(kelvane_transport &transport, const std::string &path,
                       const sim::pad_identity &identity, const sim::pad_description &description,
                       const prepare &setup,
                       const std::function<std::int32_t(kelvane_device *)> &body) {
        auto pad = std::make_shared<sim::pad>(identity, description);
        link.peer->add_pad(path, pad);
        kelvane_device device;
        device.path = path;
        device.transport = &transport;
        device.vendor_id = identity.vendor_id;
        device.product_id = identity.product_id;
        EXPECT_EQ(remote_open_device(*bound, &device), 1) << last_error_text();
        setup(*pad);
        const std::size_t before = link.peer->received_count();
        pad->clear_sent();
        kelvane_set_last_error("untouched");
        outcome o;
        o.result = body(&device);
        o.text = last_error_text();
        {
            const std::lock_guard guard(device.regions_lock);
            o.regions.assign(device.regions.get(),
                             device.regions.get() + device.display_info.region_count);
        }
        // A request sent ahead may still be on its way when the operation has returned; the
        // close behind it comes after it.
        EXPECT_EQ(remote_close_device(*bound, &device), 1) << last_error_text();
        const std::vector<sim::received_message> received = link.peer->received();
        for (std::size_t i = before; i < received.size(); ++i) {
            const sim::received_message &m = received[i];
            if (m.path == path && m.type != remote_type::close_request) {
                o.requests += (o.requests.empty() ? "" : ", ") + describe(m);
            }
        }
        device.listeners.reset();
        return o;
    }

    test::dispatcher_over_socket link;
};

// The same result and text, and the same table of regions in the device record.
void expect_same_outcome(const outcome &ahead, const outcome &alone) {
    EXPECT_EQ(ahead.result, alone.result);
    EXPECT_EQ(ahead.text, alone.text);
    ASSERT_EQ(ahead.regions.size(), alone.regions.size());
    for (std::size_t i = 0; i < alone.regions.size(); ++i) {
        EXPECT_TRUE(kelvane_region_equal(ahead.regions[i], alone.regions[i])) << "region " << i + 1;
    }
}

void PrintTo(const fault_case &c, std::ostream *out) {
    *out << c.name;
}

const fault_case fault_cases[] = {
    {"RestoreWithTheSecondOfThreeWritesRefused",
     {},
     [](sim::pad &pad) {
         change_current_regions(pad);
         pad.refuse_region(3);
     },
     restore,
     "get 111, get 110, write 2, write 3",
     "get 111, get 110, write 2, write 3, write 4"},
    {"RestoreWithTheCurrentTableUnanswered",
     {},
     [](sim::pad &pad) {
         change_current_regions(pad);
         pad.leave_unanswered(current_region_table_report);
     },
     restore,
     "get 111, get 110",
     "get 111, get 110"},
    {"RestoreWithTheDefaultTableUnanswered",
     {},
     [](sim::pad &pad) {
         change_current_regions(pad);
         pad.leave_unanswered(default_region_table_report);
     },
     restore,
     "get 111",
     "get 111, get 110"},
    {"RestoreOfTwelveRegionsWithTheNinthWriteRefused", twelve_regions(),
     [](sim::pad &pad) {
         change_current_regions(pad);
         pad.refuse_region(9);
     },
     restore,
     "get 111, get 110, write 2, write 3, write 4, write 5, write 6, write 7, write 8, write 9",
     // More writes than a run holds: the oldest are collected as later ones go out.
     "get 111, get 110, write 2, write 3, write 4, write 5, write 6, write 7, write 8, write 9, "
     "write 10, write 11, write 12"},
    {"RestoreWithAWriteRefusedStillEndsTheSession",
     {},
     [](sim::pad &pad) {
         change_current_regions(pad);
         pad.refuse_region(2);
     },
     restore_then_end,
     "get 111, get 110, write 2, set 115",
     "get 111, get 110, write 2, write 3, write 4, set 115"},
    {"ClearWithTheLastRegionRefused",
     {},
     [](sim::pad &pad) { pad.refuse_region(4); },
     clear,
     "write 4, write 4",
     "write 4, write 4"},
    {"DescriptionWithTheRegionTableUnanswered",
     {},
     [](sim::pad &pad) { pad.leave_unanswered(current_region_table_report); },
     describe_again,
     "get 100, get 22, get 110",
     "get 100, get 22, get 110, get 26"},
    {"DescriptionWithDisplayInformationUnanswered",
     {},
     [](sim::pad &pad) { pad.leave_unanswered(100); },
     // Without report 100 there are no regions: the table is one byte.
     describe_again,
     "get 100, get 22, get 110, get 26",
     "get 100, get 22, get 110, get 26"},
    {"DescriptionWithTheIdentityBlockUnanswered",
     {},
     [](sim::pad &pad) { pad.leave_unanswered(26); },
     describe_again,
     "get 100, get 22, get 110, get 26",
     "get 100, get 22, get 110, get 26"},
};

class PipelinedTransfers : public remote_link, public testing::WithParamInterface<fault_case> {
  protected:
    outcome run(kelvane_transport &transport, const std::string &path) {
        const fault_case &c = GetParam();
        return run_on_pad(transport, path, {}, c.description, c.setup,
                          [&](kelvane_device *device) { return c.run(device) ? 1 : 0; });
    }
};

TEST_P(PipelinedTransfers, FailGivingTheResultAndTextOfTheOneByOneForm) {
    const outcome alone = run(one_by_one, "pad-one-by-one");
    const outcome ahead = run(together, "pad-together");
    expect_same_outcome(ahead, alone);
    EXPECT_EQ(alone.requests, GetParam().one_by_one);
    EXPECT_EQ(ahead.requests, GetParam().together);
}

INSTANTIATE_TEST_SUITE_P(Faults, PipelinedTransfers, testing::ValuesIn(fault_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// A picture sent by a host, on a pad whose regions and display vary by case.
// A 240 x 64 pad whose button regions (2 to 4) have flag2 set, so that a rewrite shows.
sim::pad_description flagged_button() {
    sim::pad_description d;
    d.regions = sim::pad().default_regions();
    for (kelvane_region &r : d.regions) {
        if (r.type == 1) {
            r.flag2 = 1;
        }
    }
    return d;
}

sim::pad_description without_display() {
    sim::pad_description d = flagged_button();
    d.has_display = false;
    return d;
}

// Neither report 100 nor the identifiers say there is a display.
sim::pad_description no_display_at_open() {
    sim::pad_description d = without_display();
    d.display_width = 0;
    return d;
}

// Identifiers of a pad that says by them that it has no display.
sim::pad_identity other_product() {
    sim::pad_identity identity;
    identity.product_id = 513;
    return identity;
}

std::vector<std::uint8_t> picture(unsigned width) {
    return sim::make_bmp(width, 64, [](unsigned x, unsigned) {
        return x == 0 ? sim::opaque_black : sim::opaque_white;
    });
}

struct image_case {
    const char *name;
    sim::pad_identity identity;
    sim::pad_description description;
    prepare setup;
    unsigned width;  // of the picture
    std::int32_t status;
    const char *one_by_one;  // the requests of each form
    const char *together;
};

void PrintTo(const image_case &c, std::ostream *out) {
    *out << c.name;
}

void nothing(sim::pad &) {}

const image_case image_cases[] = {
    {"DisplayGoesOutWithTheWritesAndThePicture",
     {},
     flagged_button(),
     nothing,
     240,
     ZEVA_OK,
     "get 11, write 2, write 3, write 4, set 103",
     "get 11, write 2, write 3, write 4, set 103"},
    {"CapabilitySayingNoDisplayGivesNotSupported",
     {},
     without_display(),
     nothing,
     240,
     ZEVA_ERROR_NOT_SUPPORTED,
     "get 11",
     "get 11, write 2, write 3, write 4, set 103"},
    {"UnansweredCapabilityLeavesItToTheDisplayInformation",
     {},
     flagged_button(),
     [](sim::pad &pad) { pad.leave_unanswered(11); },
     240,
     ZEVA_OK,
     "get 11, get 100, write 2, write 3, write 4, set 103",
     "get 11, write 2, write 3, write 4, set 103, get 100"},
    {"UnansweredCapabilityAndDisplayInformationLeaveItToTheIdentifiers", other_product(),
     flagged_button(),
     [](sim::pad &pad) {
         pad.leave_unanswered(11);
         pad.leave_unanswered(100);
     },
     240, ZEVA_ERROR_NOT_SUPPORTED, "get 11, get 100",
     "get 11, write 2, write 3, write 4, set 103, get 100"},
    {"NoDisplayAtOpenAsksFirstAndSendsNothing", other_product(), no_display_at_open(), nothing, 240,
     ZEVA_ERROR_NOT_SUPPORTED, "get 11", "get 11"},
    {"RefusedWriteLeavesItsText",
     {},
     flagged_button(),
     [](sim::pad &pad) { pad.refuse_region(3); },
     240,
     ZEVA_OK,
     "get 11, write 2, write 3, write 4, set 103",
     "get 11, write 2, write 3, write 4, set 103"},
    // The picture does not fit: its text comes after the refused write's.
    {"PictureTooLargeLeavesItsTextLast",
     {},
     flagged_button(),
     [](sim::pad &pad) { pad.refuse_region(3); },
     300,
     ZEVA_OK,
     "get 11, write 2, write 3, write 4",
     "get 11, write 2, write 3, write 4"},
};

class SetImageOnARemotePad : public remote_link, public testing::WithParamInterface<image_case> {
  protected:
    outcome run(kelvane_transport &transport, const std::string &path) {
        const image_case &c = GetParam();
        const std::vector<std::uint8_t> file = picture(c.width);
        return run_on_pad(
            transport, path, c.identity, c.description, c.setup, [&](kelvane_device *device) {
                return ZEVA_SetImage(reinterpret_cast<zeva_session *>(device), file.data(),
                                     static_cast<std::int32_t>(file.size()));
            });
    }
};

TEST_P(SetImageOnARemotePad, AnswersAsTheOneByOneForm) {
    const outcome alone = run(one_by_one, "pad-one-by-one");
    const outcome ahead = run(together, "pad-together");
    expect_same_outcome(ahead, alone);
    EXPECT_EQ(alone.result, GetParam().status);
    EXPECT_EQ(alone.requests, GetParam().one_by_one);
    EXPECT_EQ(ahead.requests, GetParam().together);
}

INSTANTIATE_TEST_SUITE_P(Cases, SetImageOnARemotePad, testing::ValuesIn(image_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

using RemoteOpen = remote_link;

// The description's first fetches go out behind the open_request, before its answer; a refused
// open gives them up without waiting for their answers, and sends nothing more.
TEST_F(RemoteOpen, RefusedOpenGivesUpTheFetchesSentBehindIt) {
    link.peer->add_pad("pad-1", std::make_shared<sim::pad>());
    kelvane_device device;
    device.path = "pad-1";
    device.transport = &together;
    link.peer->set_silent(true);
    const std::size_t before = link.peer->received_count();
    auto open = std::async(std::launch::async, [&] {
        const bool opened = remote_open_device(*bound, &device);
        return std::make_pair(opened, std::string(last_error_text()));
    });
    ASSERT_TRUE(link.peer->wait_received(before + 3));
    const std::vector<sim::received_message> sent = link.peer->received();
    ASSERT_EQ(sent[before].type, remote_type::open_request);
    EXPECT_EQ(sent[before + 1].type, remote_type::get_feature_request);
    EXPECT_EQ(sent[before + 1].report_id, 100);
    EXPECT_EQ(sent[before + 2].type, remote_type::get_feature_request);
    EXPECT_EQ(sent[before + 2].report_id, 22);
    remote_message_ptr refusal = remote_message_new(remote_type::open_response);
    refusal->sequence = sent[before].sequence;
    refusal->path = remote_block::copy_of("pad-1");
    refusal->data = remote_block::copy_of("busy");
    ASSERT_TRUE(link.peer->send(*refusal));
    ASSERT_EQ(open.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [opened, text] = open.get();
    EXPECT_FALSE(opened);
    EXPECT_EQ(text, "Remote device open failed: busy\n");
    EXPECT_EQ(device.is_open, 0);
    EXPECT_EQ(device.close_event, nullptr);
    EXPECT_EQ(device.listeners, nullptr);
    EXPECT_EQ(link.peer->received_count(), before + 3);  // no close, nothing more
    EXPECT_EQ(dispatcher_requests_in_flight(*bound), 0U);
}

// A session's transfers after the open (the signing area and the session start) go out behind
// the description's last fetches, before their answers, and are collected once it has succeeded.
TEST_F(RemoteOpen, TransfersAfterTheOpenGoOutBehindTheDescription) {
    class after final : public after_open {
      public:
        void post(feature_transfers &transfers) override {
            area[0] = signing_area_report;
            transfers.post_get(area.data(), signing_area_report_length);
            kelvane_post_session_start(transfers);
        }
        void collect(feature_transfers &transfers) override {
            fetched = transfers.collect();
            started = transfers.collect();
        }
        std::array<std::uint8_t, signing_area_report_length> area{};
        bool fetched = false;
        bool started = false;
    } then;
    auto pad = std::make_shared<sim::pad>();
    link.peer->add_pad("pad-1", pad);
    kelvane_device device;
    device.path = "pad-1";
    device.transport = &together;
    const std::size_t before = link.peer->received_count();
    ASSERT_TRUE(remote_open_device(*bound, &device, &then)) << last_error_text();
    EXPECT_TRUE(then.fetched);
    EXPECT_TRUE(then.started);
    EXPECT_EQ(kelvane_decode_signing_area(then.area.data()).x_max, 9600);
    EXPECT_TRUE(pad->in_session());
    std::vector<unsigned> ids;
    const std::vector<sim::received_message> sent = link.peer->received();
    for (std::size_t i = before + 1; i < sent.size(); ++i) {
        ids.push_back(sent[i].type == remote_type::get_feature_request ? sent[i].report_id
                                                                       : sent[i].data.at(0));
    }
    EXPECT_EQ(sent[before].type, remote_type::open_request);
    EXPECT_EQ(ids, (std::vector<unsigned>{100, 22, 110, 26, 23, 10}));
    EXPECT_EQ(remote_close_device(*bound, &device), 1);
    device.listeners.reset();
}

}  // namespace
