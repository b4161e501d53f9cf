/*
 * Turns the outcomes of repeated benchmark runs into a table of judged rows. A Series holds the
 * runs of one measurement, a Figure draws one number per run from it, and pairedRatios sets
 * library against reference round by round. The compare, single and latency methods pass these to
 * add, which settles a row's result against its Target. Rows stay in rows_ in the order of the
 * calls, and verdicts depends on that order, because a row is named after the heading and parent
 * row before it. Verdicts written by one run can be read by a later one to list what flipped.
 */
#include "table.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <istream>
#include <map>
#include <ostream>

namespace bench {

namespace {

// Stands in for a name without results, so at can return a reference without adding an entry. Its
// empty runs make failureOf say "not run".
const Series kNotRun;

std::string shortError(const std::string& e) {
    // 70 characters pass whole; 71 become the first 67 and three dots, 70 again.
    return e.size() > 70 ? e.substr(0, 67) + "..." : e;
}

// Gives the reason of the first series without a single good run. One good run is enough to count
// as no failure, and a null series is passed over.
std::string failureOf(std::initializer_list<const Series*> series) {
    for (const Series* s : series) {
        if (!s) continue;
        if (!s->anyOk()) return s->runs.empty() ? "not run" : shortError(s->error());
    }
    return "";
}

std::string sideText(const Figure& f, double v) {
    std::string t = num(v, f.unit.c_str());
    return f.label.empty() ? t : t + " " + f.label;
}

} // namespace

bool Series::anyOk() const {
    return std::any_of(runs.begin(), runs.end(), [](const Outcome& o) { return o.ok; });
}

std::string Series::error() const {
    for (const auto& o : runs)
        if (!o.ok) return o.error;
    return "";
}

double Series::median(const std::string& key) const {
    std::vector<double> v;
    // A failed run or one without this figure is left out, so the median covers just the runs that
    // have a number.
    for (const auto& o : runs)
        if (o.ok && !std::isnan(o.get(key))) v.push_back(o.get(key));
    return v.empty() ? std::nan("") : bench::median(v);
}

const Series& Results::at(const std::string& name) const {
    auto it = series_.find(name);
    return it == series_.end() ? kNotRun : it->second;
}

int Results::failedRuns() const {
    int n = 0;
    for (const auto& [name, s] : series_)
        for (const auto& o : s.runs)
            if (!o.ok) ++n;
    return n;
}

std::string Target::text() const {
    // Indexed by the value of op, so the order here must follow the declaration of Op.
    const char* ops[] = {"", ">= ", "<= ", "> ", "< "};
    if (op == Op::None) return "";
    std::string u = unit;
    std::string n = num(bound, "", 2);
    if (u == "x" && bound < 10) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.2f", bound);
        n = buf;
    }
    return ops[static_cast<int>(op)] + n + (u == "x" ? "x" : " " + u);
}

bool Target::met(double v) const {
    switch (op) {
    case Op::AtLeast:
        return v >= bound;
    case Op::AtMost:
        return v <= bound;
    case Op::Above:
        return v > bound;
    case Op::Below:
        return v < bound;
    case Op::None:
        break;
    }
    // Without a target there is nothing to miss.
    return true;
}

bool Target::judgesRatio() const {
    return std::string(unit) == "x";
}

// Divides by perKey's figure within the same run, then applies scale and last offset. median
// therefore takes the middle of per-run quotients, not the quotient of two medians.
double Figure::valueOf(const Outcome& o) const {
    if (!o.ok) return std::nan("");
    double v = o.get(key);
    if (!perKey.empty()) v /= o.get(perKey);
    return v * scale + offset;
}

double Figure::median() const {
    if (!series) return std::nan("");
    std::vector<double> v;
    for (const auto& o : series->runs) {
        double x = valueOf(o);
        if (!std::isnan(x)) v.push_back(x);
    }
    return v.empty() ? std::nan("") : bench::median(v);
}

// Run i of one side is divided by run i of the other, so both series must be non-null and hold
// their rounds in the same order; surplus runs of the longer one are ignored. With lib 2, 4, 9 and
// ref 1, 4, 3 the ratios are 2, 1, 3 and the median is 2, while the medians alone would give 4 /
// 3.
Ratios pairedRatios(const Figure& lib, const Figure& ref) {
    std::vector<double> ratios;
    size_t rounds = std::min(lib.series->runs.size(), ref.series->runs.size());
    for (size_t i = 0; i < rounds; ++i) {
        double r = lib.valueOf(lib.series->runs[i]) / ref.valueOf(ref.series->runs[i]);
        // A failed run on either side gives NaN and a zero reference can give infinity. Both are
        // dropped, as NaN has no order for minmax_element to use.
        if (!std::isnan(r) && !std::isinf(r)) ratios.push_back(r);
    }
    if (ratios.empty()) return {std::nan(""), std::nan(""), std::nan(""), 0};
    auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    return {*lo, median(ratios), *hi, ratios.size()};
}

