#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "remote/dispatcher_fixture.h"
#include "support/wait.h"

using namespace remote_test;

namespace {

struct outcome {
    std::int32_t result = -1;
    std::string text;
    remote_message_ptr response;
};

std::future<outcome> request_async(std::shared_ptr<remote_dispatcher> d, std::uint32_t type,
                                   std::string path = "p", platform::event *extra = nullptr) {
    return std::async(std::launch::async, [d = std::move(d), type, path, extra] {
        kelvane_set_last_error("untouched");
        auto m = remote_message_new(type);
        m->path = remote_block::copy_of(path);
        outcome o;
        dispatcher_answer answer;
        o.result = dispatcher_request(*d, *m, answer, extra);
        o.response = take_answer(answer);
        o.text = last_error_text();
        return o;
    });
}

outcome finish(std::future<outcome> &f) {
    if (f.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "request did not return";
        return {};
    }
    return f.get();
}

bytes notice(std::uint32_t type, std::uint32_t sequence, std::size_t path_length) {
    auto m = remote_message_new(type);
    m->sequence = sequence;
    std::string path(path_length, 'x');
    for (std::size_t i = 0; i < path_length; ++i) {
        path[i] = static_cast<char>('a' + (i + sequence) % 26);
    }
    m->path = remote_block::copy_of(path);
    return encode(*m);
}

const char stop_text[] = "Acquired message was null and it shouldn't be.";

}  // namespace

// Every case with the reader thread reading alone, and with requests that may read for themselves.
class RemoteDispatcher : public dispatcher_fixture, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        requesters_read = GetParam();
        dispatcher_fixture::SetUp();
    }
};

TEST_P(RemoteDispatcher, MessagesAreCutOutOfAnyChunking) {
    const bytes first = notice(remote_type::device_arrived, 1, 3);
    const bytes second = notice(remote_type::device_removed, 2, 40);
    const bytes both = concat({first, second});
    struct chunking {
        const char *name;
        std::vector<std::size_t> cuts;  // chunk sizes
    };
    const chunking cases[] = {
        {"two messages in one chunk", {both.size()}},
        {"second message over three chunks", {first.size(), 7, 20, second.size() - 27}},
        {"a chunk per byte", std::vector<std::size_t>(both.size(), 1)},
        {"cut inside the first header", {2, both.size() - 2}},
    };
    start();
    std::size_t expected = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t pos = 0;
        for (const std::size_t size : c.cuts) {
            channel.push(bytes(both.begin() + static_cast<long>(pos),
                               both.begin() + static_cast<long>(pos + size)));
            pos += size;
        }
        expected += 2;
        ASSERT_TRUE(unsolicited.wait_for(expected));
        const auto got = unsolicited.messages();
        ASSERT_EQ(got.size(), expected);
        EXPECT_EQ(got[expected - 2].type, remote_type::device_arrived);
        EXPECT_EQ(got[expected - 2].path, std::string("bcd"));
        EXPECT_EQ(got[expected - 1].type, remote_type::device_removed);
        EXPECT_EQ(got[expected - 1].path.size(), 40u);
    }
}

