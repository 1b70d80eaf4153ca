#include "testing/free_watch.h"

#include <oleauto.h>
#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>

namespace qvtest {
namespace {

std::atomic<const void*> g_target{nullptr};
std::atomic<bool> g_seen{false};
std::atomic<bool> g_zeroed{false};
void* g_original = nullptr;

void Inspect(const void* block, SIZE_T size) {
    if (!block || block != g_target.load()) return;
    const BYTE* bytes = static_cast<const BYTE*>(block);
    const bool zeroed = size != 0 && size != static_cast<SIZE_T>(-1) &&
                        std::all_of(bytes, bytes + size, [](BYTE b) { return b == 0; });
    g_zeroed = zeroed;
    g_seen = true;
}

HLOCAL WINAPI WatchedLocalFree(HLOCAL p) {
    Inspect(p, p ? ::LocalSize(p) : 0);
    const HLOCAL result = reinterpret_cast<HLOCAL(WINAPI*)(HLOCAL)>(g_original)(p);
    ::SetLastError(FreeWatch::kClobbered);
    return result;
}

BOOL WINAPI WatchedHeapFree(HANDLE heap, DWORD flags, LPVOID p) {
    Inspect(p, p ? ::HeapSize(heap, 0, p) : 0);
    const BOOL result = reinterpret_cast<BOOL(WINAPI*)(HANDLE, DWORD, LPVOID)>(g_original)(heap, flags, p);
    ::SetLastError(FreeWatch::kClobbered);
    return result;
}

}  // namespace

FreeWatch::FreeWatch(Routine routine) {
    Watch(nullptr);
    const bool local = routine == kLocalFree;
    m_patch = std::make_unique<ImportPatch>(
        ::GetModuleHandleW(nullptr), "kernel32.dll", local ? "LocalFree" : "HeapFree",
        local ? reinterpret_cast<void*>(&WatchedLocalFree) : reinterpret_cast<void*>(&WatchedHeapFree));
    g_original = m_patch->original();
}

FreeWatch::~FreeWatch() {
    m_patch.reset();
    Watch(nullptr);
}

void FreeWatch::Watch(const void* block) {
    g_seen = false;
    g_zeroed = false;
    g_target = block;
}

bool FreeWatch::Seen() const { return g_seen; }
bool FreeWatch::Zeroed() const { return g_zeroed; }

}  // namespace qvtest

