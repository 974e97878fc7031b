// Pad operations through a dispatcher and a simulated peer on the other end of a socketpair.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "device/last_error.h"
#include "device/read_loop.h"
#include "device/registry.h"
#include "device/transports.h"
#include "doubles/remote_doubles.h"
#include "platform/event.h"
#include "remote/remote_device.h"
#include "sim/dispatcher_transport.h"
#include "support/pad_transport.h"
#include "support/system_text.h"
#include "support/wait.h"

namespace {

std::shared_ptr<remote_dispatcher> bound;  // the dispatcher behind the test transport

sim::dispatcher_transport test_transport;

std::atomic<int> reports_delivered{0};
void count_report(kelvane_device *, const kelvane_input_report *, std::uint8_t,
                  const std::uint8_t *, std::uint32_t) {
    ++reports_delivered;
}

class RemoteDevice : public testing::Test {
  protected:
    void SetUp() override {
        bound = link.dispatcher;
        test_transport.bind(bound.get());
        link.hooks.unsolicited = [this](remote_message *message) {
            {
                const std::lock_guard guard(lock);
                unsolicited.push_back(message->type);
            }
            remote_handle_unsolicited(*bound, *message, 300);
        };
        ASSERT_EQ(dispatcher_start(*link.dispatcher, link.hooks), 1);
        // The peer asked who we are as it started; the reply has reached it before any test.
        ASSERT_TRUE(link.peer->wait_received(1));
        ASSERT_EQ(link.peer->received()[0].type, remote_type::session_reply);
        pad = std::make_shared<sim::pad>();
        link.peer->add_pad("pad-1", pad);
        device.path = "pad-1";
        device.transport = &test_transport;
    }
    void TearDown() override {
        if (device.is_open == 1) {
            remote_close_device(*bound, &device);
        }
        device.listeners.reset();
        dispatcher_stop(*bound);
        bound.reset();
    }

    std::vector<std::uint32_t> unsolicited_types() {
        const std::lock_guard guard(lock);
        return unsolicited;
    }
    std::size_t requests_of(std::uint32_t type) {
        std::size_t n = 0;
        for (const auto &m : link.peer->received()) {
            n += m.type == type ? 1 : 0;
        }
        return n;
    }
    // Sends the answer to the request the peer received last (the peer is silent meanwhile).
    void answer_last(remote_message_ptr answer) {
        ASSERT_TRUE(link.peer->wait_received(1));
        answer->sequence = link.peer->received().back().sequence;
        ASSERT_TRUE(link.peer->send(*answer));
    }

