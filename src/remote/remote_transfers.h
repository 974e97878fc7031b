#pragma once

// A run of feature transfers of a remote pad (device/feature_transfers.h): each transfer is sent
// as it is posted and its answer awaited at its collect, so that the transfers of a run cost one
// round trip of the channel together instead of one each. The peer executes a pad's requests in
// the order they come, so each answers exactly as it would have one by one.
//
// A transfer that cannot go out as it is posted (the device is not open, no spare request entry
// is free while others of the run are in flight, or the send fails) is made, with every later
// one, as it is collected, through the plain remote operations: the run then goes on one by one,
// with the texts and results of that form. A run needs no allocation on its thread while spare
// request entries last.
//
// A run may be led by the pad's open_request (the remote open): the description's first fetches
// then go out before the peer's answer to the open. A refused open ends the run: nothing more is
// sent, and each collect fails, leaving the open's text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "device/device.h"
#include "device/feature_transfers.h"
#include "device/last_error.h"
#include "remote/dispatcher.h"
#include "remote/protocol.h"

class remote_transfers final : public feature_transfers {
  public:
    remote_transfers(remote_dispatcher &dispatcher, kelvane_device *device)
        : dispatcher_(dispatcher), device_(device) {}
    // Gives up what is still under way (its answers go to the unsolicited hook).
    ~remote_transfers();
    remote_transfers(const remote_transfers &) = delete;
    remote_transfers &operator=(const remote_transfers &) = delete;

    // Sends the device's open_request, which leads the run.
    void lead_with_open();
    // Waits for the open's answer, if it has not come yet: true when the peer opened the pad
    // (also for a run without an open), false with the open's text when it did not.
    bool settle_open();

    void post_get(std::uint8_t *buffer, std::uint32_t length) override;
    void post_set(const std::uint8_t *bytes, std::uint32_t length) override;
    bool collect() override;
    void skip() override;
    void when_made(action then) override;
    std::size_t outstanding() const override { return count_; }

  private:
    enum class made_by : std::uint8_t {
        sent,        // it went out when posted; its collect waits for the answer
        at_collect,  // made as it is collected, through the plain operation
        not_sent,    // its send failed; its collect fails with the send's text
        nothing,     // after a refused open: it fails without a text
    };
    struct slot {
        made_by made = made_by::nothing;
        std::uint8_t *buffer = nullptr;       // a fetch's
        const std::uint8_t *bytes = nullptr;  // a send's
        std::uint32_t length = 0;
        dispatcher_answer answer;
        dispatcher_pending pending;
        std::optional<action> then;  // runs once this one is made or skipped
    };
    enum class open_state : std::uint8_t { none, pending, opened, refused };

    slot &push();
    void send(slot &s, remote_message request);
    bool answer_of(slot &s);
    // Takes the oldest off, then runs its action.
    void pop();
    // Requests of the run in flight now, the open included.
    std::size_t in_flight() const;

    remote_dispatcher &dispatcher_;
    kelvane_device *device_;
    std::array<slot, feature_transfers_at_once> slots_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
    // Set once a transfer could not go out as posted: every later one is made at its collect.
    bool in_turn_ = false;
    std::array<char, last_error_text_size> not_sent_text_{};
    open_state open_ = open_state::none;
    dispatcher_answer open_answer_;
    dispatcher_pending open_pending_;
};
