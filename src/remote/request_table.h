#pragma once

// The requests in flight of a dispatcher, each found by its sequence number through a table of
// slots, and the entries let go kept for later requests, so that a request needs no allocation
// while spare ones last. An entry belongs to its requester (request_entry) from take to let_go;
// while it is in flight the table links it into its slot without owning it.
//
// The table's mutex is the dispatcher's one lock: it guards the table, every entry's state and
// the read role (remote/read_role.h). Functions that take a `const lock &` are called with it
// held; those that take a `lock &` may let it go while they wait and hold it again on return.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/event.h"

class dispatcher_answer;

// Slots of the table that finds a waiting request by its sequence number.
inline constexpr std::size_t dispatcher_table_slots = 64;
// Entries kept for reuse by later requests, and how many a new dispatcher makes at once, so
// that a host's requests (a feature report, say) need no allocation.
inline constexpr std::size_t dispatcher_spare_requests = 64;
inline constexpr std::size_t dispatcher_requests_made_at_start = 4;

using request_clock = std::chrono::steady_clock;
using request_deadline = std::optional<request_clock::time_point>;

// Why a request's wait ended, as its waker saw it; the first reason sticks.
enum class request_wake : std::uint8_t { none, response, stop, dead };

// How one wait of a requester ended: woken (by a wake or by the offer of the read role), by the
// caller's extra event, at the deadline, or in a failed wait.
enum class request_wait_end : std::uint8_t { woken, by_extra, timed_out, failed };

// What a requester waits on: its event (manual-reset) when it also waits for another event, else
// its condition variable, the cheapest wake that fits the wait. A wake under way outside the lock
// holds it too, so that its entry can be let go and reused at once; such a wake that comes late
// is a spurious one for the entry's next request, which looks again.
struct request_wake_point {
    platform::event_ptr event;
    std::condition_variable cv;
};

// One request's entry: how its requester waits and why the wait ended. Only the table reaches
// into it.
class pending_request {
  public:
    pending_request() = default;
    pending_request(const pending_request &) = delete;
    pending_request &operator=(const pending_request &) = delete;

  private:
    friend class request_table;

    std::uint32_t sequence_ = 0;
    pending_request *next_ = nullptr;      // in the same slot; not owned
    dispatcher_answer *answer_ = nullptr;  // the requester's, filled by whoever reads the answer
    request_wake woke_ = request_wake::none;
    bool waits_on_event_ = false;
    std::shared_ptr<request_wake_point> wake_;
    // Whether the wake's event was set (or a wake under way will set it) since the entry was
    // taken.
    bool event_signalled_ = false;
    // Whether the request may read the channel itself, whether its requester waits for it now
    // (one that sent several waits for one at a time), and whether the reading was offered to it
    // while it waited.
    bool may_read_ = false;
    bool awaited_ = false;
    bool offered_ = false;
};

using request_entry = std::unique_ptr<pending_request>;

class request_table {
  public:
    using lock = std::unique_lock<std::mutex>;

    request_table();
    request_table(const request_table &) = delete;
    request_table &operator=(const request_table &) = delete;

    lock hold() { return lock(mutex_); }

    // Makes entries for later requests; false with the system's text.
    bool make_spares(std::size_t count);
    // Makes entries until at least count are spare (at most dispatcher_spare_requests).
    bool reserve_spares(std::size_t count);
    // An entry for a new request: a spare one, or else a new one, made with held let go
    // meanwhile. None with the system's text.
    request_entry take(lock &held);
    // A spare entry, or none.
    request_entry take_spare(const lock &held);
    // Keeps an entry that never entered the table for a later request.
    void put_back(const lock &held, request_entry entry);

    // Puts the entry into its sequence's slot: the request is in flight until let_go. It waits
    // on its event when it also waits for another one, else on a condition variable. awaited:
    // its requester waits for it from now on; else from waits_now on.
    void enter(const lock &held, pending_request &entry, std::uint32_t sequence,
               dispatcher_answer &answer, bool waits_on_event, bool may_read, bool awaited);
    void waits_now(const lock & /*held*/, pending_request &entry) { entry.awaited_ = true; }
    // Takes the entry out of its slot: nothing lays an answer into it from now on.
    void leave(const lock &held, pending_request &entry);
    // Once the entry has left: clears it and keeps it for a later request, or releases it.
    void let_go(request_entry entry);
    std::size_t in_flight(const lock & /*held*/) const { return in_flight_; }
    // Returns once every request in flight is let go.
    void wait_until_all_let_go(lock &held);

    // The request that waits for the sequence number and has not been woken, or none.
    pending_request *waiting_for(const lock & /*held*/, std::uint32_t sequence) {
        for (pending_request *entry = slot_of(sequence); entry != nullptr; entry = entry->next_) {
            if (entry->sequence_ == sequence && entry->woke_ == request_wake::none) {
                return entry;
            }
        }
        return nullptr;
    }
    dispatcher_answer &answer_of(const lock & /*held*/, pending_request &entry) {
        return *entry.answer_;
    }
    request_wake woke(const lock & /*held*/, const pending_request &entry) const {
        return entry.woke_;
    }
    bool may_read(const lock & /*held*/, const pending_request &entry) const {
        return entry.may_read_;
    }

    // Ends the request's wait for the reason, unless something ended it first.
    void wake(const lock &held, pending_request &entry, request_wake reason);
    void wake_all(const lock &held, request_wake reason);
    // The answer of the request that reads the channel itself has come: nobody needs waking.
    void answered_itself(const lock &held, pending_request &entry);
    // A wake to be done outside the lock, and whether its request could have read the channel
    // itself.
    struct handover {
        std::shared_ptr<request_wake_point> point;
        bool on_event = false;
        bool may_read = false;
    };
    // The answer of a waiting request has come; its wake follows outside the lock (hand_over),
    // so that the requester it wakes does not find the lock taken.
    handover answered(const lock &held, pending_request &entry);
    // Wakes the requester; answers whether it could have read the channel itself.
    static bool hand_over(const handover &wake);

    enum class offer : std::uint8_t { made, someone_waits, nobody_waits };
    // Offers the read role to a request whose requester waits for it, that may read and has not
    // been offered it yet, leaving out leaving; else tells whether some request still waits for
    // an answer.
    offer offer_reading(const lock &held, const pending_request *leaving);
    // Clears an offer of the read role made to the request; true when there was one.
    bool take_offer(const lock &held, pending_request &entry);
    // One wait of the requester, with held let go meanwhile: until its wake, an offer of the
    // read role, its extra event (for one that waits on its event) or its deadline (for the
    // others).
    request_wait_end wait(lock &held, pending_request &entry, platform::event *extra,
                          const request_deadline &deadline);

  private:
    static request_entry make_entry();
    // Keeps the entry among the spare ones while they have room; else hands it back.
    request_entry keep_spare(const lock &held, request_entry entry);
    pending_request *&slot_of(std::uint32_t sequence) {
        return slots_[sequence % dispatcher_table_slots];
    }
    static void signal(request_wake_point &point, bool on_event);

    std::mutex mutex_;
    std::array<pending_request *, dispatcher_table_slots> slots_{};  // heads of the chains
    std::size_t in_flight_ = 0;
    // Entries let go, at most dispatcher_spare_requests; their events clear, but for late wakes.
    std::vector<request_entry> spare_;
    bool draining_ = false;  // someone waits for in_flight_ to reach 0
    std::condition_variable all_let_go_;
};
