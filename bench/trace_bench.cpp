// Tracing costs: a traced operation with tracing off against the least the trace contract
// asks for, records to the file against raw appends of the same bytes, and heap blocks taken
// per record (counted through this executable's imports of the allocators). Records carry
// texts of the component's own kinds (scope names, messages, formatted numbers), a new one
// each call, on both sides: a constant text would let the engine's remembered key streams
// serve every record.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/regkey.h"
#include "harness.h"
#include "testing/import_patch.h"
#include "common/handle.h"
#include "trace/codec.h"
#include "trace/engine.h"
#include "trace/settings.h"
#include "trace/trace.h"

namespace {

volatile LONG g_allocations = 0;
void* (__cdecl* g_malloc)(size_t) = nullptr;
void* (__cdecl* g_calloc)(size_t, size_t) = nullptr;
void* (__cdecl* g_realloc)(void*, size_t) = nullptr;
LPVOID(WINAPI* g_heapAlloc)(HANDLE, DWORD, SIZE_T) = nullptr;

void* __cdecl CountingMalloc(size_t n) { ::InterlockedIncrement(&g_allocations); return g_malloc(n); }
void* __cdecl CountingCalloc(size_t n, size_t m) { ::InterlockedIncrement(&g_allocations); return g_calloc(n, m); }
void* __cdecl CountingRealloc(void* p, size_t n) { ::InterlockedIncrement(&g_allocations); return g_realloc(p, n); }
LPVOID WINAPI CountingHeapAlloc(HANDLE h, DWORD f, SIZE_T n) { ::InterlockedIncrement(&g_allocations); return g_heapAlloc(h, f, n); }

// The least an open, a close and a result with tracing off must cost: the settings-refresh
// test (a tick-count read), the name copied into the scope, one call that is not inlined.
__attribute__((noinline)) void ContractFloor(char* buffer, const char* name) {
    static volatile DWORD s_next = 0xFFFFFFFF;
    if (::GetTickCount() > s_next) s_next = 0;
    const size_t n = ::strnlen(name, 99);
    std::memcpy(buffer, name, n);
    buffer[n] = '\0';
    asm volatile("" : : "r"(buffer) : "memory");
}

const char* volatile g_name = "CSecretManWin::AuthenticateAndGetSecretContent";

// Record texts as the component writes them: scope names and messages of many lengths,
// so that neither side meets the same text twice in a row.
const char* const kTexts[] = {
    "CSecretManWin::AuthenticateAndGetSecretContent",
    "rqDeleteSecret handler",
    "Waiting for worker",
    "Trying the standard fallback...",
    "CWinPwdDlg::VerifyPassword",
    "Some account restrictions. Blank password possibly....",
    "QVStoreMan: DLL_PROCESS_ATTACH",
    "CZXEncryptionKey::Initialize()",
    "Avoiding access violation on Arabic Windows...",
    "Worker has exited",
    "Exception in IUserAuthenticator::IsSecretRegistered()",
    "CBranding::LoadResourceDLL",
    "Unregistered ZX CM Application",
    "Succeeded",
    "CSecretManZX::AssertRequestThread()",
    "Logging in",
};
constexpr size_t kTextCount = sizeof(kTexts) / sizeof(kTexts[0]);

// Messages with numbers: the i-th of a fixed sequence, through the trace and as text.
constexpr size_t kNumberCount = 1024;
unsigned SampleNumber(size_t i) { return unsigned(100000 + i * 7919 % 900000); }

void TraceSample(const QVTraceNS::CTraceScope& scope, size_t i) {
    const unsigned n = SampleNumber(i);
    switch (i % 4) {
    case 0: QVTraceNS::TraceMessage(scope, "Read %u bytes", n); break;
    case 1: QVTraceNS::TraceMessage(scope, "Trying the language (0x%04X)...", n & 0xFFFF); break;
    case 2: QVTraceNS::TraceMessage(scope, "Result = %d", -int(n)); break;
    default: QVTraceNS::TraceMessage(scope, "Logon failed... Error is %d", int(n % 2000)); break;
    }
}

void FormatSample(char* out, size_t size, size_t i) {
    const unsigned n = SampleNumber(i);
    switch (i % 4) {
    case 0: std::snprintf(out, size, "Read %u bytes", n); break;
    case 1: std::snprintf(out, size, "Trying the language (0x%04X)...", n & 0xFFFF); break;
    case 2: std::snprintf(out, size, "Result = %d", -int(n)); break;
    default: std::snprintf(out, size, "Logon failed... Error is %d", int(n % 2000)); break;
    }
}

// A 'U' record of this thread with the text in clear, as a raw append writes it.
std::vector<BYTE> PlainRecord(const char* text) {
    const size_t length = std::strlen(text);
    std::vector<BYTE> record(QVTraceNS::kRecordHeadSize + length);
    QVTraceNS::PutRecordHead(record.data(), {::GetCurrentThreadId(), 'U', uint16_t(length)});
    std::memcpy(record.data() + QVTraceNS::kRecordHeadSize, text, length);
    return record;
}

class CScratchFile {
public:
    explicit CScratchFile(const wchar_t* name) {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        path = std::wstring(temp) + name;
        ::DeleteFileW(path.c_str());
    }
    ~CScratchFile() { ::DeleteFileW(path.c_str()); }
    std::wstring path;
};

// The UTC millisecond, as the clock test of a record reads it.
ULONGLONG UtcMs() {
    FILETIME utc;
    ::GetSystemTimeAsFileTime(&utc);
    return ((ULONGLONG(utc.dwHighDateTime) << 32) | utc.dwLowDateTime) / 10000;
}

double OnceSeconds(const std::function<void()>& f) {
    LARGE_INTEGER freq, start, end;
    ::QueryPerformanceFrequency(&freq);
    ::QueryPerformanceCounter(&start);
    f();
    ::QueryPerformanceCounter(&end);
    return double(end.QuadPart - start.QuadPart) / double(freq.QuadPart);
}

// Rate ratio of single calls each made in a new millisecond (the wait is not timed), so
// that every record of the traced side comes with its clock record.
qvbench::Measurement SparseRate(const std::string& name, const std::function<void()>& op,
                                const std::function<void()>& baseline, double goal, int rounds = 21, int perRound = 40) {
    std::vector<double> ratios;
    auto side = [&](const std::function<void()>& f) {
        double total = 0;
        for (int i = 0; i < perRound; ++i) {
            const ULONGLONG ms = UtcMs();
            while (UtcMs() == ms) {
            }
            total += OnceSeconds(f);
        }
        return total;
    };
    for (int r = 0; r < rounds; ++r) {
        double a, b;
        if (r % 2) {
            a = side(op);
            b = side(baseline);
        } else {
            b = side(baseline);
            a = side(op);
        }
        ratios.push_back(b / std::max(a, 1e-12));
    }
    std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
    qvbench::Measurement m{name, ratios[ratios.size() / 2], goal, qvbench::Goal::AtLeast};
    qvbench::Print(m);
    return m;
}

}  // namespace

