// The peer as a FreeRDP 2 static virtual channel add-in, libklvanvc-client.so: FreeRDP loads it for
// /vc:klvanvc and calls VirtualChannelEntryEx; the channel "KLVANVC" then carries the remote
// device protocol between the module in the remote session and the pads of this machine (those of
// pads_to_serve(): a test build may serve a simulated pad).

#include <freerdp/svc.h>

#include <cstring>
#include <memory>
#include <new>

#include "peer/peer_core.h"
#include "peer/served_pads.h"

namespace {

constexpr char channel_name[] = "KLVANVC";

struct plugin {
    CHANNEL_ENTRY_POINTS_FREERDP_EX entry_points{};
    CHANNEL_DEF channel{};
    void *init_handle = nullptr;
    DWORD open_handle = 0;
    bool open = false;
    peer::served_pads served;
    std::unique_ptr<peer::peer_core> core;
    bool notices_running = false;
};

// FreeRDP keeps the bytes of a write until it reports the write complete or cancelled.
bool write_to_channel(plugin *p, const std::uint8_t *bytes, std::size_t length) {
    auto *copy = new (std::nothrow) std::uint8_t[length];
    if (copy == nullptr) {
        return false;
    }
    std::memcpy(copy, bytes, length);
    const UINT rc = p->entry_points.pVirtualChannelWriteEx(p->init_handle, p->open_handle, copy,
                                                           static_cast<ULONG>(length), copy);
    if (rc != CHANNEL_RC_OK) {
        delete[] copy;
        return false;
    }
    return true;
}

void end_connection(plugin *p) {
    if (p->notices_running) {
        p->served.notices->stop();
        p->notices_running = false;
    }
    if (p->core != nullptr) {
        p->core->stop();  // closes every pad the module opened
        p->core.reset();
    }
    if (p->open) {
        p->entry_points.pVirtualChannelCloseEx(p->init_handle, p->open_handle);
        p->open = false;
    }
}

VOID VCAPITYPE open_event(LPVOID user, DWORD open_handle, UINT event, LPVOID data,
                          UINT32 data_length, UINT32 total_length, UINT32 data_flags) {
    (void)total_length;
    (void)data_flags;
    auto *p = static_cast<plugin *>(user);
    try {
        switch (event) {
            case CHANNEL_EVENT_DATA_RECEIVED:
                // Chunks of at most 1600 bytes, in order; the core puts messages back together.
                if (p != nullptr && p->core != nullptr && open_handle == p->open_handle &&
                    data != nullptr &&
                    !p->core->receive(static_cast<const std::uint8_t *>(data), data_length)) {
                    p->core->stop();  // the stream can no longer be followed
                }
                break;
            case CHANNEL_EVENT_WRITE_COMPLETE:
            case CHANNEL_EVENT_WRITE_CANCELLED:
                delete[] static_cast<std::uint8_t *>(data);
                break;
            default:
                break;
        }
    } catch (...) {
        // Nothing thrown may unwind into FreeRDP.
    }
}

void connect(plugin *p) {
    DWORD handle = 0;
    if (p->entry_points.pVirtualChannelOpenEx(p->init_handle, &handle, p->channel.name,
                                              open_event) != CHANNEL_RC_OK) {
        return;
    }
    p->open_handle = handle;
    p->open = true;
    p->core = std::make_unique<peer::peer_core>(p->served.pads,
                                                [p](const std::uint8_t *bytes, std::size_t length) {
                                                    return write_to_channel(p, bytes, length);
                                                });
    peer::peer_core *core = p->core.get();
    core->channel_opened();  // before anything it answers
    p->served.notices->start([core](platform::device_notices::notice kind,
                                    const std::string &path) { core->device_notice(kind, path); });
    p->notices_running = true;
}

VOID VCAPITYPE init_event(LPVOID user, LPVOID init_handle, UINT event, LPVOID data,
                          UINT data_length) {
    (void)init_handle;
    (void)data;
    (void)data_length;
    auto *p = static_cast<plugin *>(user);
    if (p == nullptr) {
        return;
    }
    try {
        switch (event) {
            case CHANNEL_EVENT_CONNECTED:
                connect(p);
                break;
            case CHANNEL_EVENT_DISCONNECTED:
                end_connection(p);
                break;
            case CHANNEL_EVENT_TERMINATED:
                end_connection(p);
                delete p;
                break;
            default:
                break;
        }
    } catch (...) {
        // Nothing thrown may unwind into FreeRDP.
    }
}

}  // namespace

extern "C" [[gnu::visibility("default")]] BOOL VCAPITYPE
VirtualChannelEntryEx(PCHANNEL_ENTRY_POINTS_EX entry_points, PVOID init_handle) {
    try {
        auto *given = reinterpret_cast<CHANNEL_ENTRY_POINTS_FREERDP_EX *>(entry_points);
        if (given == nullptr || given->cbSize < sizeof(CHANNEL_ENTRY_POINTS_FREERDP_EX) ||
            given->MagicNumber != FREERDP_CHANNEL_MAGIC_NUMBER) {
            return FALSE;
        }
        auto p = std::make_unique<plugin>();
        p->served = peer::pads_to_serve();
        p->entry_points = *given;
        p->init_handle = init_handle;
        std::memcpy(p->channel.name, channel_name, sizeof channel_name);
        p->channel.options = CHANNEL_OPTION_INITIALIZED | CHANNEL_OPTION_ENCRYPT_RDP;
        if (p->entry_points.pVirtualChannelInitEx(p.get(), nullptr, init_handle, &p->channel, 1,
                                                  VIRTUAL_CHANNEL_VERSION_WIN2000,
                                                  init_event) != CHANNEL_RC_OK) {
            return FALSE;
        }
        p.release();  // FreeRDP hands it back with every event; freed when terminated
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}