    test::dispatcher_over_socket link;
    std::shared_ptr<sim::pad> pad;
    kelvane_device device;
    std::mutex lock;
    std::vector<std::uint32_t> unsolicited;
};

bool listed(kelvane_device *device) {
    const std::vector<kelvane_device *> open = test::listed_open_devices();
    return std::find(open.begin(), open.end(), device) != open.end();
}

TEST_F(RemoteDevice, EnumerationTakesThePeersListInOrderWithoutFilter) {
    sim::peer_pad other;
    other.path = "other";
    other.vendor_id = 0x1234;  // not a pad maker the local transport would list
    other.product_id = 77;
    other.product_name = "Something";
    other.manufacturer = "Else";
    other.device = sim::pad_device(std::make_shared<sim::pad>());
    link.peer->add_pad(other);

    device_chain chain;
    ASSERT_EQ(remote_enumerate(*bound, &test_transport, chain), 1);
    ASSERT_EQ(chain.size(), 2U);
    const kelvane_device *first = chain.first();
    EXPECT_EQ(first->path, "pad-1");
    EXPECT_EQ(first->vendor_id, 31294);
    EXPECT_EQ(first->product_id, 512);
    EXPECT_EQ(first->product_name, "Kelvane Tavelio 240");
    EXPECT_EQ(first->manufacturer, "Vantoro");
    const kelvane_device *second = first->next.get();
    EXPECT_EQ(second->path, "other");
    EXPECT_EQ(second->vendor_id, 0x1234);
    EXPECT_EQ(second->product_id, 77);
    EXPECT_EQ(second->product_name, "Something");
    EXPECT_EQ(second->manufacturer, "Else");
    for (const kelvane_device &d : chain) {
        EXPECT_EQ(d.transport, &test_transport);
        EXPECT_EQ(d.is_open, 0);
        EXPECT_EQ(d.close_event, nullptr);
    }

    link.peer->remove_pad("pad-1");
    link.peer->remove_pad("other");
    chain.push_back(std::make_unique<kelvane_device>());  // must be replaced
    ASSERT_EQ(remote_enumerate(*bound, &test_transport, chain), 1);
    EXPECT_TRUE(chain.empty());
}

TEST_F(RemoteDevice, AnswerOfAnotherTypeFailsNamingThatType) {
    link.peer->answer_with_type(remote_type::close_response);
    device_chain chain;
    EXPECT_EQ(remote_enumerate(*bound, &test_transport, chain), 0);
    EXPECT_STREQ(last_error_text(), "Recieved invalid message type back: 6\n");
}

TEST_F(RemoteDevice, RefusedOpenQuotesThePeersReason) {
    struct refusal {
        bool has_reason;
        const char *text;
    };
    for (const refusal &r : {refusal{true, "Remote device open failed: busy\n"},
                             refusal{false, "Remote device open failed: (null)\n"}}) {
        link.peer->set_silent(true);
        const std::size_t before = link.peer->received_count();
        auto open = std::async(std::launch::async, [&] {
            const std::int32_t result = remote_open_device(*bound, &device);
            return std::make_pair(result, std::string(last_error_text()));
        });
        ASSERT_TRUE(link.peer->wait_received(before + 1));
        // The description's first fetches follow the open_request before its answer.
        const sim::received_message request = link.peer->received()[before];
        ASSERT_EQ(request.type, remote_type::open_request);
        remote_message_ptr answer = remote_message_new(remote_type::open_response);
        answer->sequence = request.sequence;
        answer->path = remote_block::copy_of("pad-1");
        if (r.has_reason) {
            answer->data = remote_block::copy_of("busy");
        }
        ASSERT_TRUE(link.peer->send(*answer));
        const auto [result, text] = open.get();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(text, r.text);
        EXPECT_EQ(device.is_open, 0);
        EXPECT_EQ(device.close_event, nullptr);
        EXPECT_FALSE(listed(&device));
    }
}

TEST_F(RemoteDevice, PadWithoutDisplayInformationOrReport22StillOpens) {
    pad->leave_unanswered(100);
    pad->leave_unanswered(22);
    ASSERT_EQ(remote_open_device(*bound, &device), 1);
    EXPECT_EQ(device.is_open, 1);
    EXPECT_NE(device.close_event, nullptr);
    EXPECT_NE(device.listeners, nullptr);
    EXPECT_EQ(device.display_info.report_id, 0);
    EXPECT_EQ(device.report_22_info.report_id, 0);
    EXPECT_TRUE(listed(&device));

    EXPECT_EQ(remote_close_device(*bound, &device), 1);
    EXPECT_EQ(device.is_open, 0);
    EXPECT_EQ(device.close_event, nullptr);
    EXPECT_FALSE(listed(&device));
}

TEST_F(RemoteDevice, FailedDescriptionClosesThePadAgainAndKeepsNothing) {
    pad->leave_unanswered(110);  // the current region table
    EXPECT_EQ(remote_open_device(*bound, &device), 0);
    EXPECT_EQ(requests_of(remote_type::open_request), 1U);
    EXPECT_EQ(requests_of(remote_type::close_request), 1U);
    EXPECT_EQ(device.is_open, 0);
    EXPECT_EQ(device.close_event, nullptr);
    EXPECT_EQ(device.listeners, nullptr);
    EXPECT_EQ(device.regions, nullptr);
    EXPECT_FALSE(listed(&device));
}

TEST_F(RemoteDevice, CloseEventDuringReadSendsOneCloseAndEndsTheLoop) {
    ASSERT_EQ(remote_open_device(*bound, &device), 1);
    ASSERT_EQ(kelvane_start_read_loop(&device), 1);
    ASSERT_TRUE(link.peer->wait_pending_reads(1));

    kelvane_stop_read_loop(&device);  // sets close_event, returns once the loop has ended

    EXPECT_EQ(device.is_open, 0);
    EXPECT_EQ(device.close_event, nullptr);
    EXPECT_FALSE(listed(&device));
    EXPECT_EQ(requests_of(remote_type::close_request), 1U);
    // The peer answers the abandoned read when the pad closes: it matches nobody any more.
    EXPECT_TRUE(test::eventually([&] {
        const auto types = unsolicited_types();
        return std::find(types.begin(), types.end(), remote_type::read_response) != types.end();
    }));
    // The dispatcher goes on serving.
    device_chain chain;
    EXPECT_EQ(remote_enumerate(*bound, &test_transport, chain), 1);
}

// The monitor takes the transport down while the host ends the session: the host's release
// waits until the monitor has finished closing the pad it holds.
TEST_F(RemoteDevice, SessionReleaseWaitsForATransportClosingThePad) {
    ASSERT_EQ(remote_open_device(*bound, &device), 1);
    ASSERT_EQ(kelvane_start_read_loop(&device), 1);
    ASSERT_TRUE(link.peer->wait_pending_reads(1));
    const std::size_t before = link.peer->received().size();
    link.peer->set_silent(true);

    std::thread monitor([&] { close_transport_devices(&test_transport, bound.get()); });
    ASSERT_TRUE(link.peer->wait_received(before + 1));
    ASSERT_EQ(link.peer->received().back().type, remote_type::close_request);

    auto released = std::make_shared<test::signal_counter>();
    std::thread host([&, released] {
        kelvane_stop_read_loop(&device);
        kelvane_wait_until_released_by_transports(&device);
        released->notify();
    });
    // While the close is unanswered the record is still the monitor's.
    EXPECT_FALSE(released->wait_for(1, std::chrono::milliseconds(200)));
    remote_message_ptr answer = remote_message_new(remote_type::close_response);
    answer->status = 1;
    answer_last(std::move(answer));
    EXPECT_TRUE(released->wait_for(1));
    EXPECT_EQ(device.close_event, nullptr);  // the monitor's close had finished
    monitor.join();
    host.join();
    EXPECT_EQ(requests_of(remote_type::close_request), 1U);
}

TEST_F(RemoteDevice, ReadAnswerWithoutDataReachesNoListenerAndReadingGoesOn) {
    ASSERT_EQ(remote_open_device(*bound, &device), 1);
    device.listeners->add(&count_report);
    link.peer->set_silent(true);
    const std::size_t before = link.peer->received_count();
    auto read = std::async(std::launch::async, [&] { return remote_read_input(*bound, &device); });
    ASSERT_TRUE(link.peer->wait_received(before + 1));
    remote_message_ptr answer = remote_message_new(remote_type::read_response);
    answer->path = remote_block::copy_of("pad-1");
    answer->status = 1;
    answer_last(std::move(answer));
    EXPECT_EQ(read.get(), 1);
    EXPECT_EQ(reports_delivered, 0);
    link.peer->set_silent(false);
    pad->send_stroke({{100, 200}});
    EXPECT_EQ(remote_read_input(*bound, &device), 1);
    EXPECT_EQ(reports_delivered, 1);
}

TEST_F(RemoteDevice, FailedReadClosesTheDeviceAndKeepsTheReadsText) {
    ASSERT_EQ(remote_open_device(*bound, &device), 1);
    pad->unplug();
    EXPECT_EQ(remote_read_input(*bound, &device), 0);
    EXPECT_STREQ(last_error_text(), "Remote device read failed: The pad was unplugged.\n");
    EXPECT_EQ(device.is_open, 0);
    EXPECT_EQ(device.close_event, nullptr);
    EXPECT_EQ(requests_of(remote_type::close_request), 1U);
}

TEST_F(RemoteDevice, PeersSessionQueryIsAnsweredWithTheTagLeastSignificantByteFirst) {
    const std::size_t before = link.peer->received_count();  // the reply to its opening query
    ASSERT_TRUE(link.peer->send_raw({17, 3, 0, 0, 0}));
    ASSERT_TRUE(link.peer->wait_received(before + 1));
    const sim::received_message reply = link.peer->received()[before];
    EXPECT_EQ(reply.type, remote_type::session_reply);
    EXPECT_EQ(reply.sequence, 300U);  // bytes 2C 01 00 00 on the wire
}

TEST_F(RemoteDevice, FeatureAnswersFillTheBufferOnlyWhenWhole) {
    struct feature_case {
        std::uint8_t status;
        std::vector<std::uint8_t> data;
        std::int32_t result;
        const char *text;
    };
    const std::vector<std::uint8_t> ten = {100, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const feature_case cases[] = {
        {1, ten, 1, nullptr},
        {1,
         {100, 1, 2, 3},
         0,
         "Remote get feature report failed: the answer holds 4 bytes, 10 were asked for.\n"},
        {0, {'b', 'r', 'o', 'k', 'e', 'n'}, 0, "Remote get feature report failed: broken\n"},
    };
    ASSERT_EQ(remote_open_device(*bound, &device), 1);
    link.peer->set_silent(true);
    for (const feature_case &c : cases) {
        std::vector<std::uint8_t> buffer(10, 0xEE);
        buffer[0] = 100;
        const std::vector<std::uint8_t> before = buffer;
        const std::size_t received = link.peer->received_count();
        auto get = std::async(std::launch::async, [&] {
            const std::int32_t result = remote_get_feature(*bound, &device, buffer.data(), 10);
            return std::make_pair(result, std::string(last_error_text()));
        });
        ASSERT_TRUE(link.peer->wait_received(received + 1));
        const sim::received_message request = link.peer->received().back();
        EXPECT_EQ(request.type, remote_type::get_feature_request);
        EXPECT_EQ(request.report_id, 100);
        EXPECT_EQ(request.report_length, 10U);
        remote_message_ptr answer = remote_message_new(remote_type::get_feature_response);
        answer->sequence = request.sequence;
        answer->status = c.status;
        answer->data =
            remote_block::copy_of(c.data.data(), static_cast<std::uint32_t>(c.data.size()));
        ASSERT_TRUE(link.peer->send(*answer));
        const auto [result, text] = get.get();
        EXPECT_EQ(result, c.result);
        if (c.result == 1) {
            EXPECT_EQ(buffer, ten);
        } else {
            EXPECT_EQ(buffer, before);
            EXPECT_EQ(text, c.text);
        }
    }
}

TEST_F(RemoteDevice, SetFeatureSendsTheReportUnchanged) {
    const std::uint8_t report[] = {115, 1, 2, 3};
    ASSERT_EQ(remote_open_device(*bound, &device), 1);
    pad->clear_sent();
    const std::size_t received = link.peer->received_count();
    ASSERT_EQ(remote_set_feature(*bound, &device, report, sizeof report), 1);
    const auto sent = pad->sent();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].bytes, std::vector<std::uint8_t>(report, report + sizeof report));
    EXPECT_EQ(remote_write_output(&device, report, sizeof report), 1);
    EXPECT_EQ(link.peer->received_count(), received + 1);  // write_output sent nothing

