// comport_bench: every measurement of the library next to the tools a user
// would pick instead (a plain POSIX loop, pyserial), in one run, printed as
// one table with the ratio and the verdict of each target.
//
//   comport_bench [--smoke] [--strict] [--bench-dir DIR] [--callbench PATH] [--log FILE] [-v]
//
// The exit status is 0 whatever the targets say (machines are noisy); with
// --strict it is 1 when a measurement failed outright: lost or corrupted
// data, a crash, a stall killed by its time limit.
#include "fixed_waits.h"
#include "measurements.h"
#include "table.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace bench;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Runs the whole benchmark suite and prints its results. main reads the options, picks a Plan of
// sizes, lets runAll fill a Results with named series, and lets fillTable turn these into rows
// with targets. The series names and figure keys are plain strings that tie the two halves
// together, so a name changed in runAll must change in fillTable too. Paths to be compared run
// back to back in rounds, while the idle measurements run at the same time. The log descriptor and
// the verbose flag are shared by the progress messages and set before the first run.
bool verbose = false;
int logFd = -1;

// The log gets each line whether or not -v is given; stderr gets it just with -v. A descriptor of
// -1 means the log could not be opened, and the run goes on without it.
void progress(const std::string& what) {
    std::string line = "[bench] " + what + "\n";
    if (logFd >= 0) writeAll(logFd, line.data(), line.size());
    if (verbose) std::cerr << line << std::flush;
}

// ---- Sizes ------------------------------------------------------------------------

struct Plan {
    int rounds;               // repetitions of the paired comparisons, one ratio each
    uint64_t recvBytes;       // per receive run
    int readerCycles;         // reader-alone: about this many full polls
    int latencySamples;       // POSIX / client-polled / pyserial
    int readerLatencySamples; // paths bound to the reader's cycle
    uint64_t sendBytes;       // SendBytes / POSIX blocks
    uint64_t textBytes;       // SendString / POSIX one-byte writes
    double idleSeconds;       // one idle window per round
    uint64_t scalePerPort;
    uint64_t termCallBytes; // the paste whose calls are counted
    int lifeTimes;          // opens and closes, exits, per round (median of these)
};

Plan planFor(bool smoke) {
    if (smoke) return {1, 2u << 20, 6, 200, 8, 1u << 20, 16u << 10, 2.0, 64u << 10, 16u << 10, 2};
    return {7, 64u << 20, 40, 1000, 60, 64u << 20, 512u << 10, 4.0, 1u << 20, 64u << 10, 5};
}

constexpr int kScalePorts[] = {1, 8, 64, 256};
constexpr int kScaleSpinPorts = 64; // the spinning pair is measured at this count
constexpr uint64_t kBridgeBytes = 4u << 20;
constexpr uint64_t kTermPasteBytes = 1u << 20;
// Keep this ascending: measureMemory adds objects until it reaches each count, never removes any
// in between, and reserves room by the last entry.
const std::vector<int> kMemoryCounts = {1, 64, 256};

// pyserial's rfc2217:// takes a few hundred kB/s: the network stream is kept short.
uint64_t networkBytes(const Plan& plan) {
    // Full size: 64 MiB / 4 = 16 MiB, cut to 2 MiB. Smoke: 2 MiB / 4 = 512 KiB, under the cap and
    // used as it is.
    return std::min<uint64_t>(plan.recvBytes / 4, 2u << 20);
}
constexpr uint64_t kPtyInQueue = 4095; // the most a Linux pty slave reports waiting

// ---- Running ------------------------------------------------------------------------

// Runs one measurement into its series. A path that failed once is not run
// again: it would only time out again.
void runInto(Series& s, const std::string& name, milliseconds timeout, Body body) {
    // Leaves before anything is logged or stored, so later rounds of a failed path add no further
    // failed runs to the count.
    if (s.gaveUp()) return;
    progress(name);
    double t0 = nowSeconds();
    // The outcome is stored whether it succeeded or not; a failure is kept as a run with its error
    // text. Moving body is fine because it is this function's own copy.
    s.runs.push_back(runIsolated(name, timeout, std::move(body)));
    const Outcome& o = s.runs.back();
    std::ostringstream msg;
    msg << "  " << name << ": " << (o.ok ? "ok" : "FAILED: " + o.error) << " in "
        << nowSeconds() - t0 << " s";
    for (const auto& [k, v] : o.figures)
        msg << " " << k << "=" << v;
    progress(msg.str());
}

