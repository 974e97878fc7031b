#include "remote/rdp_transport.h"

#include <vector>

#include "device/last_error.h"
#include "device/registry.h"
#include "platform/backends.h"
#include "platform/byte_order.h"
#include "platform/deadline.h"

namespace {

constexpr const char *channel_name = "KLVANVC";
constexpr unsigned monitor_first_delay_ms = 5000;
constexpr unsigned monitor_interval_ms = 2000;
constexpr int handshake_limit_ms = 1000;
constexpr std::size_t handshake_size = 5;
constexpr std::uint8_t handshake_query = 17;
constexpr std::uint8_t handshake_reply = 18;
constexpr std::uint32_t state_active = 0;

class rdp_form final : public channel_form {
  public:
    const char *name() const override { return "MSRDP"; }

    opened_channel open(std::uint32_t session_tag) override {
        std::unique_ptr<platform::channel::rdp_channel> channel =
            platform::rdp_channel_backend().open(channel_name);
        if (channel == nullptr) {
            kelvane_format_system_error();
            return {};
        }
        unsigned peer_queries = 0;
        if (!handshake(*channel, session_tag, peer_queries)) {
            return {};
        }
        const std::optional<std::vector<std::uint8_t>> file = channel->query_file();
        if (!file) {
            kelvane_format_system_error();
            return {};
        }
        if (file->size() != sizeof(void *)) {
            kelvane_set_last_error("Invalid pointer size in virtual channel initialization.");
            return {};
        }
        return {std::move(channel), nullptr, peer_queries};
    }

    // Where the system cannot tell that the client left (xrdp), the kept channel of a client that
    // came back within one look carries the new client's peer, which asks who we are. Where it
    // can, the monitor sees a return by itself and a peer's query asks nothing more.
    bool peer_query_means_new_client() const override {
        return !platform::rdp_channel_backend().has_state_query();
    }

    // Outside any session that a client could ever join, a monitor would only wake for nothing.
    bool needs_monitor() const override {
        return platform::rdp_channel_backend().session_can_appear();
    }

    void monitor(channel_transport &transport, const platform::event *stop) override {
        platform::clock_source &clock = platform::clock_backend();
        if (clock.sleep_ms(monitor_first_delay_ms, stop)) {
            return;
        }
        while (registry().transports_running == 1) {
            try {
                poll(transport);
            } catch (...) {  // NOLINT(bugprone-empty-catch): the poll changes nothing then
            }
            if (clock.sleep_ms(monitor_interval_ms, stop)) {
                return;
            }
        }
    }

  private:
    // The session query with the tag most significant byte first, answered by a reply type.
    // A peer asks who we are when its channel opens, so its own query may come first: each whole
    // one is kept, to be answered once the dispatcher runs, and the reply is awaited within the
    // same limit. Fills peer_queries with how many were kept.
    static bool handshake(platform::channel::rdp_channel &channel, std::uint32_t tag,
                          unsigned &peer_queries) {
        std::uint8_t bytes[handshake_size] = {handshake_query};
        kelvane_put_be32(bytes + 1, tag);
        if (!channel.write(bytes, sizeof bytes)) {
            kelvane_format_system_error();
            return false;
        }
        const platform::deadline limit(handshake_limit_ms);
        std::size_t received = 0;
        for (;;) {
            std::size_t more = 0;
            if (!channel.read_with_limit(bytes + received, sizeof bytes - received,
                                         limit.remaining_ms(), more)) {
                kelvane_format_system_error();
                return false;
            }
            received += more;
            if (received == 0 || (bytes[0] != handshake_reply && bytes[0] != handshake_query) ||
                (more == 0 && bytes[0] == handshake_query)) {
                kelvane_set_last_error(
                    "Unable to communicate over RDP virtual channel. It might "
                    "already be in use.");
                return false;
            }
            if (bytes[0] == handshake_reply) {
                break;
            }
            if (received == sizeof bytes) {
                ++peer_queries;
                received = 0;
            }
        }
        // The channel is a byte stream: the rest of a reply that came in pieces is taken out too
        // (within the same limit), so that the dispatcher starts at a message boundary.
        while (received < sizeof bytes && !limit.passed()) {
            std::size_t more = 0;
            if (!channel.read_with_limit(bytes + received, sizeof bytes - received,
                                         limit.remaining_ms(), more) ||
                more == 0) {
                break;
            }
            received += more;
        }
        return true;
    }

    // One look at the session: a transport whose session is no longer active (or whose channel
    // broke, as when the client has gone) is taken down; an active session's transport is brought
    // up when it is not. Where the system cannot tell that the client left, a connected
    // transport probes its peer.
    static void poll(channel_transport &transport) {
        platform::channel::rdp_backend &backend = platform::rdp_channel_backend();
        // A channel that hung up counts as the session's state until it is closed.
        transport.settle();
        const std::optional<std::uint32_t> state = backend.connection_state();
        if (!state) {
            return;
        }
        bool active = *state == state_active;
        if (active && transport.enabled()) {
            active = !transport.stream_dead() &&
                     (backend.has_state_query() || transport.client_answers_probe());
        }
        if (active) {
            transport.bring_up();
        } else {
            transport.take_down();
        }
    }
};

}  // namespace

channel_transport &rdp_transport() {
    static rdp_form &form = *new rdp_form;
    static channel_transport &transport = *new channel_transport(form);
    return transport;
}
