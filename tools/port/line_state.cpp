/*
 * Reads what the driver holds for a port and turns it into text or back into settings. Each part
 * is asked for with its own request, so one that fails stays empty in the LineState while the
 * others are still filled in. The readLineState overloads all end in the one that takes a handle.
 * refusals compares such a state with the settings asked for, so the state must be read after the
 * set.
 */
#include "port/line_state.h"

#include "port/open.h"

#include <comport_os.h>

namespace tool {

namespace {

#pragma pack(push, 1)
// Packed, the fields take 4+1+4+1+4+1 = 15 bytes; with natural alignment they would take 24, and
// the fields after the first fraction would be read from the wrong offsets.
struct BitRateInfo { // ASYNC_EXTGETBAUDRATE
    uint32_t current;
    uint8_t currentFraction;
    uint32_t minimum;
    uint8_t minimumFraction;
    uint32_t maximum;
    uint8_t maximumFraction;
};
#pragma pack(pop)
static_assert(sizeof(BitRateInfo) == 15);

// One request without parameters, its answer read into a Packet. Handle 0 means no port and gives
// nullopt without a call. The packet starts zeroed, so bytes the driver leaves unwritten read as
// 0.
template <typename Packet>
std::optional<Packet> query(HFILE handle, uint32_t function) {
    Packet packet{};
    uint32_t length = sizeof packet;
    if (handle == 0 || DosDevIOCtl(handle, IOCTL_ASYNC, function, nullptr, 0, nullptr, &packet,
                                   sizeof packet, &length) != NO_ERROR)
        return std::nullopt;
    return packet;
}

// The driver's parity codes (none, odd, even, mark, space) in SetComPortInfo's order.
constexpr int32_t kParityByDriverCode[] = {0, 2, 1, 3, 4};
constexpr char kParityLetter[] = {'N', 'E', 'O', 'M', 'S'}; // by SetComPortInfo's code

std::string frameText(int32_t dataBits, int32_t parity, const char* stop) {
    // The range check keeps the index inside the table: an unknown parity of -1 shows as '?',
    // giving "8?1".
    const char p = parity >= 0 && parity <= 4 ? kParityLetter[parity] : '?';
    return std::to_string(dataBits) + p + stop;
}

const char* stopText(uint8_t code) {
    return code == STOPBITS_1_5 ? "1.5" : code == STOPBITS_2 ? "2" : "1";
}

} // namespace

LineState readLineState(HFILE handle) {
    LineState s;
    // A current rate of 0 counts as not told, and the range is then left out with it.
    if (const auto rate = query<BitRateInfo>(handle, ASYNC_EXTGETBAUDRATE); rate && rate->current) {
        s.bitRate = rate->current;
        s.minimumRate = rate->minimum;
        s.maximumRate = rate->maximum;
    }
    // Data or stop bits out of range discard the whole frame, while an unknown parity code only
    // turns the parity into -1.
    if (const auto line = query<LINECONTROL>(handle, ASYNC_GETLINECTRL);
        line && line->bDataBits >= 5 && line->bDataBits <= 8 && line->bStopBits <= STOPBITS_2) {
        // Driver code 1 (odd) becomes 2 and code 2 (even) becomes 1; the bound keeps a larger code
        // from reading past the table.
        const int32_t parity =
            line->bParity <= PARITY_SPACE ? kParityByDriverCode[line->bParity] : -1;
        s.frame = Frame{line->bDataBits, parity, line->bStopBits};
    }
    if (const auto dcb = query<DCBINFO>(handle, ASYNC_GETDCBINFO)) {
        s.rtsCts = (dcb->fbCtlHndShake & MODE_CTS_HANDSHAKE) != 0;
        s.xonXoff = (dcb->fbFlowReplace & (MODE_AUTO_TRANSMIT | MODE_AUTO_RECEIVE)) != 0;
    }
    s.modemInputs = query<uint8_t>(handle, ASYNC_GETMODEMINPUT);
    return s;
}

LineState readLineState(ComPort* port) {
    return readLineState(static_cast<HFILE>(ComPort_QueryCOMHandle(port)));
}

LineState readLineState(const PortTarget& target) {
    const OwnHandle own(target.openName);
    return own ? readLineState(own.get()) : LineState{};
}

std::string formatLine(const LineSettings& line) {
    // LineSettings counts stop bits as 1 or 2, whereas Frame holds STOPBITS codes, so the two need
    // different conversions.
    return std::to_string(line.bitRate) + " " +
           frameText(line.dataBits, line.parity, line.stopBits == 2 ? "2" : "1");
}

std::string formatFrame(const std::optional<Frame>& frame) {
    if (!frame) return "unknown";
    return frameText(frame->dataBits, frame->parity, stopText(frame->stopBits));
}

LineSettings asSettings(const LineState& state, const LineSettings& otherwise) {
    LineSettings line = otherwise;
    if (state.bitRate) line.bitRate = *state.bitRate;
    // The frame is taken whole or not at all: with an unknown parity, the data and stop bits of
    // `otherwise` stay too.
    if (state.frame && state.frame->parity >= 0) {
        line.dataBits = state.frame->dataBits;
        line.parity = state.frame->parity;
        line.stopBits = state.frame->stopBits == STOPBITS_1 ? 1 : 2;
    }
    return line;
}

std::vector<std::string> refusals(const LineSettings& asked, const LineState& held) {
    std::vector<std::string> out;
    // A rate the driver made a little off was taken; the read-back shows it as made.
    if (held.bitRate) {
        // Signed 64-bit arithmetic, so a lower held rate gives a negative difference instead of
        // wrapping. Asked 230400 and held 9600 give -220800, and 22080000 is compared with the
        // tolerance times 230400.
        const auto off = static_cast<long long>(*held.bitRate) - asked.bitRate;
        if ((off < 0 ? -off : off) * 100 > OS_BITRATE_TOLERANCE_PERCENT * 1LL * asked.bitRate)
            out.push_back("bit rate " + std::to_string(asked.bitRate) +
                          " refused by the driver; the port stays at " +
                          std::to_string(*held.bitRate));
    }
    const LineSettings took = asSettings(held, asked);
    // With an unknown parity `took` equals `asked`, so only the last test reports that case. The
    // text drops the rate and the space: "115200 8N1" loses 7 characters and leaves "8N1".
    if (held.frame && (took.dataBits != asked.dataBits || took.parity != asked.parity ||
                       took.stopBits != asked.stopBits || held.frame->parity < 0))
        out.push_back(formatLine(asked).substr(std::to_string(asked.bitRate).size() + 1) +
                      " refused by the driver; the port stays at " + formatFrame(held.frame));
    return out;
}

std::string formatModemLines(const std::optional<uint8_t>& inputs) {
    if (!inputs) return "not readable on this device";
    auto line = [&](const char* name, uint8_t bit) {
        return std::string(name) + ((*inputs & bit) ? " on" : " off");
    };
    return line("CTS", CTS_ON) + ", " + line("DSR", DSR_ON) + ", " + line("RI", RI_ON) + ", " +
           line("DCD", DCD_ON);
}

} // namespace tool
