#pragma once

// What the remote device operations and a run of remote transfers share: the requests they
// build and how an answer is checked.

#include <cstdint>

#include "device/device.h"
#include "remote/dispatcher.h"
#include "remote/protocol.h"

// A request of the type for the device, on the caller's stack: its path is lent from the record,
// so that building it needs no allocation.
remote_message remote_request_for(std::uint32_t type, const kelvane_device *device);
// The feature requests, their blocks lent from the record and the caller's bytes.
remote_message remote_get_feature_request(const kelvane_device *device, const std::uint8_t *buffer,
                                          std::uint32_t length);
remote_message remote_set_feature_request(const kelvane_device *device, const std::uint8_t *bytes,
                                          std::uint32_t length);

// The answer, checked for its type and, for status answers, its status: the response, which
// lives in answer, or none with the text. failure_text: what failed, written before the reason;
// none for answers without status.
const remote_message *remote_checked_answer(const dispatcher_answer &answer, std::uint32_t expected,
                                            const char *failure_text);
inline constexpr const char *remote_open_failed = "Remote device open failed";
inline constexpr const char *remote_get_feature_failed = "Remote get feature report failed";
inline constexpr const char *remote_set_feature_failed = "Remote set feature report failed";

// Copies a get_feature_response's data into the caller's buffer of length bytes; false, with
// the buffer unchanged, when the answer holds fewer.
bool remote_take_feature_answer(const remote_message &response, std::uint8_t *buffer,
                                std::uint32_t length);

// Whether a transfer may be sent for the device: it is open. A transfer on a device that is not
// open fails as the local transport's does.
bool remote_transfer_allowed(const kelvane_device *device);
