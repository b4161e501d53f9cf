// A real Unix-domain stream socket peer for tests: listens at a path, accepts
// one connection, and talks raw bytes over it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A fresh temporary directory, removed with everything in it on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

class UnixSocketPeer {
  public:
    explicit UnixSocketPeer(const std::string& path); // binds and listens (creating parent dirs)
    ~UnixSocketPeer();
    UnixSocketPeer(const UnixSocketPeer&) = delete;
    UnixSocketPeer& operator=(const UnixSocketPeer&) = delete;

    const std::string& path() const { return path_; }
    bool accept(std::chrono::milliseconds timeout); // true once a client is connected
    void write(const void* bytes, size_t count);
    void write(const std::string& bytes) { write(bytes.data(), bytes.size()); }
    std::vector<uint8_t> read(size_t count, std::chrono::milliseconds timeout);
    std::vector<uint8_t> drain(std::chrono::milliseconds quiet);
    void closeConnection(); // the peer goes away
    void closeListener();

  private:
    std::string path_;
    int listener_ = -1;
    int conn_ = -1;
};

// Polls pred every few milliseconds until it holds or the time is up.
template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        struct timespec ts {
            0, 2'000'000
        };
        nanosleep(&ts, nullptr);
    }
    return true;
}

} // namespace testsupport