    pad->leave_unanswered(115);
    EXPECT_EQ(remote_set_feature(*bound, &device, report, sizeof report), 0);
    std::string reason = platform::error_text(platform::error_code(platform::failure::stalled));
    while (reason.back() == '\n' || reason.back() == '\r') {
        reason.pop_back();  // the peer quotes the system's text without its line break
    }
    EXPECT_EQ(last_error_text(),
              "Remote set feature report failed: Set feature report failed: " + reason + "\n");
}

// The pad's path may by then name a pad that another session holds at the peer.
TEST_F(RemoteDevice, TransfersOnADeviceThatIsNotOpenFailAtOnceAndSendNothing) {
    struct transfer {
        const char *name;
        std::function<std::int32_t()> run;
        std::string text;
    };
    std::uint8_t report[10] = {100};
    const std::string closed = test::system_text(platform::failure::invalid_handle);
    const transfer transfers[] = {
        {"get_feature", [&] { return remote_get_feature(*bound, &device, report, 10); }, closed},
        {"set_feature", [&] { return remote_set_feature(*bound, &device, report, 10); }, closed},
        {"read_input", [&] { return remote_read_input(*bound, &device); }, "Device isn't open."},
    };
    for (const bool was_open : {false, true}) {
        if (was_open) {
            ASSERT_EQ(remote_open_device(*bound, &device), 1);
            ASSERT_EQ(remote_close_device(*bound, &device), 1);
        }
        const std::size_t received = link.peer->received_count();
        for (const transfer &t : transfers) {
            SCOPED_TRACE(t.name);
            EXPECT_EQ(t.run(), 0);
            EXPECT_EQ(last_error_text(), t.text);
        }
        EXPECT_EQ(link.peer->received_count(), received);
    }
}

