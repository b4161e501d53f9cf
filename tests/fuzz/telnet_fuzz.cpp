// Fuzzes the Telnet/RFC 2217 decoder with random server streams: option
// negotiation, subnegotiations cut at any byte, IAC at the ends of the
// pieces. The stream is fed in pieces whose sizes the input chooses and the
// result is compared with a reference decoder that sees the whole stream at
// once. The client session on the same stream must yield the same data and
// answer each negotiation with at most one reply; escaped data must decode
// to itself.
#include "telnet_codec.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

namespace {

using namespace os::detail::telnet;

[[noreturn]] void fail(const char* what) {
    __builtin_printf("check failed: %s\n", what);
    std::abort();
}

// The reference: reads the whole stream by index.
void reference(const Bytes& s, Bytes& data, std::vector<Event>& events) {
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] != kIAC) {
            data.push_back(s[i++]);
            continue;
        }
        if (i + 1 >= s.size()) return;
        const uint8_t c = s[i + 1];
        if (c == kIAC) {
            data.push_back(kIAC);
            i += 2;
        } else if (c >= kWILL) {
            if (i + 2 >= s.size()) return;
            events.push_back({Event::Kind::Negotiation, c, s[i + 2], {}});
            i += 3;
        } else if (c == kSB) {
            if (i + 2 >= s.size()) return;
            Event e{Event::Kind::Subnegotiation, 0, s[i + 2], {}};
            size_t j = i + 3;
            for (;;) {
                if (j >= s.size()) return; // unfinished: nothing reported yet
                if (s[j] != kIAC) {
                    if (e.payload.size() < Decoder::kMaxPayload) e.payload.push_back(s[j]);
                    ++j;
                    continue;
                }
                if (j + 1 >= s.size()) return;
                if (s[j + 1] == kIAC) {
                    if (e.payload.size() < Decoder::kMaxPayload) e.payload.push_back(kIAC);
                    j += 2;
                    continue;
                }
                break;
            }
            events.push_back(e);
            // IAC SE ends it; IAC and another byte ends it and is that command.
            i = s[j + 1] == kSE ? j + 2 : j;
        } else {
            events.push_back({Event::Kind::Command, c, 0, {}});
            i += 2;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    FuzzedDataProvider fuzz(input, size);
    const size_t pieces = fuzz.ConsumeIntegralInRange<size_t>(1, 16);
    std::vector<size_t> cuts;
    for (size_t k = 0; k < pieces; ++k)
        cuts.push_back(fuzz.ConsumeIntegralInRange<size_t>(1, 64));
    const Bytes stream = fuzz.ConsumeRemainingBytes<uint8_t>();

    Bytes wantData;
    std::vector<Event> wantEvents;
    reference(stream, wantData, wantEvents);

    Decoder decoder;
    ClientSession session;
    session.start();
    Bytes data, sessionData, reply;
    std::vector<Event> events;
    size_t negotiations = 0;
    for (size_t at = 0, k = 0; at < stream.size(); ++k) {
        const size_t n = std::min(cuts[k % cuts.size()], stream.size() - at);
        const size_t eventsBefore = events.size();
        decoder.feed(stream.data() + at, n, data, events);
        for (size_t e = eventsBefore; e < events.size(); ++e)
            negotiations += events[e].kind == Event::Kind::Negotiation;
        session.receive(stream.data() + at, n, sessionData, reply);
        at += n;
    }
    if (data != wantData) fail("data bytes differ from the reference");
    if (events != wantEvents) fail("events differ from the reference");
    if (sessionData != data) fail("the session's data differ from the decoder's");
    if (reply.size() > 3 * negotiations) fail("more than one reply per negotiation");
    if (reply.size() % 3 != 0) fail("a reply that is not IAC verb option");

    Bytes wire;
    escape(stream.data(), stream.size(), wire);
    Decoder again;
    Bytes back;
    std::vector<Event> none;
    again.feed(wire.data(), wire.size(), back, none);
    if (back != stream || !none.empty()) fail("escaped data do not decode to themselves");
    return 0;
}
