// The Hayes-style responder on its own: fed bytes and time, checked for the
// bytes it answers and the carrier changes it makes.
#include "virtual_modem.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tool::HayesModem;
using tool::ModemOutput;

std::string framed(const std::string& text) {
    return "\r\n" + text + "\r\n";
}

// A modem with echo off, talked to one line at a time at a fake time.
struct Modem {
    HayesModem modem{false};
    uint64_t now = 10'000;

    ModemOutput line(const std::string& text) { return modem.receive(text + "\r", now); }
    std::string answer(const std::string& text) { return line(text).bytes; }
    void dial() { ASSERT_EQ(answer("ATDT5551234"), framed("CONNECT 115200")); }
};

TEST(HayesModem, AnswersCommandLines) {
    struct Case {
        const char* line;
        std::string answer;
    };
    const Case cases[] = {
        {"AT", framed("OK")},
        {"at", framed("OK")},
        {"aT", framed("OK")},
        {"  AT", framed("OK")}, // what comes before AT is ignored
        {"ATI", framed(HayesModem::kIdentification) + framed("OK")},
        {"ATI0", framed(HayesModem::kIdentification) + framed("OK")},
        {"ATE0 V1 Q0 X4 L1 M0", framed("OK")},
        {"AT&C1&D2", framed("OK")},
        {"ATV0", framed("ERROR")}, // numeric result codes are not offered
        {"ATQ1", framed("ERROR")},
        {"ATE2", framed("ERROR")},
        {"ATY", framed("ERROR")},
        {"ATIY", framed(HayesModem::kIdentification) + framed("ERROR")},
        {"ATH", framed("OK")},         // no call: nothing to hang up
        {"ATO", framed("NO CARRIER")}, // no call to go back to
        {"ATA", framed("NO CARRIER")}, // nothing is ringing
        {"ATD", framed("ERROR")},      // no number
        {"ATDT", framed("ERROR")},
        {"ATS12?", framed("050") + framed("OK")}, // registers report as three digits
        {"ATS7=30", framed("OK")},
        {"ATS7=256", framed("ERROR")},
        {"ATS300=1", framed("ERROR")},
        {"ATS", framed("ERROR")},
        {"hello", ""}, // not addressed to the modem
        {"", ""},
    };
    for (const Case& c : cases) {
        Modem m;
        const ModemOutput out = m.line(c.line);
        EXPECT_EQ(out.bytes, c.answer) << "line \"" << c.line << "\"";
        EXPECT_FALSE(out.carrier.has_value()) << c.line;
    }
}

TEST(HayesModem, RegistersKeepTheirValuesUntilAReset) {
    Modem m;
    EXPECT_EQ(m.answer("ATS7=30"), framed("OK"));
    EXPECT_EQ(m.answer("ATS7?"), framed("030") + framed("OK"));
    EXPECT_EQ(m.answer("ATZ"), framed("OK"));
    EXPECT_EQ(m.answer("ATS7?"), framed("050") + framed("OK"));
}

TEST(HayesModem, EchoesCommandsWhenEchoIsOn) {
    HayesModem modem(true);
    EXPECT_TRUE(modem.echo());
    EXPECT_EQ(modem.receive("AT\r", 0).bytes, "AT\r" + framed("OK"));
    // The line that turns echo off is still echoed; the next one is not.
    EXPECT_EQ(modem.receive("ATE0\r", 0).bytes, "ATE0\r" + framed("OK"));
    EXPECT_EQ(modem.receive("AT\r", 0).bytes, framed("OK"));
    EXPECT_EQ(modem.receive("ATE1\r", 0).bytes, framed("OK"));
    EXPECT_EQ(modem.receive("AT\r", 0).bytes, "AT\r" + framed("OK"));
    // A reset returns to the factory setting.
    modem.receive("ATE0\r", 0);
    EXPECT_EQ(modem.receive("ATZ\r", 0).bytes, framed("OK"));
    EXPECT_EQ(modem.receive("AT\r", 0).bytes, "AT\r" + framed("OK"));
}

TEST(HayesModem, AssemblesLinesAcrossFeedsWithEditing) {
    HayesModem modem(false);
    EXPECT_EQ(modem.receive("A", 0).bytes, "");
    EXPECT_EQ(modem.receive("TX\b", 0).bytes, "");
    EXPECT_EQ(modem.receive("I\x7f", 0).bytes, ""); // DEL works as backspace too
    EXPECT_EQ(modem.receive("\r\n", 0).bytes, framed("OK"));
    // The line feed after the carriage return started no new command.
    EXPECT_EQ(modem.receive("ATI\r", 0).bytes, framed(HayesModem::kIdentification) + framed("OK"));
}

TEST(HayesModem, RefusesAnOverlongLineAndRecovers) {
    HayesModem modem(false);
    const std::string longLine = "AT" + std::string(HayesModem::kMaxCommandLine + 50, 'L');
    EXPECT_EQ(modem.receive(longLine + "\r", 0).bytes, framed("ERROR"));
    EXPECT_EQ(modem.receive("AT\r", 0).bytes, framed("OK"));
}

