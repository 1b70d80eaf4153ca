// Reading damage costs time in proportion to its size, in memory of a read block or two:
// qvtrace on 32 MB of random bytes after a valid header against 4 MB of the same, timed in
// one run, and the parser's largest buffer. The time of 32 MB over that of 4 MB is 8 when
// the cost is linear (64 when quadratic); the BENCH line gives it per byte:
//   BENCH qvtrace_<damage>_per_byte_32MB_over_4MB ratio=<(t32/32)/(t4/4)> goal<=1.5
// for random bytes and for bytes that hold no record head at all.
// Native only (./qv bench runs it from the host tree). The scratch files go to the folder
// given as the argument, or the executable's own (the build tree): no fixed names in a
// folder other users write to, and runs of two trees do not meet.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cli.h"
#include "reader.h"

namespace {

struct CloseFile {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using unique_file = std::unique_ptr<std::FILE, CloseFile>;

const char kHeader[] =
    "trace3\r\nCompiled: Jan  2 2025 10:00:00\r\nOS: Windows7\r\nServicePack: \r\nMachine name: VM\r\n"
    "Trace Ver: 3.0.1\r\nFileVersion: 1.0.0.0\r\nNo Tessaly products found\r\ninstallation: NETWORK\r\n"
    "01/02/2025 10:00:00.000\r\n.\r\n";

constexpr size_t kBlock = 1 << 16;

// A header and `size` random bytes (or bytes that hold no record head at all), written a
// block at a time.
bool WriteNoise(const std::string& path, size_t size, bool random_bytes) {
    unique_file f(std::fopen(path.c_str(), "wb"));
    if (!f) return false;
    std::fputs(kHeader, f.get());
    std::mt19937 random(11);
    std::vector<unsigned char> block(kBlock);
    for (size_t done = 0; done < size; done += block.size()) {
        for (auto& b : block) b = random_bytes ? static_cast<unsigned char>(random()) : 0xFF;
        std::fwrite(block.data(), 1, std::min(block.size(), size - done), f.get());
    }
    return std::fclose(f.release()) == 0;
}

double SecondsToRead(const std::string& path) {
    std::string a0 = "qvtrace", a1 = path;
    char* argv[] = {&a0[0], &a1[0]};
    unique_file sink(std::fopen("/dev/null", "w"));
    const auto t0 = std::chrono::steady_clock::now();
    qvtrace::RunQvtrace(2, argv, sink.get(), sink.get());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Quiet final : qvtrace::ITraceSink {
    void HeaderLine(const std::string&) override {}
    void OnRecord(const qvtrace::Record&) override {}
    void OnDamage(const qvtrace::Damage&) override {}
};

size_t LargestBuffer(const std::string& path) {
    Quiet sink;
    qvtrace::CTraceParser parser(QVTraceNS::kDefaultTraceKey, sink);
    unique_file f(std::fopen(path.c_str(), "rb"));
    std::vector<uint8_t> block(kBlock);
    size_t most = 0, got;
    while (f && (got = std::fread(block.data(), 1, block.size(), f.get())) > 0) {
        parser.Feed(block.data(), got);
        most = std::max(most, parser.Buffered());
    }
    parser.Finish();
    return most;
}

long PeakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Prints the figures for one kind of damage; false when the goal is missed.
bool Measure(const std::string& folder, const char* name, bool random_bytes) {
    const std::string small = folder + "/qvtrace-bench-4MB.trc3", large = folder + "/qvtrace-bench-32MB.trc3";
    if (!WriteNoise(small, 4u << 20, random_bytes) || !WriteNoise(large, 32u << 20, random_bytes)) {
        std::fprintf(stderr, "qvtrace_bench: cannot write the files in %s\n", folder.c_str());
        std::remove(small.c_str());
        std::remove(large.c_str());
        return false;
    }
    const long before = PeakKiB();
    std::vector<double> ratios;
    for (int round = 0; round < 3; ++round) {
        const double t4 = SecondsToRead(small);
        const double t32 = SecondsToRead(large);
        ratios.push_back(t32 / t4);
        std::printf("%s round %d: 4 MB %.3f s, 32 MB %.3f s\n", name, round, t4, t32);
    }
    std::sort(ratios.begin(), ratios.end());
    const double times = ratios[ratios.size() / 2];
    const double ratio = times / 8;
    constexpr double kGoal = 1.5;
    const size_t most = std::max(LargestBuffer(small), LargestBuffer(large));
    const long after = PeakKiB();
    std::remove(small.c_str());
    std::remove(large.c_str());
    std::printf("%s: 32 MB took %.2f times as long as 4 MB (linear: 8, quadratic: 64)\n", name, times);
    std::printf("%s: largest parser buffer %zu bytes (read block %zu); peak RSS %ld KiB before, %ld KiB after\n",
                name, most, kBlock, before, after);
    std::printf("BENCH qvtrace_%s_per_byte_32MB_over_4MB ratio=%.2f goal<=%.1f %s\n", name, ratio, kGoal,
                ratio <= kGoal ? "met" : "MISSED");
    return ratio <= kGoal;
}

// The folder of this executable ("." when it cannot be told).
std::string ExecutableFolder() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return ".";
    const std::string exe(path, static_cast<size_t>(n));
    const size_t slash = exe.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string(slash == 0 ? "/" : ".") : exe.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: qvtrace_bench [FOLDER]\n");
        return 2;
    }
    const std::string folder = argc == 2 ? argv[1] : ExecutableFolder();
    const bool random_met = Measure(folder, "random_damage", true);
    const bool bare_met = Measure(folder, "headless_damage", false);
    return random_met && bare_met ? 0 : 1;
}
