#include "sim/peer.h"

#include <utility>

namespace sim {

received_message summarize(const remote_message &m) {
    received_message r;
    r.type = m.type;
    r.sequence = m.sequence;
    r.has_path = m.path.present();
    r.path = std::string(m.path.view());
    r.status = m.status;
    r.has_data = m.data.present();
    if (m.data.present()) {
        r.data.assign(m.data.bytes.get(), m.data.bytes.get() + m.data.length);
    }
    r.report_id = m.report_id;
    r.report_length = m.report_length;
    return r;
}

peer::peer(stream_ptr stream, peer_options options, std::vector<peer_pad> pads)
    : options_(options),
      stream_(std::move(stream),
              {.max_piece = options.max_piece, .shuffle = options.shuffle, .seed = options.seed}),
      stop_event_(platform::event_create(true)),
      core_(
          {&pads_, [this](std::vector<::peer::listed_pad> &listed) { return pads_.list(listed); }},
          [this](const std::uint8_t *bytes, std::size_t length) {
              return stream_.write_all(bytes, length);
          },
          [this](const remote_message &message) { return inspect(message); }) {
    for (peer_pad &pad : pads) {
        pads_.add(std::move(pad));
    }
    if (!options.loses_opening_query) {
        core_.channel_opened();
    }
    receiver_ = std::thread([this] { receive_loop(); });
}

peer::~peer() {
    stop();
}

void peer::stop() {
    platform::event_set(stop_event_.get());
    stream_.shut_down_reading();
    if (receiver_.joinable()) {
        receiver_.join();
    }
    core_.stop();
}

void peer::receive_loop() {
    // Without answers held back a plain blocking read (stop() ends the reading side to end it);
    // with them the stream looks whether more requests wait, beside the stop event.
    const platform::event *stop = options_.shuffle ? stop_event_.get() : nullptr;
    std::uint8_t in[4096];
    for (;;) {
        std::size_t n = 0;
        if (stream_.read(in, sizeof in, n, true, stop) != byte_stream::read_result::data ||
            !core_.receive(in, n)) {
            return;
        }
    }
}

bool peer::inspect(const remote_message &message) {
    const std::lock_guard guard(state_lock_);
    received_.push_back(summarize(message));
    received_.back().at = std::chrono::steady_clock::now();
    state_changed_.notify_all();
    return !silent_;
}

void peer::add_pad(peer_pad pad) {
    pads_.add(std::move(pad));
}

void peer::add_pad(const std::string &path, std::shared_ptr<sim::pad> pad) {
    add_pad(simulated_pad_entry(path, std::move(pad)));
}

void peer::remove_pad(const std::string &path) {
    pads_.remove(path);
}

bool peer::send(const remote_message &message) {
    remote_encoding encoding;
    if (remote_message_encode(message, encoding) != 1) {
        return false;
    }
    return stream_.write_unaltered(encoding.bytes.data(), encoding.length);
}

bool peer::send_raw(const std::vector<std::uint8_t> &bytes) {
    return stream_.write_unaltered(bytes.data(), bytes.size());
}

bool peer::send_device_arrived(const std::string &path, std::uint32_t sequence) {
    auto m = remote_message_new(remote_type::device_arrived);
    m->sequence = sequence;
    m->path = remote_block::copy_of(path);
    return send(*m);
}

bool peer::send_device_removed(const std::string &path, std::uint32_t sequence) {
    auto m = remote_message_new(remote_type::device_removed);
    m->sequence = sequence;
    m->path = remote_block::copy_of(path);
    return send(*m);
}

bool peer::send_session_query(std::uint32_t sequence) {
    auto m = remote_message_new(remote_type::session_query);
    m->sequence = sequence;
    return send(*m);
}

void peer::set_silent(bool silent) {
    const std::lock_guard guard(state_lock_);
    silent_ = silent;
}

void peer::answer_with_type(std::optional<std::uint32_t> type) {
    stream_.answer_with_type(type);
}

void peer::hang_up() {
    stream_.shut_down();
}

std::vector<received_message> peer::received() const {
    const std::lock_guard guard(state_lock_);
    return received_;
}

std::size_t peer::received_count() const {
    const std::lock_guard guard(state_lock_);
    return received_.size();
}

bool peer::wait_received(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock guard(state_lock_);
    return state_changed_.wait_for(guard, limit, [&] { return received_.size() >= count; });
}

std::size_t peer::pending_reads() const {
    return pads_.reads_waiting();
}

bool peer::wait_pending_reads(std::size_t count, std::chrono::milliseconds limit) const {
    return pads_.wait_reads_waiting(count, limit);
}

}  // namespace sim