// One round of a pairing: every path in turn, back to back, so that the
// ratios of a round compare runs made under the same load.
using Paths = std::vector<std::pair<std::string, std::function<void(Reporter&)>>>;
// The outer loop is the round and the inner one the path. Swapped, a path's repetitions would sit
// together and a change of load could fall on one side of a ratio. The series is named without the
// round number, so the rounds gather in one series.
void runRounds(Results& res, const Plan& plan, milliseconds timeout, const Paths& paths) {
    for (int round = 1; round <= plan.rounds; ++round)
        for (const auto& [name, body] : paths)
            runInto(res[name], name + " (round " + std::to_string(round) + ")", timeout, body);
}

void runAll(const Options& opt, const Plan& plan, Results& res) {
    runInto(res["calls"], "method call cost", seconds(120),
            [&](Reporter& r) { measureCalls(opt, r); });

    auto recv = [&](RecvPath path) {
        return [&, path](Reporter& r) { measureReceive(path, plan.recvBytes, 45, opt, r); };
    };
    runRounds(res, plan, seconds(60),
              {{"receive posix", recv(RecvPath::Posix)},
               {"receive event-driven", recv(RecvPath::LibEvent)},
               {"receive pyserial", recv(RecvPath::Pyserial)},
               {"receive posix spin", recv(RecvPath::PosixSpin)},
               {"receive client-polled", recv(RecvPath::LibPolled)}});
    uint64_t readerBytes = kPtyInQueue * static_cast<uint64_t>(plan.readerCycles);
    runInto(res["receive reader-alone"], "receive reader-alone",
            seconds(plan.readerCycles / 10 * 3 + 20), [&](Reporter& r) {
                measureReceive(RecvPath::LibReader, readerBytes, plan.readerCycles / 10.0 * 3 + 10,
                               opt, r);
            });

    // Each pair in one process, its samples interleaved; pyserial is a process of its own.
    auto latPair = [&](LatencyPath lib, LatencyPath ref) {
        return [&, lib, ref](Reporter& r) {
            measureLatencyPair(lib, ref, plan.latencySamples, 30, r);
        };
    };
    runRounds(res, plan, seconds(90),
              {{"latency event-driven + posix", latPair(LatencyPath::LibEvent, LatencyPath::Posix)},
               {"latency pyserial",
                [&](Reporter& r) {
                    measureLatency(LatencyPath::Pyserial, plan.latencySamples, 30, opt, r);
                }},
               {"latency client-polled + posix spin",
                latPair(LatencyPath::LibPolled, LatencyPath::PosixSpin)}});
    double readerLatencyTime = plan.readerLatencySamples * 0.25 + 10;
    auto readerLimit = milliseconds(static_cast<int>(readerLatencyTime * 1000));
    runInto(res["latency reader-alone"], "latency reader-alone", readerLimit, [&](Reporter& r) {
        measureLatency(LatencyPath::LibReader, plan.readerLatencySamples, readerLatencyTime - 5,
                       opt, r);
    });
    runInto(res["latency ChunkIn once"], "latency ChunkIn once + GetByte", readerLimit,
            [&](Reporter& r) {
                measureLatency(LatencyPath::LibChunkInOnce, plan.readerLatencySamples / 2,
                               readerLatencyTime - 5, opt, r);
            });

    auto send = [&](SendPath path, size_t block) {
        return [&, path, block](Reporter& r) { measureSend(path, plan.sendBytes, block, 45, r); };
    };
    runRounds(res, plan, seconds(60),
              {{"send posix 4 KiB", send(SendPath::PosixBlocks, 4096)},
               {"send SendBytes 4 KiB", send(SendPath::LibSendBytes, 4096)},
               {"send posix 64 KiB", send(SendPath::PosixBlocks, 65536)},
               {"send SendBytes 64 KiB", send(SendPath::LibSendBytes, 65536)}});
    runInto(res["send SendString"], "send SendString", seconds(90),
            [&](Reporter& r) { measureSend(SendPath::LibSendString, plan.textBytes, 1, 75, r); });
    runInto(res["send posix 1-byte"], "send posix 1-byte writes", seconds(90),
            [&](Reporter& r) { measureSend(SendPath::PosixBytes, plan.textBytes, 1, 75, r); });

    for (int ports : kScalePorts) {
        auto scale = [&, ports](ScalePath path) {
            return [&, ports, path](Reporter& r) {
                measureScale(path, ports, plan.scalePerPort, 60, r);
            };
        };
        const std::string n = " " + std::to_string(ports);
        Paths paths = {{"scale posix" + n, scale(ScalePath::Posix)},
                       {"scale event-driven" + n, scale(ScalePath::LibEvent)}};
        if (ports == kScaleSpinPorts) {
            paths.push_back({"scale posix spin" + n, scale(ScalePath::PosixSpin)});
            paths.push_back({"scale client-polled" + n, scale(ScalePath::LibPolled)});
        }
        runRounds(res, plan, seconds(90), paths);
    }

    runRounds(res, plan, seconds(90),
              {{"bridge socat", [&](Reporter& r) { measureBridge(false, kBridgeBytes, 60, r); }},
               {"bridge library", [&](Reporter& r) { measureBridge(true, kBridgeBytes, 60, r); }}});

    // The idle measurements of a round share one window: they run side by side.
    auto idleTimeout = milliseconds(static_cast<int>((plan.idleSeconds + 30) * 1000));
    const double idle = plan.idleSeconds;
    const Paths idlers = {
        {"idle 1 port", [&](Reporter& r) { measureIdleLib(1, idle, r); }},
        {"idle 64 ports", [&](Reporter& r) { measureIdleLib(64, idle, r); }},
        {"idle 1 bare wait", [&](Reporter& r) { measureIdleBare(1, false, false, idle, r); }},
        {"idle 64 bare waits", [&](Reporter& r) { measureIdleBare(64, false, false, idle, r); }},
        {"idle 1 time-critical wait + FIONREAD",
         [&](Reporter& r) { measureIdleBare(1, true, true, idle, r); }},
        {"idle 64 time-critical waits + FIONREAD",
         [&](Reporter& r) { measureIdleBare(64, true, true, idle, r); }},
        {"idle waiting client", [&](Reporter& r) { measureIdleWait(100, idle, r); }},
    };
    for (int round = 1; round <= plan.rounds; ++round) {
        progress("idle cost (side by side), round " + std::to_string(round));
        std::vector<std::pair<Series*, Child>> started;
        for (const auto& [name, body] : idlers)
            started.emplace_back(&res[name], startIsolated(name, idleTimeout, body));
        for (auto& [series, child] : started) {
            series->runs.push_back(finishIsolated(child));
            const Outcome& o = series->runs.back();
            progress("  " + child.name + ": " + (o.ok ? "ok" : "FAILED: " + o.error));
        }
    }

    runRounds(res, plan, seconds(60),
              {{"open and close", [&](Reporter& r) { measureOpenClose(plan.lifeTimes, r); }},
               {"exit", [&](Reporter& r) { measureExit(plan.lifeTimes, r); }}});

    runInto(res["memory per object"], "memory per object", seconds(60),
            [&](Reporter& r) { measureMemoryLib(kMemoryCounts, r); });
    runInto(res["memory per bare thread"], "memory per bare thread", seconds(60),
            [&](Reporter& r) { measureMemoryBare(kMemoryCounts, r); });

    const auto term = [&](const char* which, auto measure) {
        return [which, measure](Reporter& r) { measure(termProgram(which), r); };
    };
    const auto paste = [&](const TermProgram& p, Reporter& r) {
        measureTermPaste(p, kTermPasteBytes, 60, r);
    };
    const auto calls = [&](const TermProgram& p, Reporter& r) {
        measureTermCalls(p, plan.termCallBytes, 200, 60, r);
    };
    runRounds(res, plan, seconds(90),
              {{"term paste picocom", term("picocom", paste)},
               {"term paste comport", term("comport", paste)},
               {"term calls picocom", term("picocom", calls)},
               {"term calls comport", term("comport", calls)}});

    runInto(res["network"], "network port over ser2net, library and pyserial", seconds(240),
            [&](Reporter& r) {
                measureNetwork(networkBytes(plan), plan.latencySamples / 2, 90, opt, r);
            });
}

