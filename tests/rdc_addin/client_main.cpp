// rdc-client-stand-in.exe: a Remote Desktop Connection client for the end-to-end scenario
// (tools/windows-client-scenario.sh), the client's side of the channel API played as documented
// (stand_in/rdc_client.h) and its connection to a server whose static virtual channel is a named
// pipe: the stand-in wtsapi32.dll of the server's programs opens the pipe's other end as the
// channel "KLVANVC". Each message a server program writes is one write of the server's, delivered
// to the add-in in chunks of at most 1600 bytes; each write of the add-in becomes one message to
// the program. Server programs open and close the channel one after another, as each zeva.exe
// does; while none has it open, the add-in's writes reach nobody.
//
//   rdc-client-stand-in --pipe NAME ADDIN.dll
//
// It registers the add-in with regsvr32, loads it from the registered path and takes the
// registration away again (leaving the registry as found), then connects. Lines on standard
// input: "unplug" unplugs the simulated pad of the add-in's test build, "sign" makes it write the
// scripted signature and tap OK; "quit", or the end of the input, ends the client. It says what
// happens on standard output, one line each ("ready" once the pipe is there and the client
// connected), and ends with 0 when the add-in did nothing against the API's documentation, 1
// otherwise, 2 on a usage error.

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stand_in/rdc_client.h"
#include "stand_in/registered_addin.h"

namespace {

constexpr DWORD message_limit = 65536;

void say(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// One overlapped transfer on the pipe, waited for to its end or the quit event; the count moved,
// and the error of a failure (ERROR_MORE_DATA for the first part of a longer message).
struct transfer_result {
    bool ok = false;
    DWORD count = 0;
    DWORD error = 0;
};

transfer_result transfer(HANDLE pipe, HANDLE quit, bool reading, void *bytes, DWORD length) {
    transfer_result result;
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) {
        result.error = GetLastError();
        return result;
    }
    const BOOL started = reading ? ReadFile(pipe, bytes, length, nullptr, &overlapped)
                                 : WriteFile(pipe, bytes, length, nullptr, &overlapped);
    if (started == FALSE && GetLastError() != ERROR_IO_PENDING) {
        result.error = GetLastError();
        if (result.error == ERROR_MORE_DATA) {
            GetOverlappedResult(pipe, &overlapped, &result.count, FALSE);
        }
        CloseHandle(overlapped.hEvent);
        return result;
    }
    const HANDLE events[] = {overlapped.hEvent, quit};
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(pipe, &overlapped);
    }
    result.ok = GetOverlappedResult(pipe, &overlapped, &result.count, TRUE) != FALSE;
    result.error = result.ok ? 0 : GetLastError();
    CloseHandle(overlapped.hEvent);
    return result;
}

// The server's end of the channel: the pipe, and whether a server program has it open.
class server_channel {
  public:
    server_channel(HANDLE pipe, HANDLE quit) : pipe_(pipe), quit_(quit) {}

    // A write of the add-in, as the client sends it to the server (on the client's thread).
    void deliver(const rdc::bytes &write) {
        const std::lock_guard guard(lock_);
        if (!open_) {
            return;  // no server program has the channel open: it reaches nobody
        }
        std::vector<std::uint8_t> copy = write;
        transfer(pipe_, quit_, false, copy.data(), static_cast<DWORD>(copy.size()));
    }

    // Serves one server program after another until quit: their writes go to the client.
    void serve(rdc::client &client) {
        std::vector<std::uint8_t> buffer(message_limit);
        while (WaitForSingleObject(quit_, 0) != WAIT_OBJECT_0) {
            if (!await_program()) {
                continue;
            }
            say("server opened the channel");
            std::vector<std::uint8_t> message;
            for (;;) {
                const transfer_result got =
                    transfer(pipe_, quit_, true, buffer.data(), static_cast<DWORD>(buffer.size()));
                message.insert(message.end(), buffer.begin(),
                               buffer.begin() + static_cast<std::ptrdiff_t>(got.count));
                if (!got.ok && got.error == ERROR_MORE_DATA) {
                    continue;  // the rest of a longer message
                }
                if (!got.ok) {
                    break;
                }
                if (!client.send(message)) {
                    say("the add-in held the client's thread too long");
                }
                message.clear();
            }
            {
                const std::lock_guard guard(lock_);
                open_ = false;
                DisconnectNamedPipe(pipe_);
            }
            say("server closed the channel");
        }
    }

