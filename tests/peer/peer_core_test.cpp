// The client-side peer's core over the simulated HID stack, as its fronts give it this machine's
// (the module's local listing over the backend): messages put back together from chunks of any
// size, every request answered on its own, session queries, refusals, notices, and every pad
// closed when the connection ends.

#include "peer/peer_core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "remote/protocol.h"
#include "sim/hid_backend.h"
#include "sim/pad.h"
#include "support/peer_messages.h"

namespace {

using test::bytes;
using test::decode_whole;
using test::picture_report;

constexpr const char *pad_path = "/dev/hidraw-test0";

bytes request(std::uint32_t type, std::uint32_t sequence, const std::string &path = pad_path) {
    return test::request(type, sequence, path);
}
bytes feature_request(std::uint32_t sequence, std::uint8_t id, std::uint32_t length) {
    return test::feature_request(sequence, pad_path, id, length);
}
bytes set_request(std::uint32_t sequence, const bytes &report) {
    return test::set_request(sequence, pad_path, report);
}

class peer_core_test : public ::testing::Test {
  protected:
    peer_core_test() {
        hid_.add(sim::pad_interface(pad_path, pad_));
        sim::hid_interface other;
        other.path = "/dev/hidraw-keyboard";
        other.vendor_id = 0x1234;
        hid_.add(other);
    }

    void send(const bytes &message) { ASSERT_TRUE(core_.receive(message.data(), message.size())); }
    // The message of the n-th write (counting from 0), once it is there.
    remote_message_ptr written(std::size_t n) {
        if (!channel_.wait_for(n + 1)) {
            ADD_FAILURE() << "no write " << n;
            return remote_message_new(remote_type::session_reply);
        }
        return decode_whole(channel_.writes()[n]);
    }

    std::shared_ptr<sim::pad> pad_ = std::make_shared<sim::pad>();
    sim::hid_backend hid_;
    test::written_messages channel_;
    peer::peer_core core_{peer::local_pads(hid_),
                          [this](const std::uint8_t *data, std::size_t length) {
                              return channel_.write(data, length);
                          }};
};

class chunked_stream : public peer_core_test, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(chunked_stream, messages_cut_into_chunks_of_any_size_are_answered_whole_and_in_order) {
    const bytes picture = picture_report();
    bytes stream;
    for (const bytes &m :
         {request(remote_type::enumerate_request, 10), request(remote_type::open_request, 11),
          set_request(12, picture), feature_request(13, 100, 10)}) {
        stream.insert(stream.end(), m.begin(), m.end());
    }
    for (std::size_t at = 0; at < stream.size(); at += GetParam()) {
        const std::size_t n = std::min(GetParam(), stream.size() - at);
        ASSERT_TRUE(core_.receive(stream.data() + at, n));
    }

    const remote_message_ptr list = written(0);
    EXPECT_EQ(list->type, remote_type::device_list_response);
    EXPECT_EQ(list->sequence, 10U);
    ASSERT_EQ(list->devices.size(), 1U) << "only the pad is listed, not the keyboard";
    EXPECT_EQ(list->devices[0].path.view(), pad_path);
    EXPECT_EQ(list->devices[0].vendor_id, 31294);
    EXPECT_EQ(list->devices[0].product_name.view(), "Kelvane Tavelio 240");
    EXPECT_EQ(list->devices[0].manufacturer.view(), "Vantoro");

    const remote_message_ptr opened = written(1);
    EXPECT_EQ(opened->type, remote_type::open_response);
    EXPECT_EQ(opened->sequence, 11U);
    EXPECT_NE(opened->status, 0);

    const remote_message_ptr set = written(2);
    EXPECT_EQ(set->type, remote_type::set_feature_response);
    EXPECT_EQ(set->sequence, 12U);
    EXPECT_NE(set->status, 0);
    const std::vector<sim::sent_report> sent = pad_->sent();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].bytes, picture) << "report 103 reaches the pad byte for byte";

    const remote_message_ptr got = written(3);
    EXPECT_EQ(got->type, remote_type::get_feature_response);
    EXPECT_EQ(got->sequence, 13U);
    ASSERT_NE(got->status, 0);
    bytes expected(10);
    expected[0] = 100;
    ASSERT_TRUE(pad_->get_feature(expected.data(), expected.size()));
    EXPECT_EQ(bytes(got->data.data(), got->data.data() + got->data.length), expected);
    EXPECT_EQ(channel_.count(), 4U);
}

