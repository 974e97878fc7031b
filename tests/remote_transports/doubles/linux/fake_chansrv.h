#pragma once

// A stand-in for xrdp's channel server: a Unix socket at a temporary XRDP_SOCKET_PATH that
// answers each channel open request and relays the channel's bytes to a peer served on the other
// end of a socketpair, the client's. The peer is there before the opening handshake, which it
// answers; the query it sends as its channel opens reaches the module before that reply, or is
// dropped (as xrdp drops a client's bytes for a channel that no program holds), never after it.
// The server can refuse, stay silent, hang up, have the client answer the handshake in odd ways,
// let the client leave and come back.
//
// A client that leaves is handled as xrdp 0.9's chansrv does (keeps_socket): the program's
// socket stays open and silent, a write while no client is there makes the server drop it, and a
// client that returns gets the kept socket, its bytes carried with no new handshake (a new peer
// is served). The hangs_up form ends the program's stream instead, as a server that tells.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test {

class fake_chansrv {
  public:
    // How the client answers the module's opening query: with its peer's reply (whole, its type
    // byte alone, or in two pieces), the peer's own query dropped; with that query first, as when
    // the client's channel opened just then, then the reply; as a client of another make, with a
    // query alone or a message of another type; not at all.
    enum class handshake {
        reply,
        reply_type_only,
        reply_in_pieces,
        query_first,
        query_only,
        wrong_type,
        silent
    };
    enum class on_leave { keeps_socket, hangs_up };

    // Serves the peer side of each relayed connection (the fd is the peer's to close).
    using peer_server = std::function<void(int peer_fd)>;

    // Listens at <temporary folder>/xrdpapi_10 and sets XRDP_SOCKET_PATH, DISPLAY (":10") and
    // XRDP_SESSION for the module.
    explicit fake_chansrv(peer_server serve, on_leave leaving = on_leave::keeps_socket);
    ~fake_chansrv();
    fake_chansrv(const fake_chansrv &) = delete;
    fake_chansrv &operator=(const fake_chansrv &) = delete;

    const std::string &folder() const { return folder_; }
    std::string socket_path() const { return folder_ + "/xrdpapi_10"; }

    // What later open requests get.
    void set_status(std::uint32_t status);  // 0: the channel exists
    void set_status_silent(bool silent);    // no status at all
    void set_handshake(handshake mode);

    // The client leaves: the open connection loses its peer (keeps_socket) or is shut down for
    // writing (hangs_up: the module sees the end of the stream, its writes still reach the peer);
    // later connections get no handshake answer until the client returns. Returns once every
    // relaying connection has dealt with the leave. A client that returns is a new peer on every
    // connection still kept.
    void client_leaves();
    void client_returns();
    // Closes the current connection at once, both ways.
    void hang_up();

    // Connections accepted, and the open requests and handshakes received, in order.
    int connections() const;
    // Connections that have ended (the module closed them, or the server hung up).
    int ended() const;
    std::vector<std::vector<std::uint8_t>> open_requests() const;
    std::vector<std::vector<std::uint8_t>> handshakes() const;
    // Waits (with a limit) until at least count connections were relayed to a peer.
    bool wait_relayed(int count, int limit_ms = 10000) const;

  private:
    struct client;

    void accept_loop();
    void serve(int module_fd);
    // A new peer on a socketpair, its bytes not yet carried; none when no pair can be made.
    std::unique_ptr<client> attach();
    // From now on the peer's bytes go to the module.
    void start_relaying(client &c, int module_fd);
    void detach(std::unique_ptr<client> &c);
    // Carries the channel between the module and the client's peers (current first) until either
    // end goes.
    void relay(int module_fd, std::unique_ptr<client> current, int leave_seen, int hang_seen);

    peer_server serve_peer_;
    on_leave leaving_;
    std::string folder_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread acceptor_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<std::thread> workers_;
    std::uint32_t status_ = 0;
    bool status_silent_ = false;
    handshake mode_ = handshake::reply;
    bool client_present_ = true;
    int leave_generation_ = 0;
    int return_generation_ = 0;
    int relaying_ = 0;    // connections in relay()
    int leave_acks_ = 0;  // relaying connections that dealt with the latest leave
    int hang_up_generation_ = 0;
    bool stopping_ = false;
    int connections_ = 0;
    int ended_ = 0;
    int relayed_ = 0;
    std::vector<std::vector<std::uint8_t>> open_requests_;
    std::vector<std::vector<std::uint8_t>> handshakes_;
};

}  // namespace test