TEST_P(RemoteDispatcher, MessageLongerThanAChunkIsReadIntactAndTheNextOneAfterIt) {
    // A read_response with a 4096-byte report: its block goes on over three channel reads, the
    // last of which also brings the start of the next message.
    bytes report(4096);
    for (std::size_t i = 0; i < report.size(); ++i) {
        report[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    // The encoder refuses a message this long; build its bytes by hand.
    bytes wire{8, 5, 0, 0, 0, 0, 0, 0, 1, 'p', 1, 0, 0, 0, 0x10, 0x00};
    wire.insert(wire.end(), report.begin(), report.end());
    ASSERT_EQ(wire.size(), 4112u);
    const bytes next = notice(remote_type::device_arrived, 6, 2);

    start();
    const std::size_t header = 16;
    channel.push(bytes(wire.begin(), wire.begin() + header + 100));
    ASSERT_TRUE(channel.wait_taken(1));
    bytes chunk(wire.begin() + header + 100, wire.end());
    chunk.insert(chunk.end(), next.begin(), next.begin() + 4);
    ASSERT_EQ(chunk.size(), 4000u);
    channel.push(chunk);
    channel.push(bytes(next.begin() + 4, next.end()));
    ASSERT_TRUE(unsolicited.wait_for(2));
    const auto got = unsolicited.messages();
    EXPECT_EQ(got[0].type, remote_type::read_response);
    EXPECT_EQ(got[0].sequence, 5u);
    EXPECT_EQ(got[0].data, report);
    EXPECT_EQ(got[1].type, remote_type::device_arrived);
    EXPECT_EQ(got[1].sequence, 6u);
}

TEST_P(RemoteDispatcher, RequestsAreNumberedFromTenAndMatchedBySequence) {
    channel.on_write = [this](const remote_message &m) {
        channel.push(answer(m.type + 1, m.sequence, "answer to " + std::string(m.path.view())));
    };
    start();
    for (const char *path : {"first", "second"}) {
        auto m = remote_message_new(remote_type::open_request);
        m->path = remote_block::copy_of(path);
        dispatcher_answer response;
        ASSERT_EQ(dispatcher_request(*dispatcher, *m, response), 1) << last_error_text();
        EXPECT_EQ(response->type, remote_type::open_response);
        EXPECT_EQ(response->path.view(), "answer to " + std::string(path));
        EXPECT_EQ(response->sequence, m->sequence);
    }
    const auto writes = channel.writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].sequence, 10u);
    EXPECT_EQ(writes[1].sequence, 11u);
    EXPECT_EQ(pending_count(), 0u);
}

TEST_P(RemoteDispatcher, MoreRequestsThanTableSlotsAnsweredInReverseEachGetTheirOwn) {
    // Sequence numbers that share a slot of the table wait side by side, with and without an
    // extra handle; more of them than spare entries are kept.
    const std::size_t count = dispatcher_table_slots + dispatcher_spare_requests / 2 + 3;
    start();
    const platform::event_ptr never = platform::event_create(true);
    std::vector<std::future<outcome>> runs;
    for (std::size_t i = 0; i < count; ++i) {
        runs.push_back(request_async(dispatcher, remote_type::open_request, "p" + std::to_string(i),
                                     i % 2 == 0 ? never.get() : nullptr));
    }
    ASSERT_TRUE(channel.wait_writes(count));
    auto writes = channel.writes();
    for (auto w = writes.rbegin(); w != writes.rend(); ++w) {
        channel.push(answer(remote_type::open_response, w->sequence, "answer to " + w->path));
    }
    for (std::size_t i = 0; i < count; ++i) {
        auto o = finish(runs[i]);
        ASSERT_EQ(o.result, 1) << o.text;
        EXPECT_EQ(o.response->path.view(), "answer to p" + std::to_string(i));
    }
    EXPECT_EQ(pending_count(), 0u);
}

TEST_P(RemoteDispatcher, UnmatchedMessagesGoToTheHook) {
    start();
    auto waiting = request_async(dispatcher, remote_type::enumerate_request);
    ASSERT_TRUE(channel.wait_writes(1));
    // A response nobody waits for, a notice, and an unknown header whose next byte starts a new
    // message; then the awaited answer.
    channel.push(concat({answer(remote_type::open_response, 99), notice(15, 1, 2),
                         bytes{0, 1, 2, 3, 4}, bytes{19, 0, 0, 0, 0}, answer(2, 10)}));
    const auto o = finish(waiting);
    EXPECT_EQ(o.result, 1) << o.text;
    ASSERT_TRUE(unsolicited.wait_for(2));
    const auto got = unsolicited.messages();
    EXPECT_EQ(got[0].sequence, 99u);
    EXPECT_EQ(got[1].type, remote_type::device_arrived);
}

TEST_P(RemoteDispatcher, UnmatchedMessagesAreFreedWithoutAHook) {
    hooks.unsolicited = nullptr;
    start();
    channel.push(concat({notice(16, 2, 3), answer(remote_type::open_response, 98)}));
    auto later = request_async(dispatcher, remote_type::enumerate_request);
    ASSERT_TRUE(channel.wait_writes(1));
    channel.push(answer(2, 10));
    EXPECT_EQ(finish(later).result, 1);
}

