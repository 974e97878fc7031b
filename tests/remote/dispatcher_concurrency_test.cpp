#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "remote/peer_fixture.h"

using namespace remote_test;

namespace {

constexpr int requesters = 16;
constexpr int requests_each = 2000;
const char stop_text[] = "Acquired message was null and it shouldn't be.";
const char not_running[] = "The remote dispatcher is not running.\n";

struct tally {
    int answered = 0;
    int failed = 0;
    std::string bad;  // the first wrong outcome
};

// Counts one outcome of a thread's traffic: an answer must be the thread's own (its pad's, of the
// request's type, a get's with the pad's report), a failure the stop's or the dead stream's.
void count(tally &t, int thread, bool get, const remote_message *response,
           bool writes_may_fail = false) {
    const std::string path = "pad" + std::to_string(thread);
    if (response != nullptr) {
        ++t.answered;
        const bool own =
            response->path.view() == path &&
            response->type ==
                (get ? remote_type::get_feature_response : remote_type::set_feature_response) &&
            response->status == 1 &&
            (!get || (response->data.length == 4 && response->data.data()[1] == thread));
        if (!own && t.bad.empty()) {
            t.bad = "thread " + std::to_string(thread) + " got an answer that is not its own";
        }
        return;
    }
    ++t.failed;
    const std::string text = last_error_text();
    if (text != stop_text && text != not_running &&
        text.rfind("The remote channel is broken", 0) != 0 &&
        !(writes_may_fail && text.rfind("Windows reported an error", 0) == 0) && t.bad.empty()) {
        t.bad = "thread " + std::to_string(thread) + " failed with: " + text;
    }
}

// A feature get of report 100 or a set of report 110 tagged with the request's number.
void fill_transfer(remote_message &m, bool get, int thread, int number) {
    if (get) {
        m.report_id = 100;
        m.report_length = 4;
    } else {
        const std::uint8_t report[] = {110, static_cast<std::uint8_t>(number),
                                       static_cast<std::uint8_t>(thread)};
        m.data = remote_block::copy_of(report, 3);
    }
}

// Alternates feature gets and sets on the thread's own pad and checks that each answer is its own.
tally traffic(peer_link &link, int thread, int count_of, bool until_failure,
              bool writes_may_fail = false) {
    tally t;
    const std::string path = "pad" + std::to_string(thread);
    for (int i = 0; i < count_of || until_failure; ++i) {
        remote_message_ptr response;
        const bool get = i % 2 == 0;
        const auto result = link.request(
            get ? remote_type::get_feature_request : remote_type::set_feature_request, path,
            response, nullptr, [&](remote_message &m) { fill_transfer(m, get, thread, i); });
        count(t, thread, get, result == 1 ? response.get() : nullptr, writes_may_fail);
        if (result != 1 && until_failure) {
            break;
        }
    }
    return t;
}

// The same traffic sent ahead in batches: each batch's requests go out before the first answer
// is awaited, then are completed in order; every third batch gives its second request up.
tally traffic_sent_ahead(peer_link &link, int thread, int batches, bool until_failure) {
    constexpr int batch = 4;
    tally t;
    const std::string path = "pad" + std::to_string(thread);
    struct request {
        remote_message_ptr message;
        dispatcher_answer answer;
        dispatcher_pending pending;
        bool get = false;
    };
    for (int b = 0; b < batches || until_failure; ++b) {
        std::array<request, batch> requests;
        for (int i = 0; i < batch; ++i) {
            request &r = requests[static_cast<std::size_t>(i)];
            r.get = i % 2 == 0;
            r.message = remote_message_new(r.get ? remote_type::get_feature_request
                                                 : remote_type::set_feature_request);
            r.message->path = remote_block::copy_of(path);
            fill_transfer(*r.message, r.get, thread, b);
            // Without a spare entry the rest of the batch is made one by one.
            if (dispatcher_issue(*link.dispatcher, *r.message, r.answer, r.pending,
                                 i == 0 ? dispatcher_entry::any : dispatcher_entry::spare_only) ==
                dispatcher_issued::no_spare) {
                (void)dispatcher_issue(*link.dispatcher, *r.message, r.answer, r.pending);
            }
        }
        const int failed_before = t.failed;
        for (int i = 0; i < batch; ++i) {
            request &r = requests[static_cast<std::size_t>(i)];
            if (b % 3 == 2 && i == 1) {
                dispatcher_abandon(r.pending);
                continue;
            }
            const bool answered = dispatcher_complete(r.pending);
            if (answered && r.answer->sequence != r.message->sequence && t.bad.empty()) {
                t.bad = "thread " + std::to_string(thread) + " got another request's answer";
            }
            count(t, thread, r.get, answered ? r.answer.get() : nullptr);
        }
        if (t.failed != failed_before && until_failure) {
            break;
        }
    }
    return t;
}

// Every run's tally, once it has ended; one that does not end within the limit fails the test.
std::vector<tally> tallies(std::vector<std::future<tally>> &runs, std::chrono::seconds limit) {
    std::vector<tally> all;
    for (auto &run : runs) {
        if (run.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "a requester did not end within " << limit.count() << " s";
            continue;
        }
        all.push_back(run.get());
    }
    return all;
}

// A pad for each requester, each opened once the dispatcher runs.
void add_pads(sim::peer &peer) {
    for (int i = 0; i < requesters; ++i) {
        auto device = std::make_shared<sim::memory_device>();
        device->put_report({100, static_cast<std::uint8_t>(i), 0xAA, 0xBB});
        peer.add_pad({.path = "pad" + std::to_string(i), .device = device});
    }
}
void open_pads(peer_link &link) {
    for (int i = 0; i < requesters; ++i) {
        link.open("pad" + std::to_string(i));
    }
}

}  // namespace

