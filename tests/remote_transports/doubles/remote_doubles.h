#pragma once

// Test doubles for the channel transports: a fixed session tag, peers that serve the same pads on
// every connection, a dispatcher over a socketpair, the client side of the stand-in WFAPI library.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/random.h"
#include "remote/dispatcher.h"
#include "sim/byte_stream.h"
#include "sim/pad.h"
#include "sim/peer.h"
#include "sim/socket_channel.h"

namespace test {

// The runtime's generator with chosen draws (the last one repeats); records its seeds.
class fixed_random final : public platform::random_source {
  public:
    explicit fixed_random(std::vector<std::uint32_t> draws) : draws_(std::move(draws)) {}
    void seed(std::uint32_t value) override;
    std::uint32_t draw() override;
    std::vector<std::uint32_t> seeds() const;

  private:
    mutable std::mutex lock_;
    std::vector<std::uint32_t> draws_;
    std::size_t next_ = 0;
    std::vector<std::uint32_t> seeds_;
};

// The system clock, except that the monitors' sleeps last until the test steps them on: each
// poll of a monitor then runs when the test says, and the test knows when it has finished.
class stepping_clock final : public platform::clock_source {
  public:
    stepping_clock();
    std::uint64_t now_seconds() override;
    bool sleep_ms(unsigned milliseconds, const platform::event *wake) override;

    // Waits (with a limit) until a monitor sleeps, then ends that sleep and waits until it sleeps
    // again: the monitor's round in between has run.
    bool step();
    // Waits (with a limit) until a monitor sleeps; false after the limit.
    bool wait_sleeping();
    // The lengths of the sleeps begun so far, in order.
    std::vector<unsigned> sleeps() const;

  private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<unsigned> sleeps_;  // guarded by lock_
    int sleeping_ = 0;              // guarded by lock_
    platform::event_ptr tick_;      // auto-reset: ends one sleep
};

// A new simulated peer on every connection, serving the same pads; each asks the module who it
// is as its connection starts.
class peer_pool {
  public:
    void add_pad(const std::string &path, std::shared_ptr<sim::pad> pad);
    // Later peers list none of the pads added so far; peers already serving keep theirs.
    void clear_pads();
    // The session query that each later peer sends as its connection starts is lost on the way.
    void lose_opening_queries(bool lose);
    // Serves one connection (takes the stream over).
    void serve(sim::stream_ptr stream);
    std::size_t peers() const;
    sim::peer &peer(std::size_t index);  // in order of connection
    sim::peer &latest();
    // Every message each peer received, in order of connection.
    std::vector<sim::received_message> received() const;
    std::size_t count_received(std::uint32_t type) const;

  private:
    mutable std::mutex lock_;
    std::vector<std::pair<std::string, std::shared_ptr<sim::pad>>> pads_;
    bool lose_opening_queries_ = false;
    std::vector<std::unique_ptr<sim::peer>> peers_;
};

// A dispatcher over a socketpair, a simulated peer on the other end; started with hooks, which
// reach the socket.
struct dispatcher_over_socket {
    dispatcher_over_socket();
    ~dispatcher_over_socket();
    dispatcher_over_socket(const dispatcher_over_socket &) = delete;
    dispatcher_over_socket &operator=(const dispatcher_over_socket &) = delete;

    std::shared_ptr<remote_dispatcher> dispatcher;
    dispatcher_hooks hooks;
    std::unique_ptr<sim::socket_channel> channel;
    std::unique_ptr<sim::peer> peer;
};

// Where the stand-in WFAPI library's channels connect: an endpoint that listens and hands each
// connection to a peer of the pool. address() tells the library where it is.
class client_endpoint {
  public:
    explicit client_endpoint(peer_pool &pool);
    ~client_endpoint();
    client_endpoint(const client_endpoint &) = delete;
    client_endpoint &operator=(const client_endpoint &) = delete;

    const std::string &address() const;
    int connections() const;
    // Ends the current connection's stream both ways, as a client that vanishes.
    void hang_up();

  private:
    struct state;
    std::unique_ptr<state> state_;
};

// The stand-in library as this process's loader finds it by the module's file name, and its
// control functions by name (none when absent).
void *load_library_as_the_module_does();
void *library_symbol(void *library, const char *name);

// The client machine behind the stand-in WFAPI library: the endpoint the library's channel opens
// connect to, each connection served by the pool's peers. Also the library's controls.
class citrix_client {
  public:
    explicit citrix_client(peer_pool &pool);
    ~citrix_client() = default;
    citrix_client(const citrix_client &) = delete;
    citrix_client &operator=(const citrix_client &) = delete;

    void raise_event(std::uint32_t flags);
    void set_connect_state(std::int32_t state, bool fail = false);
    void fail_session_query(bool fail);
    void fail_waits(int count);
    std::uint32_t waits();
    std::uint32_t open_channels();
    std::uint32_t allocated();
    std::uint32_t state_queries();
    int connections() const { return endpoint_.connections(); }

    // The library's channel reads (fake_wfapi.h).
    void honour_close(bool honour);
    std::uint32_t reads();
    std::uint32_t reads_nothing();
    std::uint32_t reads_ended_by_close();
    std::uint32_t reads_after_close();
    std::uint32_t calls_after_close();  // writes and closes
    bool wait_pending_reads(std::uint32_t count, std::chrono::milliseconds limit);
    bool wait_reads_ended(std::uint32_t count, std::chrono::milliseconds limit);

    // Ends the current connection's stream both ways, as a client that vanishes.
    void hang_up() { endpoint_.hang_up(); }

  private:
    void *symbol(const char *name);
    client_endpoint endpoint_;
    // The library stays loaded: the module holds it for the life of the process.
    void *library_ = nullptr;
};

}  // namespace test
