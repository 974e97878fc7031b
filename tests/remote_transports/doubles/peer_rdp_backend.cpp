#include "doubles/peer_rdp_backend.h"

#include "sim/socket_channel.h"

namespace test {

class peer_rdp_backend::channel final : public platform::channel::rdp_channel {
  public:
    channel(peer_rdp_backend &backend, sim::stream_ptr module_end)
        : backend_(backend), stream_(std::move(module_end)) {}
    ~channel() override {
        const std::lock_guard guard(backend_.lock_);
        if (backend_.current_ == stream_.get()) {
            backend_.current_ = nullptr;
        }
    }
    channel(const channel &) = delete;
    channel &operator=(const channel &) = delete;

    bool write(const std::uint8_t *bytes, std::size_t length) override {
        const std::lock_guard guard(write_lock_);
        if (!handshake_seen_) {
            handshake_seen_ = true;
            if (!take_handshake(bytes, length)) {
                return true;  // no client to hear it
            }
        }
        return stream_->write_all(bytes, length);
    }

    bool read_with_limit(std::uint8_t *buffer, std::size_t capacity, int limit_ms,
                         std::size_t &count) override {
        count = 0;
        {
            const std::lock_guard guard(write_lock_);
            if (!answering_) {
                return true;  // nothing comes
            }
        }
        std::size_t which = 0;
        switch (stream_->read_beside(buffer, capacity, count, true, nullptr, 0, limit_ms, which)) {
            case sim::byte_stream::read_result::data:
            case sim::byte_stream::read_result::nothing_yet:
                return true;
            default:
                count = 0;
                return false;
        }
    }

    std::optional<std::vector<std::uint8_t>> query_file() override {
        return std::vector<std::uint8_t>(sizeof(void *), 0x5A);
    }

    bool reads_beside_events() const override { return true; }

    platform::channel::read_result read(std::uint8_t *buffer, std::size_t capacity,
                                        const platform::channel::read_wait &wait) override {
        return sim::read_as_channel(*stream_, buffer, capacity, wait);
    }

  private:
    // Records the session query [17, tag]; true when it reaches the client's peer, which is there.
    bool take_handshake(const std::uint8_t *bytes, std::size_t length) {
        const std::lock_guard guard(backend_.lock_);
        backend_.handshakes_.emplace_back(bytes, bytes + length);
        answering_ = backend_.client_present_ && length == 5 && bytes[0] == 17;
        return answering_;
    }

    peer_rdp_backend &backend_;
    sim::stream_ptr stream_;
    std::mutex write_lock_;
    bool handshake_seen_ = false;  // guarded by write_lock_
    bool answering_ = false;       // guarded by write_lock_: the peer heard the handshake
};

std::unique_ptr<platform::channel::rdp_channel> peer_rdp_backend::open(const char *name) {
    auto [module_end, peer_end] = sim::make_stream_pair();
    if (module_end == nullptr) {
        return nullptr;
    }
    sim::byte_stream *const module_stream = module_end.get();
    auto opened = std::make_unique<channel>(*this, std::move(module_end));
    {
        const std::lock_guard guard(lock_);
        names_.emplace_back(name);
        current_ = module_stream;
    }
    pool_.serve(std::move(peer_end));
    return opened;
}

std::optional<std::uint32_t> peer_rdp_backend::connection_state() {
    const std::lock_guard guard(lock_);
    return client_present_ ? active : disconnected;
}

void peer_rdp_backend::client_leaves() {
    const std::lock_guard guard(lock_);
    client_present_ = false;
    if (current_ != nullptr) {
        current_->shut_down();
    }
}

void peer_rdp_backend::client_returns() {
    const std::lock_guard guard(lock_);
    client_present_ = true;
}

std::vector<std::string> peer_rdp_backend::opened_names() const {
    const std::lock_guard guard(lock_);
    return names_;
}

std::vector<std::vector<std::uint8_t>> peer_rdp_backend::handshakes() const {
    const std::lock_guard guard(lock_);
    return handshakes_;
}

}  // namespace test
