// A real kernel pseudo-terminal pair for tests: the slave is what the code
// under test opens (by path, or by a COMn name mapped to it); the master is
// the peer's end.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class PtyPair {
  public:
    PtyPair();  // throws std::runtime_error when no pty can be had
    ~PtyPair(); // closes both ends that are still open
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    int master() const { return master_; }
    int slave() const { return slave_; } // kept open so the pty survives the device's closes
    const std::string& slavePath() const { return slavePath_; }
    // The line's bit rate in bits per second, whatever form it was set in (0 when unknown).
    uint32_t slaveBitRate() const;

    void closeMaster(); // as a USB adapter unplugged
    void closeSlave();

    void write(const void* bytes, size_t count); // all of it, to the master
    void write(const std::string& bytes) { write(bytes.data(), bytes.size()); }
    // Reads from the master until count bytes have come or the time is up.
    std::vector<uint8_t> read(size_t count, std::chrono::milliseconds timeout);
    // Whatever arrives on the master within the time.
    std::vector<uint8_t> drain(std::chrono::milliseconds quiet);

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

} // namespace testsupport
