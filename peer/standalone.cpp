// The peer as a program of its own, for clients other than FreeRDP and for tests: it serves the
// pads of this machine over the remote device protocol on standard input and output, or on a Unix
// socket it connects to, until the other end closes the stream.
//
//   klvanvc-peer [--socket PATH]

#include <getopt.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "peer/peer_core.h"
#include "peer/served_pads.h"

namespace {

const char usage[] =
    "Usage: klvanvc-peer [OPTION]...\n"
    "Serves the signature pads of this machine over the remote device protocol on standard\n"
    "input and output, until the other end closes the stream.\n"
    "\n"
    "  -s, --socket=PATH  connect to the Unix socket PATH and serve it instead\n"
    "  -h, --help         show this help and exit\n";

bool write_all(int fd, const std::uint8_t *bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

int connect_to(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char **argv) {
    static const option long_options[] = {{"socket", required_argument, nullptr, 's'},
                                          {"help", no_argument, nullptr, 'h'},
                                          {nullptr, 0, nullptr, 0}};
    std::string socket_path;
    for (int choice; (choice = getopt_long(argc, argv, "s:h", long_options, nullptr)) != -1;) {
        switch (choice) {
            case 's':
                socket_path = optarg;
                break;
            case 'h':
                std::fputs(usage, stdout);
                return 0;
            default:
                std::fputs(usage, stderr);
                return 2;
        }
    }
    if (optind != argc) {
        std::fputs(usage, stderr);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);  // a closed stream shows as a failed write

    int in = STDIN_FILENO;
    int out = STDOUT_FILENO;
    if (!socket_path.empty()) {
        in = out = connect_to(socket_path);
        if (in < 0) {
            std::fprintf(stderr, "klvanvc-peer: cannot connect to %s: %s\n", socket_path.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    int status = 0;
    {
        const peer::served_pads served = peer::pads_to_serve();
        peer::peer_core core(served.pads, [out](const std::uint8_t *bytes, std::size_t length) {
            return write_all(out, bytes, length);
        });
        core.channel_opened();
        served.notices->start([&core](platform::device_notices::notice kind,
                                      const std::string &path) { core.device_notice(kind, path); });
        std::uint8_t buffer[4096];
        for (;;) {
            const ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                status = n < 0 ? 1 : 0;
                break;
            }
            if (!core.receive(buffer, static_cast<std::size_t>(n))) {
                std::fputs("klvanvc-peer: the stream can no longer be followed\n", stderr);
                status = 1;
                break;
            }
        }
        served.notices->stop();
        core.stop();  // every pad the other end opened is closed
    }
    if (!socket_path.empty()) {
        ::close(in);
    }
    return status;
}
