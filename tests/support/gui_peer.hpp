// A stand-in for the optional GUI peer: a Unix-domain socket served by a thread of the test,
// answering every connection with one scripted reply and keeping the request lines it got.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zembrel::testing {

class GuiPeer {
public:
    // Listens at `path`. Each connection: read up to the first line feed, then send `reply`
    // (as given: a reply without a line feed is a partial line) and close; with `silent`, send
    // nothing and wait until the client hangs up.
    GuiPeer(std::string path, std::string reply, bool silent = false);
    ~GuiPeer();
    GuiPeer(const GuiPeer&) = delete;
    GuiPeer& operator=(const GuiPeer&) = delete;

    const std::string& path() const { return path_; }
    // The request lines received so far, without their line feeds.
    std::vector<std::string> requests() const;
    int connections() const { return connections_; }

private:
    void serve();

    std::string path_;
    std::string reply_;
    bool silent_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace zembrel::testing
