/*
 * Turns two callables into one figure, the median over many rounds of operation time divided by
 * baseline time. Each round times a batch of both sides back to back, so a disturbance spoils
 * single rounds and hardly moves the median. The comparing functions wrap that figure in a
 * Measurement with its goal, print it at once and return it, and the summary later counts the
 * misses among those the caller collected.
 */
#include "harness.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

namespace qvbench {
namespace {

double Seconds(const std::function<void()>& f, int batch) {
    LARGE_INTEGER freq, start, end;
    ::QueryPerformanceFrequency(&freq);
    ::QueryPerformanceCounter(&start);
    for (int i = 0; i < batch; ++i) f();
    ::QueryPerformanceCounter(&end);
    return double(end.QuadPart - start.QuadPart) / double(freq.QuadPart);
}

}  // namespace

double MedianRatio(const std::function<void()>& op, const std::function<void()>& baseline, int rounds,
                   int batch) {
    std::vector<double> ratios;
    // The added 1 keeps at least one warm-up call for small batches: 50 gives 6, 5 gives 1.
    Seconds(op, batch / 10 + 1);  // warm-up
    Seconds(baseline, batch / 10 + 1);
    for (int r = 0; r < rounds; ++r) {
        // Alternate which side goes first, so drift hits both.
        double a, b;
        if (r % 2) {
            a = Seconds(op, batch);
            b = Seconds(baseline, batch);
        } else {
            b = Seconds(baseline, batch);
            a = Seconds(op, batch);
        }
        // The lower bound avoids dividing by zero when the baseline is too short for the counter
        // to advance.
        ratios.push_back(a / std::max(b, 1e-12));
    }
    // Only the middle element needs its sorted place: index 10 of 21. An even count takes the
    // upper of the two middle values. rounds must be at least 1, or there is no element to read.
    std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
    return ratios[ratios.size() / 2];
}

Measurement Compare(const std::string& name, const std::function<void()>& op, const std::function<void()>& baseline,
                    double goal, Goal kind, int rounds, int batch) {
    Measurement m{name, MedianRatio(op, baseline, rounds, batch), goal, kind};
    Print(m);
    return m;
}

// An operation taking half the baseline's time has a time ratio of 0.5 and is reported as 2.0.
Measurement CompareRate(const std::string& name, const std::function<void()>& op,
                        const std::function<void()>& baseline, double goal, int rounds, int batch) {
    // Rate ratio is the inverse of the time ratio.
    Measurement m{name, 1.0 / MedianRatio(op, baseline, rounds, batch), goal, Goal::AtLeast};
    Print(m);
    return m;
}

void Print(const Measurement& m) {
    const std::string detail = m.detail.empty() ? std::string() : " (" + m.detail + ")";
    if (m.kind == Goal::Informative) {
        std::printf("BENCH %s ratio=%.3f informative%s\n", m.name.c_str(), m.ratio, detail.c_str());
        // Flushed per line so that finished results survive a crash in a later benchmark.
        std::fflush(stdout);
        return;
    }
    std::printf("BENCH %s ratio=%.3f goal%s%.2f%s%s\n", m.name.c_str(), m.ratio, m.kind == Goal::AtMost ? "<=" : ">=",
                m.goal, detail.c_str(), m.met() ? "" : "  (missed)");
    std::fflush(stdout);
}

int Summary(const std::vector<Measurement>& all) {
    int missed = 0;
    for (const auto& m : all) missed += m.met() ? 0 : 1;
    std::printf("BENCH summary: %zu measurements, %d goals missed\n", all.size(), missed);
    return missed;
}

}  // namespace qvbench