// ---- The targets, each written once -------------------------------------------------
// Every judged row names its target here, and the verdict of each row is kept
// so that the next run can say which rows changed verdict since (bench/run).

const std::map<std::string, Target>& targets() {
    static const std::map<std::string, Target> table = {
        {"receive rate", atLeast(0.90)},
        {"receive CPU", atMost(1.03)},
        {"receive CPU vs pyserial", atMost(1.20)},
        {"receive CPU, spinning", atMost(1.20)},
        {"reader-alone rate", atLeast(0.95)},
        {"round trip", atMost(1.30)},
        {"round trip, spinning", atMost(1.50)},
        {"round-trip CPU", atMost(1.05)},
        {"reader-alone worst", atMost(110, "ms")},
        {"send rate", atLeast(0.95)},
        {"send CPU", atMost(1.05)},
        {"waiting client", atMost(1.20)},
        {"idle per port", atMost(1.05)},
        {"idle share", below(2, "%")},
        {"exit beyond the fixed waits", atMost(5, "ms")},
        {"call", atMost(1.50)},
        {"scale rate", atLeast(0.80)},
        {"memory", atMost(64, "KiB")},
        {"network rate", atLeast(1.00)},
        {"network round trip", atMost(1.00)},
        {"term paste", atMost(1.10)},
        {"term calls", atMost(1.00)},
    };
    return table;
}

