#include "support/peer_messages.h"

#include <gtest/gtest.h>

#include <cstring>

namespace test {

bytes encode(const remote_message &message) {
    remote_encoding encoding;
    EXPECT_EQ(remote_message_encode(message, encoding), 1);
    return bytes(encoding.bytes.begin(), encoding.bytes.begin() + encoding.length);
}

bytes request(std::uint32_t type, std::uint32_t sequence, const std::string &path) {
    remote_message_ptr m = remote_message_new(type);
    m->sequence = sequence;
    if (type != remote_type::enumerate_request && type != remote_type::session_query) {
        m->path = remote_block::copy_of(path);
    }
    return encode(*m);
}

bytes feature_request(std::uint32_t sequence, const std::string &path, std::uint8_t id,
                      std::uint32_t length) {
    remote_message_ptr m = remote_message_new(remote_type::get_feature_request);
    m->sequence = sequence;
    m->path = remote_block::copy_of(path);
    m->report_id = id;
    m->report_length = length;
    return encode(*m);
}

bytes set_request(std::uint32_t sequence, const std::string &path, const bytes &report) {
    remote_message_ptr m = remote_message_new(remote_type::set_feature_request);
    m->sequence = sequence;
    m->path = remote_block::copy_of(path);
    m->data = remote_block::copy_of(report.data(), static_cast<std::uint32_t>(report.size()));
    return encode(*m);
}

remote_message_ptr decode_whole(const bytes &written) {
    std::size_t at = 0;
    remote_message_ptr m =
        remote_message_decode([&](std::uint8_t *destination, std::uint32_t count) -> std::int32_t {
            if (written.size() - at < count) {
                return 0;
            }
            std::memcpy(destination, written.data() + at, count);
            at += count;
            return 1;
        });
    if (m == nullptr) {
        ADD_FAILURE() << "a write of " << written.size() << " bytes holds no whole message";
        return remote_message_new(remote_type::session_reply);
    }
    EXPECT_EQ(at, written.size()) << "a write holds more than one message";
    return m;
}

bytes picture_report() {
    bytes report = {103, 0, 0, 0, 0, 0, 0xf0, 0, 0x40, 1};
    for (std::size_t i = report.size(); i < 2049; ++i) {
        report.push_back(static_cast<std::uint8_t>(i * 7));
    }
    return report;
}

bool written_messages::write(const std::uint8_t *data, std::size_t length) {
    {
        const std::lock_guard guard(lock_);
        writes_.emplace_back(data, data + length);
    }
    changed_.notify_all();
    return true;
}

bool written_messages::wait_for(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return writes_.size() >= count; });
}

std::vector<bytes> written_messages::writes() const {
    const std::lock_guard guard(lock_);
    return writes_;
}

std::size_t written_messages::count() const {
    const std::lock_guard guard(lock_);
    return writes_.size();
}

}  // namespace test
