#include "port/line_state.h"

#include "port/open.h"

namespace tool {

namespace {

std::string formatFrame(const LineSettings& line) {
    static const char parity[] = {'N', 'E', 'O', 'M', 'S'};
    const char p = (line.parity >= 0 && line.parity <= 4) ? parity[line.parity] : '?';
    return std::to_string(line.dataBits) + p + std::to_string(line.stopBits);
}

bool sameFrame(const LineSettings& a, const LineSettings& b) {
    return a.dataBits == b.dataBits && a.parity == b.parity && a.stopBits == b.stopBits;
}

} // namespace

std::string formatLine(const LineSettings& line) {
    return std::to_string(line.bitRate) + " " + formatFrame(line);
}

LineSettings heldLine(ComPort* port, const LineSettings& asked) {
    LineSettings held = asked;
    const auto handle = static_cast<HFILE>(ComPort_QueryCOMHandle(port));
    if (handle == 0) return held;
    uint8_t rate[15] = {};
    uint32_t length = sizeof rate;
    if (DosDevIOCtl(handle, IOCTL_ASYNC, ASYNC_EXTGETBAUDRATE, nullptr, 0, nullptr, rate,
                    sizeof rate, &length) == NO_ERROR) {
        const uint32_t current = uint32_t{rate[0]} | uint32_t{rate[1]} << 8 |
                                 uint32_t{rate[2]} << 16 | uint32_t{rate[3]} << 24;
        if (current != 0) held.bitRate = current;
    }
    LINECONTROL line{};
    length = sizeof line;
    if (DosDevIOCtl(handle, IOCTL_ASYNC, ASYNC_GETLINECTRL, nullptr, 0, nullptr, &line, sizeof line,
                    &length) == NO_ERROR &&
        line.bDataBits >= 5 && line.bDataBits <= 8) {
        // Parity as SetComPortInfo numbers it (0 none, 1 even, 2 odd), then
        // mark and space; 1.5 stop bits are the long stop of 5-bit characters.
        static const int32_t parity[] = {0, 2, 1, 3, 4};
        held.dataBits = line.bDataBits;
        held.parity = line.bParity < 5 ? parity[line.bParity] : -1;
        held.stopBits = line.bStopBits == STOPBITS_1 ? 1 : 2;
    }
    return held;
}

std::vector<std::string> refusals(const LineSettings& asked, const LineSettings& held) {
    std::vector<std::string> out;
    // A rate the driver made a little off (the services layer takes 3%) was
    // taken; the read-back shows it as made.
    const auto off = static_cast<long long>(held.bitRate) - asked.bitRate;
    if ((off < 0 ? -off : off) * 100 > 3LL * asked.bitRate)
        out.push_back("bit rate " + std::to_string(asked.bitRate) +
                      " refused by the driver; the port stays at " + std::to_string(held.bitRate));
    if (!sameFrame(held, asked))
        out.push_back(formatFrame(asked) + " refused by the driver; the port stays at " +
                      formatFrame(held));
    return out;
}

std::optional<LineSettings> readLineSettings(const PortTarget& target) {
    const OwnHandle own(target.openName);
    if (!own) return std::nullopt;
    const HFILE handle = own.get();
    LINECONTROL lc{};
    uint8_t rate[15] = {};
    uint32_t lcLength = sizeof lc, rateLength = sizeof rate;
    const bool read = DosDevIOCtl(handle, IOCTL_ASYNC, ASYNC_GETLINECTRL, nullptr, 0, nullptr, &lc,
                                  sizeof lc, &lcLength) == NO_ERROR &&
                      DosDevIOCtl(handle, IOCTL_ASYNC, ASYNC_EXTGETBAUDRATE, nullptr, 0, nullptr,
                                  rate, sizeof rate, &rateLength) == NO_ERROR;
    if (!read) return std::nullopt;
    // The driver's parity codes (none, odd, even, mark, space) in SetComPortInfo's order.
    static constexpr int32_t parity[] = {0, 2, 1, 3, 4};
    LineSettings line;
    line.bitRate = static_cast<uint32_t>(rate[0] | rate[1] << 8 | rate[2] << 16 | rate[3] << 24);
    if (line.bitRate == 0) line.bitRate = LineSettings{}.bitRate;
    if (lc.bDataBits >= 5 && lc.bDataBits <= 8) line.dataBits = lc.bDataBits;
    line.parity = lc.bParity <= PARITY_SPACE ? parity[lc.bParity] : 0;
    line.stopBits = lc.bStopBits == STOPBITS_2 ? 2 : 1;
    return line;
}

std::string formatModemLines(uint32_t status) {
    auto line = [status](const char* name, uint32_t bit) {
        return std::string(name) + ((status & bit) ? " on" : " off");
    };
    return line("CTS", CTS_ON) + ", " + line("DSR", DSR_ON) + ", " + line("RI", RI_ON) + ", " +
           line("DCD", DCD_ON);
}

} // namespace tool
