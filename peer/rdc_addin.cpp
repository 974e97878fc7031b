// The peer as a static virtual channel add-in of Remote Desktop Connection (mstsc.exe),
// klvanvc-client.dll: the client loads it from the path registered under its AddIns key
// (rdc_registration.cpp) and calls VirtualChannelEntry, which declares the channel "KLVANVC";
// the channel then carries the remote device protocol between the module in the remote session
// and the pads of this machine (those of pads_to_serve(): a test build may serve a simulated pad).
// The client calls every event of one connection on its own thread, and the add-in's handlers
// only hand the work over (peer/static_channel.h): requests are served on threads of the peer.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// The toolchain's channel header spells the convention _stdcall, which the compiler predefines
// only outside strict ISO mode.
#ifndef _stdcall
#define _stdcall __stdcall
#endif
#include <cchannel.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "peer/served_pads.h"
#include "peer/static_channel.h"

extern "C" __declspec(dllexport) VIRTUALCHANNELENTRY VirtualChannelEntry;
// The client calls the entry through the header's pointer type, whose convention (stdcall on x86)
// the definition must have.
static_assert(std::is_same_v<decltype(&VirtualChannelEntry), PVIRTUALCHANNELENTRY>);

namespace {

constexpr char channel_name[] = "KLVANVC";
static_assert(sizeof channel_name - 1 <= CHANNEL_NAME_LEN);

// One client connection object of the client's (a process may hold several), from its entry to
// its end.
struct client_instance {
    CHANNEL_ENTRY_POINTS entry_points{};
    void *init_handle = nullptr;
    CHANNEL_DEF channel{};
    DWORD open_handle = 0;  // the last channel opened; kept after its close for its writes' ends
    bool open = false;
    // Destroyed after the connections, whose writers use it.
    peer::kept_writes kept;
    std::unique_ptr<peer::channel_connection> connection;
    // Connections that ended, their serving threads closing their pads on their own; freed once
    // finished, at the latest when the client ends.
    std::vector<std::unique_ptr<peer::channel_connection>> ended;
};

// The instances the client made. Each one's events come on that instance's thread only, so an
// instance is looked up under the lock and then used without it; it goes at its own end.
std::mutex &instances_lock() {
    static std::mutex &lock = *new std::mutex;  // threads may still run as the process ends
    return lock;
}
std::vector<client_instance *> &instances() {
    static auto &all = *new std::vector<client_instance *>;
    return all;
}

client_instance *with_init_handle(const void *init_handle) {
    const std::lock_guard guard(instances_lock());
    const auto found =
        std::find_if(instances().begin(), instances().end(),
                     [&](client_instance *c) { return c->init_handle == init_handle; });
    return found == instances().end() ? nullptr : *found;
}

client_instance *with_open_handle(DWORD open_handle) {
    const std::lock_guard guard(instances_lock());
    const auto found =
        std::find_if(instances().begin(), instances().end(),
                     [&](client_instance *c) { return c->open_handle == open_handle; });
    return found == instances().end() ? nullptr : *found;
}

// The pads and the notices of the process, made at the first entry.
peer::served_pads &served() {
    static auto &pads = *new peer::served_pads(peer::pads_to_serve());
    return pads;
}
peer::shared_notices &notices() {
    static auto &shared = *new peer::shared_notices(served().notices);
    return shared;
}

// The client keeps a write's bytes until it reports the write complete or cancelled.
bool write_to_channel(client_instance &c, DWORD open_handle, const std::uint8_t *bytes,
                      std::size_t length) {
    std::uint8_t *const copy = c.kept.keep(bytes, length);
    if (copy == nullptr) {
        return false;
    }
    if (c.entry_points.pVirtualChannelWrite(open_handle, copy, static_cast<ULONG>(length), copy) !=
        CHANNEL_RC_OK) {
        c.kept.release(copy);  // refused: the client reports nothing of it
        return false;
    }
    return true;
}

VOID VCAPITYPE open_event(DWORD open_handle, UINT event, LPVOID data, UINT32 data_length,
                          UINT32 total_length, UINT32 data_flags) {
    try {
        client_instance *const c = with_open_handle(open_handle);
        if (c == nullptr) {
            return;
        }
        switch (event) {
            case CHANNEL_EVENT_DATA_RECEIVED:
                if (c->open && c->connection != nullptr) {
                    c->connection->received(static_cast<const std::uint8_t *>(data), data_length,
                                            total_length, data_flags);
                }
                break;
            case CHANNEL_EVENT_WRITE_COMPLETE:
            case CHANNEL_EVENT_WRITE_CANCELLED:
                c->kept.release(data);  // a value the add-in never handed over frees nothing
                break;
            default:
                break;
        }
    } catch (...) {  // NOLINT(bugprone-empty-catch): nothing may unwind into the client
    }
}

void end_connection(client_instance &c) {
    if (c.connection != nullptr) {
        c.connection->end();  // returns at once; no write after it
        c.ended.push_back(std::move(c.connection));
    }
    if (c.open) {
        c.open = false;
        c.entry_points.pVirtualChannelClose(c.open_handle);
    }
}

void connect(client_instance &c) {
    end_connection(c);
    std::erase_if(c.ended, [](const std::unique_ptr<peer::channel_connection> &ended) {
        return ended->finished();
    });
    DWORD handle = 0;
    if (c.entry_points.pVirtualChannelOpen(c.init_handle, &handle, c.channel.name, open_event) !=
        CHANNEL_RC_OK) {
        return;  // a server without the channel: nothing to serve
    }
    {
        const std::lock_guard guard(instances_lock());
        c.open_handle = handle;
    }
    c.open = true;
    c.connection = std::make_unique<peer::channel_connection>(
        served().pads, notices(), [&c, handle](const std::uint8_t *bytes, std::size_t length) {
            return write_to_channel(c, handle, bytes, length);
        });
}

VOID VCAPITYPE init_event(LPVOID init_handle, UINT event, LPVOID data, UINT data_length) {
    (void)data;
    (void)data_length;
    try {
        client_instance *const c = with_init_handle(init_handle);
        if (c == nullptr) {
            return;
        }
        switch (event) {
            case CHANNEL_EVENT_CONNECTED:
                connect(*c);
                break;
            case CHANNEL_EVENT_DISCONNECTED:
                end_connection(*c);
                break;
            case CHANNEL_EVENT_TERMINATED: {
                end_connection(*c);
                {
                    const std::lock_guard guard(instances_lock());
                    std::erase(instances(), c);
                }
                // Waits for the serving threads, which end at once, then frees the writes the
                // client never reported done.
                const std::unique_ptr<client_instance> gone(c);
                break;
            }
            default:
                break;  // initialized, a server without virtual channels, remote control
        }
    } catch (...) {  // NOLINT(bugprone-empty-catch): nothing may unwind into the client
    }
}

}  // namespace