double pairedRatio(const Figure& lib, const Figure& ref) {
    return pairedRatios(lib, ref).median;
}

std::string Ratios::rangeText() const {
    // One round has no spread to show. Ratios from 1 to 3 read "1.00-3.00x".
    if (rounds < 2) return "";
    return num(min, "") + "-" + num(max, "") + "x";
}

std::string num(double v, const char* unit, int precision) {
    if (std::isnan(v)) return "n/a";
    char buf[64];
    double a = std::fabs(v);
    // Keeps about three significant digits: 123.4 prints as 123, 12.34 as 12.3 and 1.234 as 1.23.
    // Only values below 1 use precision.
    int decimals = a >= 100 ? 0 : a >= 10 ? 1 : a >= 1 ? 2 : precision;
    std::snprintf(buf, sizeof buf, "%.*f%s%s", decimals, v, *unit ? " " : "", unit);
    return buf;
}

std::string ratioText(double r) {
    return std::isnan(r) ? "" : num(r, "") + "x";
}

void Table::section(const std::string& title) {
    Row r;
    r.figure = title;
    r.heading = true;
    rows_.push_back(r);
}

void Table::add(const std::string& figure, const std::string& library, const std::string& reference,
                double ratio, const std::string& rounds, double judged, const Target& target,
                const std::string& failure) {
    // The order of the tests matters: a failure outranks a missing target, so a row that would be
    // "info" still shows a MISS when a side never ran. NaN is caught before met, which would
    // report it as a plain MISS without the reason.
    std::string result;
    if (!failure.empty())
        result = "MISS (" + failure + ")";
    else if (target.op == Target::Op::None)
        result = "info";
    else if (std::isnan(judged))
        result = "MISS (no figure)";
    else
        result = target.met(judged) ? "PASS" : "MISS";
    rows_.push_back({figure, library, reference, ratioText(ratio), rounds, target.text(), result});
}

void Table::compare(const std::string& figure, const Figure& lib, const Figure& ref,
                    Target target) {
    double l = lib.median(), r = ref.median();
    const Ratios ratios = pairedRatios(lib, ref);
    // A target in "x" judges the median of the paired ratios, any other unit the library's own
    // median. The ratio shown need not be the quotient of the two medians beside it.
    add(figure, sideText(lib, l), sideText(ref, r), ratios.median, ratios.rangeText(),
        target.judgesRatio() ? ratios.median : l, target, failureOf({lib.series, ref.series}));
}

void Table::compare(const std::string& figure, const Figure& lib, const Fixed& ref, Target target) {
    // A fixed reference has no rounds to pair, so the ratio is the library's median over the
    // constant and the range stays empty.
    double l = lib.median(), ratio = l / ref.value;
    add(figure, sideText(lib, l), ref.text, ratio, "", target.judgesRatio() ? ratio : l, target,
        failureOf({lib.series}));
}

void Table::single(const std::string& figure, const Figure& lib, Target target) {
    double l = lib.median();
    // The NaN ratio prints as an empty cell through ratioText.
    add(figure, sideText(lib, l), "", std::nan(""), "", l, target, failureOf({lib.series}));
}

void Table::latency(const std::string& figure, const LatencySide& lib, const LatencySide& ref,
                    Target median, Target p99) {
    auto summary = [](const LatencySide& side) {
        const double over = side.series->median(side.prefix + "over_1ms");
        return num(side.series->median(side.prefix + "median_us"), "us") + " / " +
               num(side.series->median(side.prefix + "p99_us"), "us") + " / " +
               (std::isnan(over) ? "n/a" : std::to_string(std::lround(over)));
    };
    const std::string failure = failureOf({lib.series, ref.series});
    // The summary row carries no target and is pushed directly, bypassing add; the two rows after
    // it are judged.
    rows_.push_back({figure + ": p50 / p99 / count > 1 ms", summary(lib),
                     summary(ref) + " " + ref.label, "", "", "",
                     failure.empty() ? "info" : "MISS"});
    for (auto [key, target, name] :
         {std::tuple{"median_us", median, "median"}, std::tuple{"p99_us", p99, "p99"}}) {
        Figure l{lib.series, lib.prefix + key, "us"},
            r{ref.series, ref.prefix + key, "us", ref.label};
        const Ratios ratios = pairedRatios(l, r);
        // The two leading spaces mark a sub-row, and verdicts relies on them to join it to the
        // summary row above.
        add(std::string("  ") + name + " vs " + ref.label, num(l.median(), "us"),
            num(r.median(), "us") + " " + ref.label, ratios.median, ratios.rangeText(),
            ratios.median, target, failure);
    }
}