TEST(RemoteDispatcherStress, ManyRequestersGetTheirOwnAnswersThenAStopInTrafficEndsEveryOne) {
    peer_link link({.max_piece = 700, .shuffle = true, .seed = 7});
    add_pads(*link.peer);
    link.start();
    open_pads(link);

    // Notices mixed into the traffic, with sequence numbers no request uses.
    std::atomic<bool> noticing{true};
    std::atomic<int> notices{0};
    std::thread noticer([&] {
        while (noticing.load()) {
            link.peer->send_device_arrived("pad" + std::to_string(notices.load() % requesters),
                                           static_cast<std::uint32_t>(notices.load() % 10));
            ++notices;
            std::this_thread::yield();
            if (notices.load() >= 2000) {
                break;
            }
        }
    });
    std::vector<std::future<tally>> runs;
    for (int t = 0; t < requesters; ++t) {
        runs.push_back(std::async(std::launch::async,
                                  [&link, t] { return traffic(link, t, requests_each, false); }));
    }
    for (const tally &t : tallies(runs, 60s)) {
        EXPECT_EQ(t.bad, "");
        EXPECT_EQ(t.answered, requests_each);
        EXPECT_EQ(t.failed, 0);
    }
    noticing = false;
    noticer.join();
    EXPECT_TRUE(link.unsolicited.wait_for(static_cast<std::size_t>(notices.load())));

    // Now stop while every thread is still sending: each request is answered or fails cleanly.
    runs.clear();
    for (int t = 0; t < requesters; ++t) {
        runs.push_back(
            std::async(std::launch::async, [&link, t] { return traffic(link, t, 0, true); }));
    }
    ASSERT_TRUE(
        link.peer->wait_received(static_cast<std::size_t>(requesters * requests_each) + 1000));
    dispatcher_stop(*link.dispatcher);
    for (const tally &t : tallies(runs, 30s)) {
        EXPECT_EQ(t.bad, "");
        EXPECT_EQ(t.failed, 1);
    }
    EXPECT_EQ(dispatcher_requests_in_flight(*link.dispatcher), 0u);
}

