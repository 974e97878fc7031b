#include "remote/citrix_transport.h"

#include "device/last_error.h"
#include "platform/backends.h"

namespace {

constexpr const char *channel_name = "KLVN_VC";
constexpr std::uint32_t flag_connected = 8;
constexpr std::uint32_t flag_disconnected = 16;
// Pause after a failed wait for session events, which would otherwise fail again at once.
constexpr unsigned failed_wait_pause_ms = 1000;

class citrix_form final : public channel_form {
  public:
    const char *name() const override { return "CITRIXVC"; }

    bool prepare() override {
        switch (platform::citrix_channel_backend().load()) {
            case platform::channel::citrix_backend::load_result::loaded:
                return true;
            case platform::channel::citrix_backend::load_result::no_library:
                kelvane_set_last_error("Unable to load Citrix DLL (wfapi.dll).");
                return false;
            case platform::channel::citrix_backend::load_result::missing_entry_points:
                break;
        }
        kelvane_set_last_error("Unable to find required entry points in Citrix DLL (wfapi.dll).");
        return false;
    }

    // No handshake: the channel is there as soon as it is open.
    opened_channel open(std::uint32_t) override {
        platform::channel::citrix_backend &library = platform::citrix_channel_backend();
        std::unique_ptr<platform::channel::library_memory> session_info =
            library.query_session_info();
        if (session_info == nullptr) {
            return {};
        }
        std::unique_ptr<platform::channel::stream> channel = library.open(channel_name);
        if (channel == nullptr) {
            kelvane_format_system_error();
            return {};
        }
        return {std::move(channel), std::move(session_info)};
    }

    void monitor(channel_transport &transport, const platform::event *stop) override {
        platform::channel::citrix_backend &library = platform::citrix_channel_backend();
        while (!platform::event_is_set(stop)) {
            const std::optional<std::uint32_t> flags = library.wait_session_event();
            if (!flags) {
                if (platform::clock_backend().sleep_ms(failed_wait_pause_ms, stop)) {
                    return;
                }
                continue;
            }
            if (platform::event_is_set(stop)) {
                return;
            }
            try {
                handle(transport, *flags);
            } catch (...) {  // NOLINT(bugprone-empty-catch): the next event tries again
            }
        }
    }

  private:
    static void handle(channel_transport &transport, std::uint32_t flags) {
        if ((flags & flag_connected) != 0) {
            transport.bring_up();
        } else if ((flags & flag_disconnected) != 0 && transport.enabled() &&
                   !platform::citrix_channel_backend().own_session_active()) {
            // Events come from every session of the server: only our own going away counts.
            transport.take_down();
        }
    }
};

}  // namespace

channel_transport &citrix_transport() {
    static citrix_form &form = *new citrix_form;
    static channel_transport &transport = *new channel_transport(form);
    return transport;
}
