// Drives a port over a real transport, a pseudo-terminal (COM12) or a
// Unix-domain socket pipe (\PIPE\line), with random interleavings of peer
// writes, peer hang-ups, sends and the receive methods (GetByte, GetBytes,
// BufferSize, GetBytesInBuffer, ChunkIn, QueryCOMStatus, FlushIncoming),
// while the object's reader thread polls on its own.
//
// Oracle: every byte taken from the queue is the next byte the peer wrote
// (none lost, doubled, reordered or invented); the queue never holds more
// than was written; after a flush nothing written before it is taken; at the
// end of an input everything written has arrived; every byte sent reaches
// the peer in order; and no handle is left over.
#include "fuzz_support.h"
#include "pty_pair.h"
#include "unix_socket_peer.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <deque>
#include <sys/stat.h>
#include <time.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int32_t kPtyPort = 12;
// Written and not yet taken, at most: well inside a pty's 4 KiB input
// buffer, so that a peer write never blocks.
constexpr size_t kMaxPending = 3000;
constexpr auto kArrivalLimit = 5s; // a busy machine still delivers within this

struct Object {
    ComPort* port = nullptr;
    ComPortData* data = nullptr;
};

Object makeObject() {
    Object o;
    o.port = ComPortNew();
    o.data = comport::record(o.port);
    ComPort_OS2COMInit(o.port);
    return o;
}

std::unique_ptr<testsupport::TempDir> pipeDir;
std::unique_ptr<testsupport::UnixSocketPeer> pipePeer;
std::unique_ptr<testsupport::PtyPair> pty;
Object onPty, onPipe;
uint32_t baseHandles = 0;

// The pty object's port, opened once and again only after a hang-up: a tty
// open waits about 300 ms for CTS, which a pty never shows.
void openPty() {
    pty = std::make_unique<testsupport::PtyPair>();
    OsRegisterDevicePath("COM12", pty->slavePath().c_str());
    ComPort_SetComPortInfo(onPty.port, kPtyPort, 115200, 0, 8, 1, "");
    FUZZ_CHECK(ComPort_IsOpen(onPty.port) == kPtyPort, "the pty did not open");
}

void openPipe() {
    ComPort_SetComPortInfo(onPipe.port, PIPE_PORT, 0, 0, 8, 1, "\\PIPE\\line");
    FUZZ_CHECK(ComPort_IsOpen(onPipe.port) == PIPE_PORT, "the pipe did not open");
    FUZZ_CHECK(pipePeer->accept(2s), "the pipe's peer saw no connection");
}

// count bytes from a small generator: a long stream costs the input only its
// length and a seed, so that short inputs already move kilobytes.
std::vector<uint8_t> streamBytes(FuzzedDataProvider& in, size_t most) {
    const size_t count = in.ConsumeIntegralInRange<size_t>(1, most);
    uint32_t state = in.ConsumeIntegral<uint32_t>() | 1;
    std::vector<uint8_t> out(count);
    for (uint8_t& b : out) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<uint8_t>(state);
    }
    return out;
}

void pause(long microseconds) {
    timespec ts{0, microseconds * 1000};
    nanosleep(&ts, nullptr);
}

// One input's run on one transport.
class Run {
  public:
    explicit Run(bool overPty) : overPty_(overPty), o_(overPty ? onPty : onPipe) {}

    void peerWrites(const std::vector<uint8_t>& bytes) {
        if (hungUp_ || pending_.size() + bytes.size() > kMaxPending) return;
        if (overPty_)
            pty->write(bytes.data(), bytes.size());
        else
            pipePeer->write(bytes.data(), bytes.size());
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    }

    // Polls until everything written is in the queue.
    void settle() {
        const auto deadline = Clock::now() + kArrivalLimit;
        while (queued() < pending_.size()) {
            FUZZ_CHECK(Clock::now() < deadline, "%zu bytes written, %zu arrived", pending_.size(),
                       queued());
            ComPort_ChunkIn(o_.port);
            pause(200);
        }
        checkNotInvented();
    }

    void takeByte() {
        if (ComPort_BufferSize(o_.port) <= 0) return;
        checkNotInvented();
        const uint8_t byte = static_cast<uint8_t>(ComPort_GetByte(o_.port));
        expectTaken(&byte, 1);
    }

    void takeBytes(int32_t want) {
        if (ComPort_BufferSize(o_.port) <= 0) return;
        std::vector<uint8_t> buf(static_cast<size_t>(want) + 1, 0xEE);
        const int32_t got = ComPort_GetBytes(o_.port, buf.data(), want);
        FUZZ_CHECK(got >= 1 && got <= want, "GetBytes(%d) gave %d with bytes queued", want, got);
        FUZZ_CHECK(buf[static_cast<size_t>(want)] == 0xEE, "GetBytes wrote past its count");
        expectTaken(buf.data(), static_cast<size_t>(got));
    }