namespace qvtest {
namespace {

struct Released {
    const char* routine;
    std::string bytes;
};

std::mutex g_releasedLock;
std::vector<Released> g_released;
std::atomic<bool> g_recording{false};
void* g_originalCoTaskMemFree = nullptr;
void* g_originalLocalFree = nullptr;
void* g_originalSafeArrayDestroy = nullptr;
void* g_originalVariantClear = nullptr;

// A copy is enough to search; a block larger than this holds no secret of a test.
constexpr size_t kMaxRecorded = 1 << 20;

void Record(const char* routine, const void* p, SIZE_T size) {
    if (!p || size == 0 || size == static_cast<SIZE_T>(-1) || !g_recording) return;
    Released r{routine, std::string(static_cast<const char*>(p), std::min<SIZE_T>(size, kMaxRecorded))};
    std::lock_guard<std::mutex> lock(g_releasedLock);
    g_released.push_back(std::move(r));
}

void RecordVariant(const char* routine, const VARIANT* v, int depth);

// The data of an array, and of the arrays its VARIANT elements hold.
void RecordArray(const char* routine, const SAFEARRAY* psa, int depth) {
    if (!psa || !psa->pvData || depth > 8) return;
    ULONG count = 1;
    for (USHORT d = 0; d < psa->cDims; ++d) count *= psa->rgsabound[d].cElements;
    VARTYPE vt = VT_EMPTY;
    ::SafeArrayGetVartype(const_cast<SAFEARRAY*>(psa), &vt);
    if (vt == VT_VARIANT) {
        for (ULONG i = 0; i < count; ++i) RecordVariant(routine, static_cast<const VARIANT*>(psa->pvData) + i, depth + 1);
        return;
    }
    Record(routine, psa->pvData, static_cast<SIZE_T>(count) * psa->cbElements);
}

void RecordVariant(const char* routine, const VARIANT* v, int depth) {
    if (v && (v->vt & VT_ARRAY) && !(v->vt & VT_BYREF)) RecordArray(routine, v->parray, depth);
}

void WINAPI RecordingCoTaskMemFree(LPVOID p) {
    if (p) {
        IMalloc* pMalloc = nullptr;
        if (SUCCEEDED(::CoGetMalloc(1, &pMalloc)) && pMalloc) {
            Record("CoTaskMemFree", p, pMalloc->GetSize(p));
            pMalloc->Release();
        }
    }
    reinterpret_cast<void(WINAPI*)(LPVOID)>(g_originalCoTaskMemFree)(p);
}

HLOCAL WINAPI RecordingLocalFree(HLOCAL p) {
    if (p) Record("LocalFree", p, ::LocalSize(p));
    return reinterpret_cast<HLOCAL(WINAPI*)(HLOCAL)>(g_originalLocalFree)(p);
}

HRESULT WINAPI RecordingSafeArrayDestroy(SAFEARRAY* psa) {
    RecordArray("SafeArrayDestroy", psa, 0);
    return reinterpret_cast<HRESULT(WINAPI*)(SAFEARRAY*)>(g_originalSafeArrayDestroy)(psa);
}

HRESULT WINAPI RecordingVariantClear(VARIANTARG* v) {
    RecordVariant("VariantClear", v, 0);
    return reinterpret_cast<HRESULT(WINAPI*)(VARIANTARG*)>(g_originalVariantClear)(v);
}

}  // namespace

ReleaseRecorder::ReleaseRecorder() {
    {
        std::lock_guard<std::mutex> lock(g_releasedLock);
        g_released.clear();
    }
    const HMODULE self = ::GetModuleHandleW(nullptr);
    const struct {
        const char* dll;
        const char* function;
        void* replacement;
        void** original;
    } imports[] = {
        {"ole32.dll", "CoTaskMemFree", reinterpret_cast<void*>(&RecordingCoTaskMemFree), &g_originalCoTaskMemFree},
        {"kernel32.dll", "LocalFree", reinterpret_cast<void*>(&RecordingLocalFree), &g_originalLocalFree},
        {"oleaut32.dll", "SafeArrayDestroy", reinterpret_cast<void*>(&RecordingSafeArrayDestroy),
         &g_originalSafeArrayDestroy},
        {"oleaut32.dll", "VariantClear", reinterpret_cast<void*>(&RecordingVariantClear), &g_originalVariantClear},
    };
    for (size_t i = 0; i < std::size(imports); ++i) {
        m_patches[i] = std::make_unique<ImportPatch>(self, imports[i].dll, imports[i].function, imports[i].replacement);
        *imports[i].original = m_patches[i]->original();
    }
    g_recording = true;
}

ReleaseRecorder::~ReleaseRecorder() {
    g_recording = false;
    for (auto& patch : m_patches) patch.reset();
}

bool ReleaseRecorder::applied() const {
    return std::all_of(std::begin(m_patches), std::end(m_patches), [](const auto& p) { return p && p->applied(); });
}

size_t ReleaseRecorder::Count() const {
    std::lock_guard<std::mutex> lock(g_releasedLock);
    return g_released.size();
}

std::string ReleaseRecorder::ReleasedHolding(const std::vector<std::string>& runs) const {
    std::lock_guard<std::mutex> lock(g_releasedLock);
    std::string found;
    for (const Released& r : g_released) {
        for (const std::string& run : runs) {
            if (run.size() >= 8 && r.bytes.find(run) != std::string::npos) {
                found += std::string(found.empty() ? "" : ", ") + r.routine + " (" + std::to_string(r.bytes.size()) +
                         " bytes)";
                break;
            }
        }
    }
    return found;
}

std::vector<std::string> SecretRuns(const std::string& secret) {
    constexpr size_t kRun = 16;
    if (secret.size() <= kRun) return {secret};
    return {secret.substr(0, kRun), secret.substr((secret.size() - kRun) / 2, kRun), secret.substr(secret.size() - kRun)};
}

}  // namespace qvtest