TEST(RemoteDispatcherStress, RequestersSendingAheadGetTheirOwnAnswersThenAStopEndsEveryOne) {
    peer_link link({.max_piece = 300, .shuffle = true, .seed = 5});
    add_pads(*link.peer);
    link.start();
    open_pads(link);
    constexpr int batches = 300;
    std::vector<std::future<tally>> runs;
    for (int t = 0; t < requesters; ++t) {
        runs.push_back(std::async(std::launch::async, [&link, t] {
            return traffic_sent_ahead(link, t, batches, false);
        }));
    }
    for (const tally &t : tallies(runs, 60s)) {
        EXPECT_EQ(t.bad, "");
        EXPECT_EQ(t.failed, 0);
        EXPECT_EQ(t.answered, batches * 4 - batches / 3);
    }
    EXPECT_EQ(dispatcher_requests_in_flight(*link.dispatcher), 0u);

    // A stop while every thread has requests out: each completes or fails cleanly, and the stop
    // returns once every one is let go.
    runs.clear();
    for (int t = 0; t < requesters; ++t) {
        runs.push_back(std::async(std::launch::async,
                                  [&link, t] { return traffic_sent_ahead(link, t, 0, true); }));
    }
    ASSERT_TRUE(link.peer->wait_received(link.peer->received_count() + 1000));
    dispatcher_stop(*link.dispatcher);
    for (const tally &t : tallies(runs, 30s)) {
        EXPECT_EQ(t.bad, "");
        EXPECT_GE(t.failed, 1);
    }
    EXPECT_EQ(dispatcher_requests_in_flight(*link.dispatcher), 0u);
}

TEST(RemoteDispatcherStress, PeerHangingUpInTrafficFailsEveryRequestPromptly) {
    peer_link link({.max_piece = 50, .shuffle = true, .seed = 11});
    add_pads(*link.peer);
    link.start();
    open_pads(link);
    std::vector<std::future<tally>> runs;
    for (int t = 0; t < requesters; ++t) {
        // A write after the hang-up fails with the system's text.
        runs.push_back(
            std::async(std::launch::async, [&link, t] { return traffic(link, t, 0, true, true); }));
    }
    ASSERT_TRUE(link.peer->wait_received(2000));
    link.peer->hang_up();
    for (const tally &t : tallies(runs, 30s)) {
        EXPECT_EQ(t.bad, "");
        EXPECT_EQ(t.failed, 1);
    }
    EXPECT_TRUE(dispatcher_stream_dead(*link.dispatcher));
}

// A response attached at the moment the stop takes the pending requests over is handed to its
// requester or released by the stop, exactly once (the sanitizers see a double release).
TEST(RemoteDispatcherStress, ResponseAttachedWhileStopRunsIsReleasedOnce) {
    for (int round = 0; round < 200; ++round) {
        scripted_channel channel;
        auto d = dispatcher_create();
        dispatcher_hooks hooks;
        hooks.write = [&](const std::uint8_t *b, std::uint32_t n) { return channel.write(b, n); };
        hooks.read = [&](std::uint8_t *b, std::size_t n, const platform::channel::read_wait &wait) {
            return channel.read(b, n, wait);
        };
        channel.on_write = [&](const remote_message &m) {
            channel.push(answer(m.type + 1, m.sequence));
        };
        ASSERT_EQ(dispatcher_start(*d, std::move(hooks)), 1);
        auto requester = std::async(std::launch::async, [d] {
            auto m = remote_message_new(remote_type::open_request);
            dispatcher_answer response;
            const auto result = dispatcher_request(*d, *m, response);
            return result == 1 ? static_cast<bool>(response)
                               : std::string(last_error_text()) == stop_text ||
                                     std::string(last_error_text()) == not_running;
        });
        ASSERT_TRUE(channel.wait_writes(1) || requester.wait_for(0s) == std::future_status::ready);
        dispatcher_stop(*d);
        ASSERT_EQ(requester.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(requester.get());
    }
}