    void poll(int kind) {
        switch (kind) {
        case 0:
            ComPort_ChunkIn(o_.port);
            break;
        case 1:
            ComPort_GetBytesInBuffer(o_.port);
            break;
        default:
            ComPort_QueryCOMStatus(o_.port);
            break;
        }
        checkNotInvented();
    }

    // Everything written has arrived first, so the flush has a known effect.
    void flush() {
        settle();
        ComPort_FlushIncoming(o_.port);
        FUZZ_CHECK(queued() == 0, "%zu bytes left after FlushIncoming", queued());
        pending_.clear();
    }

    void hangUp() {
        if (hungUp_) return;
        // A tty's hang-up discards what its driver still holds; everything
        // written is taken into the queue first, so no byte is in doubt. A
        // socket keeps its bytes readable after the peer has gone.
        if (overPty_) {
            settle();
            pty->closeMaster();
        } else {
            pipePeer->closeConnection();
        }
        hungUp_ = true;
    }

    void send(const std::vector<uint8_t>& bytes) {
        if (hungUp_ || bytes.empty()) return;
        std::vector<uint8_t> copy = bytes;
        ComPort_SendBytes(o_.port, copy.data(), static_cast<uint32_t>(copy.size()));
        const auto got = overPty_ ? pty->read(bytes.size(), kArrivalLimit)
                                  : pipePeer->read(bytes.size(), kArrivalLimit);
        FUZZ_CHECK(got == bytes, "%zu bytes sent, %zu reached the peer (or other bytes)",
                   bytes.size(), got.size());
    }

    // Takes everything written, and readies the transport for the next input.
    void finish() {
        settle();
        while (!pending_.empty())
            takeBytes(static_cast<int32_t>(pending_.size()));
        FUZZ_CHECK(queued() == 0, "%zu bytes queued that were never written", queued());
        if (overPty_) {
            if (hungUp_) {
                ComPort_ClosePort(o_.port);
                openPty();
            }
        } else {
            ComPort_ClosePort(o_.port);
            pipePeer->closeConnection();
        }
        FUZZ_CHECK(OsTestOpenHandleCount() == baseHandles, "%u handles open, %u expected",
                   OsTestOpenHandleCount(), baseHandles);
    }

  private:
    size_t queued() const { return static_cast<size_t>(comport::load(o_.data->bytesQueued)); }
    void checkNotInvented() const {
        FUZZ_CHECK(queued() <= pending_.size(), "%zu bytes queued, only %zu written and not taken",
                   queued(), pending_.size());
    }
    void expectTaken(const uint8_t* bytes, size_t n) {
        FUZZ_CHECK(n <= pending_.size(), "%zu bytes taken, %zu written", n, pending_.size());
        for (size_t i = 0; i < n; ++i)
            FUZZ_CHECK(bytes[i] == pending_[i], "byte %zu taken is %02x, %02x was written", i,
                       bytes[i], pending_[i]);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
    }

    bool overPty_;
    Object& o_;
    std::deque<uint8_t> pending_; // written by the peer, not yet taken
    bool hungUp_ = false;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    OsSetNoticeHook(&fuzz::silentNotice, nullptr);
    pipeDir = std::make_unique<testsupport::TempDir>();
    ::mkdir((pipeDir->path() + "/pipes").c_str(), 0700);
    setenv("COMPORT_PIPE_DIR", (pipeDir->path() + "/pipes").c_str(), 1);
    pipePeer = std::make_unique<testsupport::UnixSocketPeer>(pipeDir->path() + "/pipes/line");
    onPty = makeObject();
    onPipe = makeObject();
    openPty();
    baseHandles = OsTestOpenHandleCount();
    std::atexit([] {
        for (Object* o : {&onPty, &onPipe}) {
            ComPort_OS2COMExit(o->port);
            SOMObject_somFree(o->port);
        }
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider in(bytes, size);
    const bool overPty = in.ConsumeBool();
    if (!overPty) openPipe();
    Run run(overPty);
    for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0:
        case 1:
            run.peerWrites(streamBytes(in, 600));
            break;
        case 2:
            run.takeByte();
            break;
        case 3:
            run.takeBytes(in.ConsumeIntegralInRange<int32_t>(1, 700));
            break;
        case 4:
            run.poll(in.ConsumeIntegralInRange<int>(0, 2));
            break;
        case 5:
            run.flush();
            break;
        case 6:
            run.hangUp();
            break;
        case 7:
            run.send(streamBytes(in, 300));
            break;
        default:
            // Lets the reader thread's polls fall between the calls.
            pause(in.ConsumeIntegralInRange<long>(0, 3000));
            break;
        }
    }
    run.finish();
    return 0;
}
