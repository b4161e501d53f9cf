// The Telnet/RFC 2217 codec on its own: no sockets.
#include "telnet_codec.h"

#include <gtest/gtest.h>

namespace {

using namespace os::detail::telnet;

// Compares exact byte sequences and events for the three parts of the codec: decoding, escaping
// and the client's session. The decoder tests go through decode(), which collects the output of
// one Decoder in a Decoded. The session tests hand the bytes a server would send to a
// ClientSession, then check the reply it wants sent and the state it keeps.
struct Decoded {
    Bytes data;
    std::vector<Event> events;
};

// Feeds the stream in pieces of the given size; the result must not depend
// on where the stream is cut.
Decoded decode(const Bytes& stream, size_t piece) {
    Decoder decoder;
    Decoded out;
    // One decoder takes all the pieces, and its output adds up in out. The piece size must not be
    // 0, or the loop would never advance.
    for (size_t at = 0; at < stream.size(); at += piece)
        decoder.feed(stream.data() + at, std::min(piece, stream.size() - at), out.data, out.events);
    return out;
}

struct DecodeCase {
    const char* what;
    Bytes stream;
    Bytes data;
    std::vector<Event> events;
};

TEST(TelnetDecoder, SplitsDataFromCommandsWhereverTheStreamIsCut) {
    using K = Event::Kind;
    // In the expected events a subnegotiation has verb 0, and its payload starts after the option
    // byte, with doubled IACs already made single.
    const DecodeCase cases[] = {
        {"plain data", {'a', 0, 0xFE}, {'a', 0, 0xFE}, {}},
        {"doubled IAC is one data byte", {kIAC, kIAC, kIAC, kIAC}, {0xFF, 0xFF}, {}},
        {"negotiation",
         {'x', kIAC, kDO, kComPort, 'y'},
         {'x', 'y'},
         {{K::Negotiation, kDO, kComPort, {}}}},
        {"command", {kIAC, kNOP, 'q'}, {'q'}, {{K::Command, kNOP, 0, {}}}},
        {"subnegotiation with doubled IAC",
         {kIAC, kSB, kComPort, 101, 0, kIAC, kIAC, 0, 1, kIAC, kSE, 'd'},
         {'d'},
         {{K::Subnegotiation, 0, kComPort, {101, 0, 0xFF, 0, 1}}}},
        {"IAC and a command end a subnegotiation",
         {kIAC, kSB, kComPort, 107, 0x30, kIAC, kWILL, kBinary, 'e'},
         {'e'},
         {{K::Subnegotiation, 0, kComPort, {107, 0x30}}, {K::Negotiation, kWILL, kBinary, {}}}},
    };
    for (const DecodeCase& c : cases)
        for (size_t piece : {1u, 2u, 3u, 100u}) {
            Decoded got = decode(c.stream, piece);
            EXPECT_EQ(got.data, c.data) << c.what << ", pieces of " << piece;
            EXPECT_EQ(got.events, c.events) << c.what << ", pieces of " << piece;
        }
}

TEST(TelnetDecoder, AnOverlongSubnegotiationIsCutAndTheStreamGoesOn) {
    Bytes stream{kIAC, kSB, kComPort};
    stream.insert(stream.end(), 1000, 'p');
    stream.insert(stream.end(), {kIAC, kSE, 'k'});
    Decoded got = decode(stream, 7);
    ASSERT_EQ(got.events.size(), 1u);
    // Bytes beyond the limit are dropped but still consumed up to IAC SE, so none of the 'p' bytes
    // turn up as data.
    EXPECT_EQ(got.events[0].payload.size(), Decoder::kMaxPayload);
    EXPECT_EQ(got.data, Bytes{'k'});
}

TEST(TelnetEncoder, DoublesIacInDataAndCommandValues) {
    Bytes out;
    const uint8_t data[] = {1, 0xFF, 2, 0xFF, 0xFF};
    escape(data, sizeof data, out);
    EXPECT_EQ(out, (Bytes{1, 0xFF, 0xFF, 2, 0xFF, 0xFF, 0xFF, 0xFF}));
    const uint8_t rate[] = {0, 0, 0xFF, 0xFF};
    // The rate is 65535, whose two low bytes are both 0xFF. Each must be doubled, while the IACs
    // that frame the command stay single.
    EXPECT_EQ(comPortCommand(kSetBaudRate, rate, 4),
              (Bytes{kIAC, kSB, kComPort, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, kIAC, kSE}));
}

// ser2net's opening, as it sends it, then its answers.
TEST(ClientSession, AgreesWithSer2netWithoutLoopingAndKeepsItsAnswers) {
    ClientSession s;
    const Bytes opening = s.start();
    EXPECT_EQ(opening,
              (Bytes{kIAC, kWILL, kBinary, kIAC, kDO, kBinary, kIAC, kWILL, kSuppressGoAhead, kIAC,
                     kDO, kSuppressGoAhead, kIAC, kWILL, kComPort}));
    const Bytes server{kIAC, kWILL, 3,   kIAC, kDO,  3,     kIAC, kWILL, 1,   kIAC,    kDONT,
                       1,    kIAC,  kDO, 0,    kIAC, kWILL, 0,    kIAC,  kDO, kComPort};
    Bytes data, reply;
    s.receive(server.data(), server.size(), data, reply);
    // Only ECHO, which the client does not take, is answered.
    EXPECT_EQ(reply, (Bytes{kIAC, kDONT, 1}));
    EXPECT_TRUE(s.comPortAgreed());
    // The same offers again change nothing and draw no answer.
    reply.clear();
    // Skips the first four commands of three bytes each, leaving DO 0, WILL 0 and DO for the Com
    // Port option. Answering these again could make two peers reply to each other without end.
    s.receive(server.data() + 12, server.size() - 12, data, reply);
    EXPECT_TRUE(reply.empty());

    // The rate bytes 0, 0, 0xE1, 0 make 0xE100, which is 57600. The 105 answer carries 8, which
    // counts for DTR and not for RTS.
    const Bytes answers{kIAC, kSB,  kComPort, 101, 0,    0,    0xE1,     0,    kIAC, kSE,
                        kIAC, kSB,  kComPort, 105, 8,    kIAC, kSE,      kIAC, kSB,  kComPort,
                        107,  0xB3, kIAC,     kSE, kIAC, kSB,  kComPort, 108,  kIAC, kSE};
    s.receive(answers.data(), answers.size(), data, reply);
    EXPECT_EQ(s.answers(Answer::BaudRate), 1u);
    EXPECT_EQ(s.lastValue(Answer::BaudRate), 57600u);
    EXPECT_EQ(s.answers(Answer::Dtr), 1u);
    EXPECT_EQ(s.answers(Answer::Rts), 0u);
    EXPECT_EQ(s.modemState(), 0xB3);
    EXPECT_TRUE(s.suspended());
    EXPECT_TRUE(data.empty());
}

TEST(ClientSession, AServerRefusingComPortIsSettledAsRefused) {
    ClientSession s;
    s.start();
    const Bytes server{kIAC, kDONT, kComPort, kIAC, kDO, 24};
    Bytes data, reply;
    s.receive(server.data(), server.size(), data, reply);
    // Settled but not agreed tells a refusal from an answer still awaited. The DONT draws no
    // reply; only the unknown option 24 is declined.
    EXPECT_TRUE(s.negotiationSettled());
    EXPECT_FALSE(s.comPortAgreed());
    EXPECT_EQ(reply, (Bytes{kIAC, kWONT, 24}));
}

} // namespace
