/*
 * Turns the recorded runs into rows of text, judges them against their targets and prints them as
 * a markdown table. A missing value travels as NaN from Figure::valueOf through the medians and
 * ratios, and becomes "n/a", a blank cell or a MISS only when it is turned into text. The compare,
 * single and latency methods compute the figures and pass them to Table::add, which writes the
 * verdict into the row. Counting passes and misses reads that verdict text back, so its wording
 * matters to the totals.
 */
#include "table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>

namespace bench {

namespace {

// Results::at returns a reference to this for an unknown name, hence static lifetime. Its empty
// runs make failureOf say "not run".
const Series kNotRun;

// Up to 70 characters stay whole; 71 or more become 67 plus three dots, again 70.
std::string shortError(const std::string& e) {
    return e.size() > 70 ? e.substr(0, 67) + "..." : e;
}

// One successful run is enough for a series to count as working. The first series without any
// decides the text, so callers list the library first.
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

// Failed runs and runs lacking the key are left out rather than counted as zero. The qualified
// call is needed because this member hides the free function of the same name.
double Series::median(const std::string& key) const {
    std::vector<double> v;
    for (const auto& o : runs)
        if (o.ok && !std::isnan(o.get(key))) v.push_back(o.get(key));
    return v.empty() ? std::nan("") : bench::median(v);
}

const Series& Results::at(const std::string& name) const {
    // Looks up with find, since indexing the map would insert an empty series for each name asked
    // about.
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
    // Indexed by the value of Op, so the order here must follow the enum's.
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
    return true;
}

bool Target::judgesRatio() const {
    return std::string(unit) == "x";
}

double Figure::valueOf(const Outcome& o) const {
    if (!o.ok) return std::nan("");
    double v = o.get(key);
    // Divides within one run before scaling: a value of 3 over a perKey value of 2 with scale 100
    // gives 150.
    if (!perKey.empty()) v /= o.get(perKey);
    return v * scale;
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

// Pairs runs by index, so both figures need a series, and rounds beyond the shorter one are
// ignored. Library 10, 20, 30 against reference 20, 10, 15 gives ratios 0.5, 2, 2 and a median of
// 2, whereas dividing the medians would give 1.33.
double pairedRatio(const Figure& lib, const Figure& ref) {
    std::vector<double> ratios;
    size_t rounds = std::min(lib.series->runs.size(), ref.series->runs.size());
    for (size_t i = 0; i < rounds; ++i) {
        double r = lib.valueOf(lib.series->runs[i]) / ref.valueOf(ref.series->runs[i]);
        // A failure on either side makes the ratio NaN, and a nonzero value over a zero reference
        // makes it infinite; such a round drops out as a whole.
        if (!std::isnan(r) && !std::isinf(r)) ratios.push_back(r);
    }
    return ratios.empty() ? std::nan("") : median(ratios);
}

std::string num(double v, const char* unit, int precision) {
    if (std::isnan(v)) return "n/a";
    char buf[64];
    double a = std::fabs(v);
    // Keeps about three significant digits: 123.4 prints as 123, 12.34 as 12.3, 1.234 as 1.23 and,
    // at the default precision, 0.1234 as 0.123.
    int decimals = a >= 100 ? 0 : a >= 10 ? 1 : a >= 1 ? 2 : precision;
    std::snprintf(buf, sizeof buf, "%.*f%s%s", decimals, v, *unit ? " " : "", unit);
    return buf;
}

std::string ratioText(double r) {
    return std::isnan(r) ? "" : num(r, "") + "x";
}

// The result of a heading stays empty, so neither passes nor misses counts it.
void Table::section(const std::string& title) {
    Row r;
    r.figure = title;
    r.heading = true;
    rows_.push_back(r);
}

void Table::add(const std::string& figure, const std::string& library, const std::string& reference,
                double ratio, double judged, const Target& target, const std::string& failure) {
    std::string result;
    // The order matters: a failed series is a MISS even on a row without a target, while such a
    // row with merely a missing value stays "info".
    if (!failure.empty())
        result = "MISS (" + failure + ")";
    else if (target.op == Target::Op::None)
        result = "info";
    else if (std::isnan(judged))
        result = "MISS (no figure)";
    else
        result = target.met(judged) ? "PASS" : "MISS";
    rows_.push_back({figure, library, reference, ratioText(ratio), target.text(), result});
}

void Table::compare(const std::string& figure, const Figure& lib, const Figure& ref,
                    Target target) {
    double l = lib.median(), r = ref.median(), ratio = pairedRatio(lib, ref);
    add(figure, sideText(lib, l), sideText(ref, r), ratio, target.judgesRatio() ? ratio : l, target,
        failureOf({lib.series, ref.series}));
}

void Table::compare(const std::string& figure, const Figure& lib, const Fixed& ref, Target target) {
    // A fixed reference has no rounds to pair with, so the ratio comes from the library's median.
    double l = lib.median(), ratio = l / ref.value;
    add(figure, sideText(lib, l), ref.text, ratio, target.judgesRatio() ? ratio : l, target,
        failureOf({lib.series}));
}

void Table::single(const std::string& figure, const Figure& lib, Target target) {
    double l = lib.median();
    // The library's median is what gets judged, whatever the target's unit; the NaN ratio only
    // leaves that column blank.
    add(figure, sideText(lib, l), "", std::nan(""), l, target, failureOf({lib.series}));
}

void Table::latency(const std::string& figure, const Series& lib, const Series& ref,
                    const std::string& refLabel, Target median, Target p99) {
    auto summary = [](const Series& s) {
        const double over = s.median("over_1ms");
        // NaN has to be caught before lround, which has no meaningful integer to return for it.
        return num(s.median("median_us"), "us") + " / " + num(s.median("p99_us"), "us") + " / " +
               (std::isnan(over) ? "n/a" : std::to_string(std::lround(over)));
    };
    const std::string failure = failureOf({&lib, &ref});
    // A failure marks this summary row and both ratio rows below it, so one broken series adds
    // three to misses.
    rows_.push_back({figure + ": p50 / p99 / count > 1 ms", summary(lib),
                     summary(ref) + " " + refLabel, "", "", failure.empty() ? "info" : "MISS"});
    for (auto [key, target, name] :
         {std::tuple{"median_us", median, "median"}, std::tuple{"p99_us", p99, "p99"}}) {
        Figure l{&lib, key, "us"}, r{&ref, key, "us", refLabel};
        double ratio = pairedRatio(l, r);
        // The ratio is passed as the judged value too, so both targets are bounds on the ratio.
        add(std::string("  ") + name + " vs " + refLabel, num(l.median(), "us"),
            num(r.median(), "us") + " " + refLabel, ratio, ratio, target, failure);
    }
}

void Table::print(std::ostream& out) const {
    // Starting widths are the lengths of the header words, from "Figure" (6) to "Target" (6); the
    // last column isn't padded.
    size_t w[5] = {6, 7, 9, 5, 6};
    for (const auto& r : rows_) {
        // Section titles don't widen the first column; a long one simply runs past it.
        if (r.heading) continue;
        w[0] = std::max(w[0], r.figure.size());
        w[1] = std::max(w[1], r.library.size());
        w[2] = std::max(w[2], r.reference.size());
        w[3] = std::max(w[3], r.ratio.size());
        w[4] = std::max(w[4], r.target.size());
    }
    auto cell = [](const std::string& s, size_t width) {
        // The comparison guards the unsigned subtraction, which would wrap to a huge count for a
        // heading wider than its column.
        return s + std::string(width > s.size() ? width - s.size() : 0, ' ');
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
        if (r.heading)
            line({"**" + r.figure + "**", "", "", "", "", ""});
        else
            line(r);
    }
}

int Table::passes() const {
    return static_cast<int>(
        std::count_if(rows_.begin(), rows_.end(), [](const Row& r) { return r.result == "PASS"; }));
}

int Table::misses() const {
    // Matches the prefix because a MISS may carry a reason in parentheses.
    return static_cast<int>(std::count_if(
        rows_.begin(), rows_.end(), [](const Row& r) { return r.result.rfind("MISS", 0) == 0; }));
}

} // namespace bench
