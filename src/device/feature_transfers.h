#pragma once

// A run of feature transfers of one device that may be under way together. A caller posts each
// transfer as soon as it can be formed and collects the results in the order posted, each where
// it needs it. A transport that can keep several transfers in flight (a remote one) sends each as
// it is posted and waits at its collect; any other makes each one as it is collected, so that its
// pad sees exactly the calls of a caller that makes them one by one. Whatever a caller decides
// from a result it decides at the collect, as the one-by-one form would; a transfer that the
// one-by-one form would not have made is skipped (where it went out already, its answer is
// dropped).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

struct kelvane_device;

// A view of a callable, for as long as the callable lives; it owns nothing.
template <typename Signature>
class callable_ref;

template <typename Result, typename... Args>
class callable_ref<Result(Args...)> {
  public:
    template <typename Callable>
    requires(!std::is_same_v<std::remove_cvref_t<Callable>, callable_ref> &&
             std::is_invocable_r_v<Result, Callable &, Args...>) callable_ref(Callable &&callable)
    noexcept  // NOLINT(google-explicit-constructor)
        : object_(const_cast<void *>(static_cast<const void *>(std::addressof(callable)))),
          call_([](void *object, Args... args) -> Result {
              return (*static_cast<std::remove_reference_t<Callable> *>(object))(
                  std::forward<Args>(args)...);
          }) {}

    Result operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

  private:
    void *object_;
    Result (*call_)(void *, Args...);
};

// How many transfers a run holds posted and not yet collected or skipped; a caller with more to
// post collects the oldest first.
inline constexpr std::size_t feature_transfers_at_once = 8;

class feature_transfers {
  public:
    using action = callable_ref<void()>;

    feature_transfers(const feature_transfers &) = delete;
    feature_transfers &operator=(const feature_transfers &) = delete;

    // A fetch into the buffer, whose byte 0 holds the wanted report id, or a send of the bytes
    // (byte 0 the report id). Buffer and bytes stay the caller's, untouched by it, until the
    // transfer is collected or skipped. Throws std::length_error when the run is full.
    virtual void post_get(std::uint8_t *buffer, std::uint32_t length) = 0;
    virtual void post_set(const std::uint8_t *bytes, std::uint32_t length) = 0;
    // The result of the oldest transfer posted and neither collected nor skipped, as the
    // transport's get_feature or set_feature answers it: a fetch that succeeded filled its
    // buffer; a failure leaves its text.
    virtual bool collect() = 0;
    // The oldest transfer is not wanted after all: it is not made where it has not gone out yet,
    // and its result is dropped without a text.
    virtual void skip() = 0;
    // Runs the action once every transfer posted so far has been made (sent to the pad, where
    // transfers go out as they are posted) or skipped: at once, or at the collect or skip of the
    // last of them. The action must live as long as the run.
    virtual void when_made(action then) = 0;
    // Transfers posted and neither collected nor skipped.
    virtual std::size_t outstanding() const = 0;

    bool full() const { return outstanding() >= feature_transfers_at_once; }
    void skip_all() {
        while (outstanding() != 0) {
            skip();
        }
    }

  protected:
    feature_transfers() = default;
    ~feature_transfers() = default;
};

// The body of a run of transfers.
using transfers_body = callable_ref<void(feature_transfers &transfers)>;

// Transfers that a caller has made right after an open, in the open's own run where the
// transport keeps several in flight: posted while the open's last transfers are under way, and
// collected once the open has succeeded.
class after_open {
  public:
    virtual void post(feature_transfers &transfers) = 0;
    // Only when the open succeeded; what it leaves posted is skipped.
    virtual void collect(feature_transfers &transfers) = 0;

  protected:
    after_open() = default;
    ~after_open() = default;
};

// The run of a transport that makes each transfer as its result is collected, through the
// device's transport's get_feature and set_feature. What is left posted at its end is skipped.
class in_turn_transfers final : public feature_transfers {
  public:
    explicit in_turn_transfers(kelvane_device *device) : device_(device) {}
    ~in_turn_transfers();
    in_turn_transfers(const in_turn_transfers &) = delete;
    in_turn_transfers &operator=(const in_turn_transfers &) = delete;

    void post_get(std::uint8_t *buffer, std::uint32_t length) override;
    void post_set(const std::uint8_t *bytes, std::uint32_t length) override;
    bool collect() override;
    void skip() override;
    void when_made(action then) override;
    std::size_t outstanding() const override { return count_; }

  private:
    struct posted {
        std::uint8_t *buffer = nullptr;       // a fetch's
        const std::uint8_t *bytes = nullptr;  // a send's
        std::uint32_t length = 0;
        std::optional<action> then;  // runs once this one is made or skipped
    };

    posted &push();
    // Takes the oldest off, then runs its action.
    void pop();

    kelvane_device *device_;
    std::array<posted, feature_transfers_at_once> ring_{};
    std::size_t first_ = 0;
    std::size_t count_ = 0;
};
