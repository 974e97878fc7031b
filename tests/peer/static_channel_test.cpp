// The client end of a static virtual channel as an add-in of a remote-desktop client holds it: the
// server's writes put back together from their chunks (and chunks that make no write refused),
// the add-in's writes kept until the client is done with them, a connection that serves the
// peer's core on a thread of its own (so that the client's thread never waits for a pad) and
// ends without a write after its end, and the system's notices shared by every connection.

#include "peer/static_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "remote/protocol.h"
#include "sim/feature_holding_hid.h"
#include "sim/hid_backend.h"
#include "sim/notices_backend.h"
#include "sim/pad.h"
#include "support/peer_messages.h"
#include "support/wait.h"

namespace {

using peer::chunk_assembler;
using peer::chunk_first;
using peer::chunk_last;
using test::bytes;

constexpr const char *pad_path = "/dev/hidraw-test0";
constexpr std::chrono::seconds limit{10};

struct chunk {
    std::string data;
    std::uint32_t total;
    std::uint32_t flags;
    chunk_assembler::result result;  // what add answers
};

struct assembly {
    const char *what;
    std::vector<chunk> chunks;
    std::string whole;  // the write taken after the last chunk answered whole
};

// Named in a failure's message by what it shows.
void PrintTo(const assembly &a, std::ostream *out) {
    *out << a.what;
}

class chunks_of_a_write : public ::testing::TestWithParam<assembly> {};

TEST_P(chunks_of_a_write, are_put_back_together_or_refused) {
    constexpr std::size_t limit_for_the_cases = 16;
    chunk_assembler assembler(limit_for_the_cases);
    std::optional<std::string> taken;
    for (const chunk &c : GetParam().chunks) {
        const auto *data = reinterpret_cast<const std::uint8_t *>(c.data.data());
        EXPECT_EQ(assembler.add(data, c.data.size(), c.total, c.flags), c.result) << c.data;
        if (c.result == chunk_assembler::result::whole) {
            const bytes write = assembler.take();
            taken = std::string(write.begin(), write.end());
        }
    }
    EXPECT_EQ(taken.value_or(""), GetParam().whole);
}

constexpr auto more = chunk_assembler::result::more;
constexpr auto whole = chunk_assembler::result::whole;
constexpr auto broken = chunk_assembler::result::broken;
constexpr std::uint32_t only = chunk_first | chunk_last;
constexpr std::uint32_t show_protocol = 0x10;  // a flag beside the chunk's place

INSTANTIATE_TEST_SUITE_P(
    cases, chunks_of_a_write,
    ::testing::Values(
        assembly{"whole_in_one_chunk", {{"abc", 3, only, whole}}, "abc"},
        assembly{"first_middle_last",
                 {{"ab", 5, chunk_first, more}, {"c", 5, 0, more}, {"de", 5, chunk_last, whole}},
                 "abcde"},
        assembly{"flags_beside_the_place",
                 {{"ab", 4, chunk_first | show_protocol, more},
                  {"cd", 4, chunk_last | show_protocol, whole}},
                 "abcd"},
        assembly{"one_write_after_another",
                 {{"ab", 2, only, whole}, {"c", 2, chunk_first, more}, {"d", 2, chunk_last, whole}},
                 "cd"},
        assembly{"a_middle_without_a_first", {{"ab", 4, 0, broken}}, ""},
        assembly{"a_last_without_a_first", {{"ab", 2, chunk_last, broken}}, ""},
        assembly{"a_first_within_a_write",
                 {{"ab", 4, chunk_first, more}, {"cd", 4, chunk_first, broken}},
                 ""},
        assembly{"a_total_beyond_the_limit", {{"a", 17, chunk_first, broken}}, ""},
        assembly{"no_bytes_at_all", {{"", 0, only, broken}}, ""},
        assembly{"a_total_that_changes",
                 {{"ab", 4, chunk_first, more}, {"cd", 5, chunk_last, broken}},
                 ""},
        assembly{"more_bytes_than_the_total", {{"abc", 2, only, broken}}, ""},
        assembly{"a_last_chunk_short_of_the_total",
                 {{"ab", 4, chunk_first, more}, {"c", 4, chunk_last, broken}},
                 ""},
        assembly{"a_broken_write_then_a_whole_one",
                 {{"ab", 4, 0, broken}, {"xy", 2, only, whole}},
                 "xy"}),
    [](const ::testing::TestParamInfo<assembly> &case_info) {
        return std::string(case_info.param.what);
    });

TEST(kept_writes, a_write_is_a_copy_kept_until_the_client_hands_its_key_back_once) {
    peer::kept_writes kept;
    bytes message = {1, 2, 3};
    std::uint8_t *const key = kept.keep(message.data(), message.size());
    ASSERT_NE(key, nullptr);
    message[0] = 9;  // the writer's own buffer is its own again at once
    EXPECT_EQ(bytes(key, key + 3), (bytes{1, 2, 3}));
    EXPECT_EQ(kept.count(), 1U);

    int unknown = 0;
    EXPECT_FALSE(kept.release(&unknown)) << "a value the add-in never handed over";
    EXPECT_FALSE(kept.release(nullptr));
    EXPECT_TRUE(kept.release(key));
    EXPECT_FALSE(kept.release(key)) << "a second report of the same write";
    EXPECT_EQ(kept.count(), 0U);
}

TEST(kept_writes, the_writes_the_client_never_reported_go_at_its_end) {
    peer::kept_writes kept;
    const bytes message = {1, 2, 3};
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(kept.keep(message.data(), message.size()), nullptr);
    }
    kept.clear();
    EXPECT_EQ(kept.count(), 0U);
}

