// The measurements. Each runs inside an isolated child (harness.h) and
// reports its figures through the Reporter; a fault (lost data, a refused
// open) throws Failure.
#pragma once

#include "harness.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// ---- Receive (throughput and CPU per MB) ---------------------------------------
enum class RecvPath {
    Posix,     // poll() + read() of up to 64 KiB
    PosixSpin, // read() of up to 64 KiB on a non-blocking descriptor, in a loop
    LibEvent,  // OsWaitReadable on QueryCOMHandle, BufferSize, GetBytes into 64 KiB
    LibPolled, // BufferSize, then GetBytes into 64 KiB, in a loop
    LibReader, // GetBytes alone: the reader thread does every poll
    Pyserial,  // serial.Serial(...).read(65536) in a loop
};
// Figures: mbps, cpu_ms_per_mb, bytes; LibPolled/LibReader: max_poll;
// LibReader: rate_bps (first to last delivery).
void measureReceive(RecvPath path, uint64_t total, double timeout, const Options& opt, Reporter& r);

// ---- Latency (one byte echoed by the peer) --------------------------------------
enum class LatencyPath {
    Posix,          // write(1), poll(), read(1)
    PosixSpin,      // write(1), read(1) on a non-blocking descriptor until it gives the byte
    LibEvent,       // SendByte; OsWaitReadable, BufferSize until queued; GetBytes(1)
    LibPolled,      // SendByte; ChunkIn until BytesInOurBuffer > 0; GetByte
    LibChunkInOnce, // SendByte; ChunkIn once; GetByte (waits in 1 ms looks)
    LibReader,      // SendByte; GetBytes(1): the reader thread's poll delivers it
    Pyserial,       // write(1) + read(1)
};
// Figures: median_us, p99_us, max_us, samples, over_1ms.
void measureLatency(LatencyPath path, int samples, double timeout, const Options& opt, Reporter& r);
// The library's path and its reference in one process, on two pty pairs with
// an echo peer each, their samples interleaved in blocks that alternate which
// side goes first. Figures: lib_ and ref_ each of median_us, p99_us,
// over_1ms, samples, and cpu_us_per_rt (the process's CPU over that side's
// blocks, per round trip).
void measureLatencyPair(LatencyPath lib, LatencyPath ref, int samples, double timeout, Reporter& r);

// ---- Send --------------------------------------------------------------------------
enum class SendPath {
    PosixBlocks,   // write() of blocks
    PosixBytes,    // write() of one byte at a time
    LibSendBytes,  // SendBytes of blocks
    LibSendString, // SendString of one long text, delay 0
};
// Figures: mbps, bytes, cpu_ms_per_mb (of the sending process, first send to
// the peer's report that it has received and checked it all).
void measureSend(SendPath path, uint64_t total, size_t block, double timeout, Reporter& r);

// ---- Idle cost -------------------------------------------------------------------
// Figures: cpu_s, seconds, wakeups (CPU and context switches of the whole
// process over the window).
void measureIdleLib(int ports, double seconds, Reporter& r);
// Bare 100 ms waits; with askDriver each wake also makes one FIONREAD on a pty;
// timeCritical runs them at the priority a reader thread gets.
void measureIdleBare(int threads, bool askDriver, bool timeCritical, double seconds, Reporter& r);

// The waiting client's own thread: OsWaitReadable(timeoutMs) in a loop on a
// quiet open port, beside a thread in poll(timeoutMs) on a quiet pty, in the
// same window, and a thread in a poll() of three descriptors (what the wait
// watches). Figures: lib_thread_us_per_s, posix_thread_us_per_s, poll3_thread_us_per_s,
// reader_us_per_s (the rest of the process: the port's reader thread).
void measureIdleWait(uint32_t timeoutMs, double seconds, Reporter& r);

// ---- A port's life -----------------------------------------------------------------
// SetComPortInfo + ClosePort of a pty, and the same open and close made with
// open(2), termios and close(2). Figures: lib_ms, posix_ms (medians of a few).
void measureOpenClose(int times, Reporter& r);
// OS2COMExit of an object with a pty port open, just after a reader cycle
// began, and a thread in a 100 ms timed wait woken and joined, with a
// descriptor closed. Figures: lib_ms, posix_ms (medians of a few).
void measureExit(int times, Reporter& r);

// ---- Scale: many ports streaming at once -------------------------------------
enum class ScalePath {
    Posix,     // poll() + read() per port
    PosixSpin, // non-blocking read() spin per port
    LibEvent,  // the event-driven client per port
    LibPolled, // the BufferSize spin per port
};
// Figures: mbps (aggregate), cpu_ms_per_mb.
void measureScale(ScalePath path, int ports, uint64_t perPort, double timeout, Reporter& r);

// ---- Bridge: a program and a port joined, bytes both ways ----------------------
// total bytes each way between two ptys (the port's and the program's), by
// the library (event-driven on the port, a blocking loop on the program's
// side) or by socat. Figures: seconds, cpu_ms (of the bridge process).
void measureBridge(bool library, uint64_t total, double timeout, Reporter& r);

// ---- Memory ---------------------------------------------------------------------------
// Figures: kib_per_<n> (VmRSS) for each count n, cumulatively beyond a first object.
void measureMemoryLib(const std::vector<int>& counts, Reporter& r);
void measureMemoryBare(const std::vector<int>& counts, Reporter& r);

// ---- Network port (ser2net, RFC 2217) ---------------------------------------------
// The library and pyserial's rfc2217:// on one ser2net in one run. Figures:
// lib_mbps, py_mbps (receive of total checked bytes), lib_median_us,
// py_median_us (one byte echoed by the far device), lib_cpu_ms_per_mb.
void measureNetwork(uint64_t total, int samples, double timeout, const Options& opt, Reporter& r);

// ---- Method call cost (runs the Google Benchmark executable) ---------------------
// Figures: dispatched_ns, virtual_ns, direct_ns, inline_check_ns, getbyte_ns.
void measureCalls(const Options& opt, Reporter& r);

// ---- comport term beside picocom (term_bench.cpp) ---------------------------------
struct TermProgram {
    std::vector<std::string> argv; // the port's path is added
};
// "picocom" (found on PATH) or "comport term" (the one built beside the bench).
TermProgram termProgram(const std::string& which);
// A paste of bytes typed into the program's keyboard until the far end has
// all of it. Figures: seconds.
void measureTermPaste(const TermProgram& program, uint64_t bytes, double timeout, Reporter& r);
// strace's count of the program's calls (all threads) per byte of a paste,
// and per byte received one at a time and shown. Figures:
// calls_per_sent_byte, calls_per_received_byte.
void measureTermCalls(const TermProgram& program, uint64_t sentBytes, int receivedBytes,
                      double timeout, Reporter& r);

} // namespace bench