// One byte at a time, odd cuts, RDP's 1600-byte chunks, and everything in one piece.
INSTANTIATE_TEST_SUITE_P(chunk_sizes, chunked_stream, ::testing::Values(1, 7, 1600, 100000));

TEST_F(peer_core_test, a_pending_read_holds_back_no_other_request) {
    send(request(remote_type::open_request, 10));
    send(request(remote_type::read_request, 11));
    ASSERT_TRUE(hid_.wait_reading(1, std::chrono::seconds(10)));
    send(feature_request(12, 100, 10));
    send(request(remote_type::session_query, 13));

    EXPECT_EQ(written(0)->type, remote_type::open_response);
    const remote_message_ptr got = written(1);
    EXPECT_EQ(got->type, remote_type::get_feature_response);
    EXPECT_EQ(got->sequence, 12U);
    EXPECT_EQ(written(2)->type, remote_type::session_reply);

    const bytes report = {2, 0x10, 0x20, 0x30, 0x40, 1};
    pad_->send_input(report);
    const remote_message_ptr read = written(3);
    EXPECT_EQ(read->type, remote_type::read_response);
    EXPECT_EQ(read->sequence, 11U);
    ASSERT_NE(read->status, 0);
    EXPECT_EQ(bytes(read->data.data(), read->data.data() + read->data.length), report);
}

TEST_F(peer_core_test, a_session_query_is_answered_at_once_with_a_five_byte_reply_of_its_own) {
    // The query the module writes at channel open (its tag 300 most significant byte first), and
    // one later in the stream while a read waits.
    const bytes handshake = {17, 0, 0, 1, 0x2c};
    send(handshake);
    ASSERT_TRUE(channel_.wait_for(1));
    EXPECT_EQ(channel_.writes()[0], (bytes{18, 0, 0, 1, 0x2c}));

    send(request(remote_type::open_request, 10));
    send(request(remote_type::read_request, 11));
    send(request(remote_type::session_query, 12));
    ASSERT_TRUE(channel_.wait_for(3));
    EXPECT_EQ(channel_.writes()[2], (bytes{18, 12, 0, 0, 0}));
}

TEST_F(peer_core_test, an_opened_channel_asks_the_module_once_and_its_reply_asks_nothing) {
    core_.channel_opened();
    ASSERT_TRUE(channel_.wait_for(1));
    // A sequence number below 10, which no request of the module uses.
    EXPECT_EQ(channel_.writes()[0], (bytes{17, 3, 0, 0, 0}));

    send({18, 0x2c, 1, 0, 0});  // the module's reply: its tag, least significant byte first
    send(request(remote_type::enumerate_request, 10));
    EXPECT_EQ(written(1)->type, remote_type::device_list_response) << "the reply was answered";
    EXPECT_EQ(channel_.count(), 2U);
}

TEST_F(peer_core_test, the_end_of_the_connection_closes_every_pad_and_ends_the_writes) {
    send(request(remote_type::open_request, 10));
    send(request(remote_type::read_request, 11));
    ASSERT_TRUE(hid_.wait_reading(1, std::chrono::seconds(10)));
    ASSERT_EQ(hid_.open_handles(), 1);
    ASSERT_EQ(core_.open_pads(), 1U);

    core_.stop();
    EXPECT_EQ(hid_.open_handles(), 0);
    EXPECT_EQ(core_.open_pads(), 0U);
    pad_->send_input({2, 1, 2, 3, 4, 1});
    const bytes query = request(remote_type::session_query, 12);
    EXPECT_FALSE(core_.receive(query.data(), query.size()));
    EXPECT_EQ(channel_.count(), 1U) << "nothing is written after the end";
}

TEST_F(peer_core_test, a_pad_opened_twice_closes_with_its_last_close_which_ends_its_read) {
    send(request(remote_type::open_request, 10));
    send(request(remote_type::open_request, 11));
    send(request(remote_type::read_request, 12));
    send(request(remote_type::close_request, 13));
    ASSERT_TRUE(channel_.wait_for(3));
    EXPECT_EQ(written(2)->type, remote_type::close_response);
    EXPECT_EQ(hid_.open_handles(), 1) << "one open is still to be closed";

    send(request(remote_type::close_request, 14));
    const remote_message_ptr read = written(3);
    EXPECT_EQ(read->type, remote_type::read_response);
    EXPECT_EQ(read->sequence, 12U);
    EXPECT_EQ(read->status, 0);
    const remote_message_ptr closed = written(4);
    EXPECT_EQ(closed->type, remote_type::close_response);
    EXPECT_EQ(closed->sequence, 14U);
    EXPECT_NE(closed->status, 0);
    EXPECT_EQ(hid_.open_handles(), 0);
}