// Splits one write of the server as a client's channel delivers it.
void deliver(peer::channel_connection &connection, const bytes &write, std::size_t chunk_length,
             bool expect_taken = true) {
    for (std::size_t at = 0; at < write.size(); at += chunk_length) {
        const std::size_t n = std::min(chunk_length, write.size() - at);
        std::uint32_t flags = 0;
        flags |= at == 0 ? chunk_first : 0;
        flags |= at + n == write.size() ? chunk_last : 0;
        EXPECT_EQ(connection.received(write.data() + at, n,
                                      static_cast<std::uint32_t>(write.size()), flags),
                  expect_taken);
    }
}

class static_channel_test : public ::testing::Test {
  protected:
    static_channel_test() {
        hid_.add(sim::pad_interface(pad_path, pad_));
        hid_.attach_notices(&notices_);
    }

    std::unique_ptr<peer::channel_connection> connect(
        std::size_t queue_limit = 16 * peer::channel_write_limit) {
        return std::make_unique<peer::channel_connection>(
            peer::local_pads(held_), shared_,
            [this](const std::uint8_t *data, std::size_t length) {
                return written_.write(data, length);
            },
            queue_limit);
    }
    // The message of the n-th write (counting from 0), once it is there.
    remote_message_ptr written(std::size_t n) {
        if (!written_.wait_for(n + 1)) {
            ADD_FAILURE() << "no write " << n;
            return remote_message_new(remote_type::session_reply);
        }
        return test::decode_whole(written_.writes()[n]);
    }

    std::shared_ptr<sim::pad> pad_ = std::make_shared<sim::pad>();
    sim::hid_backend hid_;
    sim::feature_holding_hid held_{hid_};
    sim::notices_backend notices_;
    peer::shared_notices shared_{&notices_};
    test::written_messages written_;
};

TEST_F(static_channel_test, a_connection_asks_who_the_module_is_then_answers_its_chunked_writes) {
    const auto connection = connect();
    EXPECT_EQ(written(0)->type, remote_type::session_query) << "its first write";

    const bytes picture = test::picture_report();
    deliver(*connection, test::request(remote_type::open_request, 10, pad_path), 1600);
    deliver(*connection, test::set_request(11, pad_path, picture), 1600);
    deliver(*connection, test::feature_request(12, pad_path, 100, 10), 7);
    EXPECT_EQ(written(1)->type, remote_type::open_response);
    const remote_message_ptr set = written(2);
    EXPECT_EQ(set->type, remote_type::set_feature_response);
    EXPECT_NE(set->status, 0);
    const remote_message_ptr got = written(3);
    EXPECT_EQ(got->type, remote_type::get_feature_response);
    EXPECT_EQ(got->sequence, 12U);
    const std::vector<sim::sent_report> sent = pad_->sent();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].bytes, picture) << "the report of two chunks reaches the pad whole";
}

