// A stand-in for setupapi.dll that lists no device interface: the remote-desktop server of the
// end-to-end scenario has no pads of its own, so that the pads its programs list are the client's
// alone, also where Wine's HID stack of the same machine lists the client's pad (the virtual
// machine's). Taken from the program's folder in place of the system's (tools/wine-run.sh,
// KELVANE_WINE_NATIVE_DLLS=setupapi); the functions are those the module imports.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

// The device information set handed out, empty.
struct empty_set {
    DWORD flags;
};

}  // namespace

extern "C" {

__declspec(dllexport) HANDLE WINAPI SetupDiGetClassDevsA(const GUID *, PCSTR, HWND, DWORD flags) {
    return new empty_set{flags};
}

__declspec(dllexport) BOOL WINAPI SetupDiEnumDeviceInterfaces(HANDLE, void *, const GUID *, DWORD,
                                                             void *) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
}

__declspec(dllexport) BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HANDLE, void *, void *, DWORD,
                                                                  DWORD *, void *) {
    SetLastError(ERROR_NO_MORE_ITEMS);  // there is no interface to tell of
    return FALSE;
}

__declspec(dllexport) BOOL WINAPI SetupDiDestroyDeviceInfoList(HANDLE set) {
    delete static_cast<empty_set *>(set);
    return TRUE;
}

}  // extern "C"
