#pragma once

// A machine with one local pad and one pad at the client of a Citrix session, reached through the
// stand-in WFAPI library.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "device/transports.h"
#include "doubles/remote_doubles.h"
#include "platform/backends.h"
#include "remote/citrix_transport.h"
#include "sim/hid_backend.h"
#include "sim/notices_backend.h"
#include "zeva.h"

namespace citrix_test {

// The session events the client raises.
inline constexpr std::uint32_t connected = 8;
inline constexpr std::uint32_t disconnected = 16;
inline const char *const citrix_path = "client-pad-7";

class citrix_fixture : public testing::Test {
  protected:
    void SetUp() override {
        platform::install_backends({.hid = &hid, .device_notices = &notices, .random = &random});
        hid.add(sim::pad_interface("/dev/hidraw0", local_pad));
        pool.add_pad(citrix_path, remote_pad);
    }
    static bool enabled() { return kelvane_transport_enabled(&citrix_transport()) == 1; }
    static bool device_open(zeva_session *session) {
        return reinterpret_cast<kelvane_device *>(session)->is_open == 1;
    }

    // Installed backends stay in use by the module's threads until the process ends.
    static inline sim::hid_backend hid;
    static inline sim::notices_backend notices;
    static inline test::fixed_random random{{300}};
    std::shared_ptr<sim::pad> local_pad = std::make_shared<sim::pad>();
    std::shared_ptr<sim::pad> remote_pad = std::make_shared<sim::pad>();
    test::peer_pool pool;
    test::citrix_client client{pool};
};

}  // namespace citrix_test