TEST_P(RemoteDispatcher, StopWakesEveryWaitingRequest) {
    start();
    const platform::event_ptr never = platform::event_create(false);
    auto a = request_async(dispatcher, remote_type::read_request, "a", never.get());
    auto b = request_async(dispatcher, remote_type::read_request, "b", never.get());
    ASSERT_TRUE(channel.wait_writes(2));
    dispatcher_stop(*dispatcher);
    for (auto *f : {&a, &b}) {
        const auto o = finish(*f);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.text, stop_text);
        EXPECT_EQ(o.response, nullptr);
    }
    EXPECT_EQ(pending_count(), 0u);
}

TEST_P(RemoteDispatcher, ExtraHandleEndsTheWaitAndTheLateResponseGoesToTheHook) {
    start();
    const platform::event_ptr close_event = platform::event_create(false);
    auto read = request_async(dispatcher, remote_type::read_request, "pad", close_event.get());
    ASSERT_TRUE(channel.wait_writes(1));
    platform::event_set(close_event.get());
    const auto o = finish(read);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.text, "untouched");
    EXPECT_EQ(pending_count(), 0u);
    channel.push(answer(remote_type::read_response, 10, "pad", "\x02"));
    ASSERT_TRUE(unsolicited.wait_for(1));
    EXPECT_EQ(unsolicited.messages()[0].type, remote_type::read_response);
}

TEST_P(RemoteDispatcher, SilentPeerFailsARequestAfterItsLimit) {
    limits.request_ms = 100;
    start();
    auto f = request_async(dispatcher, remote_type::get_feature_request);
    const auto o = finish(f);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.text,
              "No answer from the remote peer within 100 ms (message type 13, sequence 10).\n");
    EXPECT_EQ(pending_count(), 0u);
    channel.push(answer(remote_type::get_feature_response, 10));
    ASSERT_TRUE(unsolicited.wait_for(1));
    EXPECT_EQ(unsolicited.messages()[0].sequence, 10u);
}

TEST_P(RemoteDispatcher, WithoutReadHookNoThreadRunsAndRequestsEndByTheirLimitOrTheStop) {
    hooks.read = nullptr;
    limits.request_ms = 50;
    start();
    EXPECT_EQ(dispatcher_reader_thread(*dispatcher), std::thread::id());
    auto limited = request_async(dispatcher, remote_type::enumerate_request);
    EXPECT_EQ(finish(limited).result, 0);

    const platform::event_ptr never = platform::event_create(false);
    auto unlimited = request_async(dispatcher, remote_type::read_request, "p", never.get());
    ASSERT_TRUE(channel.wait_writes(2));
    EXPECT_EQ(unlimited.wait_for(200ms), std::future_status::timeout);
    dispatcher_stop(*dispatcher);
    const auto o = finish(unlimited);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.text, stop_text);
}

TEST_P(RemoteDispatcher, RequestOnADispatcherThatIsNotRunningFailsAtOnce) {
    auto m = remote_message_new(remote_type::enumerate_request);
    dispatcher_answer response;
    EXPECT_EQ(dispatcher_request(*dispatcher, *m, response), 0);  // not started
    EXPECT_STREQ(last_error_text(), "The remote dispatcher is not running.\n");

    start();
    std::shared_ptr<remote_dispatcher> held = dispatcher;  // as a host thread would
    dispatcher_stop(*dispatcher);
    dispatcher.reset();
    kelvane_set_last_error("untouched");
    EXPECT_EQ(dispatcher_request(*held, *m, response), 0);
    EXPECT_STREQ(last_error_text(), "The remote dispatcher is not running.\n");
    EXPECT_EQ(dispatcher_send(*held, *m), 0);
    EXPECT_TRUE(channel.writes().empty());
    dispatcher_stop(*held);  // a second stop does nothing
}

TEST_P(RemoteDispatcher, FailedSendRemovesTheRequestAndKeepsTheChannelsText) {
    start();
    channel.refuse_writes();
    auto m = remote_message_new(remote_type::open_request);
    dispatcher_answer response;
    EXPECT_EQ(dispatcher_request(*dispatcher, *m, response), 0);
    EXPECT_STREQ(last_error_text(), "write refused\n");
    EXPECT_EQ(pending_count(), 0u);
    m->type = 0;
    EXPECT_EQ(dispatcher_request(*dispatcher, *m, response), 0);
    EXPECT_STREQ(last_error_text(), "Unknown message type 0\n");
}