void Table::print(std::ostream& out) const {
    constexpr size_t kColumns = 6;
    size_t w[kColumns] = {6, 7, 9, 5, 15, 6};
    auto cells = [](const Row& r) {
        return std::array<const std::string*, kColumns>{&r.figure, &r.library, &r.reference,
                                                        &r.ratio,  &r.rounds,  &r.target};
    };
    for (const auto& r : rows_) {
        // A section title is not measured, or a long one would widen the whole first column.
        if (r.heading) continue;
        auto c = cells(r);
        for (size_t i = 0; i < kColumns; ++i)
            w[i] = std::max(w[i], c[i]->size());
    }
    auto cell = [](const std::string& s, size_t width) {
        // A title may be wider than its column; without the test the unsigned subtraction would
        // wrap to a huge length.
        return s + std::string(width > s.size() ? width - s.size() : 0, ' ');
    };
    auto line = [&](const Row& r) {
        auto c = cells(r);
        out << "|";
        for (size_t i = 0; i < kColumns; ++i)
            out << " " << cell(*c[i], w[i]) << " |";
        out << " " << r.result << "\n";
    };
    line({"Figure", "Library", "Reference", "Ratio", "Rounds (min-max)", "Target", "Result"});
    out << "|";
    // The two extra dashes match the space on either side of a cell.
    for (size_t width : w)
        out << "-" << std::string(width, '-') << "-|";
    out << "-------\n";
    for (const auto& r : rows_) {
        if (r.heading)
            line({"**" + r.figure + "**", "", "", "", "", "", ""});
        else
            line(r);
    }
}

// The judged rows by a name unique in the table: the section's number, the
// row's own figure (sub-rows after their parent's), and its verdict.
std::vector<std::pair<std::string, std::string>> Table::verdicts() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::string section, parent;
    for (const auto& r : rows_) {
        if (r.heading) {
            // A title "3. Latency" gives the section "3."; a title without a space is taken whole.
            section = r.figure.substr(0, r.figure.find(' '));
            continue;
        }
        const bool sub = r.figure.rfind("  ", 0) == 0;
        if (!sub) parent = r.figure;
        // Four characters cut "MISS (reason)" to "MISS", so a changed reason does not count as a
        // flip. "info" rows are dropped below.
        const std::string verdict = r.result.substr(0, 4);
        if (verdict != "PASS" && verdict != "MISS") continue;
        // substr(1) removes one of the two leading spaces: "  p99 vs poll" under "Echo" in section
        // "3." becomes "3. Echo / p99 vs poll".
        out.emplace_back(section + " " + (sub ? parent + " /" + r.figure.substr(1) : r.figure),
                         verdict);
    }
    return out;
}

void Table::writeVerdicts(std::ostream& out) const {
    for (const auto& [name, verdict] : verdicts())
        out << name << "\t" << verdict << "\n";
}

// Reads the lines that writeVerdicts wrote. A row found in only one of the two runs is not
// reported, and a line without a tab is skipped.
std::vector<std::string> Table::flippedSince(std::istream& earlier) const {
    std::map<std::string, std::string> before;
    std::string line;
    while (std::getline(earlier, line)) {
        // The verdict follows the last tab, so a tab inside a name does no harm.
        const auto tab = line.rfind('\t');
        if (tab != std::string::npos) before[line.substr(0, tab)] = line.substr(tab + 1);
    }
    std::vector<std::string> flipped;
    for (const auto& [name, verdict] : verdicts()) {
        auto it = before.find(name);
        if (it != before.end() && it->second != verdict)
            flipped.push_back(name + ": " + it->second + " then " + verdict);
    }
    return flipped;
}

int Table::passes() const {
    return static_cast<int>(
        std::count_if(rows_.begin(), rows_.end(), [](const Row& r) { return r.result == "PASS"; }));
}

// Matches by prefix, unlike passes, because a MISS may carry its reason in brackets.
int Table::misses() const {
    return static_cast<int>(std::count_if(
        rows_.begin(), rows_.end(), [](const Row& r) { return r.result.rfind("MISS", 0) == 0; }));
}

} // namespace bench
