#include "doubles/sim_rdp_backend.h"

#include "platform/event.h"
#include "platform/system_error.h"

namespace test {
namespace {

class sim_channel final : public platform::channel::rdp_channel {
  public:
    explicit sim_channel(sim_rdp_backend &backend) : backend_(backend) { ++backend_.opened; }
    ~sim_channel() override { ++backend_.closed; }
    sim_channel(const sim_channel &) = delete;
    sim_channel &operator=(const sim_channel &) = delete;

    bool write(const std::uint8_t *, std::size_t) override { return true; }
    bool read_with_limit(std::uint8_t *buffer, std::size_t capacity, int,
                         std::size_t &count) override {
        count = capacity > 0 ? 1 : 0;
        if (count == 1) {
            buffer[0] = 18;
        }
        return true;
    }
    std::optional<std::vector<std::uint8_t>> query_file() override {
        return std::vector<std::uint8_t>(backend_.file_size.load(), 0x5A);
    }
    platform::channel::read_result read(std::uint8_t *, std::size_t,
                                        const platform::channel::read_wait &wait) override {
        platform::wait_any({wait.stop()}, platform::wait_forever);
        return platform::channel::read_result::on_event(0);
    }

  private:
    sim_rdp_backend &backend_;
};

}  // namespace

std::unique_ptr<platform::channel::rdp_channel> sim_rdp_backend::open(const char *) {
    ++open_attempts;
    if (refuses_open) {
        platform::set_last_error(platform::failure::not_connected);
        return nullptr;
    }
    return std::make_unique<sim_channel>(*this);
}

}  // namespace test