namespace {

// Requests sent one after the other before any answer is awaited.
struct issued {
    remote_message_ptr message;
    dispatcher_answer answer;
    dispatcher_pending pending;
};

dispatcher_issued issue(remote_dispatcher &d, issued &request, std::uint32_t type,
                        const std::string &path, dispatcher_entry entry = dispatcher_entry::any) {
    request.message = remote_message_new(type);
    request.message->path = remote_block::copy_of(path);
    return dispatcher_issue(d, *request.message, request.answer, request.pending, entry);
}

}  // namespace

TEST_P(RemoteDispatcher, IssuedRequestsAllGoOutBeforeAnAnswerAndEachCompletesWithItsOwn) {
    start();
    std::array<issued, 3> requests;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        ASSERT_EQ(
            issue(*dispatcher, requests[i], remote_type::open_request, "p" + std::to_string(i)),
            dispatcher_issued::sent);
    }
    const auto writes = channel.writes();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(pending_count(), 3u);
    // Answered in reverse, in one chunk, before anyone waits.
    channel.push(concat({answer(remote_type::open_response, writes[2].sequence, "to p2"),
                         answer(remote_type::open_response, writes[1].sequence, "to p1"),
                         answer(remote_type::open_response, writes[0].sequence, "to p0")}));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        ASSERT_TRUE(dispatcher_complete(requests[i].pending)) << last_error_text();
        EXPECT_FALSE(requests[i].pending.outstanding());
        EXPECT_EQ(requests[i].answer->path.view(), "to p" + std::to_string(i));
        EXPECT_EQ(requests[i].answer->sequence, requests[i].message->sequence);
    }
    EXPECT_EQ(pending_count(), 0u);
}

TEST_P(RemoteDispatcher, AbandonedRequestLetsGoAtOnceAndItsLateAnswerGoesToTheHook) {
    start();
    std::array<issued, 2> requests;
    ASSERT_EQ(issue(*dispatcher, requests[0], remote_type::enumerate_request, "given up"),
              dispatcher_issued::sent);
    ASSERT_EQ(issue(*dispatcher, requests[1], remote_type::open_request, "kept"),
              dispatcher_issued::sent);
    dispatcher_abandon(requests[0].pending);
    EXPECT_FALSE(requests[0].pending.outstanding());
    EXPECT_EQ(pending_count(), 1u);
    const auto writes = channel.writes();
    channel.push(concat({answer(remote_type::device_list_response, writes[0].sequence),
                         answer(remote_type::open_response, writes[1].sequence, "kept")}));
    ASSERT_TRUE(dispatcher_complete(requests[1].pending)) << last_error_text();
    ASSERT_TRUE(unsolicited.wait_for(1));
    EXPECT_EQ(unsolicited.messages()[0].sequence, writes[0].sequence);
    EXPECT_FALSE(requests[0].answer);
    {
        // One left to its end gives its request up too.
        issued dropped;
        ASSERT_EQ(issue(*dispatcher, dropped, remote_type::enumerate_request, "dropped"),
                  dispatcher_issued::sent);
        EXPECT_EQ(pending_count(), 1u);
    }
    EXPECT_EQ(pending_count(), 0u);
}

TEST_P(RemoteDispatcher, StopWaitsForIssuedRequestsToBeLetGoAndFailsTheirCompletion) {
    start();
    std::array<issued, 2> requests;
    for (issued &r : requests) {
        ASSERT_EQ(issue(*dispatcher, r, remote_type::open_request, "p"), dispatcher_issued::sent);
    }
    auto stopped = std::async(std::launch::async, [this] { dispatcher_stop(*dispatcher); });
    EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
    kelvane_set_last_error("untouched");
    EXPECT_FALSE(dispatcher_complete(requests[0].pending));
    EXPECT_STREQ(last_error_text(), stop_text);
    dispatcher_abandon(requests[1].pending);
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pending_count(), 0u);
}

