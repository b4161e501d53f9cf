// The serial driver requests on a network port, on the driver model: the
// model checks each request and keeps the port's state; what a set changed
// goes to the server.
//
// RFC 2217: bit rate, data bits, parity and stop bits go out as SET-BAUDRATE,
// SET-DATASIZE, SET-PARITY and SET-STOPSIZE; DTR, RTS, break and the flow
// control of the device control block as SET-CONTROL; the flushes as
// PURGE-DATA. The modem inputs are the last NOTIFY-MODEMSTATE of the server,
// so reading them costs no round trip; the transmit status shows the
// server's FLOWCONTROL-SUSPEND as a held transmission; line settings and bit
// rate are the server's last answers where it gave them. Until the server
// has said (or a set of ours has gone out) a setting is unknown: its get
// fails with ERROR_TIMEOUT, and the first set sends it whatever it is.
// A request returns within kAnswerTimeoutMs of being made, all its commands
// and their answers together.
//
// Raw TCP, and a server that refused COM-PORT-OPTION, carry data only: the requests change the
// model's state and nothing on the wire, as on a pseudo-terminal; the modem inputs read CTS and DSR
// on, and carrier while the connection stands. Nothing tells such a port's line: its gets fail
// with ERROR_TIMEOUT until a set has given the model a value of the caller's own.
#include "network.h"

#include "services/guarded.h"

#include <optional>

namespace os::detail {

namespace {

using telnet::Answer;

constexpr uint8_t kRawLinesConnected = DCD_ON | DSR_ON | CTS_ON;
constexpr uint8_t kRawLinesClosed = DSR_ON | CTS_ON;
constexpr uint8_t kModemLineBits = 0xF0; // the lines; the low four bits are their changes

// Parity and stop bits: this layer's codes and RFC 2217's.
uint8_t parityToWire(uint8_t parity) {
    return static_cast<uint8_t>(parity + 1); // NONE ODD EVEN MARK SPACE are 1 to 5 there
}
uint8_t stopBitsToWire(uint8_t stop) {
    return stop == STOPBITS_1 ? 1 : stop == STOPBITS_2 ? 2 : 3;
}

uint8_t flowOut(const DCBINFO& d) {
    if (d.fbCtlHndShake & MODE_CTS_HANDSHAKE) return telnet::kControlHardwareOut;
    if (d.fbFlowReplace & MODE_AUTO_TRANSMIT) return telnet::kControlXonXoffOut;
    return telnet::kControlNoFlowOut;
}
uint8_t flowIn(const DCBINFO& d) {
    if (rtsOf(d) == RtsControl::Handshake) return telnet::kControlHardwareIn;
    if (d.fbFlowReplace & MODE_AUTO_RECEIVE) return telnet::kControlXonXoffIn;
    return telnet::kControlNoFlowIn;
}

} // namespace

struct NetworkDevice::ServerView {
    size_t queued = 0;
    uint8_t modemInputs = 0;
    bool suspended = false;
    bool comPort = false; // the option is agreed: requests go to the server
    std::optional<uint32_t> bitRate, dataBits, parity, stopBits; // the server's last answers
};

NetworkDevice::ServerView NetworkDevice::serverView() {
    std::lock_guard lock(mutex_);
    ServerView v;
    v.queued = received_.size() - receivedHead_;
    // Raw TCP and a refusing server tell no lines: those of a connection.
    if (!rfc2217_ || session_.comPortRefused()) {
        v.modemInputs = connected_ ? kRawLinesConnected : kRawLinesClosed;
        return v;
    }
    // A connection that has gone shows no lines, as a hung-up device.
    v.modemInputs = connected_ ? static_cast<uint8_t>(session_.modemState() & kModemLineBits) : 0;
    v.suspended = session_.suspended();
    v.comPort = session_.comPortAgreed();
    auto answered = [&](Answer a) -> std::optional<uint32_t> {
        if (!session_.answers(a)) return std::nullopt;
        return session_.lastValue(a);
    };
    v.bitRate = answered(Answer::BaudRate);
    v.dataBits = answered(Answer::DataSize);
    v.parity = answered(Answer::Parity);
    v.stopBits = answered(Answer::StopSize);
    return v;
}

namespace {

// The server's answers, where they name a setting the model knows; those
// become known.
void takeServerView(SerialState& s, const auto& v, auto& known) {
    s.modemInputs = v.modemInputs;
    s.xoffHeld = v.suspended;
    if (v.bitRate && *v.bitRate >= kMinBitRate && *v.bitRate <= kMaxBitRate) {
        s.bitRate = *v.bitRate;
        known.bitRate = true;
    }
    if (v.dataBits && *v.dataBits >= 5 && *v.dataBits <= 8) {
        s.line.bDataBits = static_cast<uint8_t>(*v.dataBits);
        known.dataBits = true;
    }
    if (v.parity && *v.parity >= 1 && *v.parity <= 5) {
        s.line.bParity = static_cast<uint8_t>(*v.parity - 1);
        known.parity = true;
    }
    if (v.stopBits && *v.stopBits >= 1 && *v.stopBits <= 3) {
        s.line.bStopBits = *v.stopBits == 1   ? STOPBITS_1
                           : *v.stopBits == 2 ? STOPBITS_2
                                              : STOPBITS_1_5;
        known.stopBits = true;
    }
}

} // namespace

APIRET NetworkDevice::ioctl(uint32_t category, uint32_t function, void* param, uint32_t paramMax,
                            void* data, uint32_t dataMax) {
    SerialRequest r;
    if (APIRET rc = decodeRequest(category, function, param, paramMax, data, dataMax, r)) return rc;
    return guarded([&] { return request(r); });
}

APIRET NetworkDevice::request(const SerialRequest& r) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    const ServerView view = serverView();
    SerialState before, after;
    SerialChange change;
    Known known;
    {
        std::lock_guard lock(stateMutex_);
        takeServerView(state_, view, known_);
        known = known_;
        const bool lineKnown = known.dataBits && known.parity && known.stopBits;
        if ((r.op == SerialOp::GetBitRate && !known.bitRate) ||
            (r.op == SerialOp::GetLineControl && !lineKnown))
            return ERROR_TIMEOUT; // the server has not said
        before = state_;
        change = applyRequest(state_, r, view.queued);
        after = state_;
        // What the server may not have yet goes out whatever the model held.
        if (r.op == SerialOp::SetBitRate && !known.bitRate) change.bitRate = true;
        if (r.op == SerialOp::SetLineControl && !lineKnown) change.line = true;
    }
    if (change.flushInput) discardReceived();
    Known sent;
    const APIRET rc = carry(before, after, change, known, sent, deadline);
    std::lock_guard lock(stateMutex_);
    // A port that carries data only knows what was set; a server, what it took.
    const bool set = !view.comPort && rc == NO_ERROR;
    known_.bitRate |= view.comPort ? sent.bitRate : set && change.bitRate;
    known_.dataBits |= view.comPort ? sent.dataBits : set && change.line;
    known_.parity |= view.comPort ? sent.parity : set && change.line;
    known_.stopBits |= view.comPort ? sent.stopBits : set && change.line;
    return rc;
}

