#pragma once

// The device operations of the channel transports: every pad operation as one request/response
// exchange with the peer through the transport's dispatcher, and the handling of the messages
// the peer sends on its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/device.h"
#include "remote/dispatcher.h"

bool remote_enumerate(remote_dispatcher &dispatcher, kelvane_transport *transport,
                      device_chain &chain);
// Request entries a device's open makes sure are spare: a run of transfers in flight together
// beside the session's read and the transport's probe.
inline constexpr std::size_t remote_session_requests = feature_transfers_at_once + 2;

// Opens the pad at the peer and reads its description, in one run of transfers led by the
// open_request: the description's first fetches go out before the peer's answer to the open, and
// its last ones together (then's transfers, if any, behind them). When the open or the
// description fails, the device is left closed, unlisted and holding nothing, and a pad that the
// peer opened is closed there again.
bool remote_open_device(remote_dispatcher &dispatcher, kelvane_device *device,
                        after_open *then = nullptr);
// Always sends its request; the device is off open_device_list and its close_event released
// first, whatever the peer answers.
bool remote_close_device(remote_dispatcher &dispatcher, kelvane_device *device);
// The transfers of a device (read_input, set_feature, get_feature) fail at once on a device that
// is not open, with the text the local transport gives, and send nothing: the pad's path may by
// then name a pad that another session holds at a peer the device was never opened on.
bool remote_read_input(remote_dispatcher &dispatcher, kelvane_device *device);
// Requests need no allocation on the caller's thread: they are built on its stack, their blocks
// lent from the record and the caller's bytes.
bool remote_set_feature(remote_dispatcher &dispatcher, kelvane_device *device,
                        const std::uint8_t *bytes, std::uint32_t length);
bool remote_get_feature(remote_dispatcher &dispatcher, kelvane_device *device, std::uint8_t *buffer,
                        std::uint32_t length);
enum class remote_probe_result { answered, unanswered, broken };
// Asks the peer whether it is there with an enumerate_request, sent like any request (every peer
// answers it). answered: listed holds the paths of the device list that came back, or nothing
// for an answer of another type; unanswered: the request limit passed; broken: the stream died,
// a write failed or the dispatcher stopped.
remote_probe_result remote_probe(remote_dispatcher &dispatcher,
                                 std::optional<std::vector<std::string>> &listed);

// Slot write_output of both channel transports: sends nothing.
bool remote_write_output(kelvane_device *device, const std::uint8_t *bytes, std::uint32_t length);

// Takes the transport's devices off open_device_list under its lock, then closes each open one
// through the dispatcher (one close_request each; none without a dispatcher) outside it.
void close_transport_devices(const kelvane_transport *transport, remote_dispatcher *dispatcher);

// The close of a device whose transport has no running dispatcher: the device is marked closed,
// taken off open_device_list and its close_event released; nothing is sent.
void remote_close_without_channel(kelvane_device *device);

// For every message that matched no pending request, on the dispatcher's reader thread.
void remote_handle_unsolicited(remote_dispatcher &dispatcher, const remote_message &message,
                               std::uint32_t session_tag);

// The body of the short thread of one device notice: every device_change_listener with
// (flag, path).
void remote_device_change_thread(std::int32_t flag, const std::string &path) noexcept;