TEST_P(RemoteDispatcher, RequestSentAheadTakesOnlyASpareEntryAndNoNumberWithoutOne) {
    start();
    std::array<issued, dispatcher_requests_made_at_start + 3> requests;
    std::size_t n = 0;
    for (; n < dispatcher_requests_made_at_start; ++n) {
        ASSERT_EQ(issue(*dispatcher, requests[n], remote_type::open_request, "p",
                        dispatcher_entry::spare_only),
                  dispatcher_issued::sent);
    }
    kelvane_set_last_error("untouched");
    EXPECT_EQ(issue(*dispatcher, requests[n], remote_type::open_request, "p",
                    dispatcher_entry::spare_only),
              dispatcher_issued::no_spare);
    EXPECT_FALSE(requests[n].pending.outstanding());
    EXPECT_STREQ(last_error_text(), "untouched");
    EXPECT_EQ(channel.writes().size(), n);
    // A request that may have an entry made goes out, numbered right after the last one sent.
    ASSERT_EQ(issue(*dispatcher, requests[n], remote_type::open_request, "p"),
              dispatcher_issued::sent);
    EXPECT_EQ(requests[n].message->sequence, dispatcher_first_sequence + n);
    ++n;
    // Entries laid by are there for requests sent ahead.
    ASSERT_TRUE(dispatcher_reserve(*dispatcher, 2));
    for (; n < requests.size(); ++n) {
        EXPECT_EQ(issue(*dispatcher, requests[n], remote_type::open_request, "p",
                        dispatcher_entry::spare_only),
                  dispatcher_issued::sent);
    }
    EXPECT_EQ(pending_count(), requests.size());
}

// A request that waits beside an event of its own reads the channel itself while nobody else
// does.
class RemoteDispatcherRequesterReads : public dispatcher_fixture {
  protected:
    void SetUp() override {
        requesters_read = true;
        dispatcher_fixture::SetUp();
        ASSERT_NE(dispatcher, nullptr);
        limits.reader_look_ms = 60000;  // the reader thread leaves the channel alone
        hooks.unsolicited = [this](remote_message *m) {
            {
                const std::lock_guard guard(threads_lock);
                hook_threads.push_back(std::this_thread::get_id());
            }
            unsolicited.take(*m);
        };
    }
    // A read request on a thread of its own, which tells its id.
    std::future<outcome> read_async(platform::event *extra, std::thread::id &id,
                                    bool allocation_allowed = false) {
        auto told = std::make_shared<std::promise<std::thread::id>>();
        auto told_id = told->get_future();
        auto f = std::async(std::launch::async, [d = dispatcher, extra, told, allocation_allowed] {
            told->set_value(std::this_thread::get_id());
            kelvane_set_last_error("untouched");
            auto m = remote_message_new(remote_type::read_request);
            m->path = remote_block::copy_of("p");
            outcome o;
            dispatcher_answer answer(allocation_allowed ? requester_thread::module
                                                        : requester_thread::host);
            o.result = dispatcher_request(*d, *m, answer, extra);
            o.response = take_answer(answer);
            o.text = last_error_text();
            return o;
        });
        id = told_id.get();
        return f;
    }
    std::thread::id hook_thread(std::size_t i) {
        const std::lock_guard guard(threads_lock);
        return hook_threads.at(i);
    }

    std::mutex threads_lock;
    std::vector<std::thread::id> hook_threads;
};

