// The terminal's sending thread. Everything the terminal sends goes through
// it, so that a send held up by the far end (a peer that does not read, CTS
// low, a received XOFF) never holds up the keyboard, the screen or the
// signals. A held write is ended by closing the port (DosClose wakes it).
#pragma once

#include <comport.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace tool {

class Sender {
  public:
    // delayMs after each key sent, lineDelayMs more after a CR or LF key.
    Sender(ComPort* port, uint32_t delayMs, uint32_t lineDelayMs = 0);
    ~Sender(); // stop() and join()
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Keys go out in SendBytes calls as data does; with a --delay or a
    // --line-delay, one SendByte each with the pause after each (the line
    // delay after a line end).
    void keys(std::string bytes);
    // Data (a file transfer) goes out in SendBytes calls.
    void data(std::string bytes);
    // Text with caret escapes goes out with one SendString.
    void text(std::string bytes);
    // Drops what is handed in and not yet begun.
    void discard();
    // Bytes handed in and not yet sent.
    size_t pending() const;

    // Sends nothing more. A write already under way finishes, or ends when
    // the port is closed; join() then returns at once.
    void stop();
    void join();

  private:
    enum class Kind { Keys, Data, Text };
    struct Item {
        std::string bytes;
        Kind kind;
    };
    void add(std::string bytes, Kind kind);
    void run();

    ComPort* port_;
    uint32_t delayMs_;
    uint32_t lineDelayMs_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Item> items_; // under mutex_
    size_t pending_ = 0;     // under mutex_: bytes in items_ and in the item being sent
    bool stopping_ = false;  // under mutex_
    std::thread thread_;
};

} // namespace tool
