// comport_bench: every measurement of the library next to the tools a user
// would pick instead (a plain POSIX loop, pyserial), in one run, printed as
// one table with the ratio and the verdict of each target.
//
//   comport_bench [--smoke] [--strict] [--bench-dir DIR] [--callbench PATH] [--log FILE] [-v]
//
// The exit status is 0 whatever the targets say (machines are noisy); with
// --strict it is 1 when a measurement failed outright: lost or corrupted
// data, a crash, a stall killed by its time limit.
#include "measurements.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

using namespace bench;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

bool verbose = false;
int logFd = -1;

void progress(const std::string& what) {
    std::string line = "[bench] " + what + "\n";
    if (logFd >= 0) writeAll(logFd, line.data(), line.size());
    if (verbose) std::cerr << line << std::flush;
}

// ---- Sizes ------------------------------------------------------------------------

struct Plan {
    int rounds;               // interleaved repetitions of the peer comparisons
    uint64_t recvBytes;       // per receive run
    int readerCycles;         // reader-alone: about this many full polls
    int latencySamples;       // POSIX / client-polled / pyserial
    int readerLatencySamples; // paths bound to the reader's cycle
    uint64_t sendBytes;       // SendBytes / POSIX blocks
    uint64_t textBytes;       // SendString / POSIX one-byte writes
    double idleSeconds;
    uint64_t scalePerPort;
};

Plan planFor(bool smoke) {
    if (smoke) return {1, 2u << 20, 6, 200, 8, 1u << 20, 16u << 10, 2.0, 64u << 10};
    return {3, 64u << 20, 40, 1000, 60, 64u << 20, 512u << 10, 10.0, 1u << 20};
}

constexpr int kScalePorts = 64;

// pyserial's rfc2217:// takes a few hundred kB/s: the network stream is kept short.
uint64_t networkBytes(const Plan& plan) {
    return std::min<uint64_t>(plan.recvBytes / 4, 2u << 20);
}
constexpr uint64_t kPtyInQueue = 4095; // the most a Linux pty slave reports waiting

// ---- Repeated runs ------------------------------------------------------------------

struct Series {
    std::vector<Outcome> runs;
    bool anyOk() const {
        for (const auto& o : runs)
            if (o.ok) return true;
        return false;
    }
    bool gaveUp() const { return !runs.empty() && !anyOk(); }
    // Best figure over the successful runs: largest or smallest.
    double best(const std::string& key, bool larger = true) const {
        double b = std::nan("");
        for (const auto& o : runs) {
            if (!o.ok) continue;
            double v = o.get(key);
            if (std::isnan(v)) continue;
            if (std::isnan(b) || (larger ? v > b : v < b)) b = v;
        }
        return b;
    }
    std::string error() const {
        for (const auto& o : runs)
            if (!o.ok) return o.error;
        return "";
    }
};

Series& runInto(Series& s, const std::string& name, milliseconds timeout, Body body) {
    if (s.gaveUp())
        return s; // a path that failed once is not retried: it would only time out again
    progress(name);
    double t0 = nowSeconds();
    s.runs.push_back(runIsolated(name, timeout, std::move(body)));
    const Outcome& o = s.runs.back();
    std::ostringstream msg;
    msg << "  " << name << ": " << (o.ok ? "ok" : "FAILED: " + o.error) << " in "
        << nowSeconds() - t0 << " s";
    for (const auto& [k, v] : o.figures)
        msg << " " << k << "=" << v;
    progress(msg.str());
    return s;
}

// ---- The table -----------------------------------------------------------------------

struct Row {
    std::string figure, library, reference, ratio, target, result;
};

class Table {
  public:
    void section(const std::string& title) { rows_.push_back({title, "", "", "", "", "#"}); }
    void add(Row r) { rows_.push_back(std::move(r)); }
    void print(std::ostream& out) const;
    int misses() const {
        int n = 0;
        for (const auto& r : rows_)
            if (r.result.rfind("MISS", 0) == 0) ++n;
        return n;
    }
    int passes() const {
        int n = 0;
        for (const auto& r : rows_)
            if (r.result == "PASS") ++n;
        return n;
    }

