// Times an operation against its baseline, interleaved in one run, and prints
//   BENCH <name> ratio=<measured/baseline> goal<=<x>   (or goal>=)
// Absolute times under Wine are noise; the ratio is the figure.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace qvbench {

// Informative: printed without a goal, never missed.
enum class Goal { AtMost, AtLeast, Informative };

struct Measurement {
    std::string name;
    double ratio = 0;
    double goal = 0;
    Goal kind = Goal::AtMost;
    std::string detail;  // printed after the figures, in parentheses
    bool met() const { return kind == Goal::Informative || (kind == Goal::AtMost ? ratio <= goal : ratio >= goal); }
};

// Runs op and baseline in alternating rounds of `batch` calls each; the ratio is the
// median of the per-round ratios of op time to baseline time.
Measurement Compare(const std::string& name, const std::function<void()>& op,
                    const std::function<void()>& baseline, double goal, Goal kind = Goal::AtMost,
                    int rounds = 31, int batch = 10000);

// For throughput figures (higher is better): the ratio is op rate / baseline rate.
Measurement CompareRate(const std::string& name, const std::function<void()>& op,
                        const std::function<void()>& baseline, double goal, int rounds = 31, int batch = 1000);

// The median ratio of op time to baseline time, for callers that time by themselves.
double MedianRatio(const std::function<void()>& op, const std::function<void()>& baseline, int rounds, int batch);

void Print(const Measurement& m);
// Prints the summary line; returns the number of goals missed.
int Summary(const std::vector<Measurement>& all);

}  // namespace qvbench