std::mutex notices_lock;
std::vector<std::pair<std::int32_t, std::string>> notices;
test::signal_counter notices_seen;
void record_notice(std::int32_t flag, const char *path) {
    {
        const std::lock_guard guard(notices_lock);
        notices.emplace_back(flag, path);
    }
    notices_seen.notify();
}

TEST_F(RemoteDevice, DeviceNoticesReachTheListenersOffTheReaderThread) {
    create_device_change_listeners();
    ASSERT_TRUE(add_device_change_listener(record_notice));
    ASSERT_TRUE(link.peer->send_device_arrived("pad-2"));
    ASSERT_TRUE(notices_seen.wait_for(1));
    ASSERT_TRUE(link.peer->send_device_removed("pad-1"));
    ASSERT_TRUE(notices_seen.wait_for(2));
    const std::lock_guard guard(notices_lock);
    EXPECT_EQ(notices,
              (std::vector<std::pair<std::int32_t, std::string>>{{0, "pad-2"}, {1, "pad-1"}}));
}

}  // namespace

namespace {

TEST_F(RemoteDevice, CloseReleasesTheDeviceWhateverThePeerAnswers) {
    ASSERT_EQ(remote_open_device(*bound, &device), 1);
    link.peer->set_silent(true);
    // The peer refuses each close, as one that no longer knows the pad does.
    auto refused_close = [&] {
        const std::size_t before = link.peer->received_count();
        auto close = std::async(std::launch::async, [&] {
            const std::int32_t result = remote_close_device(*bound, &device);
            return std::make_pair(result, std::string(last_error_text()));
        });
        EXPECT_TRUE(link.peer->wait_received(before + 1));
        remote_message_ptr answer = remote_message_new(remote_type::close_response);
        answer->path = remote_block::copy_of("pad-1");
        answer->data = remote_block::copy_of("No such device.");
        answer_last(std::move(answer));
        return close.get();
    };
    const auto [result, text] = refused_close();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(text, "Remote device close failed: No such device.\n");
    EXPECT_EQ(device.is_open, 0);
    EXPECT_EQ(device.close_event, nullptr);
    EXPECT_FALSE(listed(&device));

    // A close always sends its request, open or not.
    EXPECT_EQ(refused_close().first, 0);
    EXPECT_EQ(requests_of(remote_type::close_request), 2U);
}

}  // namespace
