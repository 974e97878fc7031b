#include <gtest/gtest.h>

#include <future>

#include "remote/peer_fixture.h"

using namespace remote_test;

namespace {

std::shared_ptr<sim::memory_device> device_with_report_100() {
    auto device = std::make_shared<sim::memory_device>();
    device->put_report({100, 0xF0, 0x00, 0x40, 0x00, 7, 0, 0, 4, 20});
    return device;
}

void get_report(remote_message &m, std::uint8_t id, std::uint32_t length) {
    m.report_id = id;
    m.report_length = length;
}

// A read of the pad on a thread of its own: the request's result and the answer.
std::future<std::pair<std::int32_t, remote_message_ptr>> read_on_its_own(
    peer_link &link, const std::string &path, platform::event *close_event) {
    return std::async(std::launch::async, [&link, path, close_event] {
        remote_message_ptr response;
        const auto result = link.request(remote_type::read_request, path, response, close_event);
        return std::make_pair(result, std::move(response));
    });
}

}  // namespace

TEST(RemotePeer, PendingReadDoesNotHoldBackOtherRequestsOfThePad) {
    peer_link link;
    auto device = device_with_report_100();
    link.peer->add_pad({.path = "pad1", .device = device});
    link.start();
    link.open("pad1");

    const platform::event_ptr close_event = platform::event_create(false);
    auto read = read_on_its_own(link, "pad1", close_event.get());
    ASSERT_TRUE(link.peer->wait_pending_reads(1));

    remote_message_ptr response;
    ASSERT_EQ(link.request(remote_type::get_feature_request, "pad1", response, nullptr,
                           [](remote_message &m) { get_report(m, 100, 10); }),
              1)
        << last_error_text();
    EXPECT_EQ(response->type, remote_type::get_feature_response);
    EXPECT_EQ(response->status, 1);
    EXPECT_EQ(response->data.view(),
              std::string_view("\x64\xF0\x00\x40\x00\x07\x00\x00\x04\x14", 10));

    ASSERT_EQ(link.request(remote_type::set_feature_request, "pad1", response, nullptr,
                           [](remote_message &m) {
                               m.data = remote_block::copy_of(std::string_view("\x6E\x01\x02", 3));
                           }),
              1);
    EXPECT_EQ(response->status, 1);
    EXPECT_EQ(device->reports_set(), (std::vector<std::vector<std::uint8_t>>{{0x6E, 1, 2}}));

    device->send_input({0x02, 0x10, 0x20});
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    auto [result, input] = read.get();
    ASSERT_EQ(result, 1);
    EXPECT_EQ(input->type, remote_type::read_response);
    EXPECT_EQ(input->status, 1);
    EXPECT_EQ(input->data.view(), std::string_view("\x02\x10\x20", 3));
}

TEST(RemotePeer, ReadGivenUpByItsCloseEventLeavesTheLateAnswerToTheHook) {
    peer_link link;
    link.peer->add_pad({.path = "pad1", .device = device_with_report_100()});
    link.start();
    link.open("pad1");
    const platform::event_ptr close_event = platform::event_create(false);
    auto read = std::async(std::launch::async, [&] {
        remote_message_ptr response;
        return link.request(remote_type::read_request, "pad1", response, close_event.get());
    });
    ASSERT_TRUE(link.peer->wait_pending_reads(1));
    platform::event_set(close_event.get());
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(read.get(), 0);

    remote_message_ptr response;
    ASSERT_EQ(link.request(remote_type::close_request, "pad1", response), 1);
    EXPECT_EQ(response->type, remote_type::close_response);
    EXPECT_EQ(response->status, 1);
    // The peer fails the abandoned read when the pad closes; nobody waits for it any more.
    ASSERT_TRUE(link.unsolicited.wait_for(2));
    const auto late = link.unsolicited.messages()[1];
    EXPECT_EQ(late.type, remote_type::read_response);
    EXPECT_EQ(late.sequence, 11u);
    EXPECT_EQ(late.status, 0);
}

