// The built-in virtual modem: a Hayes-style responder, and the two ways of
// putting it behind a port name, which the C entry points of
// <comport_virtual.h> (comport_virtual.cpp) hand out.
//
// HayesModem is the modem itself, free of any transport: it is fed the bytes
// the terminal side sends, told about DTR and about the passing of time, and
// answers with the bytes to send back and the new state of its carrier
// (DCD). VirtualModemPort wires it to the in-process virtual serial device,
// where DTR and DCD are real lines; PtyModemPort runs it on the master side
// of a kernel pseudo-terminal, which has no modem lines at all.
#pragma once

#include "os_services.h"
#include "virtual_serial.h"

#include <array>
#include <comport_virtual.h>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace tool {

// What the modem does in answer to one event.
struct ModemOutput {
    std::string bytes;           // to the terminal side, in order
    std::optional<bool> carrier; // the new state of DCD, when it changed

    void append(const ModemOutput& later);
};

// Command mode: lines starting with AT are executed on CR and answered with
// verbose result codes framed as "\r\nOK\r\n". Online mode (after a dial):
// every byte is echoed, as a far end in loop-back would; "+++" with a guard
// time of silence before and after (S12, fiftieths of a second) returns to
// command mode with the call still up. Dropping DTR during a call hangs up.
//
// Commands: A (answer: no call is ringing), D (dial: the rest of the line),
// E0/E1 (command echo), H (hang up), I (identification), L, M, X (accepted),
// O (back online), Q0, V1 (the only modes offered), Sn=v and Sn? (registers),
// Z and &F (reset), &x (other ampersand settings, accepted).
class HayesModem {
  public:
    static constexpr const char* kIdentification = COMPORT_VIRTUAL_MODEM_IDENTIFICATION;
    static constexpr const char* kConnect = COMPORT_VIRTUAL_MODEM_CONNECT;
    static constexpr size_t kMaxCommandLine = 255;

    // echo: whether commands are echoed after a reset (E1 is the usual
    // factory setting; a scripted dialler usually wants E0).
    explicit HayesModem(bool echo = true);

    // Bytes from the terminal side, received at nowMs (any monotonic clock).
    ModemOutput receive(std::string_view bytes, uint64_t nowMs);
    // Time has passed: completes an escape once its trailing guard time is over.
    ModemOutput tick(uint64_t nowMs);
    // The terminal side's DTR line. A fall during a call hangs up.
    ModemOutput setDtr(bool on);

    bool carrier() const { return carrier_; }
    bool online() const { return online_; }
    bool echo() const { return echo_; }

  private:
    void reset();
    void commandByte(char c, uint64_t nowMs, ModemOutput& out);
    void onlineByte(char c, uint64_t nowMs, ModemOutput& out);
    void execute(std::string_view line, uint64_t nowMs, ModemOutput& out);
    // One command at commands[i]; advances i. Returns the final result code
    // when the command ends the line (dial, error, ...), else nothing.
    std::optional<std::string> command(std::string_view commands, size_t& i, uint64_t nowMs,
                                       ModemOutput& out);
    std::optional<std::string> sRegister(std::string_view commands, size_t& i, ModemOutput& out);
    std::optional<std::string> dial(std::string_view number, uint64_t nowMs, ModemOutput& out);
    void hangUp(ModemOutput& out);
    std::string frame(std::string_view text) const;
    uint64_t guardMs() const;

    bool factoryEcho_;
    bool echo_ = true;
    std::array<uint8_t, 256> s_{};
    bool carrier_ = false;
    bool online_ = false;
    bool dtr_ = false;
    std::string line_;
    bool lineOverflow_ = false;
    uint64_t lastByteMs_ = 0; // online: when the last byte came (or the call began)
    int escapeCount_ = 0;     // online: escape characters seen after a guard time
};

// A modem port's name could not be registered.
struct ModemNameRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The modem on the in-process virtual serial device, registered under a COM
// name for as long as this object lives. DTR reaches the modem through the
// device's modem-control callback; DCD, CTS and DSR are set on the device
// (CTS and DSR are always on). A small thread lets time pass for the escape.
class VirtualModemPort {
  public:
    VirtualModemPort(const std::string& comName, bool echo);
    ~VirtualModemPort();
    VirtualModemPort(const VirtualModemPort&) = delete;
    VirtualModemPort& operator=(const VirtualModemPort&) = delete;

    os::VirtualSerialDevice& device() { return *device_; }

  private:
    struct Shared;
    std::string comName_;
    std::shared_ptr<os::VirtualSerialDevice> device_;
    std::shared_ptr<Shared> shared_;
    std::jthread ticker_; // last: stops before the rest goes
};

// The modem on the master side of a fresh pseudo-terminal pair, whose slave
// path is registered under a COM name for as long as this object lives. The
// slave is kept open (and raw) here, so that the pair survives the port's
// closes and the modem never hears its own answers echoed. Throws
// std::runtime_error when no pseudo-terminal can be had.
class PtyModemPort {
  public:
    PtyModemPort(const std::string& comName, bool echo);
    ~PtyModemPort();
    PtyModemPort(const PtyModemPort&) = delete;
    PtyModemPort& operator=(const PtyModemPort&) = delete;

    const std::string& slavePath() const { return slavePath_; }

  private:
    void serve(std::stop_token stop);
    void writeAll(const std::string& bytes, const std::stop_token& stop);

    std::string comName_;
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
    HayesModem modem_; // used by the worker thread only
    std::jthread worker_;
};

} // namespace tool
