/*
 * Serves a Unix-domain socket from one background thread, one connection after another: it reads a
 * request line, stores it, then sends the scripted reply or stays quiet. The constructor listens
 * before it starts the thread, so a client can connect once construction is over. The request list
 * is shared with the test under a mutex; the stop flag and the connection count are atomics.
 */
#include "support/gui_peer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace zembrel::testing {

namespace {

// Waits at most `ms` for `fd` to become readable; false on time-out.
bool readable(int fd, int ms) {
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&entry, 1, ms) > 0;
}

}  // namespace

GuiPeer::GuiPeer(std::string path, std::string reply, bool silent)
    : path_(std::move(path)), reply_(std::move(reply)), silent_(silent) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must be shorter than `sun_path`, so that the zeroed array keeps a null byte after
    // the copied path.
    if (listener_ < 0 || path_.size() >= sizeof address.sun_path) throw std::runtime_error("gui peer: no socket");
    std::memcpy(address.sun_path, path_.data(), path_.size());
    ::unlink(path_.c_str());
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0) {
        throw std::runtime_error("gui peer: cannot listen at " + path_ + ": " + std::strerror(errno));
    }
    thread_ = std::thread([this] { serve(); });
}

GuiPeer::~GuiPeer() {
    // The thread must be joined before the listener is closed, since it polls and accepts on that
    // descriptor until it sees the flag.
    stop_ = true;
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
}

std::vector<std::string> GuiPeer::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

void GuiPeer::serve() {
    while (!stop_) {
        if (!readable(listener_, 50)) continue;
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) continue;
        ++connections_;
        std::string received;
        char buffer[4096];
        // Bounded waits: a client that never finishes its line cannot hold the test up.
        for (int waited = 0; received.find('\n') == std::string::npos && waited < 200 && !stop_; ++waited) {
            if (!readable(client, 50)) continue;
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            received.append(buffer, static_cast<std::size_t>(got));
        }
        {
            const std::lock_guard lock(mutex_);
            // Without a line feed `find` gives npos and the whole partial line is kept; a client
            // that sent nothing adds an empty string.
            requests_.push_back(received.substr(0, received.find('\n')));
        }
        if (silent_) {
            for (int waited = 0; waited < 200 && !stop_; ++waited) {
                if (readable(client, 50) && ::recv(client, buffer, sizeof buffer, 0) <= 0) break;
            }
        } else {
            std::string_view rest = reply_;
            while (!rest.empty()) {
                // MSG_NOSIGNAL turns a closed client into an error here instead of a SIGPIPE.
                const ssize_t sent = ::send(client, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (sent <= 0) break;  // the client hung up (a reply over the size limit)
                rest.remove_prefix(static_cast<std::size_t>(sent));
            }
        }
        ::close(client);
    }
}

}  // namespace zembrel::testing
