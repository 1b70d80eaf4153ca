// The figures of the reliability suite and its loop sizes. Every test adds what it did to
// named figures; the process prints them at its end as lines "QV-SOAK <figure> <value>",
// which `./qv soak` sums over every reliability executable (testing/soak-summary). A child
// process prints "QV-SOAK-CHILD <figure> <value>" instead, which its parent takes with
// Absorb and the summary never counts. QV_SOAK=1 in the environment picks the soak sizes.
//
// Another group's tests plug in by linking qv_reliability and counting with Count():
//   qvrel::Count(qvrel::kFaultsInjected);            // one more
//   const int rounds = qvrel::LoopSize(20, 10000);  // small in ./qv test, big in ./qv soak
#pragma once
#include <cstdint>
#include <string>

namespace qvrel {

// The figures the soak summary prints, in its order.
constexpr char kLoadHeld[] = "load_operations";     // operations that ran under load
constexpr char kFaultsInjected[] = "faults_injected";
constexpr char kInputsTried[] = "inputs_tried";
constexpr char kSecretsVerified[] = "secrets_verified";  // reads compared byte for byte
constexpr char kRecordsChecked[] = "records_checked";    // trace records read whole
constexpr char kDialogs[] = "dialogs_answered";
constexpr char kHandleGrowth[] = "handle_growth";  // largest growth seen over a loop
constexpr char kHeapGrowth[] = "heap_growth_bytes";
constexpr char kLost[] = "lost";  // secrets not read back, damaged records, leaks found

// True when the soak sizes were asked for (QV_SOAK=1).
bool Soak();
// small in the bounded suite, soak under ./qv soak.
int LoopSize(int small, int soak);

void Count(const char* figure, int64_t n = 1);
// Keeps the larger of the figure and n (growth figures).
void Max(const char* figure, int64_t n);
int64_t Value(const char* figure);

// Takes the figures a child process printed into this process's figures (once per child).
void Absorb(const std::string& childOutput);

}  // namespace qvrel
