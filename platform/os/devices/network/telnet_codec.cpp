/*
 * Turns the server's byte stream into plain data, negotiation replies and session facts, and
 * builds the commands that go the other way. ClientSession::receive runs the bytes through its
 * Decoder, which splits off data and queues events; negotiation events then update the option
 * flags and may add a reply, while Com Port Control payloads update the stored answers and line
 * states. Nothing here does I/O or locks: replies and commands are returned as bytes for the
 * caller to send, and callers must serialise access to a session. Call start before feeding server
 * bytes, since it marks which options await an answer.
 */
#include "telnet_codec.h"

namespace os::detail::telnet {

// The value matters for SET-CONTROL alone, where ranges form groups: 8 (DTR on) and 9 (DTR off)
// both give Dtr, so a counter tells that the group was answered and lastValue tells with what.
// Count means no counter exists for the command.
Answer answerOf(uint8_t command, uint8_t value) {
    switch (command) {
    case kSetBaudRate:
        return Answer::BaudRate;
    case kSetDataSize:
        return Answer::DataSize;
    case kSetParity:
        return Answer::Parity;
    case kSetStopSize:
        return Answer::StopSize;
    case kPurgeData:
        return Answer::Purge;
    case kSetControl:
        if (value <= 3) return Answer::FlowOut;
        if (value <= 6) return Answer::Break;
        if (value <= 9) return Answer::Dtr;
        if (value <= 12) return Answer::Rts;
        if (value <= 19) return Answer::FlowIn;
        return Answer::Count;
    default:
        return Answer::Count;
    }
}

void Decoder::feed(const uint8_t* p, size_t n, Bytes& data, std::vector<Event>& events) {
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = p[i];
        switch (state_) {
        case State::Data:
            if (b == kIAC)
                state_ = State::Iac;
            else
                data.push_back(b);
            break;
        case State::SbIac:
            if (b == kIAC) {
                // Bytes past the limit are dropped but still parsed, so the end of an oversized
                // subnegotiation is found and the data after it stays in step.
                if (sb_.size() < kMaxPayload) sb_.push_back(b);
                state_ = State::Sb;
                break;
            }
            // Queued before the byte is examined, because SE and any other command both end the
            // payload. IAC SB 44 107 16 IAC WILL 0 gives a subnegotiation with payload 107 16,
            // then the negotiation WILL 0.
            events.push_back({Event::Kind::Subnegotiation, 0, sbOption_, sb_});
            sb_.clear();
            if (b == kSE) {
                state_ = State::Data;
                break;
            }
            // Any other command ends the subnegotiation and is taken as itself.
            [[fallthrough]];
        case State::Iac:
            // A byte falling through from SbIac cannot be IAC, as that case consumed it, so a
            // subnegotiation adds no 0xFF to the data.
            if (b == kIAC) {
                data.push_back(b);
                state_ = State::Data;
            } else if (b >= kWILL) {
                // Here b is 251 to 254, the four verbs, since 255 was taken above; the option byte
                // may arrive in a later call.
                verb_ = b;
                state_ = State::Verb;
            } else if (b == kSB) {
                state_ = State::SbOption;
            } else {
                events.push_back({Event::Kind::Command, b, 0, {}});
                state_ = State::Data;
            }
            break;
        case State::Verb:
            events.push_back({Event::Kind::Negotiation, verb_, b, {}});
            state_ = State::Data;
            break;
        case State::SbOption:
            sbOption_ = b;
            sb_.clear();
            state_ = State::Sb;
            break;
        case State::Sb:
            if (b == kIAC)
                state_ = State::SbIac;
            else if (sb_.size() < kMaxPayload)
                sb_.push_back(b);
            break;
        }
    }
}

void escape(const uint8_t* p, size_t n, Bytes& out) {
    // The slack covers a few doubled IACs: 640 bytes reserve 658, enough for 18 of them. More
    // simply make the vector grow.
    out.reserve(out.size() + n + n / 64 + 8);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(p[i]);
        if (p[i] == kIAC) out.push_back(kIAC);
    }
}

