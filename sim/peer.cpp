#include "sim/peer.h"

#include <algorithm>
#include <cstring>

#include "platform/event.h"

namespace sim {

namespace {

class pad_adapter final : public peer_device {
  public:
    explicit pad_adapter(std::shared_ptr<sim::pad> pad) : pad_(std::move(pad)) {}
    bool get_feature(std::uint8_t *bytes, std::size_t length) override {
        return pad_->get_feature(bytes, length);
    }
    bool set_feature(const std::uint8_t *bytes, std::size_t length) override {
        return pad_->set_feature(bytes, length);
    }
    platform::event *input_ready() override { return pad_->input_ready(); }
    std::optional<std::vector<std::uint8_t>> next_input() override { return pad_->next_input(); }
    bool unplugged() const override { return pad_->unplugged(); }

  private:
    std::shared_ptr<sim::pad> pad_;
};

std::string narrow(const std::u16string &text) {
    std::string out;
    out.reserve(text.size());
    for (const char16_t c : text) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

}  // namespace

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

std::shared_ptr<peer_device> pad_device(std::shared_ptr<sim::pad> pad) {
    return std::make_shared<pad_adapter>(std::move(pad));
}

memory_device::memory_device() : input_ready_(platform::event_create(true)) {}
memory_device::~memory_device() {}

void memory_device::put_report(std::vector<std::uint8_t> report) {
    if (report.empty()) {
        return;
    }
    const std::lock_guard guard(lock_);
    const std::uint8_t id = report[0];
    reports_[id] = std::move(report);
}

void memory_device::send_input(std::vector<std::uint8_t> report) {
    const std::lock_guard guard(lock_);
    input_.push_back(std::move(report));
    platform::event_set(input_ready_.get());
}

void memory_device::unplug() {
    const std::lock_guard guard(lock_);
    unplugged_ = true;
    platform::event_set(input_ready_.get());
}

std::vector<std::vector<std::uint8_t>> memory_device::reports_set() const {
    const std::lock_guard guard(lock_);
    return set_;
}

bool memory_device::get_feature(std::uint8_t *bytes, std::size_t length) {
    const std::lock_guard guard(lock_);
    if (length == 0 || unplugged_) {
        return false;
    }
    const auto found = reports_.find(bytes[0]);
    if (found == reports_.end()) {
        return false;
    }
    std::memset(bytes, 0, length);
    std::memcpy(bytes, found->second.data(), std::min(length, found->second.size()));
    return true;
}

bool memory_device::set_feature(const std::uint8_t *bytes, std::size_t length) {
    const std::lock_guard guard(lock_);
    if (unplugged_) {
        return false;
    }
    set_.emplace_back(bytes, bytes + length);
    return true;
}

std::optional<std::vector<std::uint8_t>> memory_device::next_input() {
    const std::lock_guard guard(lock_);
    if (input_.empty()) {
        return std::nullopt;
    }
    auto report = std::move(input_.front());
    input_.pop_front();
    if (input_.empty() && !unplugged_) {
        platform::event_reset(input_ready_.get());
    }
    return report;
}

bool memory_device::unplugged() const {
    const std::lock_guard guard(lock_);
    return unplugged_;
}

peer::peer(stream_ptr stream, peer_options options, std::vector<peer_pad> pads)
    : stream_(std::move(stream)),
      options_(options),
      stop_event_(platform::event_create(true)),
      reads_changed_(platform::event_create(true)),
      random_(options.seed) {
    pads_ = std::move(pads);
    receiver_ = std::thread([this] { receive_loop(); });
    reader_ = std::thread([this] { read_loop(); });
}

peer::~peer() {
    stop();
}

void peer::stop() {
    platform::event_set(stop_event_.get());
    stream_->shut_down_reading();
    if (receiver_.joinable()) {
        receiver_.join();
    }
    if (reader_.joinable()) {
        reader_.join();
    }
}

void peer::add_pad(peer_pad pad) {
    const std::lock_guard guard(state_lock_);
    pads_.push_back(std::move(pad));
}

peer_pad simulated_pad_entry(const std::string &path, std::shared_ptr<sim::pad> pad) {
    peer_pad entry;
    entry.path = path;
    entry.product_id = pad->identity().product_id;
    entry.vendor_id = pad->identity().vendor_id;
    entry.product_name = narrow(pad->identity().product);
    entry.manufacturer = narrow(pad->identity().manufacturer);
    entry.device = pad_device(std::move(pad));
    return entry;
}

void peer::add_pad(const std::string &path, std::shared_ptr<sim::pad> pad) {
    add_pad(simulated_pad_entry(path, std::move(pad)));
}

void peer::remove_pad(const std::string &path) {
    {
        const std::lock_guard guard(state_lock_);
        std::erase_if(pads_, [&](const peer_pad &p) { return p.path == path; });
    }
    platform::event_set(reads_changed_.get());
}

bool peer::send(const remote_message &message) {
    remote_encoding encoding;
    if (remote_message_encode(message, encoding) != 1) {
        return false;
    }
    const std::lock_guard guard(write_lock_);
    return write_bytes(encoding.bytes.data(), encoding.length);
}

bool peer::send_raw(const std::vector<std::uint8_t> &bytes) {
    const std::lock_guard guard(write_lock_);
    return write_bytes(bytes.data(), bytes.size());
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
    const std::lock_guard guard(state_lock_);
    answer_type_ = type;
}

void peer::hang_up() {
    stream_->shut_down();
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
    const std::lock_guard guard(state_lock_);
    return reads_.size();
}

bool peer::wait_pending_reads(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock guard(state_lock_);
    return state_changed_.wait_for(guard, limit, [&] { return reads_.size() >= count; });
}

bool peer::write_bytes(const std::uint8_t *bytes, std::size_t length) {
    if (options_.max_piece == 0) {
        return stream_->write_all(bytes, length);
    }
    // Each piece written on its own, so that the other end may read it on its own.
    std::uniform_int_distribution<std::size_t> pick(1, options_.max_piece);
    for (std::size_t done = 0; done < length;) {
        const std::size_t piece = std::min(length - done, pick(random_));
        if (!stream_->write_all(bytes + done, piece)) {
            return false;
        }
        done += piece;
    }
    return true;
}

void peer::flush_held() {
    const std::lock_guard guard(write_lock_);
    if (held_.empty()) {
        return;
    }
    std::shuffle(held_.begin(), held_.end(), random_);
    std::vector<std::uint8_t> all;
    for (const auto &bytes : held_) {
        all.insert(all.end(), bytes.begin(), bytes.end());
    }
    held_.clear();
    write_bytes(all.data(), all.size());
}

void peer::answer(remote_message &message) {
    {
        const std::lock_guard guard(state_lock_);
        if (answer_type_) {
            message.type = *answer_type_;
        }
    }
    remote_encoding encoding;
    if (remote_message_encode(message, encoding) != 1) {
        return;
    }
    const std::lock_guard guard(write_lock_);
    if (options_.shuffle) {
        held_.emplace_back(encoding.bytes.begin(), encoding.bytes.begin() + encoding.length);
    } else {
        write_bytes(encoding.bytes.data(), encoding.length);
    }
}

remote_message_ptr peer::status_answer(const remote_message &request, std::uint32_t type, bool ok,
                                       std::string_view text) {
    auto m = remote_message_new(type);
    m->sequence = request.sequence;
    m->path = remote_block::copy_of(request.path.view());
    m->status = ok ? 1 : 0;
    if (!text.empty()) {
        m->data = remote_block::copy_of(text);
    }
    return m;
}

std::shared_ptr<peer_device> peer::device_of(const std::string &path) const {
    const std::lock_guard guard(state_lock_);
    for (const auto &p : pads_) {
        if (p.path == path) {
            return p.device;
        }
    }
    return nullptr;
}

std::int32_t peer::source(std::uint8_t *destination, std::uint32_t count) {
    std::uint32_t done = 0;
    while (done < count) {
        if (in_pos_ == in_length_) {
            // Without answers held back, a plain blocking read (stop() ends the reading side to
            // end it); with them, a look first whether more requests wait.
            std::size_t n = 0;
            byte_stream::read_result got =
                stream_->read(in_, sizeof in_, n, !options_.shuffle,
                              options_.shuffle ? stop_event_.get() : nullptr);
            if (got == byte_stream::read_result::nothing_yet) {
                // Nothing more waits to be read: the answers held back go out now.
                flush_held();
                got = stream_->read(in_, sizeof in_, n, true, stop_event_.get());
            }
            if (got != byte_stream::read_result::data) {
                return 0;
            }
            in_length_ = n;
            in_pos_ = 0;
        }
        const std::size_t take = std::min<std::size_t>(count - done, in_length_ - in_pos_);
        std::memcpy(destination + done, in_ + in_pos_, take);
        in_pos_ += take;
        done += static_cast<std::uint32_t>(take);
    }
    return 1;
}

void peer::receive_loop() {
    for (;;) {
        remote_decode_failure failure = remote_decode_failure::none;
        auto message = remote_message_decode(
            [this](std::uint8_t *destination, std::uint32_t count) {
                return source(destination, count);
            },
            &failure);
        if (!message) {
            if (failure == remote_decode_failure::unknown_type) {
                continue;
            }
            return;
        }
        handle(*message);
    }
}

void peer::handle(const remote_message &request) {
    {
        const std::lock_guard guard(state_lock_);
        received_.push_back(summarize(request));
        state_changed_.notify_all();
        if (silent_) {
            return;
        }
    }
    const std::string path(request.path.view());
    switch (request.type) {
        case remote_type::enumerate_request: {
            auto m = remote_message_new(remote_type::device_list_response);
            m->sequence = request.sequence;
            {
                const std::lock_guard guard(state_lock_);
                for (const auto &p : pads_) {
                    if (m->devices.size() == 255) {
                        break;
                    }
                    remote_device_entry entry;
                    entry.path = remote_block::copy_of(p.path);
                    entry.product_id = p.product_id;
                    entry.vendor_id = p.vendor_id;
                    entry.product_name = remote_block::copy_of(p.product_name);
                    entry.manufacturer = remote_block::copy_of(p.manufacturer);
                    m->devices.push_back(std::move(entry));
                }
            }
            answer(*m);
            break;
        }
        case remote_type::open_request: {
            const bool known = device_of(path) != nullptr;
            answer(*status_answer(request, remote_type::open_response, known,
                                  known ? "" : "No such device."));
            break;
        }
        case remote_type::close_request: {
            std::vector<pending_read> cancelled;
            {
                const std::lock_guard guard(state_lock_);
                for (auto it = reads_.begin(); it != reads_.end();) {
                    if (it->path == path) {
                        cancelled.push_back(*it);
                        it = reads_.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            for (const auto &read : cancelled) {
                remote_message read_request;
                read_request.sequence = read.sequence;
                read_request.path = remote_block::copy_of(read.path);
                auto m = status_answer(read_request, remote_type::read_response, false,
                                       "Device was closed.");
                answer(*m);
            }
            const bool known = device_of(path) != nullptr;
            answer(*status_answer(request, remote_type::close_response, known,
                                  known ? "" : "No such device."));
            break;
        }
        case remote_type::read_request: {
            if (device_of(path) == nullptr) {
                answer(
                    *status_answer(request, remote_type::read_response, false, "No such device."));
                break;
            }
            {
                const std::lock_guard guard(state_lock_);
                reads_.push_back({request.sequence, path});
                state_changed_.notify_all();
            }
            platform::event_set(reads_changed_.get());
            break;
        }
        case remote_type::write_output_request:
            answer(*status_answer(request, remote_type::write_output_response, true, ""));
            break;
        case remote_type::set_feature_request: {
            const auto device = device_of(path);
            const bool ok = device != nullptr && request.data.length > 0 &&
                            device->set_feature(request.data.bytes.get(), request.data.length);
            answer(*status_answer(request, remote_type::set_feature_response, ok,
                                  ok ? "" : "Set feature report failed."));
            break;
        }
        case remote_type::get_feature_request: {
            const auto device = device_of(path);
            const std::size_t room = remote_message_limit - 14 - request.path.length;
            std::vector<std::uint8_t> report(request.report_length);
            bool ok =
                device != nullptr && request.report_length > 0 && request.report_length <= room;
            if (ok) {
                report[0] = request.report_id;
                ok = device->get_feature(report.data(), report.size());
            }
            auto m = status_answer(request, remote_type::get_feature_response, ok,
                                   ok ? "" : "Get feature report failed.");
            if (ok) {
                m->data =
                    remote_block::copy_of(report.data(), static_cast<std::uint32_t>(report.size()));
            }
            answer(*m);
            break;
        }
        case remote_type::session_query: {
            auto m = remote_message_new(remote_type::session_reply);
            m->sequence = request.sequence;
            answer(*m);
            break;
        }
        default:
            break;  // answers, notices and replies need nothing
    }
}

void peer::read_loop() {
    for (;;) {
        std::vector<const platform::event *> events = {stop_event_.get(), reads_changed_.get()};
        {
            const std::lock_guard guard(state_lock_);
            platform::event_reset(reads_changed_.get());
            for (const auto &read : reads_) {
                for (const auto &p : pads_) {
                    if (p.path == read.path) {
                        events.push_back(p.device->input_ready());
                    }
                }
            }
        }
        // A wait watches at most 64 events: with more reads pending, the pads beyond them are
        // looked at every millisecond, as a wait that ends answers every read that has input.
        constexpr std::size_t watched_at_most = 64;
        const bool all_watched = events.size() <= watched_at_most;
        const int woke = platform::wait_any(events.data(), std::min(events.size(), watched_at_most),
                                            all_watched ? platform::wait_forever : 1);
        if (woke == 0 || (woke < 0 && (all_watched || woke != platform::wait_timed_out))) {
            return;
        }
        // Answer every read whose device has input, is unplugged or is gone.
        std::vector<remote_message_ptr> answers;
        {
            const std::lock_guard guard(state_lock_);
            for (auto it = reads_.begin(); it != reads_.end();) {
                std::shared_ptr<peer_device> device;
                for (const auto &p : pads_) {
                    if (p.path == it->path) {
                        device = p.device;
                    }
                }
                auto m = remote_message_new(remote_type::read_response);
                m->sequence = it->sequence;
                m->path = remote_block::copy_of(it->path);
                if (device == nullptr) {
                    m->data = remote_block::copy_of("No such device.");
                } else if (auto report = device->next_input()) {
                    m->status = 1;
                    m->data = remote_block::copy_of(report->data(),
                                                    static_cast<std::uint32_t>(report->size()));
                } else if (device->unplugged()) {
                    m->data = remote_block::copy_of("Device was unplugged.");
                } else {
                    ++it;
                    continue;
                }
                answers.push_back(std::move(m));
                it = reads_.erase(it);
            }
        }
        for (auto &m : answers) {
            answer(*m);
        }
        if (options_.shuffle) {
            flush_held();
        }
    }
}

}  // namespace sim
