// The serial driver model and its core: what a serial driver request means,
// and the one dispatcher that answers it for every device kind (the tty, a
// port on the network, a pipe mapped to a COM number, the virtual device).
// It does no I/O and takes no lock of its own; a kind brings both.
//
// How it works, as the kernel's serial core does with a driver's uart_ops:
//   1. A kind's Device::ioctl hands the request to serialRequest with the
//      kind's SerialOps, its operations table.
//   2. serialRequest checks the packets (lengths and pointers), refuses a
//      request whose operation the kind lacks (a null member) with
//      ERROR_NOT_SUPPORTED, checks the values a set carries (line control,
//      a bit rate within the table's rates, a line both raised and
//      lowered), calls the one operation, and writes the answer packet.
//   3. A kind whose hardware holds the settings (the tty: termios and the
//      modem ioctls) implements every operation on it. A kind that keeps
//      them in memory (the virtual device, a network port) keeps the core's
//      KeptSerialPort and uses the core's kKeptStateOps, which store a set,
//      answer a get and note what changed; it adds only what its queue or
//      peer does.
//   4. Reads and writes are bounded by the control block: readModeOf,
//      readTimeoutMs and writeTimeoutMs.
//
// A kind, in short:
//   const SerialOps kOps{.rates = kAnyRate,
//                        .setBitRate = [](SerialPort& p, uint32_t rate) { ... },
//                        ...};
//   APIRET ioctl(category, function, param, paramMax, data, dataMax) {
//       return serialRequest(kOps, *this, category, function, param, paramMax, data, dataMax);
//   }
#pragma once

#include "os_services.h"

#include <cstddef>
#include <cstdint>