// With bytes 1 255 2 and room 2, the 1 is copied, the 255 needs two places and stops the loop:
// written is 1 and the result is 1, where the caller resumes. A room of 1 makes no progress on a
// leading IAC.
size_t escapeInto(const uint8_t* p, size_t n, uint8_t* out, size_t room, size_t& written) {
    size_t i = 0, w = 0;
    for (; i < n; ++i) {
        const size_t length = p[i] == kIAC ? 2 : 1;
        if (w + length > room) break;
        out[w++] = p[i];
        if (length == 2) out[w++] = kIAC;
    }
    written = w;
    return i;
}

std::string describeCommand(uint8_t command, const uint8_t* value, size_t n) {
    static const char* const names[] = {"?",
                                        "SET-BAUDRATE",
                                        "SET-DATASIZE",
                                        "SET-PARITY",
                                        "SET-STOPSIZE",
                                        "SET-CONTROL",
                                        "NOTIFY-LINESTATE",
                                        "NOTIFY-MODEMSTATE",
                                        "FLOWCONTROL-SUSPEND",
                                        "FLOWCONTROL-RESUME",
                                        "SET-LINESTATE-MASK",
                                        "SET-MODEMSTATE-MASK",
                                        "PURGE-DATA"};
    static const char* const controls[] = {
        "FLOW-REQUEST",   "FLOW-NONE",      "FLOW-XONXOFF", "FLOW-HARDWARE",  "BREAK-REQUEST",
        "BREAK-ON",       "BREAK-OFF",      "DTR-REQUEST",  "DTR-ON",         "DTR-OFF",
        "RTS-REQUEST",    "RTS-ON",         "RTS-OFF",      "INFLOW-REQUEST", "INFLOW-NONE",
        "INFLOW-XONXOFF", "INFLOW-HARDWARE"};
    // Both tables are indexed by the protocol number, so their order must match the enums; numbers
    // beyond them are printed as decimals.
    std::string out =
        command < std::size(names) ? names[command] : "COMMAND-" + std::to_string(command);
    if (command == kSetBaudRate && n >= 4) {
        out += " " + std::to_string(uint32_t{value[0]} << 24 | uint32_t{value[1]} << 16 |
                                    uint32_t{value[2]} << 8 | value[3]);
    } else if (command == kSetControl && n >= 1 && value[0] < std::size(controls)) {
        out += std::string(" ") + controls[value[0]];
    } else if (n >= 1) {
        out += " " + std::to_string(value[0]);
    }
    return out;
}

// DTR on becomes 255 250 44 5 8 255 240. Only the value is escaped, so a bit rate containing a 255
// byte cannot end the sequence early.
Bytes comPortCommand(uint8_t command, const uint8_t* value, size_t n) {
    Bytes out{kIAC, kSB, kComPort, command};
    escape(value, n, out);
    out.push_back(kIAC);
    out.push_back(kSE);
    return out;
}

// The index selects the slot in all four option arrays, and must agree with the order used in
// start and optionsText.
int ClientSession::indexOf(uint8_t option) {
    switch (option) {
    case kBinary:
        return 0;
    case kSuppressGoAhead:
        return 1;
    case kComPort:
        return static_cast<int>(kComPortIndex);
    default:
        return -1;
    }
}

Bytes ClientSession::start() {
    Bytes out;
    // BINARY and SUPPRESS-GO-AHEAD both ways (indexes 0 and 1).
    const uint8_t bothWays[] = {kBinary, kSuppressGoAhead};
    for (size_t i = 0; i < 2; ++i) {
        out.insert(out.end(), {kIAC, kWILL, bothWays[i], kIAC, kDO, bothWays[i]});
        // Recording the request makes the server's agreeing DO or WILL count as its answer, so
        // negotiate sends nothing back.
        usAsked_[i] = themAsked_[i] = true;
    }
    out.insert(out.end(), {kIAC, kWILL, kComPort});
    usAsked_[kComPortIndex] = true;
    return out;
}

std::string ClientSession::optionsText() const {
    static const char* const names[] = {"BINARY", "SGA", "COM-PORT"};
    std::string out;
    for (size_t i = 0; i < 3; ++i) {
        if (!us_[i] && !them_[i]) continue;
        if (!out.empty()) out += ", ";
        out += names[i];
        out += us_[i] && them_[i] ? " both ways" : us_[i] ? " ours" : " theirs";
    }
    if (comPortRefused_) out += out.empty() ? "COM-PORT refused" : ", COM-PORT refused";
    return out.empty() ? "none" : out;
}

