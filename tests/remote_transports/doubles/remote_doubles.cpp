#include "doubles/remote_doubles.h"

#include <stdexcept>
#include <string>

#include "fake_wfapi/fake_wfapi.h"
#include "platform/backends.h"
#include "support/wait.h"

namespace test {

void fixed_random::seed(std::uint32_t value) {
    const std::lock_guard guard(lock_);
    seeds_.push_back(value);
}

std::uint32_t fixed_random::draw() {
    const std::lock_guard guard(lock_);
    const std::uint32_t value = draws_[next_ < draws_.size() ? next_ : draws_.size() - 1];
    ++next_;
    return value;
}

std::vector<std::uint32_t> fixed_random::seeds() const {
    const std::lock_guard guard(lock_);
    return seeds_;
}

stepping_clock::stepping_clock() : tick_(platform::event_create(false)) {}

std::uint64_t stepping_clock::now_seconds() {
    return platform::native_backends().clock->now_seconds();
}

bool stepping_clock::sleep_ms(unsigned milliseconds, const platform::event *wake) {
    {
        const std::lock_guard guard(lock_);
        sleeps_.push_back(milliseconds);
        ++sleeping_;
    }
    changed_.notify_all();
    const int woke = platform::wait_any({wake, tick_.get()}, platform::wait_forever);
    {
        const std::lock_guard guard(lock_);
        --sleeping_;
    }
    changed_.notify_all();
    return woke == 0;
}

bool stepping_clock::wait_sleeping() {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, default_limit, [&] { return sleeping_ > 0; });
}

bool stepping_clock::step() {
    std::unique_lock guard(lock_);
    if (!changed_.wait_for(guard, default_limit, [&] { return sleeping_ > 0; })) {
        return false;
    }
    const std::size_t begun = sleeps_.size();
    platform::event_set(tick_.get());
    return changed_.wait_for(guard, default_limit,
                             [&] { return sleeps_.size() > begun && sleeping_ > 0; });
}

std::vector<unsigned> stepping_clock::sleeps() const {
    const std::lock_guard guard(lock_);
    return sleeps_;
}

void peer_pool::add_pad(const std::string &path, std::shared_ptr<sim::pad> pad) {
    const std::lock_guard guard(lock_);
    pads_.emplace_back(path, pad);
    for (auto &p : peers_) {
        p->add_pad(path, pad);
    }
}

void peer_pool::clear_pads() {
    const std::lock_guard guard(lock_);
    pads_.clear();
}

void peer_pool::lose_opening_queries(bool lose) {
    const std::lock_guard guard(lock_);
    lose_opening_queries_ = lose;
}

void peer_pool::serve(sim::stream_ptr stream) {
    const std::lock_guard guard(lock_);
    // The pads are in place before the peer reads its first request.
    std::vector<sim::peer_pad> pads;
    for (const auto &[path, pad] : pads_) {
        pads.push_back(sim::simulated_pad_entry(path, pad));
    }
    peers_.push_back(std::make_unique<sim::peer>(
        std::move(stream), sim::peer_options{.loses_opening_query = lose_opening_queries_},
        std::move(pads)));
}

std::size_t peer_pool::peers() const {
    const std::lock_guard guard(lock_);
    return peers_.size();
}

sim::peer &peer_pool::peer(std::size_t index) {
    const std::lock_guard guard(lock_);
    return *peers_.at(index);
}

sim::peer &peer_pool::latest() {
    const std::lock_guard guard(lock_);
    return *peers_.back();
}

std::vector<sim::received_message> peer_pool::received() const {
    const std::lock_guard guard(lock_);
    std::vector<sim::received_message> all;
    for (const auto &p : peers_) {
        for (auto &m : p->received()) {
            all.push_back(std::move(m));
        }
    }
    return all;
}

std::size_t peer_pool::count_received(std::uint32_t type) const {
    std::size_t count = 0;
    for (const auto &m : received()) {
        count += m.type == type ? 1 : 0;
    }
    return count;
}

dispatcher_over_socket::dispatcher_over_socket() {
    auto [module_end, peer_end] = sim::make_stream_pair();
    channel = std::make_unique<sim::socket_channel>(std::move(module_end));
    peer = std::make_unique<sim::peer>(std::move(peer_end));
    dispatcher = dispatcher_create();
    channel->attach(hooks);
}

