// The serial core: one dispatcher from a checked request to a kind's
// operations table, the answers it writes, and the operations of a port
// whose settings are kept in memory.
#include "driver_model.h"

#include <cstring>

namespace os::detail {

bool hasOperation(const SerialOps& ops, SerialOp op) {
    switch (op) {
    case SerialOp::SetLineControl:
        return ops.setLine;
    case SerialOp::SetBitRate:
        return ops.setBitRate;
    case SerialOp::SetBreak:
        return ops.setBreak;
    case SerialOp::SetModemControl:
        return ops.setModemLines;
    case SerialOp::StartTransmit:
        return ops.startTransmit;
    case SerialOp::SetDcb:
        return ops.setDcb;
    case SerialOp::GetLineControl:
        return ops.getLine;
    case SerialOp::GetBitRate:
        return ops.getBitRate;
    case SerialOp::GetCommStatus:
        return ops.getTransmitStatus;
    case SerialOp::GetModemInput:
        return ops.getModemInputs;
    case SerialOp::GetInQueueCount:
        return ops.getInQueueCount;
    case SerialOp::GetDcb:
        return ops.getDcb;
    case SerialOp::FlushInput:
    case SerialOp::FlushOutput:
        return ops.flush;
    }
    return false;
}

namespace {

// Carries out a get through ops and writes the answer packet.
APIRET answerGet(const SerialOps& ops, SerialPort& port, const SerialRequest& r) {
    uint8_t* answer = r.data;
    APIRET rc = NO_ERROR;
    switch (r.op) {
    case SerialOp::GetLineControl: {
        LINECONTROL line{};
        if (!(rc = ops.getLine(port, line))) putLineControl(answer, line, line.fTransBreak != 0);
        break;
    }
    case SerialOp::GetBitRate: {
        uint32_t rate = 0;
        BitRateRange range = ops.rates;
        if (!(rc = ops.getBitRate(port, rate, range))) putBitRate(answer, rate, range);
        break;
    }
    case SerialOp::GetCommStatus:
        rc = ops.getTransmitStatus(port, answer[0]);
        break;
    case SerialOp::GetModemInput:
        rc = ops.getModemInputs(port, answer[0]);
        break;
    case SerialOp::GetInQueueCount: {
        size_t waiting = 0;
        if (!(rc = ops.getInQueueCount(port, waiting))) putInQueueCount(answer, waiting);
        break;
    }
    case SerialOp::GetDcb: {
        DCBINFO dcb{};
        if (!(rc = ops.getDcb(port, dcb))) putDcb(answer, dcb);
        break;
    }
    default:
        return ERROR_NOT_SUPPORTED;
    }
    return rc;
}

// Carries out a set through ops; once done, writes its zero answer.
APIRET carryOutSet(const SerialOps& ops, SerialPort& port, const SerialRequest& r) {
    APIRET rc = NO_ERROR;
    switch (r.op) {
    case SerialOp::SetLineControl:
        rc = ops.setLine(port, r.line);
        break;
    case SerialOp::SetBitRate:
        rc = ops.setBitRate(port, r.bitRate);
        break;
    case SerialOp::SetBreak:
        rc = ops.setBreak(port, r.breakOn);
        break;
    case SerialOp::SetModemControl:
        rc = ops.setModemLines(port, r.lines);
        break;
    case SerialOp::StartTransmit:
        rc = ops.startTransmit(port);
        break;
    case SerialOp::SetDcb:
        rc = ops.setDcb(port, r.dcb);
        break;
    case SerialOp::FlushInput:
        rc = ops.flush(port, SerialQueue::Input);
        break;
    case SerialOp::FlushOutput:
        rc = ops.flush(port, SerialQueue::Output);
        break;
    default:
        return answerGet(ops, port, r);
    }
    if (rc == NO_ERROR) putDone(r);
    return rc;
}

} // namespace

APIRET dispatchRequest(const SerialOps& ops, SerialPort& port, const SerialRequest& request) {
    if (!hasOperation(ops, request.op)) return ERROR_NOT_SUPPORTED;
    return carryOutSet(ops, port, request);
}

APIRET serialRequest(const SerialOps& ops, SerialPort& port, uint32_t category, uint32_t function,
                     const void* param, uint32_t paramMax, void* data, uint32_t dataMax) {
    SerialRequest request;
    if (APIRET rc = decodeRequest(category, function, param, paramMax, data, dataMax, request,
                                  ops.rates, &ops))
        return rc;
    return carryOutSet(ops, port, request);
}

// ---- Settings kept in memory ----------------------------------------------------

namespace {

KeptSerialPort& kept(SerialPort& port) {
    return static_cast<KeptSerialPort&>(port);
}

bool sameLine(const LINECONTROL& a, const LINECONTROL& b) {
    return a.bDataBits == b.bDataBits && a.bParity == b.bParity && a.bStopBits == b.bStopBits;
}

} // namespace

constinit const SerialOps kKeptStateOps{
    .rates = kKeptStateRates,
    .setLine =
        [](SerialPort& p, const LINECONTROL& line) {
            SerialState& s = kept(p).state;
            kept(p).changed.line |= !sameLine(s.line, line);
            s.line = line;
            return APIRET{NO_ERROR};
        },
    .setBitRate =
        [](SerialPort& p, uint32_t rate) {
            SerialState& s = kept(p).state;
            kept(p).changed.bitRate |= s.bitRate != rate;
            s.bitRate = rate;
            return APIRET{NO_ERROR};
        },
    .setBreak =
        [](SerialPort& p, bool on) {
            SerialState& s = kept(p).state;
            kept(p).changed.breakOn |= s.breakOn != on;
            s.breakOn = on;
            return APIRET{NO_ERROR};
        },
    .setModemLines =
        [](SerialPort& p, LineChange change) {
            SerialState& s = kept(p).state;
            kept(p).changed.lines |= setLines(s, change.appliedTo(s.lines));
            return APIRET{NO_ERROR};
        },
    .startTransmit =
        [](SerialPort& p) {
            kept(p).state.xoffHeld = false;
            kept(p).changed.startTransmit = true;
            return APIRET{NO_ERROR};
        },
    .setDcb =
        [](SerialPort& p, const DCBINFO& dcb) {
            SerialState& s = kept(p).state;
            kept(p).changed.dcb |= std::memcmp(&s.dcb, &dcb, sizeof dcb) != 0;
            s.dcb = dcb;
            kept(p).changed.lines |= setLines(s, linesOf(dcb));
            return APIRET{NO_ERROR};
        },
    .getLine =
        [](SerialPort& p, LINECONTROL& line) {
            const SerialState& s = kept(p).state;
            line = s.line;
            line.fTransBreak = s.breakOn ? 1 : 0;
            return APIRET{NO_ERROR};
        },
    .getBitRate =
        [](SerialPort& p, uint32_t& rate, BitRateRange&) {
            rate = kept(p).state.bitRate;
            return APIRET{NO_ERROR};
        },
    .getTransmitStatus =
        [](SerialPort& p, uint8_t& status) {
            status = kept(p).state.xoffHeld ? TX_WAITING_FOR_XON : 0;
            return APIRET{NO_ERROR};
        },
    .getModemInputs =
        [](SerialPort& p, uint8_t& inputs) {
            inputs = kept(p).state.modemInputs;
            return APIRET{NO_ERROR};
        },
    .getInQueueCount =
        [](SerialPort& p, size_t& waiting) {
            waiting = kept(p).queued;
            return APIRET{NO_ERROR};
        },
    .getDcb =
        [](SerialPort& p, DCBINFO& dcb) {
            dcb = kept(p).state.dcb;
            return APIRET{NO_ERROR};
        },
    .flush =
        [](SerialPort& p, SerialQueue queue) {
            (queue == SerialQueue::Input ? kept(p).changed.flushInput
                                         : kept(p).changed.flushOutput) = true;
            return APIRET{NO_ERROR};
        },
};

SerialChange applyRequest(SerialState& state, const SerialRequest& request, size_t queued) {
    KeptSerialPort port;
    port.state = state;
    port.queued = queued;
    dispatchRequest(kKeptStateOps, port, request);
    state = port.state;
    return port.changed;
}

} // namespace os::detail
