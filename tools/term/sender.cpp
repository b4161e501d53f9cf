/*
 * Queues bytes for the port and writes them from one thread, in the order they were added. Callers
 * append under the mutex and wake the thread, which takes one item at a time and releases the
 * mutex around the port calls, so adding, discarding and stopping need not wait for a write.
 * Stopping is final: it empties the queue, and later additions are dropped.
 */
#include "term/sender.h"

#include <algorithm>
#include <chrono>
#include <pthread.h>

namespace tool {

namespace {

constexpr size_t kDataChunk = 4096; // one SendBytes, so that stop() is seen between chunks

} // namespace

// thread_ is the last member declared, so run() starts with the mutex, queue and delays in place.
Sender::Sender(ComPort* port, uint32_t delayMs, uint32_t lineDelayMs)
    : port_(port), delayMs_(delayMs), lineDelayMs_(lineDelayMs), thread_([this] { run(); }) {}

Sender::~Sender() {
    stop();
    join();
}

void Sender::keys(std::string bytes) {
    add(std::move(bytes), Kind::Keys);
}

void Sender::data(std::string bytes) {
    add(std::move(bytes), Kind::Data);
}

void Sender::text(std::string bytes) {
    add(std::move(bytes), Kind::Text);
}

void Sender::add(std::string bytes, Kind kind) {
    if (bytes.empty()) return;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        pending_ += bytes.size();
        items_.push_back({std::move(bytes), kind});
    }
    wake_.notify_one();
}

void Sender::discard() {
    std::lock_guard lock(mutex_);
    // The item being sent is no longer in items_, so its unsent rest stays counted and still goes
    // out.
    for (const Item& item : items_)
        pending_ -= std::min(item.bytes.size(), pending_);
    items_.clear();
}

size_t Sender::pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

void Sender::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        items_.clear();
        pending_ = 0;
    }
    wake_.notify_one();
}

void Sender::join() {
    if (thread_.joinable()) thread_.join();
}

void Sender::run() {
    pthread_setname_np(pthread_self(), "term-send"); // for ps and the tests
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !items_.empty(); });
        if (stopping_) return;
        Item item = std::move(items_.front());
        items_.pop_front();
        const size_t size = item.bytes.size();
        const bool paced = item.kind == Kind::Keys && (delayMs_ || lineDelayMs_);
        // Paced keys go one by one and text in a single call; otherwise 10000 bytes go as 4096,
        // 4096 and 1808.
        const size_t step = paced ? 1 : item.kind == Kind::Text ? size : kDataChunk;
        for (size_t at = 0; at < size && !stopping_; at += step) {
            const size_t n = std::min(step, size - at);
            lock.unlock();
            if (paced)
                ComPort_SendByte(port_, static_cast<uint8_t>(item.bytes[at]));
            else if (item.kind != Kind::Text)
                ComPort_SendBytes(port_, item.bytes.data() + at, static_cast<uint32_t>(n));
            else
                ComPort_SendString(port_, item.bytes.c_str(), delayMs_);
            lock.lock();
            // stop() may have zeroed the count during the write; the min keeps it from wrapping
            // below zero.
            pending_ -= std::min(n, pending_);
            const char last = item.bytes[at + n - 1];
            // With delays of 10 and 100 ms, a letter is followed by 10 ms and a CR by 110; stop()
            // cuts the wait short.
            const uint32_t pause = delayMs_ + (last == '\r' || last == '\n' ? lineDelayMs_ : 0);
            if (paced && pause)
                wake_.wait_for(lock, std::chrono::milliseconds(pause),
                               [this] { return stopping_; });
        }
    }
}

} // namespace tool