  private:
    bool await_program() {
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (overlapped.hEvent == nullptr) {
            return false;
        }
        bool connected =
            ConnectNamedPipe(pipe_, &overlapped) != FALSE || GetLastError() == ERROR_PIPE_CONNECTED;
        if (!connected && GetLastError() == ERROR_IO_PENDING) {
            const HANDLE events[] = {overlapped.hEvent, quit_};
            if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
                CancelIoEx(pipe_, &overlapped);
            }
            DWORD unused = 0;
            connected = GetOverlappedResult(pipe_, &overlapped, &unused, TRUE) != FALSE;
        }
        CloseHandle(overlapped.hEvent);
        if (connected) {
            const std::lock_guard guard(lock_);
            open_ = true;
        }
        return connected;
    }

    HANDLE pipe_;
    HANDLE quit_;
    std::mutex lock_;  // open_, and the writes to the pipe
    bool open_ = false;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4 || std::strcmp(argv[1], "--pipe") != 0) {
        std::fputs("usage: rdc-client-stand-in --pipe NAME ADDIN.dll\n", stderr);
        return 2;
    }
    const std::string pipe_name = argv[2];
    const rdc::loaded_addin loaded = rdc::register_and_load(argv[3]);
    if (!loaded.failure.empty() || loaded.module == nullptr) {
        say("FAILED: " + loaded.failure);
        return 1;
    }
    say("loaded " + rdc::full_path(argv[3]) + " from its registration");

    const HANDLE pipe =
        CreateNamedPipeA(pipe_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, message_limit,
                         message_limit, 0, nullptr);
    const HANDLE quit = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (pipe == INVALID_HANDLE_VALUE || quit == nullptr) {
        say("FAILED: no pipe " + pipe_name + ": error " + std::to_string(GetLastError()));
        return 1;
    }
    server_channel server(pipe, quit);
    rdc::client client(loaded.module);
    if (!client.entered()) {
        say("FAILED: the add-in's entry refused the client");
        return 1;
    }
    client.send_writes_to([&](const rdc::bytes &write) { server.deliver(write); });
    if (!client.connect()) {
        say("FAILED: the add-in opened no channel when the client connected");
        return 1;
    }
    std::thread serving([&] { server.serve(client); });
    say("ready");

    const auto control = [&](const char *name) {
        return reinterpret_cast<int (*)()>(
            reinterpret_cast<void *>(GetProcAddress(loaded.module, name)));
    };
    const auto unplug = control("klvanvc_simulated_unplug");
    const auto sign = control("klvanvc_simulated_sign");
    char line[256];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        std::string command(line);
        while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) {
            command.pop_back();
        }
        if (command == "quit") {
            break;
        }
        if (command == "unplug") {
            say(unplug != nullptr && unplug() == 1 ? "unplugged" : "no simulated pad to unplug");
        } else if (command == "sign") {
            say(sign != nullptr && sign() == 1 ? "signed" : "no simulated pad to sign");
        } else {
            say("unknown command: " + command);
        }
    }
    SetEvent(quit);
    CancelIoEx(pipe, nullptr);
    serving.join();
    client.terminate();
    say("the add-in took " + std::to_string(client.writes_taken()) +
        " writes; the longest server write came in " + std::to_string(client.most_chunks()) +
        " chunks; the longest event took " + std::to_string(client.longest_event().count()) +
        " us");
    const std::vector<std::string> violations = client.violations();
    for (const std::string &v : violations) {
        say("violation: " + v);
    }
    CloseHandle(pipe);
    CloseHandle(quit);
    return violations.empty() ? 0 : 1;
}
