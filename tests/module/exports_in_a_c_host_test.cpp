// Every export of the built module file in a host written in C (c_host/allocation_host.c), with
// the C allocations of the calling thread failing one at a time: the host loads the module as
// hosts do, calls from a thread started after the load, and in one process per allocation n
// fails the nth allocation that thread makes on the module's behalf (the module's own, the
// loader's, the C library's and the C++ run-time's). Each such call returns a status of its own
// and goes through when made again, and no failed allocation ends the host. The pad is on a
// simulated remote-desktop client: xrdp's channel server on Linux, the stand-in Citrix library on
// Windows.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "doubles/remote_doubles.h"
#include "module/host_interface.h"
#include "sim/pad.h"
#include "support/program_run.h"

#if !defined(_WIN32)
#include "doubles/linux/fake_chansrv.h"
#include "sim/linux/fd_stream.h"
#endif

namespace {

// More allocations than any call makes on its thread: a sweep that gets here never ends.
constexpr unsigned sweep_limit = 500;

// The client machine, one for the test process; each host process connects anew.
class remote_client {
  public:
    remote_client() { pool_.add_pad("client-pad", std::make_shared<sim::pad>()); }

    // What the host is told about the client (Linux: nothing, the environment names the
    // channel server to the module).
    std::string host_arguments() const {
#if defined(_WIN32)
        return "\"" KELVANE_CITRIX_LIBRARY "\" \"" + endpoint_.address() + "\"";
#else
        return "";
#endif
    }

  private:
    test::peer_pool pool_;
#if defined(_WIN32)
    test::client_endpoint endpoint_{pool_};
#else
    test::fake_chansrv chansrv_{[this](int fd) { pool_.serve(sim::adopt_fd(fd)); }};
#endif
};

class ExportInACHost : public testing::TestWithParam<const char *> {};

TEST_P(ExportInACHost, EachFailedAllocationGivesAStatusOfItsOwnAndTheCallGoesThroughAgain) {
    const remote_client client;
    for (unsigned n = 1; n <= sweep_limit; ++n) {
        const std::string arguments = "\"" KELVANE_MODULE_PATH "\" " + std::string(GetParam()) +
                                      " " + std::to_string(n) + " " + client.host_arguments();
        const test::program_result run = test::run_program(KELVANE_ALLOCATION_HOST, arguments, 60);
        if (run.status == 0) {
            std::cout << run.out;
            RecordProperty("allocations", static_cast<int>(n - 1));
            return;
        }
        ASSERT_EQ(run.status, 1) << "with allocation " << n << " failing the host ended with "
                                 << run.status << ":\n"
                                 << run.out << run.err;
    }
    FAIL() << "the call still failed with allocation " << sweep_limit << " failing";
}

INSTANTIATE_TEST_SUITE_P(Exports, ExportInACHost, testing::ValuesIn(test::exported_functions),
                         [](const testing::TestParamInfo<const char *> &param) {
                             return std::string(param.param).substr(5);  // without "ZEVA_"
                         });

}  // namespace