TEST_F(static_channel_test, the_clients_thread_hands_a_request_over_while_the_pad_is_slow) {
    const auto connection = connect();
    deliver(*connection, test::request(remote_type::open_request, 10, pad_path), 1600);
    ASSERT_EQ(written(1)->type, remote_type::open_response);

    held_.hold(true);
    deliver(*connection, test::feature_request(11, pad_path, 100, 10), 1600);
    ASSERT_TRUE(held_.wait_held(1, limit)) << "the request reached the pad";
    EXPECT_EQ(written_.count(), 2U) << "delivered, not yet answered";
    held_.hold(false);
    EXPECT_EQ(written(2)->type, remote_type::get_feature_response);
}

TEST_F(static_channel_test, nothing_is_written_after_the_end_and_every_pad_is_closed) {
    const auto connection = connect();
    deliver(*connection, test::request(remote_type::open_request, 10, pad_path), 1600);
    deliver(*connection, test::request(remote_type::read_request, 11, pad_path), 1600);
    ASSERT_TRUE(hid_.wait_reading(1, limit));
    const std::size_t before = written_.count();

    connection->end();
    pad_->send_input({2, 1, 2, 3, 4, 1});  // would answer the read
    notices_.arrive("/dev/hidraw-test1");
    EXPECT_TRUE(test::eventually([&] { return connection->finished(); }));
    EXPECT_EQ(hid_.open_handles(), 0);
    EXPECT_EQ(written_.count(), before);
    deliver(*connection, test::request(remote_type::session_query, 12, pad_path), 1600, false);
    EXPECT_EQ(written_.count(), before) << "an ended connection serves nothing";
}

TEST_F(static_channel_test, chunks_that_make_no_write_end_the_connection_and_close_its_pads) {
    const auto connection = connect();
    deliver(*connection, test::request(remote_type::open_request, 10, pad_path), 1600);
    ASSERT_EQ(written(1)->type, remote_type::open_response);
    const bytes middle = {1, 2};
    EXPECT_FALSE(connection->received(middle.data(), middle.size(), 4, 0));
    EXPECT_TRUE(test::eventually([&] { return connection->finished(); }));
    EXPECT_EQ(hid_.open_handles(), 0);
}

TEST_F(static_channel_test, more_waiting_than_the_queue_takes_ends_the_connection) {
    const bytes feature = test::feature_request(11, pad_path, 100, 10);
    const bytes query = test::request(remote_type::session_query, 12, pad_path);
    const auto connection = connect(feature.size());  // one request of the longest kind
    deliver(*connection, test::request(remote_type::open_request, 10, pad_path), 1600);
    ASSERT_EQ(written(1)->type, remote_type::open_response);
    held_.hold(true);
    deliver(*connection, feature, 1600);
    ASSERT_TRUE(held_.wait_held(1, limit)) << "taken from the queue, waiting for the pad";
    for (std::size_t queued = query.size(); queued <= feature.size(); queued += query.size()) {
        deliver(*connection, query, 1600);
    }
    deliver(*connection, query, 1600, false);
    held_.hold(false);
    EXPECT_TRUE(test::eventually([&] { return connection->finished(); }));
    EXPECT_EQ(hid_.open_handles(), 0);
}

TEST_F(static_channel_test, every_listening_connection_hears_a_notice_while_the_source_runs) {
    auto first = connect();
    auto second = connect();
    // A connection listens from its query on and answers only once it listens: the two session
    // queries and the replies to one request each.
    deliver(*first, test::request(remote_type::session_query, 10, pad_path), 1600);
    deliver(*second, test::request(remote_type::session_query, 10, pad_path), 1600);
    ASSERT_TRUE(written_.wait_for(4));
    ASSERT_TRUE(test::eventually([&] { return notices_.running(); }));

    hid_.remove(pad_path);  // known from the listing of neither, so nobody is told
    hid_.add(sim::pad_interface(pad_path, pad_));
    ASSERT_TRUE(written_.wait_for(6));
    std::size_t arrivals = 0;
    for (const bytes &write : written_.writes()) {
        arrivals += test::decode_whole(write)->type == remote_type::device_arrived ? 1U : 0U;
    }
    EXPECT_EQ(arrivals, 2U) << "one for each connection";

    first.reset();
    EXPECT_TRUE(notices_.running()) << "the second still listens";
    second.reset();
    EXPECT_FALSE(notices_.running());
}

}  // namespace
