/*
 * Carries a channel's traffic between a client's thread and the peer's core. Chunks given to
 * received are joined by the assembler, queued as whole writes and fed to the core by the serving
 * thread; the core's answers go out through write, under a lock that end also takes. Device
 * notices reach each connection's core through one shared source, started for the first listener
 * and stopped after the last. The copies of outgoing writes are kept apart from this, under a lock
 * of their own.
 */
#include "peer/static_channel.h"

#include <cstring>
#include <new>
#include <utility>

namespace peer {

// Checks each chunk against the state left by the ones before. With a total of 10, a first chunk
// of 4 bytes answers more and a last one of 6 answers whole; a last one of 5 would leave 9 and
// answer broken.
chunk_assembler::result chunk_assembler::add(const std::uint8_t *bytes, std::size_t length,
                                             std::uint32_t total, std::uint32_t flags) {
    const bool first = (flags & chunk_first) != 0;
    const bool last = (flags & chunk_last) != 0;
    const auto drop = [this] {
        under_way_ = false;
        whole_ = false;
        write_.clear();
        return result::broken;
    };
    if (whole_ || first == under_way_) {
        return drop();  // a write not taken, a start within a write, or a middle without a start
    }
    if (first) {
        // Checked before the reserve, so a declared total cannot claim more memory than the limit.
        if (total == 0 || total > limit_) {
            return drop();
        }
        under_way_ = true;
        total_ = total;
        write_.clear();
        write_.reserve(total);
    }
    // The subtraction cannot wrap, as no earlier chunk was let past the total. An empty chunk may
    // come with null bytes.
    if (total != total_ || length > total_ - write_.size() || (length > 0 && bytes == nullptr)) {
        return drop();
    }
    write_.insert(write_.end(), bytes, bytes + length);
    if (!last) {
        return result::more;
    }
    if (write_.size() != total_) {
        return drop();
    }
    under_way_ = false;
    whole_ = true;
    return result::whole;
}

// Must follow each whole: until whole_ is cleared here, add answers broken and drops the write.
std::vector<std::uint8_t> chunk_assembler::take() {
    whole_ = false;
    return std::exchange(write_, {});
}

// An empty write still gets one byte, and so an address to serve as its key.
std::uint8_t *kept_writes::keep(const std::uint8_t *bytes, std::size_t length) {
    std::unique_ptr<std::uint8_t[]> copy(new (std::nothrow) std::uint8_t[length > 0 ? length : 1]);
    if (copy == nullptr) {
        return nullptr;
    }
    if (length > 0) {
        std::memcpy(copy.get(), bytes, length);
    }
    // Read before the move below empties copy; the bytes themselves stay where they are.
    std::uint8_t *const key = copy.get();
    const std::lock_guard guard(lock_);
    kept_.emplace(key, std::move(copy));
    return key;
}

bool kept_writes::release(const void *key) {
    // Declared ahead of the guard so that it is destroyed after it.
    std::unique_ptr<std::uint8_t[]> freed;
    const std::lock_guard guard(lock_);
    const auto found = kept_.find(key);
    if (found == kept_.end()) {
        return false;
    }
    freed = std::move(found->second);  // freed once the lock is given back
    kept_.erase(found);
    return true;
}

// A release that comes later for one of these keys finds nothing and answers false.
void kept_writes::clear() {
    const std::lock_guard guard(lock_);
    kept_.clear();
}

std::size_t kept_writes::count() const {
    const std::lock_guard guard(lock_);
    return kept_.size();
}

// The source was started just if someone still listens. The list is emptied first, and its lock
// given back, so that a notice under way can finish while stop runs.
shared_notices::~shared_notices() {
    const std::lock_guard running(running_lock_);
    bool listening = false;
    {
        const std::lock_guard guard(listeners_lock_);
        listening = !listeners_.empty();
        listeners_.clear();
    }
    if (listening && backend_ != nullptr) {
        backend_->stop();
    }
}

// The handler is entered before the source starts, so a notice that comes during start finds it.
// The running lock is held throughout, which keeps a concurrent unlisten from stopping the source
// in between.
unsigned shared_notices::listen(platform::device_notices::handler handler) {
    const std::lock_guard running(running_lock_);
    bool first = false;
    unsigned key = 0;
    {
        const std::lock_guard guard(listeners_lock_);
        first = listeners_.empty();
        key = next_key_++;
        listeners_.emplace(key, std::move(handler));
    }
    if (first && backend_ != nullptr) {
        backend_->start([this](platform::device_notices::notice kind, const std::string &path) {
            deliver(kind, path);
        });
    }
    return key;
}

void shared_notices::unlisten(unsigned key) {
    const std::lock_guard running(running_lock_);
    bool last = false;
    {
        // Once this lock is had, no notice is being handed to the listener.
        const std::lock_guard guard(listeners_lock_);
        // A key that was already removed erases nothing, so it cannot stop the source a second
        // time.
        last = listeners_.erase(key) > 0 && listeners_.empty();
    }
    // Not under the listeners' lock: the source's thread may be waiting for it.
    if (last && backend_ != nullptr) {
        backend_->stop();
    }
}

// Handlers run under the listeners' lock, which is not recursive: a handler that called listen or
// unlisten would block itself.
void shared_notices::deliver(platform::device_notices::notice kind, const std::string &path) {
    const std::lock_guard guard(listeners_lock_);
    for (auto &[key, handler] : listeners_) {
        handler(kind, path);
    }
}

channel_connection::channel_connection(pad_source pads, shared_notices &notices,
                                       channel_write write, std::size_t queue_limit)
    : write_(std::move(write)),
      notices_(notices),
      queue_limit_(queue_limit),
      core_(std::move(pads), [this](const std::uint8_t *bytes, std::size_t length) {
          return this->write(bytes, length);
      }) {
    // Started in the body, when the core and the locks that serve uses have been built.
    server_ = std::thread([this] { serve(); });
}

channel_connection::~channel_connection() {
    end();
    if (server_.joinable()) {
        server_.join();
    }
}

// The lock is held during the client's call, which is what lets end wait for a write under way.
// The callback must therefore not call end itself.
bool channel_connection::write(const std::uint8_t *bytes, std::size_t length) {
    const std::lock_guard guard(write_lock_);
    return !ended_ && write_(bytes, length);
}

bool channel_connection::received(const std::uint8_t *bytes, std::size_t length,
                                  std::uint32_t total, std::uint32_t flags) {
    const chunk_assembler::result result = assembler_.add(bytes, length, total, flags);
    if (result == chunk_assembler::result::more) {
        return true;
    }
    bool taken = false;
    if (result == chunk_assembler::result::whole) {
        std::vector<std::uint8_t> whole = assembler_.take();
        const std::lock_guard guard(queue_lock_);
        // A write that fills the queue exactly still fits: with the default limit of 1048576 and
        // 1000000 bytes waiting, 48576 more are taken and 48577 end the connection.
        if (!stopping_ && queued_bytes_ + whole.size() <= queue_limit_) {
            queued_bytes_ += whole.size();
            queue_.push_back(std::move(whole));
            taken = true;
        }
    }
    if (!taken) {
        end();  // a stream that can no longer be followed ends the connection
        return false;
    }
    queue_changed_.notify_one();
    return true;
}

// The two locks are taken one after the other, never nested. The serving thread calls this too, so
// it must not join that thread.
void channel_connection::end() {
    {
        // A write under way finishes first; none starts after.
        const std::lock_guard guard(write_lock_);
        ended_ = true;
    }
    {
        const std::lock_guard guard(queue_lock_);
        // Set under the lock that the wait checks it with, so the serving thread cannot miss the
        // wake-up between its check and its sleep.
        stopping_ = true;
    }
    queue_changed_.notify_one();
}

bool channel_connection::finished() const {
    const std::lock_guard guard(queue_lock_);
    return finished_;
}

void channel_connection::serve() {
    core_.channel_opened();  // before anything it answers
    const unsigned listening =
        notices_.listen([this](platform::device_notices::notice kind, const std::string &path) {
            core_.device_notice(kind, path);
        });
    for (;;) {
        std::vector<std::uint8_t> next;
        {
            std::unique_lock guard(queue_lock_);
            queue_changed_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
            // Looked at before the queue: writes still waiting at the end are dropped unserved.
            if (stopping_) {
                break;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
            // The limit counts waiting writes, not the one being served.
            queued_bytes_ -= next.size();
        }
        // Runs without the queue's lock, so the client's thread can go on queuing.
        if (!core_.receive(next.data(), next.size())) {
            end();  // the stream can no longer be followed
            break;
        }
    }
    // Comes before the core is stopped, so that no notice reaches a stopped core.
    notices_.unlisten(listening);
    core_.stop();  // every pad closed, waiting reads ended unanswered
    const std::lock_guard guard(queue_lock_);
    // With stopping_ set, received adds nothing more, so the queue stays empty.
    queue_.clear();
    queued_bytes_ = 0;
    finished_ = true;
}

}  // namespace peer
