// The Telnet (RFC 854/855) and Com Port Control (RFC 2217) codec of a
// network port, free of sockets: bytes from the server go in, data bytes and
// the server's answers come out; commands for the server come out as bytes.
//
// The client asks for BINARY both ways, SUPPRESS-GO-AHEAD both ways and
// offers COM-PORT-OPTION. Every other option the server proposes is refused.
// Negotiation follows RFC 1143's rule of answering only a change of state,
// so two parties never loop on WILL/DO.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace os::detail::telnet {

using Bytes = std::vector<uint8_t>;

enum : uint8_t {
    kSE = 240,
    kNOP = 241,
    kSB = 250,
    kWILL = 251,
    kWONT = 252,
    kDO = 253,
    kDONT = 254,
    kIAC = 255,
};
enum : uint8_t { kBinary = 0, kSuppressGoAhead = 3, kComPort = 44 };

// Com Port Control commands, client to server; the server answers with the
// same number plus 100.
enum : uint8_t {
    kSetBaudRate = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
    kNotifyLineState = 6,
    kNotifyModemState = 7,
    kFlowControlSuspend = 8,
    kFlowControlResume = 9,
    kSetLineStateMask = 10,
    kSetModemStateMask = 11,
    kPurgeData = 12,
    kServerOffset = 100,
};

// SET-CONTROL values.
enum : uint8_t {
    kControlNoFlowOut = 1,
    kControlXonXoffOut = 2,
    kControlHardwareOut = 3,
    kControlBreakOn = 5,
    kControlBreakOff = 6,
    kControlDtrOn = 8,
    kControlDtrOff = 9,
    kControlRtsOn = 11,
    kControlRtsOff = 12,
    kControlNoFlowIn = 14,
    kControlXonXoffIn = 15,
    kControlHardwareIn = 16,
};
// PURGE-DATA values.
enum : uint8_t { kPurgeReceive = 1, kPurgeTransmit = 2 };

// The server's answers a command can wait for: one counter each, raised by
// every answer of that kind. SET-CONTROL answers are told apart by group.
// SET-MODEMSTATE-MASK is not waited for: ser2net answers it with a
// NOTIFY-MODEMSTATE, pyserial not at all.
enum class Answer : uint8_t {
    BaudRate,
    DataSize,
    Parity,
    StopSize,
    FlowOut,
    Break,
    Dtr,
    Rts,
    FlowIn,
    Purge,
    Count
};
// The answer a command (kSet..., value) waits for.
Answer answerOf(uint8_t command, uint8_t value);

// One item of the server's stream other than data.
struct Event {
    enum class Kind : uint8_t { Negotiation, Subnegotiation, Command };
    Kind kind;
    uint8_t verb = 0;   // Negotiation: WILL/WONT/DO/DONT; Command: the byte after IAC
    uint8_t option = 0; // Negotiation and Subnegotiation
    Bytes payload;      // Subnegotiation: the bytes after the option, undoubled
    bool operator==(const Event&) const = default;
};

// Splits the server's stream into data bytes and events. State carries over
// between calls, so a command or subnegotiation may be cut at any byte.
// Inside a subnegotiation IAC IAC is a 0xFF byte and IAC SE ends it; IAC
// and any other byte ends it too and is then taken as that command. A
// subnegotiation keeps at most kMaxPayload bytes; the rest are dropped.
class Decoder {
  public:
    static constexpr size_t kMaxPayload = 64;
    void feed(const uint8_t* p, size_t n, Bytes& data, std::vector<Event>& events);

  private:
    enum class State : uint8_t { Data, Iac, Verb, SbOption, Sb, SbIac };
    State state_ = State::Data;
    uint8_t verb_ = 0;
    uint8_t sbOption_ = 0;
    Bytes sb_;
};

// Data for the wire: every IAC doubled.
void escape(const uint8_t* p, size_t n, Bytes& out);
// As much of p as fits room bytes escaped into out (an IAC is never split);
// gives the data bytes taken and sets written.
size_t escapeInto(const uint8_t* p, size_t n, uint8_t* out, size_t room, size_t& written);
// "SET-CONTROL DTR-ON", "SET-BAUDRATE 9600": a command for the trace.
std::string describeCommand(uint8_t command, const uint8_t* value, size_t n);
// IAC SB COM-PORT-OPTION command value IAC SE, the value's IACs doubled.
Bytes comPortCommand(uint8_t command, const uint8_t* value, size_t n);

// What the client knows of the server: the options agreed, the answers
// counted, the last modem and line state reported.
class ClientSession {
  public:
    // The client's opening requests.
    Bytes start();
    // Takes server bytes: data bytes are appended to data, the negotiation
    // answers due to the server to reply.
    void receive(const uint8_t* p, size_t n, Bytes& data, Bytes& reply);

    bool comPortAgreed() const { return us_[kComPortIndex]; }
    bool comPortRefused() const { return comPortRefused_; }
    bool negotiationSettled() const { return comPortAgreed() || comPortRefused_; }
    uint32_t answers(Answer a) const { return answers_[static_cast<size_t>(a)]; }
    // Last value of each answer (the baud rate in full; the others one byte).
    uint32_t lastValue(Answer a) const { return values_[static_cast<size_t>(a)]; }
    uint8_t modemState() const { return modemState_; }
    bool modemStateKnown() const { return modemStateKnown_; }
    uint8_t lineState() const { return lineState_; }
    bool suspended() const { return suspended_; } // FLOWCONTROL-SUSPEND in force
    // The options agreed, for the trace: "BINARY in/out, SGA in/out, COM-PORT
    // agreed", a side that is off left out.
    std::string optionsText() const;

  private:
    static constexpr size_t kComPortIndex = 2;
    static int indexOf(uint8_t option); // -1: an option the client does not take
    void negotiate(uint8_t verb, uint8_t option, Bytes& reply);
    void subnegotiation(uint8_t option, const Bytes& payload);

    Decoder decoder_;
    std::vector<Event> events_;
    // Per option taken (BINARY, SGA, COM-PORT): enabled on our side / theirs,
    // and asked for by us and not yet answered.
    std::array<bool, 3> us_{}, them_{}, usAsked_{}, themAsked_{};
    bool comPortRefused_ = false;
    std::array<uint32_t, static_cast<size_t>(Answer::Count)> answers_{};
    std::array<uint32_t, static_cast<size_t>(Answer::Count)> values_{};
    uint8_t modemState_ = 0;
    bool modemStateKnown_ = false;
    uint8_t lineState_ = 0;
    bool suspended_ = false;
};

} // namespace os::detail::telnet