APIRET NetworkDevice::carry(const SerialState& before, const SerialState& after,
                            const SerialChange& c, const Known& known, Known& sent,
                            Clock::time_point deadline) {
    using namespace telnet;
    APIRET rc = NO_ERROR;
    auto send = [&](uint8_t cmd, uint8_t value) {
        if (rc == NO_ERROR) rc = command(cmd, value, deadline);
        return rc == NO_ERROR;
    };
    if (c.bitRate) {
        const uint32_t r = after.bitRate;
        const uint8_t wire[4] = {static_cast<uint8_t>(r >> 24), static_cast<uint8_t>(r >> 16),
                                 static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r)};
        rc = command(kSetBaudRate, wire, sizeof wire, deadline);
        sent.bitRate = rc == NO_ERROR;
    }
    if (c.line) {
        if (!known.dataBits || before.line.bDataBits != after.line.bDataBits)
            sent.dataBits = send(kSetDataSize, after.line.bDataBits);
        if (!known.parity || before.line.bParity != after.line.bParity)
            sent.parity = send(kSetParity, parityToWire(after.line.bParity));
        if (!known.stopBits || before.line.bStopBits != after.line.bStopBits)
            sent.stopBits = send(kSetStopSize, stopBitsToWire(after.line.bStopBits));
    }
    if (c.breakOn) send(kSetControl, after.breakOn ? kControlBreakOn : kControlBreakOff);
    if (c.dcb) {
        if (flowOut(before.dcb) != flowOut(after.dcb)) send(kSetControl, flowOut(after.dcb));
        if (flowIn(before.dcb) != flowIn(after.dcb)) send(kSetControl, flowIn(after.dcb));
    }
    if (c.lines) {
        if (before.lines.dtr != after.lines.dtr)
            send(kSetControl, after.lines.dtr ? kControlDtrOn : kControlDtrOff);
        // Under RTS handshaking the server drives RTS itself.
        if (before.lines.rts != after.lines.rts && rtsOf(after.dcb) != RtsControl::Handshake)
            send(kSetControl, after.lines.rts ? kControlRtsOn : kControlRtsOff);
    }
    if (c.flushInput) send(kPurgeData, kPurgeReceive);
    if (c.flushOutput) send(kPurgeData, kPurgeTransmit);
    return rc;
}

DCBINFO NetworkDevice::dcb() {
    std::lock_guard lock(stateMutex_);
    return state_.dcb;
}

} // namespace os::detail