namespace os::detail {

// What a read waits for (fd_io's reads, bounded by a control block).
enum class ReadMode { AllOrTimeout, AnyOrTimeout, NoWait };

// ---- One set of defaults ----------------------------------------------------
// The control block a port has before any set: DTR and RTS on, no write
// time-out, and a read returns once something has arrived or 100 ms passed.
inline constexpr DCBINFO kDefaultDcb{.usWriteTimeout = 6000,
                                     .usReadTimeout = 9,
                                     .fbCtlHndShake = MODE_DTR_CONTROL,
                                     .fbFlowReplace = MODE_RTS_CONTROL,
                                     .fbTimeout = MODE_NO_WRITE_TIMEOUT | MODE_WAIT_READ_TIMEOUT,
                                     .bErrorReplacementChar = 0,
                                     .bBreakReplacementChar = 0,
                                     .bXONChar = 0x11,
                                     .bXOFFChar = 0x13};
inline constexpr LINECONTROL kDefaultLine{8, PARITY_NONE, STOPBITS_1, 0};
inline constexpr uint32_t kDefaultBitRate = 9600;
inline constexpr uint16_t kReceiveQueueSize = 4096; // the size of the kernel's tty read buffer

// ---- Bit rates --------------------------------------------------------------
// The rates a set request may name on a device kind, and the range a get
// reports (0 to 0: the driver does not say).
struct BitRateRange {
    uint32_t min;
    uint32_t max;
};
// A device that keeps the port's state itself (the virtual device, a network
// port, whose server's driver decides in the end) takes the rates of the
// common UARTs and USB adapters, and reports that range.
enum : uint32_t { kMinBitRate = 50, kMaxBitRate = 4000000 };
inline constexpr BitRateRange kKeptStateRates{kMinBitRate, kMaxBitRate};
// A tty takes any rate the kernel does (BOTHER): its driver refuses what it
// cannot make by answering with another rate, and that read-back is the
// truth. 0 is no rate (in termios it hangs the line up). A tty reports a
// range only where its driver tells one (a UART's base rate), else none.
inline constexpr BitRateRange kAnyRate{1, UINT32_MAX};
inline constexpr BitRateRange kRangeNotKnown{0, 0};

// ---- Packets ----------------------------------------------------------------
// Checks the packet lengths and pointers of a known request. Unknown
// requests give ERROR_NOT_SUPPORTED, wrong lengths ERROR_INVALID_PARAMETER.
APIRET checkPackets(uint32_t category, uint32_t function, const void* param, uint32_t paramMax,
                    const void* data, uint32_t dataMax);
// The parameter and data lengths a request uses (for paramLen/dataLen).
void packetLengths(uint32_t category, uint32_t function, uint32_t paramMax, uint32_t* paramLen,
                   uint32_t* dataLen);
void putLe16(uint8_t* p, uint16_t v);
void putLe32(uint8_t* p, uint32_t v);
uint32_t getLe32(const uint8_t* p);
uint16_t getLe16(const uint8_t* p);

// ---- A checked request ------------------------------------------------------
enum class SerialOp : uint8_t {
    SetLineControl,
    SetBitRate,
    SetBreak,
    SetModemControl,
    StartTransmit,
    SetDcb,
    GetLineControl,
    GetBitRate,
    GetCommStatus,
    GetModemInput,
    GetInQueueCount,
    GetDcb,
    FlushInput,
    FlushOutput,
};

// DTR and RTS as a driver drives them.
struct ModemLines {
    bool dtr = false;
    bool rts = false;
    bool operator==(const ModemLines&) const = default;
};

// What ASYNC_SETMODEMCTRL asks: lines to raise and to lower (DTR_ON | RTS_ON
// masks, never overlapping once decoded).
struct LineChange {
    uint8_t raise = 0;
    uint8_t lower = 0;
    ModemLines appliedTo(ModemLines lines) const;
};

struct SerialRequest {
    SerialOp op{};
    LINECONTROL line{};      // SetLineControl: data bits, parity, stop bits (fTransBreak 0)
    uint32_t bitRate = 0;    // SetBitRate
    bool breakOn = false;    // SetBreak
    LineChange lines{};      // SetModemControl
    DCBINFO dcb{};           // SetDcb
    uint8_t* data = nullptr; // the data packet, of the length the request uses (or null)
};

struct SerialOps;
// Checks everything a driver checks before acting: the packets, then (given
// a kind's ops) that the kind has the request's operation, then the values
// (line control, a bit rate within rates and with no fraction, a line both
// raised and lowered). Fills in out's op, data and the fields that op uses.
APIRET decodeRequest(uint32_t category, uint32_t function, const void* param, uint32_t paramMax,
                     void* data, uint32_t dataMax, SerialRequest& out,
                     BitRateRange rates = kKeptStateRates, const SerialOps* ops = nullptr);
// The line control values alone: 5-8 data bits, parity none to space, and
// the stop bits a UART can send with that size.
APIRET checkLineControl(const uint8_t* param);

// ---- The lines a control block asks for -------------------------------------
enum class RtsControl { Off, On, Handshake, Toggle };
bool dtrOf(const DCBINFO& dcb); // DTR on unless the block's DTR mode is off
RtsControl rtsOf(const DCBINFO& dcb);
// The lines a driver shows after the block is set (RTS on under handshaking:
// the receiver has room).
ModemLines linesOf(const DCBINFO& dcb);
// CTS output handshaking or RTS input handshaking.
bool wantsHardwareHandshake(const DCBINFO& dcb);

// ---- Time-outs of reads and writes -------------------------------------------
ReadMode readModeOf(const DCBINFO& dcb);
int readTimeoutMs(const DCBINFO& dcb);
int writeTimeoutMs(const DCBINFO& dcb); // -1: no limit

// ---- A port's state, kept by the device -------------------------------------
struct SerialState {
    DCBINFO dcb = kDefaultDcb;
    LINECONTROL line = kDefaultLine; // fTransBreak stays 0: see breakOn
    uint32_t bitRate = kDefaultBitRate;
    ModemLines lines;        // the outputs
    bool breakOn = false;    // transmitting a break
    bool xoffHeld = false;   // transmission held as if an XOFF had been received
    uint8_t modemInputs = 0; // CTS_ON | DSR_ON | RI_ON | DCD_ON
};

// What a request changed (each flag: the value differs from before), and the
// actions it asks of the device.
struct SerialChange {
    bool line = false;
    bool bitRate = false;
    bool breakOn = false;
    bool lines = false; // DTR or RTS
    bool dcb = false;
    bool flushInput = false;  // the device empties its receive queue
    bool flushOutput = false; // the device discards output not yet sent
    bool startTransmit = false;
};

// Carries out a checked request on state, as kKeptStateOps do. A get is
// answered from state and from queued, the bytes waiting in the device's
// receive queue.
SerialChange applyRequest(SerialState& state, const SerialRequest& request, size_t queued);
// Sets the outputs (as an open or the last close does); true when they changed.
bool setLines(SerialState& state, ModemLines lines);

// ---- Answers -------------------------------------------------------------------
// What a set request answers once done: a zero COM error word (Linux reports
// line errors in band or not at all), or a flush's zero command byte.
void putDone(const SerialRequest& request);
void putLineControl(uint8_t* data4, const LINECONTROL& line, bool breakOn);
// The current rate, then the range's minimum and maximum.
void putBitRate(uint8_t* data15, uint32_t current, BitRateRange range = kKeptStateRates);
void putInQueueCount(uint8_t* data4, size_t waiting);
void putDcb(uint8_t* data11, const DCBINFO& dcb);
DCBINFO dcbFromBytes(const uint8_t* param11);

// ---- The serial core ---------------------------------------------------------
// What a kind's operations act on: the kind's own object, which derives from
// it (the tty, network and socket devices; the virtual device's state).
class SerialPort {
  protected:
    SerialPort() = default;
    ~SerialPort() = default;
    SerialPort(const SerialPort&) = default;
    SerialPort& operator=(const SerialPort&) = default;
};

enum class SerialQueue : uint8_t { Input, Output };

// A device kind's operations table. Each member does one thing on the
// hardware or the peer and gives NO_ERROR or the failure; a null member is
// an operation the kind lacks, and its requests get ERROR_NOT_SUPPORTED.
struct SerialOps {
    BitRateRange rates = kKeptStateRates; // what a set may name
    APIRET (*setLine)(SerialPort&, const LINECONTROL& line) = nullptr;
    APIRET (*setBitRate)(SerialPort&, uint32_t rate) = nullptr;
    APIRET (*setBreak)(SerialPort&, bool on) = nullptr;
    APIRET (*setModemLines)(SerialPort&, LineChange change) = nullptr; // DTR, RTS
    APIRET (*startTransmit)(SerialPort&) = nullptr; // as if XON had been received
    APIRET (*setDcb)(SerialPort&, const DCBINFO& dcb) = nullptr;
    APIRET (*getLine)(SerialPort&, LINECONTROL& line) = nullptr; // fTransBreak: break is on
    // range starts as the table's rates; a kind that knows better says so.
    APIRET (*getBitRate)(SerialPort&, uint32_t& rate, BitRateRange& range) = nullptr;
    APIRET (*getTransmitStatus)(SerialPort&, uint8_t& status) = nullptr; // TX_WAITING_FOR_XON
    APIRET (*getModemInputs)(SerialPort&, uint8_t& inputs) = nullptr;    // CTS_ON | DSR_ON | ...
    APIRET (*getInQueueCount)(SerialPort&, size_t& waiting) = nullptr;
    APIRET (*getDcb)(SerialPort&, DCBINFO& dcb) = nullptr;
    APIRET (*flush)(SerialPort&, SerialQueue queue) = nullptr;
};

// The one way a request reaches a kind: checked, refused if the kind lacks
// its operation, carried out by ops, answered.
APIRET serialRequest(const SerialOps& ops, SerialPort& port, uint32_t category, uint32_t function,
                     const void* param, uint32_t paramMax, void* data, uint32_t dataMax);
// Whether ops has the operation of a request.
bool hasOperation(const SerialOps& ops, SerialOp op);
// Carries out a checked request through ops and writes its answer.
APIRET dispatchRequest(const SerialOps& ops, SerialPort& port, const SerialRequest& request);

// A port whose settings the core keeps in memory. Its kind holds it under a
// lock of its own while a request runs, and sets queued first.
struct KeptSerialPort : SerialPort {
    SerialState state;
    size_t queued = 0;    // bytes in the kind's receive queue, for a count
    SerialChange changed; // what the requests made since it was cleared changed
};
// Stores a set in the KeptSerialPort, answers a get from it and notes what
// changed (flushes included). A kind copies the table and replaces the
// members its queue or peer adds to; those may call these.
extern const SerialOps kKeptStateOps;

} // namespace os::detail
