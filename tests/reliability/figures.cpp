#include "tests/reliability/figures.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include "testing/child_process.h"

namespace qvrel {
namespace {

std::mutex& Lock() {
    static std::mutex lock;
    return lock;
}
std::map<std::string, int64_t>& Table() {
    static std::map<std::string, int64_t> table;
    return table;
}

constexpr char kLinePrefix[] = "QV-SOAK ";
// A child's figures are its parent's to take (Absorb): under a prefix of their own, so
// that a child's output shown in a parent's failure message is not summed a second time.
constexpr char kChildLinePrefix[] = "QV-SOAK-CHILD ";
// Figures that keep their largest value instead of summing.
bool IsGrowth(const std::string& figure) { return figure == kHandleGrowth || figure == kHeapGrowth; }

// Prints the figures when the tests of the process have run: every figure of the
// summary, zero or not, so that a process that ran to its end always leaves some.
class Printer : public ::testing::Environment {
public:
    void TearDown() override {
        const std::lock_guard<std::mutex> lock(Lock());
        for (const char* figure : {kLoadHeld, kFaultsInjected, kInputsTried, kSecretsVerified, kRecordsChecked,
                                   kDialogs, kHandleGrowth, kHeapGrowth, kLost})
            Table().emplace(figure, 0);
        const char* prefix = qvtest::IsChild() ? kChildLinePrefix : kLinePrefix;
        for (const auto& [figure, value] : Table())
            std::printf("%s%s %lld\n", prefix, figure.c_str(), static_cast<long long>(value));
        std::fflush(stdout);
    }
};
[[maybe_unused]] ::testing::Environment* const g_printer = ::testing::AddGlobalTestEnvironment(new Printer);

}  // namespace

bool Soak() {
    char value[8] = "";
    return ::GetEnvironmentVariableA("QV_SOAK", value, sizeof(value)) && std::strcmp(value, "1") == 0;
}

int LoopSize(int small, int soak) { return Soak() ? soak : small; }

void Count(const char* figure, int64_t n) {
    const std::lock_guard<std::mutex> lock(Lock());
    Table()[figure] += n;
}

void Max(const char* figure, int64_t n) {
    const std::lock_guard<std::mutex> lock(Lock());
    int64_t& value = Table()[figure];
    if (n > value) value = n;
}

int64_t Value(const char* figure) {
    const std::lock_guard<std::mutex> lock(Lock());
    const auto it = Table().find(figure);
    return it == Table().end() ? 0 : it->second;
}

void Absorb(const std::string& childOutput) {
    std::istringstream lines(childOutput);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, sizeof(kChildLinePrefix) - 1, kChildLinePrefix) != 0) continue;
        std::istringstream fields(line.substr(sizeof(kChildLinePrefix) - 1));
        std::string figure;
        long long value = 0;
        if (!(fields >> figure >> value)) continue;
        if (IsGrowth(figure))
            Max(figure.c_str(), value);
        else
            Count(figure.c_str(), value);
    }
}

}  // namespace qvrel
