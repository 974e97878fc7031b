#pragma once

// A running dispatcher over a stream pair whose other end the simulated peer serves. The peer asks
// who we are as it starts: that query is the first unsolicited message.

#include <gtest/gtest.h>

#include <memory>

#include "remote/dispatcher_fixture.h"
#include "sim/peer.h"
#include "sim/socket_channel.h"

namespace remote_test {

struct peer_link {
    explicit peer_link(sim::peer_options options = {}) {
        auto [module_end, peer_end] = sim::make_stream_pair();
        EXPECT_NE(module_end, nullptr);
        channel = std::make_unique<sim::socket_channel>(std::move(module_end));
        peer = std::make_unique<sim::peer>(std::move(peer_end), options);
        dispatcher = dispatcher_create();
        channel->attach(hooks);
        hooks.unsolicited = [this](remote_message *m) { unsolicited.take(*m); };
    }
    ~peer_link() {
        if (dispatcher) {
            dispatcher_stop(*dispatcher);
        }
        peer.reset();
    }
    void start() {
        ASSERT_EQ(dispatcher_start(*dispatcher, hooks), 1);
        ASSERT_TRUE(unsolicited.wait_for(1));
        ASSERT_EQ(unsolicited.messages()[0].type, remote_type::session_query);
    }
    // Opens the pad at the peer, as the module does before anything else with it.
    void open(const std::string &path) {
        remote_message_ptr response;
        ASSERT_EQ(request(remote_type::open_request, path, response), 1);
        ASSERT_EQ(response->status, 1) << path;
    }

    // One request with a path; the response or none, the text left.
    std::int32_t request(std::uint32_t type, const std::string &path, remote_message_ptr &response,
                         platform::event *extra = nullptr,
                         const std::function<void(remote_message &)> &fill = nullptr) {
        auto m = remote_message_new(type);
        m->path = remote_block::copy_of(path);
        if (fill) {
            fill(*m);
        }
        dispatcher_answer answer;
        const std::int32_t result = dispatcher_request(*dispatcher, *m, answer, extra) ? 1 : 0;
        response = take_answer(answer);
        return result;
    }

    std::unique_ptr<sim::socket_channel> channel;
    std::unique_ptr<sim::peer> peer;
    std::shared_ptr<remote_dispatcher> dispatcher;
    dispatcher_hooks hooks;  // given at the start
    inbox unsolicited;
};

}  // namespace remote_test
