// comport demo: one scripted modem session through the ComPort class, run
// against the built-in virtual modem so that it needs no hardware and no
// setup. Every port operation is a dispatched call, as in any client.
#include "command_line.h"
#include "commands.h"
#include "port/line_state.h"
#include "port/virtual_modem_port.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tool {

const char* const kDemoUsage = R"(usage: comport demo [--pty]

Runs one scripted modem session through the ComPort class against the
built-in virtual modem, registered as COM1 for this process only: no hardware
and no setup needed. It prints what was sent (>>), what came back (<<) and
the state of the lines, and exits 0 when every answer was the expected one.

  --pty    run the session over a kernel pseudo-terminal pair instead of the
           in-process virtual serial device. A pseudo-terminal has no modem
           lines, so DTR, CTS and DCD cannot be shown and the modem is hung
           up with its escape (+++) and ATH instead of by dropping DTR.
  --help   show this help
)";

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPortName = "COM1";
constexpr int32_t kPortNumber = 1;
constexpr auto kReplyTimeout = std::chrono::seconds(3);
// The averages read 0 until a second has passed since the statistics were
// reset (by OS2COMInit), so the figures are taken a little after that.
constexpr auto kFiguresNotBefore = std::chrono::milliseconds(1100);

void step(const std::string& text) {
    std::printf("-- %s\n", text.c_str());
}
void note(const std::string& text) {
    std::printf("   %s\n", text.c_str());
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// Control characters and bytes above 0x7E shown as \xNN.
std::string printable(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        }
    }
    return out;
}

[[noreturn]] void unexpected(const std::string& what) {
    throw Failure("demo: " + what);
}

void check(bool ok, const std::string& what) {
    if (!ok) unexpected(what);
}

// The reader thread's end-of-thread notice arrives on that thread while
// OS2COMExit waits for it; it is kept here and shown in the transcript.
class NoticeLog {
  public:
    NoticeLog() { OsSetNoticeHook(&NoticeLog::hook, this); }
    ~NoticeLog() { OsSetNoticeHook(nullptr, nullptr); }
    NoticeLog(const NoticeLog&) = delete;
    NoticeLog& operator=(const NoticeLog&) = delete;

    std::vector<std::string> take() {
        std::lock_guard guard(lock_);
        return std::exchange(notices_, {});
    }

  private:
    static uint32_t hook(const char* title, const char* text, void* context) {
        auto* self = static_cast<NoticeLog*>(context);
        std::lock_guard guard(self->lock_);
        self->notices_.push_back(std::string(title) + ": " + text);
        return MBID_OK;
    }

    std::mutex lock_;
    std::vector<std::string> notices_;
};

// Reads the modem's answers line by line, never waiting longer than the
// deadline: GetBytes is called only when BufferSize says bytes are queued,
// because GetBytes itself waits for data without a time limit.
class Replies {
  public:
    explicit Replies(ComPort* port) : port_(port) {}

    // Prints every line until one equals wanted.
    void expect(std::string_view wanted, std::string_view request) {
        const auto deadline = Clock::now() + kReplyTimeout;
        std::string line;
        while (nextLine(line, deadline)) {
            std::printf("<< %s\n", printable(line).c_str());
            if (line == wanted) return;
        }
        std::string what = "no \"" + std::string(wanted) + "\" in answer to " +
                           std::string(request) + " within 3 s";
        if (!partial_.empty()) what += " (incomplete line \"" + printable(partial_) + "\")";
        unexpected(what);
    }

  private:
    bool nextLine(std::string& line, Clock::time_point deadline) {
        while (lines_.empty()) {
            if (Clock::now() >= deadline) return false;
            const int32_t queued = ComPort_BufferSize(port_);
            if (queued <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            char buffer[256];
            const int32_t want = queued < int32_t{sizeof buffer} ? queued : int32_t{sizeof buffer};
            const int32_t got = ComPort_GetBytes(port_, buffer, want);
            split(std::string_view(buffer, static_cast<size_t>(got > 0 ? got : 0)));
        }
        line = std::move(lines_.front());
        lines_.pop_front();
        return true;
    }

    // Modems end their lines with CR LF; echoed data ends with CR alone.
    void split(std::string_view bytes) {
        for (char c : bytes) {
            if (c == '\r' || c == '\n') {
                if (!partial_.empty()) lines_.push_back(std::exchange(partial_, {}));
            } else {
                partial_ += c;
            }
        }
    }

    ComPort* port_;
    std::string partial_;
    std::deque<std::string> lines_;
};

// Ends the object on every path: the port closed (its settings put back),
// the reader thread stopped, the object freed.
class ObjectGuard {
  public:
    explicit ObjectGuard(ComPort* port) : port_(port) {}
    ~ObjectGuard() {
        if (!port_) return;
        ComPort_ClosePort(port_);
        ComPort_OS2COMExit(port_);
        SOMObject_somFree(port_);
    }
    ObjectGuard(const ObjectGuard&) = delete;
    ObjectGuard& operator=(const ObjectGuard&) = delete;
    void release() { port_ = nullptr; }