TEST(RemotePeer, ListsItsPadsAndFailsRequestsForUnknownPaths) {
    peer_link link;
    link.peer->add_pad({.path = "a",
                        .product_id = 1,
                        .vendor_id = 2,
                        .product_name = "A",
                        .manufacturer = "MA",
                        .device = device_with_report_100()});
    link.peer->add_pad("b", std::make_shared<sim::pad>());
    link.start();
    remote_message_ptr list;
    ASSERT_EQ(link.request(remote_type::enumerate_request, "", list), 1);
    ASSERT_EQ(list->type, remote_type::device_list_response);
    ASSERT_EQ(list->devices.size(), 2u);
    EXPECT_EQ(list->devices[0].path.view(), "a");
    EXPECT_EQ(list->devices[0].product_id, 1);
    EXPECT_EQ(list->devices[0].vendor_id, 2);
    EXPECT_EQ(list->devices[0].manufacturer.view(), "MA");
    EXPECT_EQ(list->devices[1].path.view(), "b");
    EXPECT_EQ(list->devices[1].vendor_id, 31294);
    EXPECT_EQ(list->devices[1].product_name.view(), "Kelvane Tavelio 240");

    link.peer->remove_pad("a");
    ASSERT_EQ(link.request(remote_type::enumerate_request, "", list), 1);
    EXPECT_EQ(list->devices.size(), 1u);

    for (const auto type :
         {remote_type::open_request, remote_type::read_request, remote_type::get_feature_request}) {
        SCOPED_TRACE(type);
        remote_message_ptr response;
        ASSERT_EQ(link.request(type, "missing", response), 1);
        EXPECT_EQ(response->type, type + 1);
        EXPECT_EQ(response->status, 0);
        EXPECT_TRUE(response->data.present());
    }
    const auto received = link.peer->received();
    ASSERT_EQ(received.size(), 5u);
    EXPECT_EQ(received[2].type, remote_type::open_request);
    EXPECT_EQ(received[2].path, "missing");
    EXPECT_EQ(received[4].report_length, 0u);
    // The pads listed at first are the ones that open.
    link.open("b");
    remote_message_ptr response;
    ASSERT_EQ(link.request(remote_type::open_request, "a", response), 1);
    EXPECT_EQ(response->status, 0) << "a pad taken away no longer opens";
}

TEST(RemotePeer, PadTakenAwayEndsTheReadWaitingOnItAndFailsWhatFollows) {
    peer_link link;
    link.peer->add_pad({.path = "pad1", .device = device_with_report_100()});
    link.start();
    link.open("pad1");
    const platform::event_ptr close_event = platform::event_create(false);
    auto read = read_on_its_own(link, "pad1", close_event.get());
    ASSERT_TRUE(link.peer->wait_pending_reads(1));
    link.peer->remove_pad("pad1");
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    const auto [result, ended] = read.get();
    ASSERT_EQ(result, 1);
    EXPECT_EQ(ended->status, 0);
    EXPECT_EQ(ended->data.view(), "The pad was unplugged.");

    remote_message_ptr response;
    ASSERT_EQ(link.request(remote_type::get_feature_request, "pad1", response, nullptr,
                           [](remote_message &m) { get_report(m, 100, 10); }),
              1);
    EXPECT_EQ(response->status, 0) << "the pad is open at the peer, but gone";
    EXPECT_EQ(link.peer->pending_reads(), 0u);
}