dispatcher_over_socket::~dispatcher_over_socket() {
    if (dispatcher != nullptr) {
        dispatcher_stop(*dispatcher);
    }
    peer.reset();
    dispatcher.reset();
    channel.reset();
}

citrix_client::citrix_client(peer_pool &pool)
    : endpoint_(pool), library_(load_library_as_the_module_does()) {
    if (library_ != nullptr) {
        reinterpret_cast<fake_wfapi_set_socket_fn>(symbol("fake_wfapi_set_socket"))(
            endpoint_.address().c_str());
    }
}

void *citrix_client::symbol(const char *name) {
    void *found = library_ != nullptr ? library_symbol(library_, name) : nullptr;
    if (found == nullptr) {
        throw std::runtime_error(std::string("stand-in library lacks ") + name);
    }
    return found;
}

void citrix_client::raise_event(std::uint32_t flags) {
    reinterpret_cast<fake_wfapi_raise_event_fn>(symbol("fake_wfapi_raise_event"))(flags);
}
void citrix_client::set_connect_state(std::int32_t state, bool fail) {
    reinterpret_cast<fake_wfapi_set_connect_state_fn>(symbol("fake_wfapi_set_connect_state"))(
        state, fail ? 1 : 0);
}
void citrix_client::fail_session_query(bool fail) {
    reinterpret_cast<fake_wfapi_fail_session_query_fn>(symbol("fake_wfapi_fail_session_query"))(
        fail ? 1 : 0);
}
void citrix_client::fail_waits(int count) {
    reinterpret_cast<fake_wfapi_fail_waits_fn>(symbol("fake_wfapi_fail_waits"))(count);
}
std::uint32_t citrix_client::waits() {
    return reinterpret_cast<fake_wfapi_counter_fn>(symbol("fake_wfapi_waits"))();
}
std::uint32_t citrix_client::open_channels() {
    return reinterpret_cast<fake_wfapi_counter_fn>(symbol("fake_wfapi_open_channels"))();
}
std::uint32_t citrix_client::allocated() {
    return reinterpret_cast<fake_wfapi_counter_fn>(symbol("fake_wfapi_allocated"))();
}
std::uint32_t citrix_client::state_queries() {
    return reinterpret_cast<fake_wfapi_counter_fn>(symbol("fake_wfapi_state_queries"))();
}
void citrix_client::honour_close(bool honour) {
    reinterpret_cast<fake_wfapi_honour_close_fn>(symbol("fake_wfapi_honour_close"))(honour ? 1 : 0);
}
std::uint32_t citrix_client::reads() {
    return reinterpret_cast<fake_wfapi_counter_fn>(symbol("fake_wfapi_reads"))();
}
std::uint32_t citrix_client::reads_nothing() {
    return reinterpret_cast<fake_wfapi_counter_fn>(symbol("fake_wfapi_reads_nothing"))();
}
std::uint32_t citrix_client::reads_ended_by_close() {
    return reinterpret_cast<fake_wfapi_counter_fn>(symbol("fake_wfapi_reads_ended_by_close"))();
}
std::uint32_t citrix_client::reads_after_close() {
    return reinterpret_cast<fake_wfapi_counter_fn>(symbol("fake_wfapi_reads_after_close"))();
}
std::uint32_t citrix_client::calls_after_close() {
    return reinterpret_cast<fake_wfapi_counter_fn>(symbol("fake_wfapi_calls_after_close"))();
}
bool citrix_client::wait_pending_reads(std::uint32_t count, std::chrono::milliseconds limit) {
    return reinterpret_cast<fake_wfapi_wait_reads_fn>(symbol("fake_wfapi_wait_pending_reads"))(
               count, static_cast<std::uint32_t>(limit.count())) == 1;
}
bool citrix_client::wait_reads_ended(std::uint32_t count, std::chrono::milliseconds limit) {
    return reinterpret_cast<fake_wfapi_wait_reads_fn>(symbol("fake_wfapi_wait_reads_ended"))(
               count, static_cast<std::uint32_t>(limit.count())) == 1;
}

}  // namespace test