TEST_F(RemoteDispatcherRequesterReads, RequestTakesItsOwnAnswerAndANoticeGoesWhereItMayBeTaken) {
    start();
    const platform::event_ptr never = platform::event_create(true);
    struct reading_case {
        const char *name;
        platform::event *extra;
        bool allocation_allowed;
    };
    const reading_case cases[] = {
        {"beside an event", never.get(), false},
        {"within the time limit", nullptr, false},
        {"on a thread that may allocate", never.get(), true},
    };
    std::size_t notices = 0;
    for (const reading_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::thread::id requester;
        auto read = read_async(c.extra, requester, c.allocation_allowed);
        ASSERT_TRUE(channel.wait_reading(requester));
        // A notice and the answer in one chunk: the notice, which a hook gets as a message of its
        // own, goes to the reader thread unless the requester's thread may allocate; the answer
        // stays with the request that read it.
        const std::uint32_t sequence = channel.writes().back().sequence;
        channel.push(concat({notice(remote_type::device_arrived, 1, 3),
                             answer(remote_type::read_response, sequence, "p", "report")}));
        const auto o = finish(read);
        ASSERT_EQ(o.result, 1) << o.text;
        EXPECT_EQ(o.response->data.view(), "report");
        ASSERT_TRUE(unsolicited.wait_for(++notices));
        EXPECT_EQ(hook_thread(notices - 1),
                  c.allocation_allowed ? requester : dispatcher_reader_thread(*dispatcher));
        EXPECT_EQ(pending_count(), 0u);
    }
}

TEST_F(RemoteDispatcherRequesterReads, AnswerForAnotherRequestReachesItWhileTheReaderReadsOn) {
    start();
    const platform::event_ptr never = platform::event_create(true);
    std::thread::id reading_thread;
    auto reading = read_async(never.get(), reading_thread);
    ASSERT_TRUE(channel.wait_reading(reading_thread));
    std::thread::id waiting_thread;
    auto waiting = read_async(nullptr, waiting_thread);
    ASSERT_TRUE(channel.wait_writes(2));
    // A long answer for the waiting request does not fit its room and goes through the reader
    // thread; a short one is laid there by the reading request.
    for (const std::size_t length : {std::size_t{12}, dispatcher_answer_room + 100}) {
        SCOPED_TRACE(length);
        const std::string report(length, 'r');
        channel.push(
            answer(remote_type::read_response, channel.writes().back().sequence, "p", report));
        const auto w = finish(waiting);
        ASSERT_EQ(w.result, 1) << w.text;
        EXPECT_EQ(w.response->data.view(), report);
        waiting = read_async(nullptr, waiting_thread);
        ASSERT_TRUE(channel.wait_writes(length == 12 ? 3 : 4));
    }
    channel.push(answer(remote_type::read_response, channel.writes()[0].sequence, "p", "own"));
    const auto r = finish(reading);
    ASSERT_EQ(r.result, 1) << r.text;
    EXPECT_EQ(r.response->data.view(), "own");
    channel.push(answer(remote_type::read_response, channel.writes().back().sequence, "p", "w"));
    EXPECT_EQ(finish(waiting).result, 1);
    EXPECT_TRUE(unsolicited.messages().empty());
}

TEST_F(RemoteDispatcherRequesterReads, ReadEndedByItsEventPassesTheChannelToTheNextRequest) {
    start();
    const platform::event_ptr closing = platform::event_create(true);
    const platform::event_ptr never = platform::event_create(true);
    std::thread::id first_thread;
    auto first = read_async(closing.get(), first_thread);
    ASSERT_TRUE(channel.wait_reading(first_thread));  // the first request holds the channel
    std::thread::id second_thread;
    auto second = read_async(never.get(), second_thread);
    ASSERT_TRUE(channel.wait_writes(2));
    platform::event_set(closing.get());
    const auto f = finish(first);
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(f.text, "untouched");
    // Nobody but the second request can read its answer now.
    channel.push(answer(remote_type::read_response, 11, "p", "second"));
    const auto s = finish(second);
    ASSERT_EQ(s.result, 1) << s.text;
    EXPECT_EQ(s.response->data.view(), "second");
}

TEST_F(RemoteDispatcherRequesterReads, MessageLongerThanItsBufferReachesTheRequestWhole) {
    start();
    const platform::event_ptr never = platform::event_create(true);
    std::thread::id reader;
    auto read = read_async(never.get(), reader);
    ASSERT_TRUE(channel.wait_writes(1));
    bytes report(4096);
    for (std::size_t i = 0; i < report.size(); ++i) {
        report[i] = static_cast<std::uint8_t>(i * 13 + 1);
    }
    // The encoder refuses a message this long; its bytes by hand.
    bytes wire{8, 10, 0, 0, 0, 0, 0, 0, 1, 'p', 1, 0, 0, 0, 0x10, 0x00};
    wire.insert(wire.end(), report.begin(), report.end());
    channel.push(bytes(wire.begin(), wire.begin() + 100));
    channel.push(bytes(wire.begin() + 100, wire.end()));
    const auto o = finish(read);
    ASSERT_EQ(o.result, 1) << o.text;
    EXPECT_EQ(o.response->data.length, 4096u);
    EXPECT_TRUE(std::equal(report.begin(), report.end(), o.response->data.data()));
}

