// The Remote Desktop Connection add-in, its test build with a simulated pad, against the client's
// side of the channel API played as documented (stand_in/rdc_client.h), loaded from the path its
// regsvr32 registration names: the channel declared and opened, the server's writes in chunks of
// any size, a pending read that holds back no feature request, a client thread that a slow pad
// never holds, a disconnect in the middle of a read, an end with writes outstanding, and two
// connections in one process, one after the other and side by side.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "remote/protocol.h"
#include "stand_in/rdc_client.h"
#include "stand_in/registered_addin.h"
#include "support/peer_messages.h"
#include "support/wait.h"

namespace {

using test::bytes;

// The path goes into each request that names the pad, and the enumeration and removal tests expect
// the same text back from the add-in.
constexpr const char *pad_path = "/dev/hidraw-sim0";  // the test build's simulated pad
constexpr std::uint32_t session_start_report = 10;

// The test build's controls of its pad (peer/rdc_test_controls.cpp).
struct pad_controls {
    // The tests take a return of 1 to mean that a pad was there and is now gone.
    int (*unplug)() = nullptr;
    // Counts over the whole process, not per connection: with two clients that each opened the pad
    // the tests expect 2.
    int (*open_handles)() = nullptr;
    // 1 makes the pad hold feature requests, 0 lets them go. The switch lives in the loaded
    // module, which the tests share, so a test that sets it has to clear it again.
    int (*hold_feature_reports)(int) = nullptr;
    int (*wait_feature_reports_held)(int, int) = nullptr;
};

// Fills one control pointer from the module's exports. GetProcAddress gives null for a name the
// module does not export, so f is then null. The step through void * is there because the exported
// functions differ in type from FARPROC.
template <typename F>
void bind(HMODULE module, const char *name, F &f) {
    f = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

// Two lower-case digits a byte with the leading zero kept, so {10, 255} becomes "0aff", the form
// in which the pad's record is compared.
std::string hex(const bytes &data) {
    std::string text;
    for (const std::uint8_t b : data) {
        // Two digits and the terminating null; a byte never needs more than "ff".
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

class rdc_addin : public ::testing::Test {
  protected:
    // Once per process: the add-in reads its settings at its first entry, and stays loaded.
    static void SetUpTestSuite() {
        // GoogleTest calls this once for each suite, and chunked_writes inherits it, so a process
        // that runs both suites comes through here twice. The process id gives the same path both
        // times, which keeps the record where the add-in, already loaded, was first told to write
        // it, while test processes running at once stay apart.
        record_file = ::testing::TempDir() + "klvanvc-record-" +
                      std::to_string(GetCurrentProcessId()) + ".txt";
        // A pad that signs at each session start, and the record of what it is sent.
        _putenv_s("KLVANVC_SIMULATED_PAD", "1");
        _putenv_s("KLVANVC_RECORD", record_file.c_str());
        loaded = rdc::register_and_load(KELVANE_SIMULATED_ADDIN_PATH);
        // With no module the controls stay null and nothing fails here; SetUp reports the reason
        // for each test instead.
        if (loaded.module != nullptr) {
            bind(loaded.module, "klvanvc_simulated_unplug", controls.unplug);
            bind(loaded.module, "klvanvc_simulated_open_handles", controls.open_handles);
            bind(loaded.module, "klvanvc_simulated_hold_feature_reports",
                 controls.hold_feature_reports);
            bind(loaded.module, "klvanvc_simulated_wait_feature_reports_held",
                 controls.wait_feature_reports_held);
        }
    }

    // A failed ASSERT in SetUp makes GoogleTest skip the test's body, so the bodies use the module
    // and the controls without checking them again.
    void SetUp() override {
        ASSERT_NE(loaded.module, nullptr) << loaded.failure;
        ASSERT_TRUE(loaded.failure.empty()) << loaded.failure;
        ASSERT_NE(controls.wait_feature_reports_held, nullptr) << "not the test build";
        // All tests of the process share one record file; its length now marks where this test's
        // own lines begin.
        record_from = record().size();
    }

    // A connected client whose add-in has sent its opening query.
    std::unique_ptr<rdc::client> connected(rdc::client_options options = {}) {
        // The expectations here do not stop the helper, so the caller gets a client object even
        // after a failed connect; the failure is already counted against the test.
        auto c = std::make_unique<rdc::client>(loaded.module, options);
        EXPECT_TRUE(c->entered());
        EXPECT_TRUE(c->connect()) << "the add-in opened no channel while connecting";
        // Taking the query off here means that the next answer a test reads belongs to its own
        // first request.
        const remote_message_ptr query = answer(*c);
        EXPECT_EQ(query->type, remote_type::session_query);
        return c;
    }
    // The add-in's next write, as the one message it holds.
    static remote_message_ptr answer(rdc::client &c) {
        const std::optional<bytes> write = c.next_write();
        if (!write) {
            // ASSERT cannot be used in a function that returns a value, so the failure is recorded
            // and a blank message returned for the caller to read. A caller that happens to expect
            // session_reply still fails, because the failure is already noted.
            ADD_FAILURE() << "no write of the add-in";
            return remote_message_new(remote_type::session_reply);
        }
        return test::decode_whole(*write);
    }
    // Takes the next write, whatever it is, so calls must follow the order in which answers are
    // due. A status other than 0 is success; on failure the data carries the reason as text, which
    // is printed if the outcome is not the expected one.
    static void expect_answer(rdc::client &c, std::uint32_t type, std::uint32_t sequence,
                              bool ok = true) {
        const remote_message_ptr m = answer(c);
        EXPECT_EQ(m->type, type);
        EXPECT_EQ(m->sequence, sequence);
        EXPECT_EQ(m->status != 0, ok) << std::string(m->data.view());
    }
    // The open must have been answered before this returns, so that a read or feature request sent
    // next finds the pad open on this connection.
    static void open_pad(rdc::client &c, std::uint32_t sequence) {
        ASSERT_TRUE(c.send(test::request(remote_type::open_request, sequence, pad_path)));
        expect_answer(c, remote_type::open_response, sequence);
    }
    // Each violation becomes a failure of its own. Tests call it last, after terminate, so that
    // the shutdown is covered too.
    static void expect_no_violation(const rdc::client &c) {
        for (const std::string &v : c.violations()) {
            ADD_FAILURE() << v;
        }
    }
    // What the pad was sent since the test started.
    static std::vector<std::string> recorded_since(std::size_t from) {
        // The offset is in bytes: with 120 bytes at SetUp and 200 now, the last 80 are split into
        // lines. It is clamped to the length because substr throws when asked to start past the
        // end.
        const std::string text = record();
        std::vector<std::string> lines;
        std::istringstream in(text.substr(std::min(from, text.size())));
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();  // a text file of Windows'
            }
            lines.push_back(line);
        }
        return lines;
    }
    static std::string record() {
        // Binary mode keepsthe length equal to the bytes in the file, which the offsets rely on,
        // and leaves the '\r' for recorded_since to drop. A file not yet written reads as empty,
        // giving offset 0.
        std::ifstream in(record_file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Static, so shared by both suites and kept for the life of the process, as the loaded add-in
    // is.
    static inline std::string record_file;
    static inline rdc::loaded_addin loaded;
    static inline pad_controls controls;
    // Not static: GoogleTest builds a new fixture for each test, and SetUp sets this afresh.
    std::size_t record_from = 0;
};

TEST_F(rdc_addin, the_entry_declares_the_channel_and_the_connect_opens_it) {
    // Built directly rather than by connected(), which would take the opening query that this test
    // has to see as raw bytes.
    rdc::client c(loaded.module);
    ASSERT_TRUE(c.entered());
    // Read before connect, so the declaration must have been made during the entry call itself.
    const std::vector<CHANNEL_DEF> channels = c.channels();
    ASSERT_EQ(channels.size(), 1U);
    EXPECT_STREQ(channels[0].name, "KLVANVC");
    EXPECT_NE(channels[0].options & CHANNEL_OPTION_INITIALIZED, 0U);
    ASSERT_TRUE(c.connect());
    EXPECT_TRUE(c.channel_open());
    // The session query every peer sends as its channel opens, with a number the module's
    // requests never use.
    const std::optional<bytes> first = c.next_write();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, (bytes{17, 3, 0, 0, 0}));
    c.terminate();
    expect_no_violation(c);
}

// The parameter is the chunk length, in bytes, in which the client delivers the server's writes.
class chunked_writes : public rdc_addin, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(chunked_writes, of_any_size_are_served_and_a_picture_reaches_the_pad_whole) {
    rdc::client_options options;
    options.chunk_length = GetParam();
    const auto c = connected(options);
    const bytes picture = test::picture_report();
    // All four requests go out before any answer is read, so the checks below also show that the
    // answers keep the order of the requests.
    ASSERT_TRUE(c->send(test::request(remote_type::enumerate_request, 10, pad_path)));
    ASSERT_TRUE(c->send(test::request(remote_type::open_request, 11, pad_path)));
    ASSERT_TRUE(c->send(test::set_request(12, pad_path, picture)));
    ASSERT_TRUE(c->send(test::feature_request(13, pad_path, 100, 10)));

    const remote_message_ptr list = answer(*c);
    EXPECT_EQ(list->type, remote_type::device_list_response);
    ASSERT_EQ(list->devices.size(), 1U);
    EXPECT_EQ(list->devices[0].path.view(), pad_path);
    expect_answer(*c, remote_type::open_response, 11);
    expect_answer(*c, remote_type::set_feature_response, 12);
    const remote_message_ptr feature = answer(*c);
    EXPECT_EQ(feature->type, remote_type::get_feature_response);
    EXPECT_EQ(feature->sequence, 13U);
    EXPECT_EQ(feature->data.length, 10U);
    // The picture is the longest write, so it sets the highest chunk count: its size divided by
    // the chunk length, rounded up. For chunks of 1600, a write of 1600 bytes gives 3199 / 1600 =
    // 1 and one of 1601 gives 3200 / 1600 = 2.
    EXPECT_EQ(c->most_chunks(),
              (test::set_request(12, pad_path, picture).size() + GetParam() - 1) / GetParam());

    const std::vector<std::string> sent = recorded_since(record_from);
    // One line only: the enumeration, the open and the fetching of a feature report are expected
    // to leave none in the record.
    ASSERT_EQ(sent.size(), 1U);
    // EXPECT_TRUE with a shortened text, since EXPECT_EQ would print the whole picture in hex when
    // it fails.
    EXPECT_TRUE(sent[0] == "feature " + hex(picture))
        << "report 103 at the pad byte for byte, not " << sent[0].substr(0, 80) << "...";
    c->terminate();
    expect_no_violation(*c);
}

// One byte at a time, odd cuts, and the client's own 1600-byte chunks.
INSTANTIATE_TEST_SUITE_P(chunk_lengths, chunked_writes,
                         ::testing::Values(1, 7, CHANNEL_CHUNK_LENGTH));

TEST_F(rdc_addin, a_pending_read_holds_back_no_feature_request) {
    const auto c = connected();
    open_pad(*c, 10);
    ASSERT_TRUE(c->send(test::request(remote_type::read_request, 11, pad_path)));
    ASSERT_TRUE(c->send(test::feature_request(12, pad_path, 100, 10)));
    // The read, 11, was sent first but has nothing to return yet, so the next write must be the
    // answer to 12.
    expect_answer(*c, remote_type::get_feature_response, 12);

    // The session's start makes the pad sign: its first report answers the read.
    ASSERT_TRUE(c->send(test::set_request(13, pad_path, bytes{session_start_report, 1})));
    // The read's answer and that of the set request may come in either order, so the numbers are
    // gathered in a set. One request answered twice would leave a single number and fail the
    // comparison.
    std::set<std::uint32_t> answered;
    for (int i = 0; i < 2; ++i) {
        const remote_message_ptr m = answer(*c);
        answered.insert(m->sequence);
        if (m->type == remote_type::read_response) {
            EXPECT_NE(m->status, 0);
            EXPECT_GT(m->data.length, 0U) << "an input report";
        }
    }
    EXPECT_EQ(answered, (std::set<std::uint32_t>{11, 13}));
    c->terminate();
    expect_no_violation(*c);
}

TEST_F(rdc_addin, a_slow_pad_never_holds_the_clients_thread) {
    const auto c = connected();
    open_pad(*c, 10);
    controls.hold_feature_reports(1);
    EXPECT_TRUE(c->send(test::feature_request(11, pad_path, 100, 10)))
        << "the client's thread came back from the add-in";
    // Without this wait the checks below could run before the request got as far as the pad, and
    // would then show nothing about a slow one.
    ASSERT_EQ(controls.wait_feature_reports_held(1, 10000), 1) << "the request reached the pad";
    // Sent while the pad still holds request 11: the client's thread must come back this time too,
    // and the query has to wait its turn.
    EXPECT_TRUE(c->send(test::request(remote_type::session_query, 12, pad_path)));
    // A wait of zero only looks at what is already written.
    EXPECT_FALSE(c->next_write(std::chrono::milliseconds(0)).has_value()) << "nothing answered";
    controls.hold_feature_reports(0);
    // Once released, the answers come in the order of the requests: the feature report, then the
    // session reply.
    expect_answer(*c, remote_type::get_feature_response, 11);
    EXPECT_EQ(answer(*c)->type, remote_type::session_reply);
    c->terminate();
    expect_no_violation(*c);
}

TEST_F(rdc_addin, a_disconnect_in_the_middle_of_a_read_closes_the_pad_and_ends_the_writes) {
    const auto c = connected();
    open_pad(*c, 10);
    ASSERT_TRUE(c->send(test::request(remote_type::read_request, 11, pad_path)));
    EXPECT_EQ(controls.open_handles(), 1);
    c->disconnect();
    // Polled, since the pad may be closed a little after disconnect has returned.
    EXPECT_TRUE(test::eventually([&] { return controls.open_handles() == 0; }))
        << "the pad is closed";
    expect_no_violation(*c);  // no write after the disconnect

    // A new connection starts afresh: its own query, and the pad opens again.
    ASSERT_TRUE(c->connect());
    EXPECT_EQ(answer(*c)->type, remote_type::session_query);
    ASSERT_TRUE(c->send(test::request(remote_type::read_request, 12, pad_path)));
    // An open belongs to its connection: the pad was opened before the disconnect, yet a read on
    // the new one is refused until it is opened again.
    expect_answer(*c, remote_type::read_response, 12, false);  // not open on this connection
    open_pad(*c, 13);
    // Exactly 1 shows that the first connection left no handle behind.
    EXPECT_EQ(controls.open_handles(), 1);
    c->terminate();
    EXPECT_TRUE(test::eventually([&] { return controls.open_handles() == 0; }));
    expect_no_violation(*c);
}

TEST_F(rdc_addin, an_end_with_writes_outstanding_has_each_write_reported_once) {
    rdc::client c(loaded.module);
    ASSERT_TRUE(c.entered());
    // Set before connect, so that the opening query is held as well and counts among the
    // outstanding writes.
    c.hold_writes(true);
    ASSERT_TRUE(c.connect());
    for (std::uint32_t s = 10; s < 13; ++s) {
        ASSERT_TRUE(c.send(test::request(remote_type::enumerate_request, s, pad_path)));
    }
    ASSERT_TRUE(c.wait_outstanding(4)) << "the query and three lists";
    // The open gives the end something more to clean up: a fifth held write, and a pad handle that
    // must be closed although its answer was never completed.
    ASSERT_TRUE(c.send(test::request(remote_type::open_request, 13, pad_path)));
    ASSERT_TRUE(c.wait_outstanding(5));
    c.terminate();

    EXPECT_TRUE(c.completed().empty());
    const std::vector<void *> cancelled = c.cancelled();
    // The query, three device lists and the open's answer: 1 + 3 + 1. None was completed, so all
    // five must come back as cancelled.
    EXPECT_EQ(cancelled.size(), 5U);
    // A set drops repeats, so equal sizes mean that no write was reported twice.
    EXPECT_EQ(std::set<void *>(cancelled.begin(), cancelled.end()).size(), cancelled.size())
        << "each write's own user data, once";
    EXPECT_EQ(c.writes_called(), c.writes_taken()) << "no write after the end";
    EXPECT_EQ(c.outstanding(), 0U);
    EXPECT_TRUE(test::eventually([&] { return controls.open_handles() == 0; }));
    expect_no_violation(c);
}

TEST_F(rdc_addin, a_client_connects_again_and_two_clients_are_served_side_by_side) {
    const auto first = connected();
    open_pad(*first, 10);
    first->disconnect();
    ASSERT_TRUE(first->connect());
    EXPECT_EQ(answer(*first)->type, remote_type::session_query);
    open_pad(*first, 11);

    const auto second = connected();
    open_pad(*second, 20);
    EXPECT_TRUE(test::eventually([&] { return controls.open_handles() == 2; }));
    // Both requests are under way before either answer is read, and each client must receive the
    // number it sent itself.
    ASSERT_TRUE(first->send(test::feature_request(12, pad_path, 100, 10)));
    ASSERT_TRUE(second->send(test::feature_request(21, pad_path, 100, 10)));
    expect_answer(*first, remote_type::get_feature_response, 12);
    expect_answer(*second, remote_type::get_feature_response, 21);

    first->terminate();
    // Down from 2 to 1: the end of the first connection closes its own handle and leaves the
    // second's open.
    EXPECT_TRUE(test::eventually([&] { return controls.open_handles() == 1; }));
    ASSERT_TRUE(second->send(test::request(remote_type::session_query, 22, pad_path)));
    EXPECT_EQ(answer(*second)->type, remote_type::session_reply) << "the second still served";
    second->terminate();
    EXPECT_TRUE(test::eventually([&] { return controls.open_handles() == 0; }));
    expect_no_violation(*first);
    expect_no_violation(*second);
}

TEST_F(rdc_addin, an_unplug_ends_the_waiting_read_and_tells_the_module) {
    const auto c = connected();
    ASSERT_TRUE(c->send(test::request(remote_type::enumerate_request, 10, pad_path)));
    ASSERT_EQ(answer(*c)->devices.size(), 1U);
    open_pad(*c, 11);
    ASSERT_TRUE(c->send(test::request(remote_type::read_request, 12, pad_path)));
    ASSERT_EQ(controls.unplug(), 1);

    // The failed read and the removal notice may come in either order, so only the set of types is
    // compared.
    std::set<std::uint32_t> types;
    for (int i = 0; i < 2; ++i) {
        const remote_message_ptr m = answer(*c);
        types.insert(m->type);
        if (m->type == remote_type::read_response) {
            EXPECT_EQ(m->status, 0);
            EXPECT_EQ(m->data.view(), "The pad was unplugged.");
        } else {
            // The other message has to name the pad that went.
            EXPECT_EQ(m->path.view(), pad_path);
        }
    }
    EXPECT_EQ(types,
              (std::set<std::uint32_t>{remote_type::read_response, remote_type::device_removed}));
    // The enumeration is still answered after the unplug, now with an empty list.
    ASSERT_TRUE(c->send(test::request(remote_type::enumerate_request, 13, pad_path)));
    EXPECT_TRUE(answer(*c)->devices.empty());
    c->terminate();
    expect_no_violation(*c);
}

}  // namespace