extern "C" BOOL VCAPITYPE VirtualChannelEntry(PCHANNEL_ENTRY_POINTS entry_points) {
    try {
        if (entry_points == nullptr || entry_points->cbSize < sizeof(CHANNEL_ENTRY_POINTS) ||
            entry_points->pVirtualChannelInit == nullptr ||
            entry_points->pVirtualChannelOpen == nullptr ||
            entry_points->pVirtualChannelClose == nullptr ||
            entry_points->pVirtualChannelWrite == nullptr) {
            return FALSE;
        }
        auto c = std::make_unique<client_instance>();
        c->entry_points = *entry_points;  // the client's copy is gone once the entry returns
        std::memcpy(c->channel.name, channel_name, sizeof channel_name);
        c->channel.options = CHANNEL_OPTION_ENCRYPT_RDP | CHANNEL_OPTION_COMPRESS_RDP;
        // The pads first: the entry is the one call that may take its time.
        served();
        notices();
        void *init_handle = nullptr;
        if (c->entry_points.pVirtualChannelInit(&init_handle, &c->channel, 1,
                                                VIRTUAL_CHANNEL_VERSION_WIN2000,
                                                init_event) != CHANNEL_RC_OK ||
            (c->channel.options & CHANNEL_OPTION_INITIALIZED) == 0) {
            return FALSE;
        }
        c->init_handle = init_handle;
        const std::lock_guard guard(instances_lock());
        instances().push_back(c.release());  // freed at the instance's end
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}
