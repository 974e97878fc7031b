// The controls of the simulated pad that the add-in's test build serves (peer/simulated_pad.h),
// exported for tests that drive the add-in through a stand-in of the client. Never part of the
// shipped add-in.

#include "peer/simulated_pad.h"

extern "C" {

// 1 once the pad is unplugged, 0 without a simulated pad.
__declspec(dllexport) int klvanvc_simulated_unplug() {
    return peer::simulated::unplug() ? 1 : 0;
}

// 1 once the pad has signed and tapped OK, 0 without a simulated pad.
__declspec(dllexport) int klvanvc_simulated_sign() {
    return peer::simulated::sign() ? 1 : 0;
}

// The open handles of the simulated HID stack; -1 without a simulated pad.
__declspec(dllexport) int klvanvc_simulated_open_handles() {
    return peer::simulated::open_handles().value_or(-1);
}

// Holds the pad's feature reports (held nonzero) or lets them go; 0 without a simulated pad.
__declspec(dllexport) int klvanvc_simulated_hold_feature_reports(int held) {
    return peer::simulated::hold_feature_reports(held != 0) ? 1 : 0;
}

// 1 once at least count feature reports wait at once, 0 after limit_ms milliseconds.
__declspec(dllexport) int klvanvc_simulated_wait_feature_reports_held(int count, int limit_ms) {
    return peer::simulated::wait_feature_reports_held(count, std::chrono::milliseconds(limit_ms))
               ? 1
               : 0;
}

}  // extern "C"