  private:
    std::vector<Row> rows_;
};

void Table::print(std::ostream& out) const {
    size_t w[5] = {6, 7, 9, 5, 6};
    for (const auto& r : rows_) {
        if (r.result == "#") continue;
        w[0] = std::max(w[0], r.figure.size());
        w[1] = std::max(w[1], r.library.size());
        w[2] = std::max(w[2], r.reference.size());
        w[3] = std::max(w[3], r.ratio.size());
        w[4] = std::max(w[4], r.target.size());
    }
    auto cell = [](const std::string& s, size_t width) {
        return s + std::string(width - s.size(), ' ');
    };
    auto line = [&](const Row& r) {
        out << "| " << cell(r.figure, w[0]) << " | " << cell(r.library, w[1]) << " | "
            << cell(r.reference, w[2]) << " | " << cell(r.ratio, w[3]) << " | "
            << cell(r.target, w[4]) << " | " << r.result << "\n";
    };
    line({"Figure", "Library", "Reference", "Ratio", "Target", "Result"});
    out << "|-" << std::string(w[0], '-') << "-|-" << std::string(w[1], '-') << "-|-"
        << std::string(w[2], '-') << "-|-" << std::string(w[3], '-') << "-|-"
        << std::string(w[4], '-') << "-|-------\n";
    for (const auto& r : rows_) {
        if (r.result == "#")
            out << "| **" << r.figure << "**"
                << std::string(w[0] - std::min(w[0], r.figure.size() + 4), ' ') << " | "
                << std::string(w[1], ' ') << " | " << std::string(w[2], ' ') << " | "
                << std::string(w[3], ' ') << " | " << std::string(w[4], ' ') << " |\n";
        else
            line(r);
    }
}

std::string num(double v, const char* unit = "", int precision = 3) {
    if (std::isnan(v)) return "n/a";
    char buf[64];
    double a = std::fabs(v);
    int decimals = a >= 100 ? 0 : a >= 10 ? 1 : a >= 1 ? 2 : precision;
    std::snprintf(buf, sizeof buf, "%.*f%s%s", decimals, v, *unit ? " " : "", unit);
    return buf;
}

std::string ratioText(double r) {
    return std::isnan(r) ? "n/a" : num(r, "") + "x";
}

// PASS when the figure is on the right side of the limit; MISS with the reason otherwise.
std::string verdict(double value, bool atMost, double limit, const std::string& failure = "") {
    if (!failure.empty()) return "MISS (" + failure + ")";
    if (std::isnan(value)) return "MISS (no figure)";
    return (atMost ? value <= limit : value >= limit) ? "PASS" : "MISS";
}

std::string failureOf(std::initializer_list<const Series*> series) {
    for (const Series* s : series)
        if (!s->anyOk()) return s->runs.empty() ? "not run" : s->error();
    return "";
}

std::string shortError(const std::string& e) {
    return e.size() > 70 ? e.substr(0, 67) + "..." : e;
}

// ---- The measurements, in order ------------------------------------------------------

struct Results {
    Series recvPosix, recvPolled, recvPy, recvReader;
    Series latPosix, latPolled, latOnce, latReader, latPy;
    Series sendPosix, sendLib, sendString, sendPosixBytes;
    Series idleLib1, idleLib64, idleBare1, idleBare64, idleAsk64, idleAskRt64;
    Series calls;
    Series scalePosix, scaleLib;
    Series memLib, memBare;
    Series network;
};

