/*
 * Answers terminal bytes as a Hayes modem would and carries those answers over an in-process
 * device or a pseudo-terminal. receive() hands each byte to commandByte() or onlineByte()
 * depending on online_; a finished line goes through execute() to command(), and all of them add
 * to one ModemOutput. Time comes in as an argument, so somebody must call tick() regularly or an
 * escape never completes. HayesModem has no lock: VirtualModemPort guards it with Shared::lock,
 * while PtyModemPort uses it from a single worker thread.
 */
#include "virtual_modem.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace tool {

namespace {

// S registers with a meaning here.
constexpr size_t kRegEscapeChar = 2; // the escape character, '+'
constexpr size_t kRegLineEnd = 3;    // carriage return
constexpr size_t kRegLineFeed = 4;   // line feed
constexpr size_t kRegBackspace = 5;  // backspace
constexpr size_t kRegGuardTime = 12; // escape guard time, fiftieths of a second

constexpr int kEscapeLength = 3;

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal number at text[i], if there is one; advances i past it.
std::optional<unsigned> number(std::string_view text, size_t& i) {
    // Without a digit i stays where it is, so the caller can treat the number as omitted.
    if (i >= text.size() || !isDigit(text[i])) return std::nullopt;
    unsigned value = 0;
    while (i < text.size() && isDigit(text[i])) {
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        // Clamping at each digit also rules out overflow: the value never exceeds 999 * 10 + 9 =
        // 9999 before it is cut. The remaining digits are still consumed, so they are not taken
        // for commands.
        if (value > 999) value = 999; // clamps: no register or mode goes this high
        ++i;
    }
    return value;
}

// Where "AT" (either letter in either case) begins, or npos: a modem ignores
// what comes before the attention code.
size_t attention(std::string_view line) {
    // Written as i + 1 < size() because size() - 1 would wrap around on an empty line.
    for (size_t i = 0; i + 1 < line.size(); ++i)
        if (upper(line[i]) == 'A' && upper(line[i + 1]) == 'T') return i;
    return std::string_view::npos;
}

uint64_t steadyMs() {
    using namespace std::chrono;
    // A steady clock, so that setting the system time can neither cut short nor stretch a guard
    // time.
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace

// Joins the output of two events in the order they happened. The later carrier state wins, and a
// later event without one keeps the earlier state.
void ModemOutput::append(const ModemOutput& later) {
    bytes += later.bytes;
    if (later.carrier) carrier = later.carrier;
}

// ---- HayesModem -------------------------------------------------------------

HayesModem::HayesModem(bool echo) : factoryEcho_(echo) {
    reset();
}

// Restores echo and the registers, but not the call, the line or DTR; Z and &F therefore hang up
// first when there is a call.
void HayesModem::reset() {
    echo_ = factoryEcho_;
    s_.fill(0);
    s_[kRegEscapeChar] = '+';
    s_[kRegLineEnd] = '\r';
    s_[kRegLineFeed] = '\n';
    s_[kRegBackspace] = '\b';
    s_[7] = 50; // seconds to wait for carrier
    s_[kRegGuardTime] = 50;
}

uint64_t HayesModem::guardMs() const {
    // A register value of 50 gives 50 * 20 = 1000 ms, and the largest, 255, gives 5100 ms.
    return uint64_t{s_[kRegGuardTime]} * 20;
}

std::string HayesModem::frame(std::string_view text) const {
    const char end[] = {static_cast<char>(s_[kRegLineEnd]), static_cast<char>(s_[kRegLineFeed])};
    // The length is passed because end has no terminating zero and a register may itself hold 0.
    std::string framed(end, 2);
    framed += text;
    framed.append(end, 2);
    return framed;
}

ModemOutput HayesModem::receive(std::string_view bytes, uint64_t nowMs) {
    ModemOutput out;
    for (char c : bytes) {
        // Tested anew for each byte, since a byte can change the mode in mid-buffer: in
        // "ATDT5\rhi" the line end places the call, and "hi" is already online data.
        if (online_)
            onlineByte(c, nowMs, out);
        else
            commandByte(c, nowMs, out);
    }
    return out;
}

ModemOutput HayesModem::tick(uint64_t nowMs) {
    ModemOutput out;
    // With a guard time of 1000 ms and the third escape character at 5000, a tick at 5990 does
    // nothing and one at 6000 answers OK. Clearing online_ and the count makes later ticks quiet.
    if (online_ && escapeCount_ == kEscapeLength && nowMs - lastByteMs_ >= guardMs()) {
        online_ = false; // online command mode: the call stays up
        escapeCount_ = 0;
        line_.clear();
        lineOverflow_ = false;
        out.bytes = frame("OK");
    }
    return out;
}

ModemOutput HayesModem::setDtr(bool on) {
    ModemOutput out;
    // Only the change from on to off counts. dtr_ starts as false, so a modem that was never told
    // about DTR is not hung up by a first "off".
    const bool fell = dtr_ && !on;
    dtr_ = on;
    if (fell && carrier_) {
        hangUp(out);
        out.bytes += frame("NO CARRIER");
    }
    return out;
}

// Ends the call and drops any half-typed line, reporting carrier off but adding no text: the
// callers choose the answer, NO CARRIER for H and a DTR fall, the normal result for Z and &F.
// Callers check carrier_ first, so DCD is reported only when it changes.
void HayesModem::hangUp(ModemOutput& out) {
    carrier_ = false;
    online_ = false;
    escapeCount_ = 0;
    line_.clear();
    lineOverflow_ = false;
    out.carrier = false;
}

// Online: the far end echoes every byte. An escape is the escape character
// three times, the first after a guard time of silence and each following
// within it; the guard time after the third is watched by tick().
void HayesModem::onlineByte(char c, uint64_t nowMs, ModemOutput& out) {
    // Must be worked out before lastByteMs_ is overwritten below.
    const bool afterGuard = nowMs - lastByteMs_ >= guardMs();
    // A register value of 128 or more turns the escape off.
    const bool isEscape = static_cast<uint8_t>(c) == s_[kRegEscapeChar] && s_[kRegEscapeChar] < 128;
    // With a 1000 ms guard, escape characters at 2000, 2100 and 2200 after silence count 1, 2, 3.
    // A second one that comes 1000 ms or more after the first starts again at 1. Three in one
    // buffer share the same nowMs, so the second and third fall within the guard time.
    if (!isEscape)
        escapeCount_ = 0;
    else if (afterGuard)
        escapeCount_ = 1;
    else if (escapeCount_ > 0 && escapeCount_ < kEscapeLength)
        ++escapeCount_;
    else
        escapeCount_ = 0; // a fourth one, or one without the guard before it
    // Set for ordinary data too, because the silence before an escape is measured from the last
    // byte of any kind.
    lastByteMs_ = nowMs;
    out.bytes += c;
}

void HayesModem::commandByte(char c, uint64_t nowMs, ModemOutput& out) {
    // Echoed before it is acted on, so the echo precedes the answer: "AT\r" gives
    // "AT\r\r\nOK\r\n".
    if (echo_) out.bytes += c;
    const auto byte = static_cast<uint8_t>(c);
    // Compared with the registers, not with fixed characters, so a change made with Sn= holds from
    // the next byte on. The line end is tested first and wins if two registers hold the same
    // value.
    if (byte == s_[kRegLineEnd]) {
        // An overlong line has lost its tail, so none of it is executed. It gets ERROR if AT is
        // among the characters kept, and silence otherwise, as a short line without AT does.
        if (!lineOverflow_)
            execute(line_, nowMs, out);
        else if (attention(line_) != std::string_view::npos)
            out.bytes += frame("ERROR");
        line_.clear();
        lineOverflow_ = false;
    } else if (byte == s_[kRegBackspace] || byte == 0x7F) {
        // pop_back() on an empty string is undefined. Deleting does not reset lineOverflow_, since
        // the characters dropped earlier are gone.
        if (!line_.empty()) line_.pop_back();
    } else if (byte == s_[kRegLineFeed]) {
        // A line feed after the carriage return ends nothing.
    } else if (line_.size() < kMaxCommandLine) {
        line_ += c;
    } else {
        lineOverflow_ = true;
    }
}

void HayesModem::execute(std::string_view line, uint64_t nowMs, ModemOutput& out) {
    const size_t at = attention(line);
    if (at == std::string_view::npos) return; // not addressed to the modem
    const std::string_view commands = line.substr(at + 2);
    std::string result = "OK";
    size_t i = 0;
    // Commands run from left to right and keep their effect even if a later one fails: "ATE0Y"
    // turns echo off and then answers ERROR. Each call to command() advances i by at least one,
    // which ends the loop. A bare "AT" runs nothing and answers OK.
    while (i < commands.size()) {
        if (auto final = command(commands, i, nowMs, out)) {
            result = *final;
            break;
        }
    }
    out.bytes += frame(result);
}

std::optional<std::string> HayesModem::command(std::string_view commands, size_t& i, uint64_t nowMs,
                                               ModemOutput& out) {
    const char c = upper(commands[i++]);
    if (c == ' ') return std::nullopt;
    if (c == 'D') {
        const std::string_view rest = commands.substr(i);
        // The dial string takes the rest of the line, so no command can follow D.
        i = commands.size();
        return dial(rest, nowMs, out);
    }
    if (c == 'S') return sRegister(commands, i, out);
    if (c == '&') {
        if (i >= commands.size()) return "ERROR";
        const char setting = upper(commands[i++]);
        // The number is read and dropped; in "&C1" the 1 would otherwise be taken for the next
        // command and answered with ERROR.
        number(commands, i);
        if (setting == 'F') {
            if (carrier_) hangUp(out);
            reset();
        }
        return std::nullopt;
    }
    // A missing number counts as 0, so "ATH" is H0 and "ATE" turns echo off, while "ATV" is V0 and
    // is refused.
    const unsigned n = number(commands, i).value_or(0);
    switch (c) {
    case 'E':
        if (n > 1) return "ERROR";
        echo_ = n == 1;
        return std::nullopt;
    case 'I':
        // Framed on its own, ahead of the line's final result.
        out.bytes += frame(kIdentification);
        return std::nullopt;
    case 'H':
        if (n > 1) return "ERROR";
        if (carrier_) {
            hangUp(out);
            return "NO CARRIER"; // the call's end is the answer to the hang-up
        }
        return std::nullopt;
    case 'Z':
        if (carrier_) hangUp(out);
        reset();
        return std::nullopt;
    case 'O':
        if (!carrier_) return "NO CARRIER";
        online_ = true;
        // Restarts the silence measurement, so an escape character sent right after the return is
        // not mistaken for one that follows a guard time.
        lastByteMs_ = nowMs;
        escapeCount_ = 0;
        return kConnect;
    case 'A':
        return "NO CARRIER"; // nothing is ringing
    case 'Q':
        return n == 0 ? std::nullopt : std::optional<std::string>("ERROR");
    case 'V':
        return n == 1 ? std::nullopt : std::optional<std::string>("ERROR");
    case 'L':
    case 'M':
    case 'X':
        return std::nullopt;
    default:
        return "ERROR";
    }
}

// Sn=v sets a register, Sn? reports it as three digits.
std::optional<std::string> HayesModem::sRegister(std::string_view commands, size_t& i,
                                                 ModemOutput& out) {
    const auto reg = number(commands, i);
    // Refuses a missing or too high register number, as in "S300", and a line that ends before the
    // operator, as in "S3".
    if (!reg || *reg >= s_.size() || i >= commands.size()) return "ERROR";
    const char op = commands[i++];
    if (op == '?') {
        std::string value = std::to_string(s_[*reg]);
        // "S2?" with '+' (43) in the register reports "043". The subtraction cannot go below zero,
        // as a uint8_t has at most three digits.
        value.insert(0, 3 - value.size(), '0');
        out.bytes += frame(value);
        return std::nullopt;
    }
    if (op != '=') return "ERROR";
    const auto value = number(commands, i);
    // Checked before the cast, which would turn 256 into 0.
    if (!value || *value > 255) return "ERROR";
    s_[*reg] = static_cast<uint8_t>(*value);
    return std::nullopt;
}

// The dial string: digits and * # A-D are the number; T, P, W, commas and
// the like are modifiers. Every call is answered at once.
std::optional<std::string> HayesModem::dial(std::string_view number, uint64_t nowMs,
                                            ModemOutput& out) {
    // Reached in online command mode, where the earlier call is still up.
    if (carrier_) return "ERROR";
    bool anyDigit = false;
    for (char c : number)
        if (isDigit(c) || c == '*' || c == '#') anyDigit = true;
    // "ATDT" alone is refused, while "ATDT5" connects.
    if (!anyDigit) return "ERROR";
    carrier_ = true;
    online_ = true;
    // The guard time before a first escape runs from the start of the call.
    lastByteMs_ = nowMs;
    escapeCount_ = 0;
    out.carrier = true;
    return kConnect;
}

// ---- VirtualModemPort ---------------------------------------------------------

struct VirtualModemPort::Shared {
    // Taken before the device's own mutex, which apply() acquires through the device's methods.
    // The device releases that mutex before it calls back, so the two locks are not taken in the
    // opposite order.
    std::mutex lock;
    HayesModem modem;

    explicit Shared(bool echo) : modem(echo) {}

    // Applied under the lock, so that answers reach the device in the order
    // the modem gave them whichever thread produced them.
    static void apply(os::VirtualSerialDevice& device, const ModemOutput& out) {
        // The lines are set before the bytes are queued, so a client that reads the connect
        // message already finds DCD on. setModemInputs replaces the whole byte, hence CTS and DSR
        // again.
        if (out.carrier) device.setModemInputs(CTS_ON | DSR_ON | (*out.carrier ? DCD_ON : 0));
        if (!out.bytes.empty()) device.injectReceived(out.bytes);
    }
};

VirtualModemPort::VirtualModemPort(const std::string& comName, bool echo)
    : comName_(comName), device_(std::make_shared<os::VirtualSerialDevice>()),
      shared_(std::make_shared<Shared>(echo)) {
    device_->setModemInputs(CTS_ON | DSR_ON);
    std::shared_ptr<Shared> shared = shared_;
    // Captures the shared state and not this, so a client that still has the device open can write
    // after the port is gone. The device arrives as an argument; capturing its shared_ptr here
    // would make it own itself.
    device_->onWrite = [shared](os::VirtualSerialDevice& device,
                                const std::vector<uint8_t>& bytes) {
        std::lock_guard guard(shared->lock);
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        Shared::apply(device, shared->modem.receive(text, steadyMs()));
    };
    device_->onModemControl = [shared](os::VirtualSerialDevice& device, bool dtr, bool /*rts*/) {
        std::lock_guard guard(shared->lock);
        Shared::apply(device, shared->modem.setDtr(dtr));
    };
    // Registered once the callbacks are in place, because a client may open the name at once, and
    // before the thread starts, so a refusal leaves no thread behind.
    if (os::registerVirtualDevice(comName_, device_) != NO_ERROR)
        throw ModemNameRefused("cannot register the virtual modem as " + comName_);
    ticker_ = std::jthread([device = device_, shared](std::stop_token stop) {
        while (!stop.stop_requested()) {
            // Sleeps without the lock, so callbacks are not held up; an escape may complete some
            // 20 ms late.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::lock_guard guard(shared->lock);
            Shared::apply(*device, shared->modem.tick(steadyMs()));
        }
    });
}

VirtualModemPort::~VirtualModemPort() {
    // The ticker is joined before the name is given up.
    ticker_.request_stop();
    if (ticker_.joinable()) ticker_.join();
    os::registerVirtualDevice(comName_, nullptr);
}

// ---- PtyModemPort ---------------------------------------------------------------

PtyModemPort::PtyModemPort(const std::string& comName, bool echo)
    : comName_(comName), modem_(echo) {
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
        throw std::runtime_error("no pseudo-terminal available");
    slavePath_ = name;
    termios raw{};
    for (int fd : {master_, slave_}) {
        if (tcgetattr(fd, &raw) == 0) {
            // Raw mode stops the terminal layer from echoing the modem's answers back to it and
            // from translating CR and LF.
            cfmakeraw(&raw);
            tcsetattr(fd, TCSANOW, &raw);
        }
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // Lets writeAll() wait in short steps and notice a stop request; a blocking write to a full
    // slave could hang the destructor.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    if (OsRegisterDevicePath(comName_.c_str(), slavePath_.c_str()) != NO_ERROR) {
        ::close(master_);
        ::close(slave_);
        // The destructor does not run when a constructor throws, so both descriptors are closed by
        // hand first.
        throw ModemNameRefused("cannot register " + slavePath_ + " as " + comName_);
    }
    // Started last, since serve() uses the descriptors and the modem from its first pass.
    worker_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

PtyModemPort::~PtyModemPort() {
    worker_.request_stop();
    // Joined before the descriptors are closed, as the worker polls and writes them.
    if (worker_.joinable()) worker_.join();
    OsRegisterDevicePath(comName_.c_str(), "");
    ::close(master_);
    ::close(slave_);
}

void PtyModemPort::serve(std::stop_token stop) {
    char buffer[4096];
    while (!stop.stop_requested()) {
        pollfd pfd{master_, POLLIN, 0};
        ModemOutput out;
        // The 20 ms limit makes the loop reach tick() even when nothing arrives, and bounds the
        // wait for a stop.
        if (::poll(&pfd, 1, 20) > 0) {
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0)
                out = modem_.receive(std::string_view(buffer, static_cast<size_t>(n)), steadyMs());
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(20)); // no reader yet
        }
        // Ticked after reading, so an escape's OK follows the echo of its own characters.
        // out.carrier goes unused here, as there is no line to show it on.
        out.append(modem_.tick(steadyMs()));
        writeAll(out.bytes, stop);
    }
}

// Writes the answer, waiting while the slave's input is full, but never
// beyond the end of the port's life.
void PtyModemPort::writeAll(const std::string& bytes, const std::stop_token& stop) {
    size_t done = 0;
    while (done < bytes.size() && !stop.stop_requested()) {
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            // A write may take just a part; the next pass sends the remainder.
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd pfd{master_, POLLOUT, 0};
            ::poll(&pfd, 1, 20);
        } else {
            // Any other failure drops the rest of this answer, and serve() goes on.
            return;
        }
    }
}

} // namespace tool