void TraceBenchmarks(std::vector<qvbench::Measurement>& out) {
    using namespace QVTraceNS;
    qv::CRegKey existing;
    if (existing.Open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_READ) == ERROR_SUCCESS) {
        std::printf("BENCH tracing skipped: %ls exists on this machine\n", kSettingsKey);
        return;
    }
    // The executable's own imports of the allocators, counted for the whole run.
    HMODULE self = ::GetModuleHandleW(nullptr);
    qvtest::ImportPatch mallocPatch(self, "msvcrt.dll", "malloc", reinterpret_cast<void*>(&CountingMalloc));
    qvtest::ImportPatch callocPatch(self, "msvcrt.dll", "calloc", reinterpret_cast<void*>(&CountingCalloc));
    qvtest::ImportPatch reallocPatch(self, "msvcrt.dll", "realloc", reinterpret_cast<void*>(&CountingRealloc));
    qvtest::ImportPatch heapPatch(self, "kernel32.dll", "HeapAlloc", reinterpret_cast<void*>(&CountingHeapAlloc));
    g_malloc = reinterpret_cast<decltype(g_malloc)>(mallocPatch.original());
    g_calloc = reinterpret_cast<decltype(g_calloc)>(callocPatch.original());
    g_realloc = reinterpret_cast<decltype(g_realloc)>(reallocPatch.original());
    g_heapAlloc = reinterpret_cast<decltype(g_heapAlloc)>(heapPatch.original());

    // Tracing off: nothing in the registry.
    out.push_back(qvbench::Compare(
        "trace_scope_result_off",
        [] {
            CTraceScope scope(g_name);
            TraceResult(scope, "", S_OK);
        },
        [] {
            char buffer[100];
            ContractFloor(buffer, g_name);
        },
        1.10));

    // Tracing on, into a scratch file.
    CScratchFile traceFile(L"qv_bench.trc3"), rawFile(L"qv_bench_raw.bin");
    {
        qv::CRegKey key;
        key.Create(HKEY_LOCAL_MACHINE, kSettingsKey);
        key.SetDWORDValue(L"DoTrace", 1);
        ::RegSetValueExW(key, L"FileName", 0, REG_SZ, reinterpret_cast<const BYTE*>(traceFile.path.c_str()),
                         DWORD((traceFile.path.size() + 1) * sizeof(wchar_t)));
    }
    TraceEngine().ExpireRefresh();
    {
        CTraceScope scope("TraceBenchmarks");
        const qv::unique_handle raw(::CreateFileW(rawFile.path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ,
                                                  nullptr, CREATE_ALWAYS,
                                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        auto append = [&](const std::vector<BYTE>& record) {
            DWORD written = 0;
            ::WriteFile(raw.get(), record.data(), DWORD(record.size()), &written, nullptr);
        };
        // Both sides take the texts in the same order, a new one each call.
        std::vector<std::vector<BYTE>> plain;
        for (const char* text : kTexts) plain.push_back(PlainRecord(text));
        size_t next = 0, nextBaseline = 0;
        auto text = [&] { return kTexts[next++ % kTextCount]; };
        auto record = [&]() -> const std::vector<BYTE>& { return plain[nextBaseline++ % kTextCount]; };

        out.push_back(qvbench::CompareRate(
            "trace_records_to_file_vs_raw_append", [&] { TraceMessage(scope, text()); }, [&] { append(record()); },
            0.90));

        // The least a record asks for: the clock test, the text enciphered afresh (every
        // record starts from the same state, so the first segment's key stream is
        // computed once), one append.
        const CipherKey key = PrepareCipherKey(kDefaultTraceKey);
        ULONGLONG lastMs = 0;
        auto contract = [&](const std::vector<BYTE>& clear) {
            const ULONGLONG ms = UtcMs();
            if (ms != lastMs) lastMs = ms;
            BYTE copy[kRecordHeadSize + 400];
            std::memcpy(copy, clear.data(), clear.size());
            EncipherText(copy + kRecordHeadSize, clear.size() - kRecordHeadSize, key);
            DWORD written = 0;
            ::WriteFile(raw.get(), copy, DWORD(clear.size()), &written, nullptr);
        };
        out.push_back(qvbench::CompareRate(
            "trace_records_to_file_vs_contract_baseline", [&] { TraceMessage(scope, text()); },
            [&] { contract(record()); }, 1.00));

        // Messages with numbers, against appends of the records they make (formatted
        // beforehand, in the same order).
        std::vector<std::vector<BYTE>> formatted;
        for (size_t i = 0; i < kNumberCount; ++i) {
            char buffer[128];
            FormatSample(buffer, sizeof(buffer), i);
            formatted.push_back(PlainRecord(buffer));
        }
        size_t nextNumber = 0, nextFormatted = 0;
        out.push_back(qvbench::CompareRate(
            "trace_formatted_records_vs_raw_append", [&] { TraceSample(scope, nextNumber++ % kNumberCount); },
            [&] { append(formatted[nextFormatted++ % kNumberCount]); }, 0.80));

        // One record per millisecond: each comes with a clock record.
        out.push_back(SparseRate(
            "trace_sparse_records_vs_raw_append", [&] { TraceMessage(scope, text()); }, [&] { append(record()); },
            0.75));

        // The count means something only when the hooks see allocations at all.
        const LONG probe = g_allocations;
        std::string(100, 'x').swap(*new std::string);  // one block through operator new, one leaked
        const bool hooked = g_allocations > probe;

        const int records = 20000;
        const LONG before = g_allocations;
        for (int i = 0; i < records; ++i) {
            TraceMessage(scope, "record %d of %s", i, "bench");
            TraceResult(scope, "cpAuth->RegisterSecret()", E_FAIL);
        }
        const LONG taken = g_allocations - before;
        qvbench::Measurement heap{"trace_heap_blocks_per_record", hooked ? double(taken) / (2.0 * records) : 1e9,
                                  0.0, qvbench::Goal::AtMost};
        if (!hooked) std::printf("BENCH trace_heap_blocks_per_record: allocation hooks saw nothing\n");
        qvbench::Print(heap);
        out.push_back(heap);
    }
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSettingsKey);
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kSettingsKey);
}