void runAll(const Options& opt, const Plan& plan, Results& res) {
    runInto(res.calls, "method call cost", seconds(120),
            [&](Reporter& r) { measureCalls(opt, r); });

    for (int round = 1; round <= plan.rounds; ++round) {
        std::string tag = " (round " + std::to_string(round) + ")";
        auto recv = [&](Series& s, RecvPath path, const char* name) {
            runInto(s, std::string("receive ") + name + tag, seconds(60),
                    [&, path](Reporter& r) { measureReceive(path, plan.recvBytes, 45, opt, r); });
        };
        recv(res.recvPosix, RecvPath::Posix, "posix");
        recv(res.recvPolled, RecvPath::LibPolled, "client-polled");
        recv(res.recvPy, RecvPath::Pyserial, "pyserial");
    }
    uint64_t readerBytes = kPtyInQueue * static_cast<uint64_t>(plan.readerCycles);
    runInto(res.recvReader, "receive reader-alone", seconds(plan.readerCycles / 10 * 3 + 20),
            [&](Reporter& r) {
                measureReceive(RecvPath::LibReader, readerBytes, plan.readerCycles / 10.0 * 3 + 10,
                               opt, r);
            });

    for (int round = 1; round <= plan.rounds; ++round) {
        std::string tag = " (round " + std::to_string(round) + ")";
        runInto(res.latPosix, "latency posix" + tag, seconds(60), [&](Reporter& r) {
            measureLatency(LatencyPath::Posix, plan.latencySamples, 30, opt, r);
        });
        runInto(res.latPolled, "latency client-polled" + tag, seconds(60), [&](Reporter& r) {
            measureLatency(LatencyPath::LibPolled, plan.latencySamples, 30, opt, r);
        });
    }
    double readerLatencyTime = plan.readerLatencySamples * 0.25 + 10;
    runInto(res.latReader, "latency reader-alone",
            milliseconds(static_cast<int>(readerLatencyTime * 1000)), [&](Reporter& r) {
                measureLatency(LatencyPath::LibReader, plan.readerLatencySamples,
                               readerLatencyTime - 5, opt, r);
            });
    runInto(res.latOnce, "latency ChunkIn once + GetByte",
            milliseconds(static_cast<int>(readerLatencyTime * 1000)), [&](Reporter& r) {
                measureLatency(LatencyPath::LibChunkInOnce, plan.readerLatencySamples / 2,
                               readerLatencyTime - 5, opt, r);
            });
    runInto(res.latPy, "latency pyserial", seconds(60), [&](Reporter& r) {
        measureLatency(LatencyPath::Pyserial, plan.latencySamples, 30, opt, r);
    });

    for (int round = 1; round <= plan.rounds; ++round) {
        std::string tag = " (round " + std::to_string(round) + ")";
        runInto(res.sendPosix, "send posix 4 KiB" + tag, seconds(60),
                [&](Reporter& r) { measureSend(SendPath::PosixBlocks, plan.sendBytes, 45, r); });
        runInto(res.sendLib, "send SendBytes 4 KiB" + tag, seconds(60),
                [&](Reporter& r) { measureSend(SendPath::LibSendBytes, plan.sendBytes, 45, r); });
    }
    runInto(res.sendString, "send SendString", seconds(90),
            [&](Reporter& r) { measureSend(SendPath::LibSendString, plan.textBytes, 75, r); });
    runInto(res.sendPosixBytes, "send posix 1-byte writes", seconds(90),
            [&](Reporter& r) { measureSend(SendPath::PosixBytes, plan.textBytes, 75, r); });

    for (int round = 1; round <= plan.rounds; ++round) {
        std::string tag = " (round " + std::to_string(round) + ")";
        runInto(res.scalePosix, "scale 64 posix loops" + tag, seconds(90),
                [&](Reporter& r) { measureScale(false, kScalePorts, plan.scalePerPort, 60, r); });
        runInto(res.scaleLib, "scale 64 client-polled ports" + tag, seconds(90),
                [&](Reporter& r) { measureScale(true, kScalePorts, plan.scalePerPort, 60, r); });
    }

    // The idle measurements share one window: they run side by side.
    progress("idle cost (side by side)");
    auto idleTimeout = milliseconds(static_cast<int>((plan.idleSeconds + 30) * 1000));
    const double idle = plan.idleSeconds;
    std::vector<std::pair<Series*, Child>> idlers;
    idlers.emplace_back(&res.idleLib1, startIsolated("idle 1 port", idleTimeout, [&](Reporter& r) {
        measureIdleLib(1, idle, r);
    }));
    idlers.emplace_back(&res.idleLib64,
                        startIsolated("idle 64 ports", idleTimeout,
                                      [&](Reporter& r) { measureIdleLib(64, idle, r); }));
    idlers.emplace_back(&res.idleBare1,
                        startIsolated("idle 1 bare wait", idleTimeout, [&](Reporter& r) {
                            measureIdleBare(1, false, false, idle, r);
                        }));
    idlers.emplace_back(&res.idleBare64,
                        startIsolated("idle 64 bare waits", idleTimeout, [&](Reporter& r) {
                            measureIdleBare(64, false, false, idle, r);
                        }));
    idlers.emplace_back(&res.idleAsk64, startIsolated("idle 64 bare waits + FIONREAD", idleTimeout,
                                                      [&](Reporter& r) {
                                                          measureIdleBare(64, true, false, idle, r);
                                                      }));
    idlers.emplace_back(
        &res.idleAskRt64,
        startIsolated("idle 64 time-critical waits + FIONREAD", idleTimeout,
                      [&](Reporter& r) { measureIdleBare(64, true, true, idle, r); }));
    for (auto& [series, child] : idlers) {
        series->runs.push_back(finishIsolated(child));
        const Outcome& o = series->runs.back();
        progress("  " + child.name + ": " + (o.ok ? "ok" : "FAILED: " + o.error) +
                 " cpu_s=" + std::to_string(o.get("cpu_s")));
    }

    const std::vector<int> counts = {1, 64, 256};
    runInto(res.memLib, "memory per object", seconds(60),
            [&](Reporter& r) { measureMemoryLib(counts, r); });
    runInto(res.memBare, "memory per bare thread", seconds(60),
            [&](Reporter& r) { measureMemoryBare(counts, r); });

    runInto(res.network, "network port over ser2net, library and pyserial", seconds(240),
            [&](Reporter& r) {
                measureNetwork(networkBytes(plan), plan.latencySamples / 2, 90, opt, r);
            });
}