Target target(const std::string& id) {
    auto it = targets().find(id);
    if (it == targets().end()) throw std::logic_error("no target named " + id);
    return it->second;
}

// ---- The rows: one declaration each ----------------------------------------------------

void fillTable(const Plan& plan, const Results& res, Table& t) {
    auto of = [&](const char* name, const char* key, const char* unit, const char* label = "") {
        return Figure{&res.at(name), key, unit, label};
    };

    t.section("1. Receive throughput, " +
              num(static_cast<double>(plan.recvBytes) / (1 << 20), "MiB") +
              " checked, same pty; blocking clients against blocking loops, spinning against "
              "spinning");
    t.compare("event-driven (OsWaitReadable, BufferSize, GetBytes) vs POSIX poll()+read()",
              of("receive event-driven", "mbps", "MB/s"),
              of("receive posix", "mbps", "MB/s", "POSIX"), target("receive rate"));
    t.compare("event-driven vs pyserial read() with a timeout",
              of("receive event-driven", "mbps", "MB/s"),
              of("receive pyserial", "mbps", "MB/s", "pyserial"), target("receive rate"));
    t.compare("client-polled (BufferSize spin, GetBytes) vs POSIX non-blocking read() spin",
              of("receive client-polled", "mbps", "MB/s"),
              of("receive posix spin", "mbps", "MB/s", "POSIX spin"), target("receive rate"));
    t.compare("bytes per delivery: event-driven / POSIX read",
              of("receive event-driven", "bytes_per_delivery", "B"),
              of("receive posix", "bytes_per_delivery", "B", "POSIX"), info());
    t.compare("empty looks per MB: client-polled / POSIX spin",
              of("receive client-polled", "empty_polls_per_mb", ""),
              of("receive posix spin", "empty_polls_per_mb", "", "POSIX spin"), info());

    t.section("2. Receive CPU time per MB (user+sys of the reading process)");
    t.compare("event-driven vs POSIX poll()+read()",
              of("receive event-driven", "cpu_ms_per_mb", "ms/MB"),
              of("receive posix", "cpu_ms_per_mb", "ms/MB", "POSIX"), target("receive CPU"));
    t.compare("event-driven vs pyserial", of("receive event-driven", "cpu_ms_per_mb", "ms/MB"),
              of("receive pyserial", "cpu_ms_per_mb", "ms/MB", "pyserial"),
              target("receive CPU vs pyserial"));
    t.compare("client-polled vs POSIX spin", of("receive client-polled", "cpu_ms_per_mb", "ms/MB"),
              of("receive posix spin", "cpu_ms_per_mb", "ms/MB", "POSIX spin"),
              target("receive CPU, spinning"));
    t.compare("reader thread alone (GetBytes only) vs POSIX poll()+read()",
              of("receive reader-alone", "cpu_ms_per_mb", "ms/MB"),
              of("receive posix", "cpu_ms_per_mb", "ms/MB", "POSIX"), info());

    t.section("3. Receive throughput, reader thread alone (GetBytes waits on dataEvent)");
    {
        const double maxPoll = res.at("receive reader-alone").median("max_poll");
        t.compare(
            "reader-alone vs design ceiling (largest poll per 100 ms cycle)",
            of("receive reader-alone", "rate_bps", "B/s"),
            Fixed{maxPoll * 10, num(maxPoll * 10, "B/s") + " (" + num(maxPoll, "B") + "/100 ms)"},
            target("reader-alone rate"));
    }

    t.section("4. Round-trip latency, one byte echoed by the peer");
    const Series& eventPair = res.at("latency event-driven + posix");
    const Series& spinPair = res.at("latency client-polled + posix spin");
    t.latency("event-driven (SendByte, wait, BufferSize, GetBytes), interleaved with POSIX",
              {&eventPair, "lib_"}, {&eventPair, "ref_", "POSIX"}, target("round trip"),
              target("round trip"));
    t.compare("  CPU per round trip (the process, its reader thread included)",
              Figure{&eventPair, "lib_cpu_us_per_rt", "us"},
              Figure{&eventPair, "ref_cpu_us_per_rt", "us", "POSIX"}, target("round-trip CPU"));
    t.latency("event-driven vs pyserial (a process of its own)", {&eventPair, "lib_"},
              {&res.at("latency pyserial"), "", "pyserial"}, target("round trip"),
              target("round trip"));
    t.latency("client-polled (ChunkIn until queued, GetByte), interleaved with a POSIX spin",
              {&spinPair, "lib_"}, {&spinPair, "ref_", "POSIX spin"},
              target("round trip, spinning"), info());
    t.compare("  CPU per round trip", Figure{&spinPair, "lib_cpu_us_per_rt", "us"},
              Figure{&spinPair, "ref_cpu_us_per_rt", "us", "POSIX spin"}, info());
    t.single("reader-alone (GetBytes 1) worst sample",
             of("latency reader-alone", "max_us", "ms").withScale(1e-3),
             target("reader-alone worst"));
    t.single("reader-alone median", of("latency reader-alone", "median_us", "ms").withScale(1e-3),
             info());
    t.single("ChunkIn once, then GetByte (1 ms looks) median",
             of("latency ChunkIn once", "median_us", "ms").withScale(1e-3), info());

    t.section("5. Send throughput (until the peer has checked every byte)");
    t.compare("SendBytes 4 KiB blocks vs POSIX write() 4 KiB",
              of("send SendBytes 4 KiB", "mbps", "MB/s"),
              of("send posix 4 KiB", "mbps", "MB/s", "POSIX 4 KiB"), target("send rate"));
    t.compare("  CPU per MB", of("send SendBytes 4 KiB", "cpu_ms_per_mb", "ms/MB"),
              of("send posix 4 KiB", "cpu_ms_per_mb", "ms/MB", "POSIX 4 KiB"), target("send CPU"));
    t.compare("SendBytes 64 KiB blocks vs POSIX write() 64 KiB",
              of("send SendBytes 64 KiB", "mbps", "MB/s"),
              of("send posix 64 KiB", "mbps", "MB/s", "POSIX 64 KiB"), target("send rate"));
    t.compare("  CPU per MB", of("send SendBytes 64 KiB", "cpu_ms_per_mb", "ms/MB"),
              of("send posix 64 KiB", "cpu_ms_per_mb", "ms/MB", "POSIX 64 KiB"),
              target("send CPU"));
    t.compare("SendString (one write per byte) vs POSIX 1-byte writes",
              of("send SendString", "mbps", "MB/s"),
              of("send posix 1-byte", "mbps", "MB/s", "POSIX 1 B"), info());

    t.section("6. Idle cost, CPU in windows of " + num(plan.idleSeconds, "s", 0) +
              " (ports open, nothing arriving); the floor: a thread at the reader's priority "
              "that wakes every 100 ms and asks FIONREAD");
    {
        auto perPortPerSecond = [&](const char* name, int ports, const char* label = "",
                                    const char* key = "cpu_s", double scale = 1e6,
                                    const char* unit = "us/s") {
            Figure f = of(name, key, unit, label);
            f.perKey = "seconds";
            f.scale = scale / ports;
            return f;
        };
        t.compare("waiting client's own thread: OsWaitReadable(100 ms) vs poll(100 ms)",
                  of("idle waiting client", "lib_thread_us_per_s", "us/s"),
                  of("idle waiting client", "posix_thread_us_per_s", "us/s", "poll()"),
                  target("waiting client"));
        t.compare("  the same poll() of three descriptors (device, close signal, mark)",
                  of("idle waiting client", "poll3_thread_us_per_s", "us/s"),
                  of("idle waiting client", "posix_thread_us_per_s", "us/s", "poll()"), info());
        t.single("  beside it, the port's reader thread (10 Hz cycle; not counted)",
                 of("idle waiting client", "reader_us_per_s", "us/s"), info());
        t.compare("1 idle port vs the 10 Hz floor", perPortPerSecond("idle 1 port", 1),
                  perPortPerSecond("idle 1 time-critical wait + FIONREAD", 1, "floor"),
                  target("idle per port"));
        t.compare("per port, 64 idle ports vs the 10 Hz floor",
                  perPortPerSecond("idle 64 ports", 64),
                  perPortPerSecond("idle 64 time-critical waits + FIONREAD", 64, "floor"),
                  target("idle per port"));
        t.compare("wake-ups per second, 1 idle port vs the floor",
                  perPortPerSecond("idle 1 port", 1, "", "wakeups", 1, "/s"),
                  perPortPerSecond("idle 1 time-critical wait + FIONREAD", 1, "floor", "wakeups", 1,
                                   "/s"),
                  info());
        t.compare("  per port, 64 idle ports vs the floor",
                  perPortPerSecond("idle 64 ports", 64, "", "wakeups", 1, "/s"),
                  perPortPerSecond("idle 64 time-critical waits + FIONREAD", 64, "floor", "wakeups",
                                   1, "/s"),
                  info());
        t.compare("1 idle port vs 1 bare 100 ms wait (no driver request)",
                  perPortPerSecond("idle 1 port", 1),
                  perPortPerSecond("idle 1 bare wait", 1, "bare wait"), info());
        t.compare("  per port, 64 idle ports", perPortPerSecond("idle 64 ports", 64),
                  perPortPerSecond("idle 64 bare waits", 64, "bare wait"), info());
        Figure share = perPortPerSecond("idle 64 ports", 64);
        share.unit = "%";
        share.scale = 100;
        t.single("64 idle ports, share of one core", share, target("idle share"));
    }

    t.section("6b. A port's life: open and close, and the object's end");
    {
        const double ctsWaits = comport::kCtsSettleMs + comport::kCtsRetryMs;
        Figure openClose{&res.at("open and close"), "lib_ms", "ms"};
        t.compare("SetComPortInfo + ClosePort of COM3 (a pty) vs open(), termios, close()",
                  openClose, Figure{&res.at("open and close"), "posix_ms", "ms", "POSIX"}, info());
        Figure beyond = openClose;
        beyond.offset = -ctsWaits;
        t.compare("  less BringRTSUp's fixed waits (" + num(comport::kCtsSettleMs, "", 0) + " + " +
                      num(comport::kCtsRetryMs, "", 0) + " ms: a pty shows no CTS)",
                  beyond, Figure{&res.at("open and close"), "posix_ms", "ms", "POSIX"}, info());
        t.compare("OS2COMExit with a port open (no fixed waits) vs a thread in a 100 ms wait "
                  "woken and joined, a descriptor closed",
                  Figure{&res.at("exit"), "lib_ms", "ms"},
                  Figure{&res.at("exit"), "posix_ms", "ms", "POSIX"},
                  target("exit beyond the fixed waits"));
    }

    t.section("7. Method call cost (Google Benchmark, median)");
    t.compare("dispatched ComPort_IsOpen vs C++ virtual", of("calls", "dispatched_ns", "ns"),
              of("calls", "virtual_ns", "ns", "virtual"), target("call"));
    t.compare("dispatched vs direct call", of("calls", "dispatched_ns", "ns"),
              of("calls", "direct_ns", "ns", "direct"), info());
    t.compare("GetByte from a filled queue, per byte", of("calls", "getbyte_ns", "ns"),
              of("calls", "dispatched_ns", "ns", "dispatched IsOpen"), info());

    t.section("8. Scale: ports streaming at once, " +
              num(static_cast<double>(plan.scalePerPort) / 1024, "KiB") + " each");
    for (int ports : kScalePorts) {
        const std::string n = " " + std::to_string(ports);
        auto f = [&](const std::string& name, const char* key, const char* unit,
                     const char* label = "") {
            return Figure{&res.at(name + n), key, unit, label};
        };
        const std::string many = std::to_string(ports) + (ports == 1 ? " port" : " ports");
        t.compare(many + " event-driven vs POSIX poll()+read() loops",
                  f("scale event-driven", "mbps", "MB/s"),
                  f("scale posix", "mbps", "MB/s", "POSIX"), target("scale rate"));
        t.compare("  CPU per MB", f("scale event-driven", "cpu_ms_per_mb", "ms/MB"),
                  f("scale posix", "cpu_ms_per_mb", "ms/MB", "POSIX"), info());
        if (ports != kScaleSpinPorts) continue;
        t.compare(many + " client-polled vs POSIX non-blocking read() spins",
                  f("scale client-polled", "mbps", "MB/s"),
                  f("scale posix spin", "mbps", "MB/s", "POSIX spin"), info());
        t.compare("  CPU per MB", f("scale client-polled", "cpu_ms_per_mb", "ms/MB"),
                  f("scale posix spin", "cpu_ms_per_mb", "ms/MB", "POSIX spin"), info());
    }

    t.section("9. Bridge: a program and a port joined, " +
              num(static_cast<double>(kBridgeBytes) / (1 << 20), "MiB", 0) +
              " each way at once, checked");
    t.compare("library bridge (event-driven port side) vs socat: time",
              of("bridge library", "seconds", "s"), of("bridge socat", "seconds", "s", "socat"),
              info());
    t.compare("  CPU of the bridge process", of("bridge library", "cpu_ms", "ms"),
              of("bridge socat", "cpu_ms", "ms", "socat"), info());

    t.section("10. Resident memory (VmRSS) per initialised object with its reader thread, beyond "
              "the first");
    for (int n : kMemoryCounts) {
        const std::string key = "kib_per_" + std::to_string(n);
        t.compare("at " + std::to_string(n) + (n == 1 ? " object" : " objects"),
                  Figure{&res.at("memory per object"), key, "KiB"},
                  Figure{&res.at("memory per bare thread"), key, "KiB", "bare thread"},
                  target("memory"));
    }

    t.section("11. Network port: ser2net telnet(rfc2217) serving a pty, library and pyserial's "
              "rfc2217:// on the same server, " +
              num(static_cast<double>(networkBytes(plan)) / (1 << 20), "MiB") + " checked");
    t.compare("receive, client-polled vs pyserial", of("network", "lib_mbps", "MB/s"),
              of("network", "py_mbps", "MB/s", "pyserial"), target("network rate"));
    t.compare("round trip of one byte, median", of("network", "lib_median_us", "us"),
              of("network", "py_median_us", "us", "pyserial"), target("network round trip"));
    t.single("CPU per MB received (library)", of("network", "lib_cpu_ms_per_mb", "ms/MB"), info());

    t.section("12. comport term beside picocom on one socat pty pair, keyboard and screen a pty "
              "each; calls counted by strace");
    t.compare("a 1 MiB paste until the far end has it", of("term paste comport", "seconds", "s"),
              of("term paste picocom", "seconds", "s", "picocom"), target("term paste"));
    t.compare("system calls per byte sent (a paste)",
              of("term calls comport", "calls_per_sent_byte", ""),
              of("term calls picocom", "calls_per_sent_byte", "", "picocom"), target("term calls"));
    t.compare("system calls per byte received (200, one at a time)",
              of("term calls comport", "calls_per_received_byte", ""),
              of("term calls picocom", "calls_per_received_byte", "", "picocom"),
              target("term calls"));
}