  private:
    ComPort* port_;
};

class DemoSession {
  public:
    DemoSession(ComPort* port, bool pty) : port_(port), pty_(pty), replies_(port) {}

    void run(NoticeLog& notices);

  private:
    void send(const std::string& line, uint32_t delayMs = 0, const std::string& remark = {}) {
        std::printf(">> %s%s\n", line.c_str(), remark.empty() ? "" : ("   " + remark).c_str());
        ComPort_SendStringCR(port_, line.c_str(), delayMs);
    }
    void ask(const std::string& line, std::string_view answer) {
        send(line);
        replies_.expect(answer, line);
    }
    void open();
    void dial();
    void exchange();
    void figures();
    void locks();
    void hangUp();
    void escapeAndHangUp();
    void showModemLines();

    ComPort* port_;
    bool pty_;
    Replies replies_;
    Clock::time_point started_;
};

void DemoSession::run(NoticeLog& notices) {
    started_ = Clock::now();
    ComPort_OS2COMInit(port_);
    step("OS2COMInit: reader thread started");
    open();
    ask("AT", "OK");
    ask("ATI", "OK");
    dial();
    exchange();
    figures();
    locks();
    if (pty_)
        escapeAndHangUp();
    else
        hangUp();

    ComPort_ClosePort(port_);
    step("ClosePort: IsOpen = " + std::to_string(ComPort_IsOpen(port_)));
    check(ComPort_IsOpen(port_) == 0, "the port is still open after ClosePort");
    ComPort_OS2COMExit(port_);
    step("OS2COMExit: reader thread stopped");
    for (const std::string& notice : notices.take())
        note("notice from the reader thread: \"" + notice + "\"");
}

void DemoSession::open() {
    const LineSettings line;
    ComPort_SetComPortInfo(port_, kPortNumber, line.bitRate, line.parity, line.dataBits,
                           line.stopBits, "");
    const int32_t open = ComPort_IsOpen(port_);
    step(std::string("SetComPortInfo(") + kPortName + ", " + formatLine(line) +
         "): IsOpen = " + std::to_string(open));
    check(open == kPortNumber, std::string(kPortName) + " did not open");

    const int32_t kept = ComPort_BringRTSUp(port_);
    if (kept)
        step("BringRTSUp = 1: hardware flow control (RTS/CTS) stays on, the modem shows CTS");
    else
        step("BringRTSUp = 0: hardware flow control (RTS/CTS) dropped, no CTS seen");
    if (pty_)
        note("(a pseudo-terminal has no CTS line)");
    else
        check(kept == 1, "the virtual modem shows CTS, but BringRTSUp dropped RTS/CTS");
}

void DemoSession::dial() {
    ask("ATDT5551234", COMPORT_VIRTUAL_MODEM_CONNECT);
    showModemLines();
    if (!pty_) check((ComPort_ModemStatus(port_) & DCD_ON) != 0, "no carrier (DCD) after CONNECT");
}

void DemoSession::showModemLines() {
    const auto status = static_cast<uint32_t>(ComPort_ModemStatus(port_));
    if (pty_)
        step("ModemStatus = " + hex(status) + ": a pseudo-terminal has no modem lines");
    else
        step("ModemStatus = " + hex(status) + ": " +
             formatModemLines(static_cast<uint8_t>(status)));
}

// Online, the far end echoes what it is sent. The first line goes out with
// a pause after each character, as SendString's delay argument gives.
void DemoSession::exchange() {
    const std::string first = "Hello from ComPort";
    send(first, 2, "(SendStringCR, 2 ms after each character)");
    replies_.expect(first, "the first line");
    const std::string second = "The quick brown fox jumps over the lazy dog";
    send(second);
    replies_.expect(second, "the second line");
}

void DemoSession::figures() {
    std::this_thread::sleep_until(started_ + kFiguresNotBefore);
    step("GetInstRecvCPS = " + std::to_string(ComPort_GetInstRecvCPS(port_)) +
         ", GetAvgRecvCPS(0) = " + std::to_string(ComPort_GetAvgRecvCPS(port_, 0)) +
         ", GetAvgSendCPS(0) = " + std::to_string(ComPort_GetAvgSendCPS(port_, 0)) +
         " (characters per second)");
    step("BytesInOurBuffer = " + std::to_string(ComPort_BytesInOurBuffer(port_)) +
         ", QuerySignalRD = " + std::to_string(ComPort_QuerySignalRD(port_)) +
         ", QuerySignalSD = " + std::to_string(ComPort_QuerySignalSD(port_)));
}

void DemoSession::locks() {
    const int32_t master = ComPort_MasterLock(port_);
    const int32_t exclusive = ComPort_ExclusiveLock(port_, "demo");
    step("MasterLock = " + std::to_string(master) +
         ", ExclusiveLock(\"demo\") = " + std::to_string(exclusive));
    check(master == 1 && exclusive == 1, "a lock of a fresh object was refused");

    char holder[81] = {};
    const int32_t named = ComPort_QueryExclusiveLockName(port_, holder);
    const int32_t status = ComPort_QueryCOMStatus(port_);
    step("QueryExclusiveLockName = \"" + printable(holder) +
         "\", QueryCOMStatus = " + std::to_string(status) + " (open, exclusive lock held)");
    check(named == 1 && std::string_view(holder) == "demo", "the exclusive lock is not \"demo\"'s");
    check(status == 3, "QueryCOMStatus is not 3 while the exclusive lock is held");

    const int32_t exclusiveFreed = ComPort_ExclusiveUnLock(port_);
    const int32_t masterFreed = ComPort_MasterUnLock(port_);
    step("ExclusiveUnLock = " + std::to_string(exclusiveFreed) +
         ", MasterUnLock = " + std::to_string(masterFreed) +
         ", QueryExclusiveLock = " + std::to_string(ComPort_QueryExclusiveLock(port_)));
    check(exclusiveFreed == 1 && masterFreed == 1, "a held lock could not be released");
}

// Dropping DTR for a moment makes the modem hang up; it answers NO CARRIER.
void DemoSession::hangUp() {
    const int32_t gone = ComPort_QuickHangup(port_);
    step("QuickHangup = " + std::to_string(gone) +
         (gone ? ": DTR dropped, carrier gone" : ": carrier still present"));
    check(gone == 1, "the carrier stayed up through QuickHangup");
    replies_.expect("NO CARRIER", "QuickHangup");
    showModemLines();
    check((ComPort_ModemStatus(port_) & DCD_ON) == 0, "DCD is still on after the hang-up");
}

// A pseudo-terminal has no DTR line: the modem is called back to command
// mode with its escape, a second of silence on each side of "+++" (the
// caret-tilde escapes of SendString make the pause before it), then ATH.
void DemoSession::escapeAndHangUp() {
    const int32_t gone = ComPort_QuickHangup(port_);
    step("QuickHangup = " + std::to_string(gone) +
         ": but a pseudo-terminal has no DTR line, so the modem did not see it");
    note("hanging up with the modem's escape instead");
    std::printf(">> +++   (SendString \"^~^~^~+++\": 1.5 s of silence first)\n");
    ComPort_SendString(port_, "^~^~^~+++", 0);
    replies_.expect("OK", "the escape");
    ask("ATH", "NO CARRIER");
}

} // namespace

