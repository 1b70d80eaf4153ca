// libFuzzer target for the trace reader: the parser under any split of the input, then the
// whole command (text and JSON) on the same bytes. Run with ./qv fuzz.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli.h"
#include "reader.h"
#include "trace/codec.h"

namespace {

struct Checker final : qvtrace::ITraceSink {
    size_t size = 0;
    uint64_t next = 0;  // no record or damage may start before the end of the previous one
    void HeaderLine(const std::string& line) override {
        if (line.size() > 262) std::abort();
    }
    void OnRecord(const qvtrace::Record& r) override {
        // Kinds the component does not write are printable and no longer than its longest.
        const int known = QVTraceNS::MaxTextLength(r.kind);
        const bool future = known < 0 && r.kind > 0x20 && r.kind < 0x7F;
        const size_t max = future ? 399 : size_t(known);
        if ((known < 0 && !future) || r.text.size() > max) std::abort();
        if (r.offset < next || r.offset + QVTraceNS::kRecordHeadSize + r.text.size() > size) std::abort();
        next = r.offset + QVTraceNS::kRecordHeadSize + r.text.size();
    }
    void OnDamage(const qvtrace::Damage& d) override {
        if (d.offset < next || d.resume < d.offset || d.resume > size) std::abort();
        next = d.resume;
    }
};

std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t step = size ? 1 + data[0] % 32 : 1;
    Checker checker;
    checker.size = size;
    qvtrace::CTraceParser parser(QVTraceNS::kDefaultTraceKey, checker);
    for (size_t pos = 0; pos < size; pos += step) {
        parser.Feed(data + pos, std::min(step, size - pos));
        if (pos % 3 == 0) parser.Idle();
    }
    parser.Finish();
    if (parser.Consumed() != size) std::abort();

    if (g_path.empty()) g_path = "/dev/shm/qvtrace-fuzz-" + std::to_string(getpid()) + ".trc3";
    std::FILE* f = std::fopen(g_path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    std::FILE* sink = std::fopen("/dev/null", "w");
    std::string a0 = "qvtrace", a1 = (size && (data[0] & 0x40)) ? "--json" : "--kind", a2 = "><EUtTN";
    std::vector<char*> argv = {&a0[0], &a1[0]};
    if (a1 == "--kind") argv.push_back(&a2[0]);
    argv.push_back(&g_path[0]);
    const int rc = qvtrace::RunQvtrace(int(argv.size()), argv.data(), sink, sink);
    std::fclose(sink);
    if (rc < 0 || rc > 1) std::abort();
    return 0;
}