// The 1-minute load average: how busy the machine was around the run.
std::string loadAverage() {
    // Starts as NaN so that a failed getloadavg prints as not a number instead of an arbitrary
    // value.
    double load[1] = {std::nan("")};
    getloadavg(load, 1);
    return num(load[0], "", 1);
}

std::string machineLine(bool smoke) {
    // Zeroed first, so a failed uname leaves an empty release string instead of stray bytes.
    utsname u{};
    uname(&u);
    char date[64];
    std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", std::localtime(&now));
    std::ostringstream s;
    s << date << ", Linux " << u.release << ", " << std::thread::hardware_concurrency()
      << " CPUs online, " << (smoke ? "smoke sizes" : "full sizes");
    return s.str();
}

} // namespace

int main(int argc, char** argv) {
    Options opt;
    std::string logPath, verdictsPath, previousPath;
    bool strict = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "comport_bench: " << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--smoke")
            opt.smoke = true;
        else if (a == "--strict")
            strict = true;
        else if (a == "--bench-dir")
            opt.benchDir = next();
        else if (a == "--callbench")
            opt.callbenchPath = next();
        else if (a == "--python")
            opt.python = next();
        else if (a == "--log")
            logPath = next();
        else if (a == "--verdicts")
            verdictsPath = next();
        else if (a == "--previous")
            previousPath = next();
        else if (a == "-v")
            verbose = true;
        else {
            std::cerr << "usage: comport_bench [--smoke] [--strict] [--bench-dir DIR] [--callbench "
                         "PATH] [--python PATH] "
                         "[--log FILE] [--verdicts FILE] [--previous FILE] [-v]\n";
            return 2;
        }
    }
    if (opt.benchDir.empty()) opt.benchDir = ".";
    if (!logPath.empty()) {
        logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (logFd < 0)
            std::cerr << "comport_bench: cannot open " << logPath << ": " << strerror(errno)
                      << "\n";
    } else {
        logFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    setChildLog(logFd);
    becomeSubreaper();

    Plan plan = planFor(opt.smoke);
    const std::string loadBefore = loadAverage();
    double t0 = nowSeconds();
    Results res;
    runAll(opt, plan, res);
    Table table;
    fillTable(plan, res, table);

    std::cout << "ComPort benchmarks: " << machineLine(opt.smoke) << ", "
              << num(nowSeconds() - t0, "s", 0) << " in all, load average " << loadBefore
              << " before and " << loadAverage() << " after, " << plan.rounds
              << (plan.rounds == 1 ? " round" : " rounds")
              << "; each ratio is the median of per-round ratios, the library and its reference "
                 "run back to back (or side by side in one process) in every round.\n\n";
    table.print(std::cout);
    int failed = res.failedRuns();
    std::cout << "\n"
              << table.passes() << " PASS, " << table.misses() << " MISS, " << failed
              << " measurement runs failed (see the log)\n";
    if (!previousPath.empty()) {
        std::ifstream earlier(previousPath);
        if (earlier) {
            const auto flipped = table.flippedSince(earlier);
            std::cout << flipped.size() << " rows changed verdict since the previous run"
                      << (flipped.empty() ? "" : ":") << "\n";
            for (const auto& row : flipped)
                std::cout << "  " << row << "\n";
        }
    }
    if (!verdictsPath.empty()) {
        std::ofstream out(verdictsPath);
        table.writeVerdicts(out);
    }
    return strict && failed > 0 ? 1 : 0;
}