// ---- From figures to rows ------------------------------------------------------------

void fillTable(const Plan& plan, const Results& res, Table& t) {
    // 1. Receive throughput, client-polled.
    t.section("1. Receive throughput, client-polled (BufferSize + GetBytes 64 KiB), " +
              num(static_cast<double>(plan.recvBytes) / (1 << 20), "MiB") + " checked");
    {
        double lib = res.recvPolled.best("mbps"), posix = res.recvPosix.best("mbps"),
               py = res.recvPy.best("mbps");
        std::string fail = failureOf({&res.recvPolled, &res.recvPosix});
        t.add({"client-polled vs POSIX poll+read", num(lib, "MB/s"), num(posix, "MB/s") + " POSIX",
               ratioText(lib / posix), ">= 0.90x",
               verdict(lib / posix, false, 0.9, shortError(fail))});
        t.add({"client-polled vs pyserial", num(lib, "MB/s"), num(py, "MB/s") + " pyserial",
               ratioText(lib / py), "> 1.00x",
               verdict(lib / py, false, 1.0000001,
                       shortError(failureOf({&res.recvPolled, &res.recvPy})))});
        t.add({"largest queue count per client poll", num(res.recvPolled.best("max_poll"), "B"), "",
               "", "", "info"});
        double libPer = res.recvPolled.best("bytes_per_delivery"),
               posixPer = res.recvPosix.best("bytes_per_delivery");
        t.add({"bytes per GetBytes / per POSIX read", num(libPer, "B"),
               num(posixPer, "B") + " POSIX", ratioText(libPer / posixPer), "", "info"});
        t.add({"polls that found nothing, per MB",
               num(res.recvPolled.best("empty_polls_per_mb", false)), "", "", "", "info"});
    }

    // 2. Reader thread alone.
    t.section("2. Receive throughput, reader thread alone (GetBytes waits on dataEvent)");
    {
        double rate = res.recvReader.best("rate_bps");
        double maxPoll = res.recvReader.best("max_poll");
        double ceiling = maxPoll * 10; // one driver queue per 100 ms cycle
        t.add({"reader-alone vs design ceiling", num(rate, "B/s"),
               num(ceiling, "B/s") + " (" + num(maxPoll, "B") + "/100 ms)",
               ratioText(rate / ceiling), ">= 0.95x, no loss",
               verdict(rate / ceiling, false, 0.95, shortError(failureOf({&res.recvReader})))});
    }

    // 3. Latency.
    t.section("3. Latency, one byte echoed by the peer (round trip)");
    {
        double lib = res.latPolled.best("median_us", false),
               posix = res.latPosix.best("median_us", false);
        t.add({"client-polled median (ChunkIn until queued, GetByte)", num(lib, "us"),
               num(posix, "us") + " POSIX", ratioText(lib / posix), "<= 1.50x",
               verdict(lib / posix, true, 1.5,
                       shortError(failureOf({&res.latPolled, &res.latPosix})))});
        double lib99 = res.latPolled.best("p99_us", false),
               posix99 = res.latPosix.best("p99_us", false);
        t.add({"client-polled p99", num(lib99, "us"), num(posix99, "us") + " POSIX",
               ratioText(lib99 / posix99), "", "info"});
        double med = res.latReader.best("median_us", false),
               p99 = res.latReader.best("p99_us", false), mx = res.latReader.best("max_us", false);
        std::string readerFail = shortError(failureOf({&res.latReader}));
        t.add({"reader-alone median / p99 (GetBytes 1)",
               num(med / 1000, "ms") + " / " + num(p99 / 1000, "ms"), num(posix, "us") + " POSIX",
               ratioText(med / posix), "",
               readerFail.empty() ? "info" : "MISS (" + readerFail + ")"});
        t.add({"reader-alone worst of " + num(res.latReader.best("samples"), "samples", 0),
               num(mx / 1000, "ms"), "110 ms (cycle + 10 ms)", ratioText(mx / 110000.0), "<= 1.00x",
               verdict(mx / 1000, true, 110, readerFail)});
        double once = res.latOnce.best("median_us", false);
        t.add({"ChunkIn once, then GetByte (1 ms looks) median", num(once / 1000, "ms"),
               num(posix, "us") + " POSIX", ratioText(once / posix), "",
               res.latOnce.anyOk() ? "info"
                                   : "info (" + shortError(failureOf({&res.latOnce})) + ")"});
        double py = res.latPy.best("median_us", false);
        t.add({"pyserial write(1)+read(1) median", num(py, "us"), num(posix, "us") + " POSIX",
               ratioText(py / posix), "",
               res.latPy.anyOk() ? "info" : "info (" + shortError(failureOf({&res.latPy})) + ")"});
    }

    // 4. CPU per MB received.
    t.section("4. Receive CPU time per MB (user+sys of the reading process)");
    {
        double posix = res.recvPosix.best("cpu_ms_per_mb", false);
        double lib = res.recvPolled.best("cpu_ms_per_mb", false);
        t.add({"client-polled", num(lib, "ms/MB"), num(posix, "ms/MB") + " POSIX",
               ratioText(lib / posix), "<= 1.10x",
               verdict(lib / posix, true, 1.1,
                       shortError(failureOf({&res.recvPolled, &res.recvPosix})))});
        double reader = res.recvReader.best("cpu_ms_per_mb", false);
        t.add({"reader-alone", num(reader, "ms/MB"), num(posix, "ms/MB") + " POSIX",
               ratioText(reader / posix), "", "info"});
        double py = res.recvPy.best("cpu_ms_per_mb", false);
        t.add({"pyserial", num(py, "ms/MB"), num(posix, "ms/MB") + " POSIX", ratioText(py / posix),
               "", "info"});
    }

    // 5. Send.
    t.section("5. Send throughput (until the peer has checked every byte)");
    {
        double posix = res.sendPosix.best("mbps"), lib = res.sendLib.best("mbps");
        t.add({"SendBytes 4 KiB blocks", num(lib, "MB/s"), num(posix, "MB/s") + " POSIX 4 KiB",
               ratioText(lib / posix), ">= 0.95x",
               verdict(lib / posix, false, 0.95,
                       shortError(failureOf({&res.sendLib, &res.sendPosix})))});
        double str = res.sendString.best("mbps"), bytes = res.sendPosixBytes.best("mbps");
        std::string strFail = shortError(failureOf({&res.sendString}));
        t.add({"SendString (one write per byte)", num(str, "MB/s"),
               num(posix, "MB/s") + " POSIX 4 KiB", ratioText(str / posix), "",
               strFail.empty() ? "info" : "MISS (" + strFail + ")"});
        t.add({"SendString vs POSIX 1-byte writes", num(str, "MB/s"),
               num(bytes, "MB/s") + " POSIX 1 B", ratioText(str / bytes), "", "info"});
    }

    // 6. Idle cost.
    t.section("6. Idle cost, CPU over " + num(plan.idleSeconds, "s", 0) +
              " (ports open, nothing arriving)");
    {
        auto perSecond = [](const Series& s) { return s.best("cpu_s", false) / s.best("seconds"); };
        // CPU seconds per second, per thread or port.
        double bare1 = perSecond(res.idleBare1), bare = perSecond(res.idleBare64) / 64;
        double ask = perSecond(res.idleAsk64) / 64, askRt = perSecond(res.idleAskRt64) / 64;
        double lib1 = perSecond(res.idleLib1), lib64 = perSecond(res.idleLib64) / 64;
        t.add({"1 idle port", num(lib1 * 1e6, "us/s"), num(bare1 * 1e6, "us/s") + " 1 bare wait",
               ratioText(lib1 / bare1), "",
               res.idleLib1.anyOk() ? "info"
                                    : "MISS (" + shortError(failureOf({&res.idleLib1})) + ")"});
        std::string fail = shortError(failureOf({&res.idleLib64, &res.idleBare64}));
        t.add({"per port, 64 idle ports", num(lib64 * 1e6, "us/s"),
               num(bare * 1e6, "us/s") + " bare wait", ratioText(lib64 / bare), "<= 1.20x",
               verdict(lib64 / bare, true, 1.2, fail)});
        t.add({"per port vs bare wait + one FIONREAD per wake", num(lib64 * 1e6, "us/s"),
               num(ask * 1e6, "us/s") + " wait+FIONREAD", ratioText(lib64 / ask), "", "info"});
        t.add({"per port vs the same at the reader's time-critical priority",
               num(lib64 * 1e6, "us/s"), num(askRt * 1e6, "us/s") + " RT wait+FIONREAD",
               ratioText(lib64 / askRt), "", "info"});
        t.add({"64 idle ports, share of one core", num(lib64 * 64 * 100, "%"), "2 %",
               ratioText(lib64 * 64 / 0.02), "< 1.00x",
               verdict(lib64 * 64 * 100, true, 2.0, fail)});
    }

    // 7. Method call cost.
    t.section("7. Method call cost (Google Benchmark, median)");
    {
        double d = res.calls.best("dispatched_ns", false), v = res.calls.best("virtual_ns", false),
               direct = res.calls.best("direct_ns", false);
        t.add({"dispatched ComPort_IsOpen vs C++ virtual", num(d, "ns"), num(v, "ns") + " virtual",
               ratioText(d / v), "<= 1.50x",
               verdict(d / v, true, 1.5, shortError(failureOf({&res.calls})))});
        t.add({"dispatched vs direct call", num(d, "ns"), num(direct, "ns") + " direct",
               ratioText(d / direct), "", "info"});
        double fast = res.calls.best("inline_check_ns", false);
        t.add({"class check + table load inline (proposed fast path)", num(fast, "ns"),
               num(v, "ns") + " virtual", ratioText(fast / v), "", "info"});
        double getByte = res.calls.best("getbyte_ns", false);
        t.add({"GetByte from a filled queue, per byte", num(getByte, "ns"),
               num(d, "ns") + " dispatched IsOpen", ratioText(getByte / d), "", "info"});
    }

    // 8. Scale.
    t.section("8. Scale: 64 ports streaming at once, " +
              num(static_cast<double>(plan.scalePerPort) / 1024, "KiB") + " each");
    {
        double lib = res.scaleLib.best("mbps"), posix = res.scalePosix.best("mbps");
        t.add({"64 client-polled ports vs 64 POSIX loops", num(lib, "MB/s"),
               num(posix, "MB/s") + " POSIX", ratioText(lib / posix), ">= 0.80x",
               verdict(lib / posix, false, 0.8,
                       shortError(failureOf({&res.scaleLib, &res.scalePosix})))});
        double libCpu = res.scaleLib.best("cpu_ms_per_mb", false),
               posixCpu = res.scalePosix.best("cpu_ms_per_mb", false);
        t.add({"CPU per MB at 64 ports", num(libCpu, "ms/MB"), num(posixCpu, "ms/MB") + " POSIX",
               ratioText(libCpu / posixCpu), "", "info"});
    }

    // 9. Memory.
    t.section("9. Resident memory (VmRSS) per initialised object with its reader thread, beyond "
              "the first");
    {
        std::string fail = shortError(failureOf({&res.memLib}));
        for (int n : {1, 64, 256}) {
            std::string key = "kib_per_" + std::to_string(n);
            double lib = res.memLib.best(key, false), bare = res.memBare.best(key, false);
            t.add({"at " + std::to_string(n) + (n == 1 ? " object" : " objects"), num(lib, "KiB"),
                   num(bare, "KiB") + " bare thread", ratioText(lib / 64), "<= 64 KiB",
                   verdict(lib, true, 64, fail)});
        }
    }

    // 10. Network port.
    t.section("10. Network port: ser2net telnet(rfc2217) serving a pty, library and pyserial's "
              "rfc2217:// on the same server, " +
              num(static_cast<double>(networkBytes(plan)) / (1 << 20), "MiB") + " checked");
    {
        std::string fail = shortError(failureOf({&res.network}));
        double lib = res.network.best("lib_mbps"), py = res.network.best("py_mbps");
        t.add({"receive, client-polled vs pyserial", num(lib, "MB/s"),
               num(py, "MB/s") + " pyserial", ratioText(lib / py), ">= 1.00x",
               verdict(lib / py, false, 1.0, fail)});
        double libUs = res.network.best("lib_median_us", false),
               pyUs = res.network.best("py_median_us", false);
        t.add({"round trip of one byte, median", num(libUs, "us"), num(pyUs, "us") + " pyserial",
               ratioText(libUs / pyUs), "<= 1.00x", verdict(libUs / pyUs, true, 1.0, fail)});
        t.add({"CPU per MB received (library)",
               num(res.network.best("lib_cpu_ms_per_mb", false), "ms/MB"), "", "", "", "info"});
    }
}