struct refusal {
    const char *what;
    bytes message;
    std::uint32_t answer_type;
};

class refused_request : public peer_core_test, public ::testing::WithParamInterface<refusal> {};

TEST_P(refused_request, fails_with_a_reason_and_reaches_no_device) {
    send(GetParam().message);
    const remote_message_ptr m = written(0);
    EXPECT_EQ(m->type, GetParam().answer_type);
    EXPECT_EQ(m->sequence, 10U);
    EXPECT_EQ(m->status, 0);
    EXPECT_GT(m->data.length, 0U) << "a reason for the module's error text";
    EXPECT_EQ(hid_.open_handles(), 0);
    EXPECT_TRUE(pad_->sent().empty());
}

INSTANTIATE_TEST_SUITE_P(
    requests, refused_request,
    ::testing::Values(refusal{"open_of_a_file_that_is_no_pad",
                              request(remote_type::open_request, 10, "/etc/passwd"),
                              remote_type::open_response},
                      refusal{"open_of_a_device_that_is_no_pad",
                              request(remote_type::open_request, 10, "/dev/hidraw-keyboard"),
                              remote_type::open_response},
                      refusal{"read_of_a_pad_not_open", request(remote_type::read_request, 10),
                              remote_type::read_response},
                      refusal{"set_feature_of_a_pad_not_open", set_request(10, {10, 1}),
                              remote_type::set_feature_response},
                      refusal{"get_feature_of_a_pad_not_open", feature_request(10, 100, 10),
                              remote_type::get_feature_response},
                      refusal{"close_of_a_pad_not_open", request(remote_type::close_request, 10),
                              remote_type::close_response}),
    [](const ::testing::TestParamInfo<refusal> &case_info) {
        return std::string(case_info.param.what);
    });

TEST_F(peer_core_test, a_report_length_beyond_one_message_is_refused_after_open) {
    send(request(remote_type::open_request, 10));
    send(feature_request(11, 100, 5000));
    const remote_message_ptr m = written(1);
    EXPECT_EQ(m->type, remote_type::get_feature_response);
    EXPECT_EQ(m->status, 0);
}

TEST_F(peer_core_test, an_unknown_type_skips_its_header_and_the_next_message_is_read) {
    bytes stream = {0, 1, 2, 3, 4};
    const bytes list = request(remote_type::enumerate_request, 10);
    stream.insert(stream.end(), list.begin(), list.end());
    send(stream);
    const remote_message_ptr m = written(0);
    EXPECT_EQ(m->type, remote_type::device_list_response);
    EXPECT_EQ(m->sequence, 10U);
}

TEST_F(peer_core_test, a_block_longer_than_any_message_ends_the_stream) {
    const bytes too_long = {3, 10, 0, 0, 0, 0, 1, 0, 0, 'a'};
    EXPECT_FALSE(core_.receive(too_long.data(), too_long.size()));
    EXPECT_EQ(channel_.count(), 0U);
}

TEST_F(peer_core_test, pads_arriving_and_leaving_are_announced_and_other_devices_are_not) {
    core_.device_notice(platform::device_notices::notice::arrived, "/dev/hidraw-keyboard");
    core_.device_notice(platform::device_notices::notice::arrived, pad_path);
    core_.device_notice(platform::device_notices::notice::removed, "/dev/hidraw-keyboard");
    core_.device_notice(platform::device_notices::notice::removed, pad_path);
    core_.device_notice(platform::device_notices::notice::removed, pad_path);
    send(request(remote_type::session_query, 10));  // its reply comes after every notice

    const remote_message_ptr arrived = written(0);
    EXPECT_EQ(arrived->type, remote_type::device_arrived);
    EXPECT_LT(arrived->sequence, 10U) << "a number the module's requests never use";
    EXPECT_EQ(arrived->path.view(), pad_path);
    const remote_message_ptr removed = written(1);
    EXPECT_EQ(removed->type, remote_type::device_removed);
    EXPECT_LT(removed->sequence, 10U);
    EXPECT_EQ(removed->path.view(), pad_path);
    EXPECT_EQ(written(2)->type, remote_type::session_reply) << "one removal, nothing else";
}

}  // namespace
