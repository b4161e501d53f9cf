// The table of results: one declaration per row, its target read from the
// one table of targets (main.cpp).
//
// A row names the figure of the library and of its reference (a series of
// runs and a key of what each run reported). The library and reference
// columns show the medians over the rounds; the ratio is the median of the
// per-round ratios, each formed from the two runs of one round, which ran
// back to back (or from one run that measured both), and the rounds column
// their least and greatest. The target is a Target value: the text in the
// table and the PASS/MISS verdict both come from it.
#pragma once

#include "harness.h"

#include <iosfwd>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// The runs of one measurement path, one per round, in round order.
struct Series {
    std::vector<Outcome> runs;
    bool anyOk() const;
    bool gaveUp() const { return !runs.empty() && !anyOk(); }
    std::string error() const;                   // the first failure, or ""
    double median(const std::string& key) const; // over the successful runs
};

// Every series of a run by name, so that adding a measurement is one line.
class Results {
  public:
    Series& operator[](const std::string& name) { return series_[name]; }
    const Series& at(const std::string& name) const; // an empty series when never run
    int failedRuns() const;

  private:
    std::map<std::string, Series> series_;
};

// What a row is judged by. Unit "x" judges the ratio; any other unit judges
// the library's figure itself, in that unit.
struct Target {
    enum class Op { None, AtLeast, AtMost, Above, Below };
    Op op = Op::None;
    double bound = 0;
    const char* unit = "x";
    std::string text() const; // ">= 0.90x", "< 2 %", "" for none
    bool met(double value) const;
    bool judgesRatio() const;
};
inline Target atLeast(double b, const char* unit = "x") {
    return {Target::Op::AtLeast, b, unit};
}
inline Target atMost(double b, const char* unit = "x") {
    return {Target::Op::AtMost, b, unit};
}
inline Target above(double b, const char* unit = "x") {
    return {Target::Op::Above, b, unit};
}
inline Target below(double b, const char* unit = "x") {
    return {Target::Op::Below, b, unit};
}
inline Target info() {
    return {};
}

// One side of a row: a series, the key of its figure, how to show it.
struct Figure {
    Figure(const Series* s, std::string k, std::string u, std::string l = "")
        : series(s), key(std::move(k)), unit(std::move(u)), label(std::move(l)) {}
    const Series* series = nullptr;
    std::string key;
    std::string unit;                       // printed after the number
    std::string label;                      // printed after the unit (the reference's name)
    double scale = 1;                       // shown and judged as value * scale + offset
    double offset = 0;                      // a fixed part taken off (the class's own waits)
    std::string perKey;                     // when set: value / perKey of the same run
    double valueOf(const Outcome& o) const; // NaN when absent
    Figure withScale(double s) const {
        Figure f = *this;
        f.scale = s;
        return f;
    }
    double median() const;
};

// A figure given as text and value (a bound, a design ceiling).
struct Fixed {
    double value;
    std::string text;
};

std::string num(double v, const char* unit = "", int precision = 3);
std::string ratioText(double r);

class Table {
  public:
    void section(const std::string& title);
    // The library against its reference, paired within each round.
    void compare(const std::string& figure, const Figure& lib, const Figure& ref, Target target);
    // The library against a fixed figure (a ceiling, a bound).
    void compare(const std::string& figure, const Figure& lib, const Fixed& ref, Target target);
    // One figure alone, judged by itself (target in its own unit) or shown.
    void single(const std::string& figure, const Figure& lib, Target target);
    // Latency: p50 / p99 / count over 1 ms of each side, then one paired
    // ratio row for the median and one for the p99.
    struct LatencySide {
        const Series* series;
        std::string prefix; // of the keys: "" or "lib_", "ref_" (one run measured both)
        std::string label = "";
    };
    void latency(const std::string& figure, const LatencySide& lib, const LatencySide& ref,
                 Target median, Target p99);

    void print(std::ostream& out) const;
    int passes() const;
    int misses() const;
    // Every judged row's figure and verdict (PASS or MISS), one per line,
    // tab-separated: what a later run compares its own with.
    void writeVerdicts(std::ostream& out) const;
    // The rows whose verdict differs from the one in an earlier run's list.
    std::vector<std::string> flippedSince(std::istream& earlier) const;

  private:
    std::vector<std::pair<std::string, std::string>> verdicts() const;
    struct Row {
        std::string figure, library, reference, ratio, rounds, target, result;
        bool heading = false;
    };
    void add(const std::string& figure, const std::string& library, const std::string& reference,
             double ratio, const std::string& rounds, double judged, const Target& target,
             const std::string& failure);
    std::vector<Row> rows_;
};

// The per-round ratios lib/ref, each from the runs of one round.
struct Ratios {
    double min, median, max;
    size_t rounds;
    std::string rangeText() const; // "0.98-1.04x", "" for fewer than two rounds
};
Ratios pairedRatios(const Figure& lib, const Figure& ref);
double pairedRatio(const Figure& lib, const Figure& ref);

} // namespace bench