int countFailedRuns(const Results& res) {
    int n = 0;
    for (const Series* s :
         {&res.recvPosix,  &res.recvPolled, &res.recvPy,         &res.recvReader,  &res.latPosix,
          &res.latPolled,  &res.latOnce,    &res.latReader,      &res.latPy,       &res.sendPosix,
          &res.sendLib,    &res.sendString, &res.sendPosixBytes, &res.idleLib1,    &res.idleLib64,
          &res.idleBare64, &res.idleBare1,  &res.idleAsk64,      &res.idleAskRt64, &res.calls,
          &res.scalePosix, &res.scaleLib,   &res.memLib,         &res.memBare})
        for (const auto& o : s->runs)
            if (!o.ok) ++n;
    return n;
}

std::string machineLine(bool smoke) {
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
    std::string logPath;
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
        else if (a == "-v")
            verbose = true;
        else {
            std::cerr << "usage: comport_bench [--smoke] [--strict] [--bench-dir DIR] [--callbench "
                         "PATH] [--python PATH] "
                         "[--log FILE] [-v]\n";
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
    double t0 = nowSeconds();
    Results res;
    runAll(opt, plan, res);
    Table table;
    fillTable(plan, res, table);

    std::cout << "ComPort benchmarks: " << machineLine(opt.smoke) << ", "
              << num(nowSeconds() - t0, "s", 0) << " in all. Best of " << plan.rounds
              << " interleaved runs per peer comparison.\n\n";
    table.print(std::cout);
    int failed = countFailedRuns(res);
    std::cout << "\n"
              << table.passes() << " PASS, " << table.misses() << " MISS, " << failed
              << " measurement runs failed (see the log)\n";
    return strict && failed > 0 ? 1 : 0;
}