TEST(RemotePeer, NoticesAndSessionQueriesReachTheUnsolicitedHook) {
    peer_link link;
    remote_dispatcher *d = link.dispatcher.get();
    link.hooks.unsolicited = [&link, d](remote_message *m) {
        link.unsolicited.take(*m);
        if (m->type == remote_type::session_query) {
            auto reply = remote_message_new(remote_type::session_reply);
            reply->sequence = 300;
            dispatcher_send(*d, *reply);
        }
    };
    link.start();  // the peer's own query as it starts is answered too
    link.peer->send_device_arrived("pad9");
    link.peer->send_session_query(3);
    link.peer->send_device_removed("");
    ASSERT_TRUE(link.unsolicited.wait_for(4));
    const auto got = link.unsolicited.messages();
    EXPECT_EQ(got[1].type, remote_type::device_arrived);
    EXPECT_EQ(got[1].path, "pad9");
    EXPECT_EQ(got[2].type, remote_type::session_query);
    EXPECT_EQ(got[3].type, remote_type::device_removed);
    EXPECT_TRUE(got[3].has_path);
    ASSERT_TRUE(link.peer->wait_received(2));
    for (const sim::received_message &reply : link.peer->received()) {
        EXPECT_EQ(reply.type, remote_type::session_reply);
        EXPECT_EQ(reply.sequence, 300u);
    }
}

TEST(RemotePeer, AnswerOfTheWrongTypeIsStillMatchedBySequence) {
    peer_link link;
    link.peer->answer_with_type(remote_type::close_response);
    link.start();
    remote_message_ptr response;
    ASSERT_EQ(link.request(remote_type::enumerate_request, "", response), 1);
    EXPECT_EQ(response->type, remote_type::close_response);
    EXPECT_EQ(response->sequence, 10u);
}

TEST(RemotePeer, PeerHangingUpMidMessageKillsTheStream) {
    peer_link link;
    std::atomic<int> told{0};
    link.hooks.dead = [&](const char *) { ++told; };
    link.peer->set_silent(true);
    link.start();
    const platform::event_ptr never = platform::event_create(false);
    auto read = std::async(std::launch::async, [&] {
        remote_message_ptr response;
        const auto result = link.request(remote_type::read_request, "pad", response, never.get());
        return std::make_pair(result, std::string(last_error_text()));
    });
    ASSERT_TRUE(link.peer->wait_received(1));
    link.peer->send_raw({remote_type::open_response, 10, 0, 0});
    link.peer->hang_up();
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    const auto [result, text] = read.get();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(text,
              "The remote channel is broken, no answer can come: The channel was closed by the "
              "other end.\n");
    EXPECT_EQ(told.load(), 1);
    EXPECT_TRUE(dispatcher_stream_dead(*link.dispatcher));
}

TEST(RemotePeer, ServesTheFirmwareOfASimulatedPad) {
    peer_link link;
    auto pad = std::make_shared<sim::pad>();
    link.peer->add_pad("client-pad", pad);
    link.start();
    link.open("client-pad");

    std::uint8_t expected[16] = {100};
    ASSERT_TRUE(pad->get_feature(expected, sizeof expected));
    remote_message_ptr response;
    ASSERT_EQ(link.request(remote_type::get_feature_request, "client-pad", response, nullptr,
                           [](remote_message &m) { get_report(m, 100, 16); }),
              1);
    ASSERT_EQ(response->status, 1);
    EXPECT_EQ(response->data.view(),
              std::string_view(reinterpret_cast<const char *>(expected), sizeof expected));

    pad->clear_sent();
    ASSERT_EQ(link.request(remote_type::set_feature_request, "client-pad", response, nullptr,
                           [](remote_message &m) {
                               m.data = remote_block::copy_of(std::string_view("\x0A\x01", 2));
                           }),
              1);
    const auto sent = pad->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, (std::vector<std::uint8_t>{0x0A, 0x01}));

    const platform::event_ptr close_event = platform::event_create(false);
    pad->send_input({0x01, 0x02, 0x03});
    ASSERT_EQ(link.request(remote_type::read_request, "client-pad", response, close_event.get()),
              1);
    EXPECT_EQ(response->status, 1);
    EXPECT_EQ(response->data.view(), std::string_view("\x01\x02\x03", 3));

    // An unplugged pad fails the read that waits for it.
    auto read = std::async(std::launch::async, [&] {
        remote_message_ptr answer;
        const auto result =
            link.request(remote_type::read_request, "client-pad", answer, close_event.get());
        return result == 1 ? answer->status : 0xFF;
    });
    ASSERT_TRUE(link.peer->wait_pending_reads(1));
    pad->unplug();
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(read.get(), 0);
}
