// The table of a run, printed and written as CSV, and the few figures'
// helpers that every section uses.
#include "sections.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace bench {

namespace {

// Rows pile up in one list in the order the sections add them, with each section title stored as a
// row of its own marked by a prefix. Every verdict reaches the list through Table::add, which
// keeps the failure flag and the undecided count that the closing line of print reports. print and
// writeCsv walk the same list without changing it, the first for reading at three digits, the
// second with more digits and the title repeated on each line. The free functions format or
// condense figures, and give NAN, an empty string or "-" where there is nothing to show.
const char *verdictText(Verdict v)
{
    switch (v) {
    case Verdict::pass: return "PASS";
    case Verdict::fail: return "FAIL";
    case Verdict::undecided: return "UNDECIDED";
    case Verdict::none: break;
    }
    return "";
}

// significant digits in fixed notation, never e-notation (a CSV read by
// people and by spreadsheets), without trailing zeros.
std::string plain(double v, int significant)
{
    if (!std::isfinite(v))
        return "";
    int magnitude = v == 0 ? 0 : static_cast<int>(std::floor(std::log10(std::fabs(v))));
    // Decimals shrink as the magnitude grows: at 3 digits, 0.012345 has magnitude -2 and gets 4
    // decimals, "0.0123", while 1234.6 gets none and prints all its whole digits, "1235".
    int decimals = std::min(std::max(significant - 1 - magnitude, 0), 12);
    // The largest double has 309 digits before the point, so with 12 decimals it still fits.
    char text[400];
    snprintf(text, sizeof text, "%.*f", decimals, v);
    std::string out = text;
    // Only zeros after a point may go; without this test "100" would become "1".
    if (out.find('.') != std::string::npos) {
        out.erase(out.find_last_not_of('0') + 1);
        if (out.back() == '.')
            out.pop_back();
    }
    return out == "-0" ? "0" : out;
}

std::string quoted(const std::string &s)
{
    if (s.find_first_of(",\"") == std::string::npos)
        return s;
    std::string q = "\"";
    for (char c : s)
        q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

// An ordinary measure must not begin with "# ", or both writers would take it for a title and drop
// its figures.
bool isSection(const Row &r) { return r.measure.rfind("# ", 0) == 0; }

}  // namespace

void Table::section(const std::string &title) { rows_.push_back({"# " + title, NAN, "", "", NAN, "", Verdict::none}); }

void Table::add(Row row)
{
    if (row.verdict == Verdict::fail)
        failed_ = true;
    if (row.verdict == Verdict::undecided)
        undecided_++;
    rows_.push_back(std::move(row));
}

// Overwrites any verdict and decided text the caller set; a row that may stay undecided has to go
// through add instead.
void Table::check(Row row, bool pass)
{
    row.verdict = pass ? Verdict::pass : Verdict::fail;
    row.decided = "yes";
    add(std::move(row));
}

void Table::print() const
{
    printf("\n%-34s %14s %-6s %-22s %7s  %-16s %-9s %s\n", "measure", "value", "unit", "reference", "ratio",
           "requirement", "verdict", "decided");
    for (const Row &r : rows_) {
        if (isSection(r)) {
            printf("\n%s\n", r.measure.substr(2).c_str());
            continue;
        }
        printf("  %-32s %14s %-6s %-22s %7s  %-16s %-9s %s\n", r.measure.c_str(), number(r.value).c_str(),
               r.unit.c_str(), r.reference.c_str(), std::isnan(r.ratio) ? "" : number(r.ratio, 3).c_str(),
               r.requirement.c_str(), verdictText(r.verdict), r.decided.c_str());
    }
    printf("\n%s", failed_ ? "Some requirements FAILED." : "Every decided requirement holds.");
    if (undecided_ > 0)
        printf(" %d undecided: their rounds lie on both sides of the goal, or their rate and CPU disagree.",
               undecided_);
    printf("\n");
}

bool Table::writeCsv(const std::string &path) const
{
    std::ofstream csv(path);
    csv << "section,measure,value,unit,reference,ratio,requirement,verdict,decided\n";
    std::string sectionName;
    for (const Row &r : rows_) {
        if (isSection(r)) {
            sectionName = r.measure.substr(2);
            continue;
        }
        // The unit is written unquoted, so it must hold no comma or quote.
        csv << quoted(sectionName) << ',' << quoted(r.measure) << ',' << number(r.value, 7) << ',' << r.unit << ','
            << quoted(r.reference) << ',' << (std::isnan(r.ratio) ? "" : number(r.ratio, 4)) << ','
            << quoted(r.requirement) << ',' << verdictText(r.verdict) << ',' << quoted(r.decided) << '\n';
    }
    return static_cast<bool>(csv);
}

std::string Table::number(double v, int significant)
{
    if (std::isnan(v))
        return "";
    char text[64];
    if (significant > 0)
        return plain(v, significant);
    // The fixed format keeps large figures out of e-notation: %.3g would turn 1234 into 1.23e+03.
    if (std::fabs(v) >= 100 || v == std::floor(v))
        snprintf(text, sizeof text, "%.0f", v);
    else
        snprintf(text, sizeof text, "%.3g", v);
    return text;
}

Verdict byRateAndCpu(bool rateBehind, bool cpuBehind)
{
    if (rateBehind && cpuBehind)
        return Verdict::fail;
    return rateBehind || cpuBehind ? Verdict::undecided : Verdict::pass;
}

std::string fixed(double v, int decimals)
{
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

std::string separated(double v)
{
    std::string digits = fixed(v, 0);
    // Works from the right so that earlier insertions don't shift later positions: 1234567 gets
    // commas at 4, then 1. The bound keeps a comma from following a minus sign, so -123 stays
    // whole.
    for (int at = static_cast<int>(digits.size()) - 3; at > (digits[0] == '-' ? 1 : 0); at -= 3)
        digits.insert(static_cast<size_t>(at), ",");
    return digits;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the middle two:
// 1, 2, 3, 10 gives 2.5.
double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string range(const std::vector<double> &v, int decimals)
{
    if (v.empty())
        return "-";
    auto [low, high] = std::minmax_element(v.begin(), v.end());
    return fixed(*low, decimals) + "-" + fixed(*high, decimals);
}

double loadAverage()
{
    double one = NAN;
    FILE *file = fopen("/proc/loadavg", "r");
    if (file != nullptr) {
        if (fscanf(file, "%lf", &one) != 1)
            one = NAN;
        fclose(file);
    }
    return one;
}

// Goes to stderr, so redirecting stdout captures the printed table without these lines.
void progress(const std::string &what) { fprintf(stderr, "bench: %s\n", what.c_str()); }

void latencyRows(Table &table, const std::string &prefix, const Spread &s)
{
    table.add({prefix + " p50", s.p50, "ms", "", NAN, "", Verdict::none});
    table.add({prefix + " p99", s.p99, "ms", "", NAN, "", Verdict::none});
    table.add({prefix + " max", s.max, "ms", "", NAN, "", Verdict::none});
}

}  // namespace bench