TEST_F(RemoteDispatcherRequesterReads, ReaderThreadTakesTheChannelBackOnceRequestsLeaveIt) {
    limits.reader_look_ms = 20;
    start();
    const platform::event_ptr never = platform::event_create(true);
    std::thread::id reader;
    auto read = read_async(never.get(), reader);
    ASSERT_TRUE(channel.wait_writes(1));
    channel.push(answer(remote_type::read_response, 10, "p", "report"));
    ASSERT_EQ(finish(read).result, 1);
    channel.push(notice(remote_type::device_removed, 2, 3));
    ASSERT_TRUE(unsolicited.wait_for(1));
    EXPECT_NE(hook_thread(0), reader);
}

// How the stream dies: the channel's read fails, or a block longer than a message may hold is
// announced.
struct death {
    const char *name;
    std::function<void(scripted_channel &)> kill;
    const char *reason;
};

void PrintTo(const death &d, std::ostream *os) {
    *os << d.name;
}

class RemoteDispatcherDeadStream : public dispatcher_fixture,
                                   public ::testing::WithParamInterface<std::tuple<death, bool>> {
  protected:
    void SetUp() override {
        requesters_read = std::get<1>(GetParam());
        dispatcher_fixture::SetUp();
    }
    const death &way() const { return std::get<0>(GetParam()); }
};

TEST_P(RemoteDispatcherDeadStream, FailsWaitingAndLaterRequestsPromptly) {
    std::atomic<int> told{0};
    std::string told_reason;
    hooks.dead = [&](const char *reason) {
        told_reason = reason;
        ++told;
    };
    start();
    const platform::event_ptr never = platform::event_create(false);
    auto read = request_async(dispatcher, remote_type::read_request, "p", never.get());
    ASSERT_TRUE(channel.wait_writes(1));
    way().kill(channel);
    const auto o = finish(read);
    EXPECT_EQ(o.result, 0);
    const std::string expected =
        std::string("The remote channel is broken, no answer can come: ") + way().reason;
    EXPECT_EQ(o.text.substr(0, expected.size()), expected) << o.text;
    EXPECT_TRUE(dispatcher_stream_dead(*dispatcher));
    EXPECT_EQ(told.load(), 1);
    EXPECT_EQ(told_reason.substr(0, std::strlen(way().reason)), way().reason);
    EXPECT_EQ(pending_count(), 0u);

    // A later request still reaches the channel (a close for a peer that only stopped
    // sending), then fails at once although it has no time limit.
    auto close = request_async(dispatcher, remote_type::close_request, "p", never.get());
    const auto c = finish(close);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.text.substr(0, expected.size()), expected);
    const auto writes = channel.writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1].type, remote_type::close_request);
}

INSTANTIATE_TEST_SUITE_P(
    Deaths, RemoteDispatcherDeadStream,
    ::testing::Combine(::testing::Values(death{"ReadHookFails",
                                               [](scripted_channel &c) {
                                                   c.fail("the channel broke\n");
                                               },
                                               "the channel broke"},
                                         death{"BlockLongerThanAMessageMayHold",
                                               [](scripted_channel &c) {
                                                   c.push(bytes{4, 10, 0, 0, 0, 0, 0, 0x10, 0x01});
                                               },
                                               "Remote message announces a block of 4097 bytes"}),
                       ::testing::Bool()),
    [](const auto &case_info) {
        return std::string(std::get<0>(case_info.param).name) +
               (std::get<1>(case_info.param) ? "_RequesterReads" : "_ReaderThreadReads");
    });

INSTANTIATE_TEST_SUITE_P(Readers, RemoteDispatcher, ::testing::Bool(), [](const auto &case_info) {
    return std::string(case_info.param ? "RequesterReads" : "ReaderThreadReads");
});
