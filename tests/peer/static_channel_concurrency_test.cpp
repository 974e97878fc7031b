// The client end of a static virtual channel under concurrency: connections that share the
// system's notices, each fed by a client thread of its own, end while their pads produce reports
// and notices arrive, and write nothing once their end has returned; writes kept and released
// from many threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peer/static_channel.h"
#include "remote/protocol.h"
#include "sim/hid_backend.h"
#include "sim/notices_backend.h"
#include "sim/pad.h"
#include "support/peer_messages.h"

namespace {

using test::bytes;

constexpr int connections = 4;
constexpr int rounds = 20;

void deliver_whole(peer::channel_connection &connection, const bytes &write) {
    connection.received(write.data(), write.size(), static_cast<std::uint32_t>(write.size()),
                        peer::chunk_first | peer::chunk_last);
}

TEST(static_channel_concurrency,
     connections_that_end_amid_reports_and_notices_write_nothing_after) {
    sim::hid_backend hid;
    sim::notices_backend notices;
    hid.attach_notices(&notices);
    std::vector<std::shared_ptr<sim::pad>> pads;
    for (int i = 0; i < connections; ++i) {
        pads.push_back(std::make_shared<sim::pad>());
        hid.add(sim::pad_interface("/dev/hidraw-test" + std::to_string(i), pads.back()));
    }
    peer::shared_notices shared(&notices);
    std::atomic<bool> done{false};
    std::thread notifier([&] {
        while (!done) {
            notices.arrive("/dev/hidraw-test0");
            notices.remove("/dev/hidraw-test9");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a pace, not a wait
        }
    });
    std::thread reporter([&] {
        while (!done) {
            for (const auto &pad : pads) {
                pad->send_input({2, 1, 2, 3, 4, 1});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a pace, not a wait
        }
    });

    std::vector<std::thread> clients;
    std::atomic<int> late_writes{0};
    for (int i = 0; i < connections; ++i) {
        clients.emplace_back([&, i] {
            const std::string path = "/dev/hidraw-test" + std::to_string(i);
            for (int round = 0; round < rounds; ++round) {
                std::atomic<bool> ended{false};
                auto connection = std::make_unique<peer::channel_connection>(
                    peer::local_pads(hid), shared, [&](const std::uint8_t *, std::size_t) {
                        if (ended) {
                            ++late_writes;
                        }
                        return true;
                    });
                deliver_whole(*connection, test::request(remote_type::open_request, 10, path));
                for (std::uint32_t s = 11; s < 16; ++s) {
                    deliver_whole(*connection, test::request(remote_type::read_request, s, path));
                    deliver_whole(*connection, test::feature_request(s + 10, path, 100, 10));
                }
                connection->end();
                ended = true;
                connection.reset();  // waits for the serving thread
            }
        });
    }
    for (std::thread &client : clients) {
        client.join();
    }
    done = true;
    notifier.join();
    reporter.join();
    EXPECT_EQ(late_writes, 0);
    EXPECT_EQ(hid.open_handles(), 0);
}

TEST(static_channel_concurrency, writes_are_kept_and_released_from_many_threads_at_once) {
    peer::kept_writes kept;
    const bytes message(64, 7);
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                std::uint8_t *const key = kept.keep(message.data(), message.size());
                if (key == nullptr || !kept.release(key) || kept.release(key)) {
                    ++refused;
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(kept.count(), 0U);
}

}  // namespace