TEST(HayesModem, DialConnectsAndEchoesData) {
    Modem m;
    const ModemOutput out = m.line("ATDT5551234");
    EXPECT_EQ(out.bytes, framed("CONNECT 115200"));
    ASSERT_TRUE(out.carrier.has_value());
    EXPECT_TRUE(*out.carrier);
    EXPECT_TRUE(m.modem.online());
    // Online, everything comes back as it went, commands included.
    EXPECT_EQ(m.modem.receive("hello\r", m.now).bytes, "hello\r");
    EXPECT_EQ(m.modem.receive("ATH\r", m.now).bytes, "ATH\r");
    EXPECT_TRUE(m.modem.carrier());
    // A second dial while the call is up is refused (after an escape).
    m.now += 1500;
    m.modem.receive("+++", m.now);
    m.now += 1500;
    EXPECT_EQ(m.modem.tick(m.now).bytes, framed("OK"));
    EXPECT_EQ(m.answer("ATD123"), framed("ERROR"));
}

TEST(HayesModem, DialAcceptsModifiersAndPulse) {
    for (const char* dial : {"ATD5551234", "ATDP 555-1234", "ATDT9,5551234", "atdt*70#"}) {
        Modem m;
        EXPECT_EQ(m.answer(dial), framed("CONNECT 115200")) << dial;
    }
}

TEST(HayesModem, DroppingDtrDuringACallHangsUp) {
    Modem m;
    EXPECT_EQ(m.modem.setDtr(true).bytes, "");
    m.dial();
    EXPECT_EQ(m.modem.setDtr(true).bytes, ""); // no change, nothing happens
    const ModemOutput out = m.modem.setDtr(false);
    EXPECT_EQ(out.bytes, framed("NO CARRIER"));
    ASSERT_TRUE(out.carrier.has_value());
    EXPECT_FALSE(*out.carrier);
    EXPECT_FALSE(m.modem.online());
    // Back in command mode: the next bytes are commands again.
    m.modem.setDtr(true);
    EXPECT_EQ(m.answer("AT"), framed("OK"));
}

TEST(HayesModem, DtrWithoutACallChangesNothing) {
    Modem m;
    m.modem.setDtr(true);
    const ModemOutput out = m.modem.setDtr(false);
    EXPECT_EQ(out.bytes, "");
    EXPECT_FALSE(out.carrier.has_value());
}

// The escape: a guard time (S12 = 50, one second) of silence, "+++", and
// another guard time of silence; the call stays up.
TEST(HayesModem, EscapeWithGuardTimesReturnsToCommandMode) {
    Modem m;
    m.dial();
    m.now += 1000;
    EXPECT_EQ(m.modem.receive("+++", m.now).bytes, "+++"); // the far end still hears it
    m.now += 999;
    EXPECT_EQ(m.modem.tick(m.now).bytes, "");
    m.now += 1;
    EXPECT_EQ(m.modem.tick(m.now).bytes, framed("OK"));
    EXPECT_FALSE(m.modem.online());
    EXPECT_TRUE(m.modem.carrier());
    // ATO goes back online, ATH ends the call with NO CARRIER.
    EXPECT_EQ(m.answer("ATO"), framed("CONNECT 115200"));
    EXPECT_EQ(m.modem.receive("x", m.now).bytes, "x");
    m.now += 1000;
    m.modem.receive("+++", m.now);
    m.now += 1000;
    m.modem.tick(m.now);
    const ModemOutput out = m.line("ATH");
    EXPECT_EQ(out.bytes, framed("NO CARRIER"));
    ASSERT_TRUE(out.carrier.has_value());
    EXPECT_FALSE(*out.carrier);
    EXPECT_EQ(m.answer("AT"), framed("OK"));
}

TEST(HayesModem, EscapeNeedsItsGuardTimes) {
    struct Case {
        const char* name;
        uint64_t before;   // silence before the first '+'
        const char* bytes; // sent in one go
        uint64_t after;    // silence after the last byte
        const char* more;  // sent after `after`, if any
    };
    const Case cases[] = {
        {"no silence before", 500, "+++", 2000, nullptr},
        {"data right after", 1000, "+++a", 2000, nullptr},
        {"four of them", 1000, "++++", 2000, nullptr},
        {"data before in the same burst", 1000, "a+++", 2000, nullptr},
        {"a byte inside the trailing guard", 1000, "+++", 500, "b"},
    };
    for (const Case& c : cases) {
        Modem m;
        m.dial();
        m.now += c.before;
        m.modem.receive(c.bytes, m.now);
        m.now += c.after;
        if (c.more) {
            m.modem.receive(c.more, m.now);
            m.now += 2000;
        }
        EXPECT_EQ(m.modem.tick(m.now).bytes, "") << c.name;
        EXPECT_TRUE(m.modem.online()) << c.name;
    }
}

TEST(HayesModem, EscapeFollowsTheGuardTimeRegister) {
    Modem m;
    EXPECT_EQ(m.answer("ATS12=10"), framed("OK")); // a fifth of a second
    m.dial();
    m.now += 200;
    m.modem.receive("+++", m.now);
    m.now += 200;
    EXPECT_EQ(m.modem.tick(m.now).bytes, framed("OK"));
}

TEST(HayesModem, ResetDuringACallHangsUp) {
    Modem m;
    m.dial();
    m.now += 1000;
    m.modem.receive("+++", m.now);
    m.now += 1000;
    m.modem.tick(m.now);
    const ModemOutput out = m.line("ATZ");
    EXPECT_EQ(out.bytes, framed("OK"));
    ASSERT_TRUE(out.carrier.has_value());
    EXPECT_FALSE(*out.carrier);
    EXPECT_FALSE(m.modem.carrier());
}

} // namespace