void ClientSession::receive(const uint8_t* p, size_t n, Bytes& data, Bytes& reply) {
    // Events are handled within the call that decoded them; a sequence cut between calls lives in
    // the decoder, not here.
    events_.clear();
    decoder_.feed(p, n, data, events_);
    for (const Event& e : events_) {
        if (e.kind == Event::Kind::Negotiation)
            negotiate(e.verb, e.option, reply);
        else if (e.kind == Event::Kind::Subnegotiation)
            subnegotiation(e.option, e.payload);
    }
}

// WILL and WONT change the server's side (them_), DO and DONT ours (us_). After start, the first
// DO BINARY sets us_ silently; a repeated one changes nothing and draws no reply.
void ClientSession::negotiate(uint8_t verb, uint8_t option, Bytes& reply) {
    auto answer = [&](uint8_t v) { reply.insert(reply.end(), {kIAC, v, option}); };
    const int index = indexOf(option);
    if (index < 0) {
        // Refused: WILL draws DONT, DO draws WONT; WONT and DONT leave it off.
        if (verb == kWILL) answer(kDONT);
        if (verb == kDO) answer(kWONT);
        return;
    }
    const auto i = static_cast<size_t>(index);
    switch (verb) {
    case kWILL:
        if (!them_[i]) {
            them_[i] = true;
            if (!themAsked_[i]) answer(kDO);
            themAsked_[i] = false;
        }
        break;
    case kWONT:
        if (them_[i]) {
            them_[i] = false;
            answer(kDONT);
        }
        // Cleared even when the option was already off: that is a refusal of our request, and a
        // later WILL must then be answered with DO.
        themAsked_[i] = false;
        break;
    case kDO:
        if (!us_[i]) {
            us_[i] = true;
            if (!usAsked_[i]) answer(kWILL);
            usAsked_[i] = false;
            if (i == kComPortIndex) comPortRefused_ = false;
        }
        break;
    case kDONT:
        if (us_[i]) {
            us_[i] = false;
            answer(kWONT);
        }
        usAsked_[i] = false;
        // Set both when the offer is turned down and when an agreed option is withdrawn; a later
        // DO lifts it.
        if (i == kComPortIndex) comPortRefused_ = true;
        break;
    default:
        break;
    }
}

void ClientSession::subnegotiation(uint8_t option, const Bytes& payload) {
    // Server numbers start above the offset, so 100 and below are ignored.
    if (option != kComPort || payload.empty() || payload[0] <= kServerOffset) return;
    const uint8_t command = static_cast<uint8_t>(payload[0] - kServerOffset);
    const uint8_t* v = payload.data() + 1;
    const size_t n = payload.size() - 1;
    switch (command) {
    case kNotifyModemState:
        if (n < 1) return;
        modemState_ = v[0];
        modemStateKnown_ = true;
        return;
    case kNotifyLineState:
        if (n >= 1) lineState_ = v[0];
        return;
    case kFlowControlSuspend:
        suspended_ = true;
        return;
    case kFlowControlResume:
        suspended_ = false;
        return;
    case kSetBaudRate:
        // All four bytes are read below, so a shorter answer is dropped and not counted.
        if (n < 4) return;
        break;
    default:
        if (n < 1) return;
        break;
    }
    const Answer a = answerOf(command, n > 0 ? v[0] : 0);
    // Count is one past the end of the arrays; answers without a counter, such as those to the
    // mask commands, stop here.
    if (a == Answer::Count) return;
    const size_t k = static_cast<size_t>(a);
    // Payload 101 0 0 37 128 gives command 1 and the value 37 * 256 + 128 = 9600.
    values_[k] = command == kSetBaudRate
                     ? (uint32_t{v[0]} << 24 | uint32_t{v[1]} << 16 | uint32_t{v[2]} << 8 | v[3])
                     : (n > 0 ? v[0] : 0);
    // Raised even when the value repeats, so a new answer can be told from an old one; zero means
    // the server has not answered yet, which serverView relies on.
    ++answers_[k];
}

} // namespace os::detail::telnet