int runDemo(Args args) {
    bool pty = false;
    ArgReader reader(args);
    while (!reader.done()) {
        if (!reader.next())
            throw UsageError("unexpected argument \"" + std::string(reader.name()) + "\"");
        if (reader.name() == "--help") {
            std::fputs(kDemoUsage, stdout);
            return kExitOk;
        }
        if (reader.name() != "--pty") reader.unknown();
        reader.noValue();
        pty = true;
    }

    std::printf("ComPort %d.%d demo: a scripted modem session, no hardware needed\n",
                ComPort_MajorVersion, ComPort_MinorVersion);
    NoticeLog notices;
    // The modem answers with command echo off, as a dialler sets it (ATE0).
    const VirtualModem modem(kPortName, pty ? VirtualModem::On::Pty : VirtualModem::On::Device,
                             false);
    if (pty) {
        std::printf(
            "%s is the pseudo-terminal %s; the virtual modem answers on its master side\n\n",
            kPortName, modem.path().c_str());
    } else {
        std::printf(
            "%s is an in-process virtual serial device with the virtual modem behind it\n\n",
            kPortName);
    }
    std::fflush(stdout);

    ComPort* port = ComPortNew();
    if (!port) throw Failure("demo: cannot create a ComPort object");
    ObjectGuard guard(port);
    DemoSession session(port, pty);
    session.run(notices);
    guard.release();
    SOMObject_somFree(port);
    step("somFree");
    std::printf("\ndemo complete\n");
    return kExitOk;
}

} // namespace tool
