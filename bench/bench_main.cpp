// The benchmark executable: one line per measurement, then a summary.
#include <windows.h>
#include <wincred.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QVStoreMan.h"
#include "core/bunch.h"
#include "core/secretman.h"
#include "harness.h"
#include "common/handle.h"
#include "store/secret_store.h"
#include "testing/fake_backend.h"
#include "testing/process_counts.h"

// The fingerprint service's marker keys removed, in both registry views (fingerprint_bench.cpp).
void RemoveServiceMarkers();

namespace {

volatile LONG g_count = 0;

void RefCounting(std::vector<qvbench::Measurement>& out) {
    // A back-end with nothing but the shared reference counting.
    int destroyed = 0;
    auto* object = new qvtest::FakeBackEnd(&destroyed);
    ISecretMan* volatile through = object;  // called through the interface, as callers do
    through->AddRef();
    out.push_back(qvbench::Compare(
        "refcount_addref_release",
        [&] {
            through->AddRef();
            through->Release();
        },
        [] {
            ::InterlockedIncrement(&g_count);
            ::InterlockedDecrement(&g_count);
        },
        1.5));
    through->Release();
}

// The store's own calls, spelled out by hand: what a caller would write without the store.
// Like the store, it opens the store key for every operation (the store must: no key is
// kept between calls) and reads a small value with one query.
struct RawStore {
    DATA_BLOB entropy{qv::kStoreEntropySize, const_cast<BYTE*>(qv::kBuiltInStoreEntropy)};
    std::wstring path = std::wstring(qv::kStoreKeyPath) + L"\\" + qv::kWinPwdSubKey;

    qv::unique_hkey Open(REGSAM access) const {
        qv::unique_hkey key;
        ::RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, access, key.put());
        return key;
    }
    static void Write(HKEY key, LPCWSTR name, const BYTE* pb, DWORD cb, DATA_BLOB* entropy) {
        DATA_BLOB in{cb, const_cast<BYTE*>(pb)}, out{0, nullptr};
        if (!::CryptProtectData(&in, nullptr, entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return;
        const qv::unique_hlocal blob(out.pbData);
        ::RegSetValueExW(key, name, 0, REG_BINARY, out.pbData, out.cbData);
    }
    // The plain bytes, or an empty owner.
    static qv::unique_secret_local Read(HKEY key, LPCWSTR name, DATA_BLOB* entropy, DWORD* pcb) {
        BYTE buffer[1024];
        DWORD type = 0, cb = sizeof(buffer);
        if (::RegQueryValueExW(key, name, nullptr, &type, buffer, &cb) != ERROR_SUCCESS) return {};
        DATA_BLOB in{cb, buffer}, out{0, nullptr};
        if (!::CryptUnprotectData(&in, nullptr, entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return {};
        *pcb = out.cbData;
        return qv::unique_secret_local(out.pbData);
    }
    void WriteKeyPerOperation(LPCWSTR name, const BYTE* pb, DWORD cb) {
        Write(Open(KEY_WRITE).get(), name, pb, cb, &entropy);
    }
    void ReadKeyPerOperation(LPCWSTR name) {
        DWORD cb = 0;
        Read(Open(KEY_READ).get(), name, &entropy, &cb);
    }
};

const BYTE* SecretBytes() {
    static BYTE bytes[64];
    for (int i = 0; i < 64; ++i) bytes[i] = static_cast<BYTE>(i * 37 + 11);
    return bytes;
}

// One write and one read as a back-end does them: a store key per operation.
void StoreWriteRead(LPCWSTR name) {
    {
        qv::CSecretStoreKey store(qv::kWinPwdSubKey, KEY_WRITE);
        store.WriteSecretValue(name, SecretBytes(), 64);
    }
    qv::CSecretStoreKey store(qv::kWinPwdSubKey, KEY_READ);
    qv::CSecretContent content;
    store.ReadSecretValue(name, content);
}

void RawWriteRead(RawStore& raw) {
    raw.WriteKeyPerOperation(L"PSS_bench-raw", SecretBytes(), 64);
    raw.ReadKeyPerOperation(L"PSS_bench-raw");
}

void DeleteBenchValues(int count) {
    qv::CSecretStoreKey store(qv::kWinPwdSubKey, KEY_WRITE);
    store.DeleteSecretValue(L"bench");
    store.DeleteSecretValue(L"bench-raw");
    for (int i = 0; i < count; ++i) store.DeleteSecretValue((L"bench" + std::to_wstring(i)).c_str());
}

// A CryptoAPI context of the caller's, held while it lives: the data-protection provider
// then stays loaded whatever the store does.
struct HeldProvider {
    qv::unique_hcryptprov context;
    HeldProvider() {
        if (!::CryptAcquireContextW(context.put(), nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
            context.reset();
    }
};

void StoreVsRaw(std::vector<qvbench::Measurement>& out) {
    RawStore raw;
    qv::CSecretStoreKey{qv::kWinPwdSubKey, KEY_WRITE};  // the key path exists for the raw side
    out.push_back(qvbench::Compare(
        "store_write_read_64_vs_raw_key_per_operation", [] { StoreWriteRead(L"bench"); },
        [&] { RawWriteRead(raw); }, 1.02, qvbench::Goal::AtMost, 41, 40));
    {
        const HeldProvider held;
        out.push_back(qvbench::Compare(
            "store_write_read_64_vs_raw_key_per_operation_provider_held", [] { StoreWriteRead(L"bench"); },
            [&] { RawWriteRead(raw); }, 1.02, qvbench::Goal::AtMost, 41, 40));
        // Informative: against a caller that keeps one key open, which the store may not do.
        const qv::unique_hkey key = raw.Open(KEY_READ | KEY_WRITE);
        out.push_back(qvbench::Compare(
            "store_write_read_64_vs_raw_held_key", [] { StoreWriteRead(L"bench"); },
            [&] {
                DWORD cb = 0;
                RawStore::Write(key.get(), L"PSS_bench-raw", SecretBytes(), 64, &raw.entropy);
                RawStore::Read(key.get(), L"PSS_bench-raw", &raw.entropy, &cb);
            },
            0, qvbench::Goal::Informative, 21, 40));
    }
    DeleteBenchValues(0);
}

// A registry open that Wine's server log shows by name: marks where counting starts
// and ends.
void ServerLogMark(const wchar_t* name) {
    qv::unique_hkey key;
    ::RegOpenKeyExW(HKEY_CURRENT_USER, name, 0, KEY_READ, key.put());
}

// One write+read pair of 64 bytes through the platform's credential store.
wchar_t g_credTarget[] = L"QVStoreMan bench";
void CredWriteRead() {
    static wchar_t user[] = L"bench";
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = g_credTarget;
    cred.UserName = user;
    cred.CredentialBlobSize = 64;
    cred.CredentialBlob = const_cast<BYTE*>(SecretBytes());
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    ::CredWriteW(&cred, 0);
    PCREDENTIALW read = nullptr;
    if (::CredReadW(g_credTarget, CRED_TYPE_GENERIC, 0, &read)) ::CredFree(read);
}

// Runs write+read pairs between two marks, for the server requests to be counted from
// Wine's log (./qv bench does that): the store's pairs, then the raw pairs.
void ServerRequestPairs(int pairs) {
    RawStore raw;
    const HeldProvider held;  // the provider's own requests are not the store's
    StoreWriteRead(L"bench");  // first uses (provider, entropy setting) before the marks
    RawWriteRead(raw);
    ServerLogMark(L"QVBenchMarkStoreBegin");
    for (int i = 0; i < pairs; ++i) StoreWriteRead(L"bench");
    ServerLogMark(L"QVBenchMarkStoreEnd");
    ServerLogMark(L"QVBenchMarkRawBegin");
    for (int i = 0; i < pairs; ++i) RawWriteRead(raw);
    ServerLogMark(L"QVBenchMarkRawEnd");
    // The platform's credential store, whose latency the store-vs-credentials line measures.
    CredWriteRead();
    ServerLogMark(L"QVBenchMarkCredBegin");
    for (int i = 0; i < pairs; ++i) CredWriteRead();
    ServerLogMark(L"QVBenchMarkCredEnd");
    ::CredDeleteW(g_credTarget, CRED_TYPE_GENERIC, 0);
    DeleteBenchValues(0);
}

void StoreVsCredentials(std::vector<qvbench::Measurement>& out) {
    out.push_back(qvbench::Compare(
        "store_write_read_64_vs_cred_write_read", [] { StoreWriteRead(L"bench"); }, CredWriteRead,
        3.1, qvbench::Goal::AtMost, 41, 40));
    ::CredDeleteW(g_credTarget, CRED_TYPE_GENERIC, 0);
    DeleteBenchValues(0);
}

void BunchRead(std::vector<qvbench::Measurement>& out) {
    constexpr int kSecrets = 1000;
    std::vector<std::wstring> names, valueNames;
    {
        qv::CSecretStoreKey store(qv::kWinPwdSubKey, KEY_WRITE);
        for (int i = 0; i < kSecrets; ++i) {
            names.push_back(L"bench" + std::to_wstring(i));
            valueNames.push_back(qv::SecretValueName(names.back().c_str()));
            store.WriteSecretValue(names.back().c_str(), SecretBytes(), 64);
        }
    }
    RawStore raw;
    out.push_back(qvbench::Compare(
        "store_bunch_read_1000_with_result_vs_raw_reads",
        [&] {
            // One store key for the whole bunch, as the bunch operations open it, and the
            // result array they hand out.
            qv::CSecretStoreKey store(qv::kWinPwdSubKey, KEY_READ);
            qv::CBunchResult result;
            for (const auto& name : names) {
                qv::CSecretContent content;
                if (store.ReadSecretValue(name.c_str(), content) == ERROR_SUCCESS)
                    result.Add(content.Data(), content.Size());
                else
                    result.AddMissing();
            }
            qv::CComVariant contents;
            result.Store(&contents.Get());
        },
        [&] {
            // The same by hand: an array of byte arrays.
            const qv::unique_hkey key = raw.Open(KEY_READ);
            qv::unique_safearray items(::SafeArrayCreateVector(VT_VARIANT, 0, kSecrets));
            VARIANT* slots = nullptr;
            ::SafeArrayAccessData(items.get(), reinterpret_cast<void**>(&slots));
            for (LONG i = 0; i < kSecrets; ++i) {
                DWORD cb = 0;
                const qv::unique_secret_local plain = RawStore::Read(key.get(), valueNames[i].c_str(), &raw.entropy, &cb);
                SAFEARRAY* bytes = ::SafeArrayCreateVector(VT_UI1, 0, cb);
                if (bytes && cb) std::memcpy(bytes->pvData, plain.get(), cb);
                slots[i].vt = VT_ARRAY | VT_UI1;
                slots[i].parray = bytes;
            }
            ::SafeArrayUnaccessData(items.get());
        },
        1.15, qvbench::Goal::AtMost, 21, 1));
    DeleteBenchValues(kSecrets);
}

// A bunch of names, and a read that gives each its 64 bytes, as the store would.
struct BunchOf {
    explicit BunchOf(int count) {
        names.Create(static_cast<ULONG>(count));
        for (int i = 0; i < count; ++i)
            names.SetAt(i, ::SysAllocString((L"bench" + std::to_wstring(i)).c_str()), false);
        ::VariantInit(&v);
        v.vt = VT_ARRAY | VT_BSTR;
        v.parray = names.get();
    }
    struct Content {
        const BYTE* Data() const { return SecretBytes(); }
        DWORD Size() const { return 64; }
    };
    // One bunch read's result, built and handed out into contents.
    void Read(qv::CComVariant& contents) const {
        qv::CBunchNames reader;
        if (FAILED(reader.Read(v))) return;
        qv::CBunchResult result;
        result.AddEach<Content>(reader, [](LPCWSTR, Content&) -> LONG { return ERROR_SUCCESS; });
        result.Store(&contents.Get());
    }
    void Read() const {
        qv::CComVariant contents;
        Read(contents);
    }
    qv::CComSafeArray<BSTR> names;
    VARIANT v;
};

// Bytes in busy blocks of the process heap, where the safe arrays live.
long long HeapBusyBytes() {
    const HANDLE heap = ::GetProcessHeap();
    long long busy = 0;
    if (!::HeapLock(heap)) return -1;
    PROCESS_HEAP_ENTRY entry{};
    while (::HeapWalk(heap, &entry))
        if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) busy += entry.cbData;
    ::HeapUnlock(heap);
    return busy;
}

// The result of a bunch read grows linearly and leaves nothing behind: 10,000 names
// cost per name what 100 do, and 1,000 reads leave no heap bytes. The 100-name reads
// are held until all 100 are made, so both sides keep as many arrays alive at once:
// the platform's own heap costs more per block when more blocks are alive (the
// informative line shows it for bare arrays), which is no growth of ours.
void BunchResultScaling(std::vector<qvbench::Measurement>& out) {
    const BunchOf small(100), large(10000);
    out.push_back(qvbench::Compare(
        "bunch_result_per_name_10000_vs_100_names", [&] { large.Read(); },
        [&] {
            std::vector<qv::CComVariant> held(100);
            for (auto& contents : held) small.Read(contents);
        },
        1.2, qvbench::Goal::AtMost, 11, 1));
    // Bare byte arrays in a vector of variants, made and destroyed one vector at a time.
    auto bare = [](ULONG count) {
        const qv::unique_safearray items(::SafeArrayCreateVector(VT_VARIANT, 0, count));
        if (!items) return;
        auto* slots = static_cast<VARIANT*>(items.get()->pvData);
        for (ULONG i = 0; i < count; ++i) {
            SAFEARRAY* bytes = ::SafeArrayCreateVector(VT_UI1, 0, 64);
            if (!bytes) return;
            std::memcpy(bytes->pvData, SecretBytes(), 64);
            slots[i].vt = VT_ARRAY | VT_UI1;
            slots[i].parray = bytes;
        }
    };
    out.push_back(qvbench::Compare(
        "platform_bare_arrays_per_name_10000_vs_100_one_at_a_time", [&] { bare(10000); },
        [&] {
            for (int i = 0; i < 100; ++i) bare(100);
        },
        0, qvbench::Goal::Informative, 11, 1));
    small.Read();  // first uses (caches of the platform) before counting
    const long long before = HeapBusyBytes();
    for (int i = 0; i < 1000; ++i) small.Read();
    const long long after = HeapBusyBytes();
    qvbench::Measurement heap{"bunch_result_heap_bytes_left_after_1000_reads_of_100",
                              before < 0 ? 1e9 : double(after - before), 0.0, qvbench::Goal::AtMost};
    if (before < 0) std::printf("BENCH bunch_result_heap_bytes: the heap could not be walked\n");
    qvbench::Print(heap);
    out.push_back(heap);
}

// The library next to this executable (the component, or the empty one).
std::wstring BesideThisExecutable(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, n);
    return folder.substr(0, folder.find_last_of(L"\\/") + 1) + name;
}

// Loads and unloads a library cycles times: what each cycle left behind (TLS slots,
// handles, heap bytes), per cycle, as three figures whose goal is nothing.
void LoadUnloadLosses(std::vector<qvbench::Measurement>& out, const char* name, const std::wstring& path,
                      int cycles) {
    for (int i = 0; i < 20; ++i) qv::unique_hmodule(::LoadLibraryW(path.c_str()));  // lazily loaded imports
    const auto before = qvtest::ProcessCounts::Now();
    for (int i = 0; i < cycles; ++i) {
        qv::unique_hmodule module(::LoadLibraryW(path.c_str()));
        if (!module) {
            std::printf("BENCH %s skipped: %ls cannot be loaded (cycle %d)\n", name, path.c_str(), i);
            return;
        }
    }
    const auto after = qvtest::ProcessCounts::Now();
    // lost: how much the count moved the wrong way over all cycles.
    auto figure = [&](const char* what, double from, double to, double lost) {
        qvbench::Measurement m{std::string(name) + "_" + what + "_lost_per_cycle", lost / cycles, 0,
                               qvbench::Goal::AtMost};
        char detail[160];
        std::snprintf(detail, sizeof(detail), "%d cycles: %.0f -> %.0f", cycles, from, to);
        m.detail = detail;
        qvbench::Print(m);
        out.push_back(m);
    };
    const double tls0 = before.freeTlsSlots, tls1 = after.freeTlsSlots;
    const double h0 = before.handles, h1 = after.handles;
    const double b0 = static_cast<double>(before.heapBytes), b1 = static_cast<double>(after.heapBytes);
    figure("free_tls_slots", tls0, tls1, tls0 - tls1);
    figure("handles", h0, h1, h1 - h0);
    figure("heap_bytes", b0, b1, b1 - b0);
}

using CreateFn = HRESULT(WINAPI*)(ISecretMan**);

// One CreateSecretManager and Release; the back-end that served, as QueryBackEndFlag says.
DWORD CreateAndRelease(CreateFn create) {
    ISecretMan* object = nullptr;
    DWORD flag = 0xFFFFFFFF;
    if (SUCCEEDED(create(&object))) {
        object->QueryBackEndFlag(&flag);
        object->Release();
    }
    return flag;
}

// The baseline of a creation: a registry lookup of a key that is not there.
void MissingKeyLookup() {
    qv::unique_hkey key;
    ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvant\\QVBenchNoSuchKey", 0, KEY_READ, key.put());
}

const char* BackEndName(DWORD flag) {
    return flag == QV_BACKEND_CREDMAN ? "credential manager" : flag == QV_BACKEND_LOCAL ? "Windows password" : "none";
}

void Creation(std::vector<qvbench::Measurement>& out) {
    RemoveServiceMarkers();
    const std::wstring component = BesideThisExecutable(L"QVStoreMan.dll");
    const std::wstring empty = BesideThisExecutable(L"QVBenchEmpty.dll");
    // Loaded and unloaded each time: before anything keeps the component loaded.
    out.push_back(qvbench::Compare(
        "dll_load_unload_vs_empty_dll_same_imports",
        [&] { qv::unique_hmodule(::LoadLibraryW(component.c_str())); },
        [&] { qv::unique_hmodule(::LoadLibraryW(empty.c_str())); }, 0, qvbench::Goal::Informative, 11, 20));
    LoadUnloadLosses(out, "dll_load_unload", component, 10000);
    LoadUnloadLosses(out, "credman_standin_load_unload", BesideThisExecutable(L"QVCredManStandIn.dll"), 1000);
    const qv::unique_hmodule held(::LoadLibraryW(component.c_str()));
    const auto create = held ? reinterpret_cast<CreateFn>(reinterpret_cast<void*>(
                                   ::GetProcAddress(held.get(), "CreateSecretManager")))
                             : nullptr;
    if (!create) {
        std::printf("BENCH creation skipped: %ls cannot be loaded\n", component.c_str());
        return;
    }
    // Without the credential manager the chain declines it before any worker starts.
    const DWORD flag = CreateAndRelease(create);
    qvbench::Measurement m{"create_secret_manager_release_vs_missing_key_lookup",
                           qvbench::MedianRatio([&] { CreateAndRelease(create); }, &MissingKeyLookup, 11, 200), 0,
                           qvbench::Goal::Informative};
    m.detail = std::string("served by the ") + BackEndName(flag) + " back-end";
    qvbench::Print(m);
    out.push_back(m);
}

// Creations and missing-key lookups between marks, for the server requests to be counted
// from Wine's log (./qv bench does that). The prefix is first brought to the machine the
// count is for, whatever ran in it before: no fingerprint service's marker keys.
void ServerRequestCreations(int creations) {
    RemoveServiceMarkers();
    const qv::unique_hmodule held(::LoadLibraryW(BesideThisExecutable(L"QVStoreMan.dll").c_str()));
    const auto create = held ? reinterpret_cast<CreateFn>(reinterpret_cast<void*>(
                                   ::GetProcAddress(held.get(), "CreateSecretManager")))
                             : nullptr;
    if (!create) return;
    const DWORD flag = CreateAndRelease(create);  // first use (trace settings) before the marks
    MissingKeyLookup();
    std::printf("creations served by the %s back-end\n", BackEndName(flag));
    ServerLogMark(L"QVBenchMarkCreationBegin");
    for (int i = 0; i < creations; ++i) CreateAndRelease(create);
    ServerLogMark(L"QVBenchMarkCreationEnd");
    ServerLogMark(L"QVBenchMarkLookupBegin");
    for (int i = 0; i < creations; ++i) MissingKeyLookup();
    ServerLogMark(L"QVBenchMarkLookupEnd");
}

}  // namespace

void TraceBenchmarks(std::vector<qvbench::Measurement>& out);
void CredManBenchmarks(std::vector<qvbench::Measurement>& out);
void EnvelopeBenchmarks(std::vector<qvbench::Measurement>& out);
void FingerprintBenchmarks(std::vector<qvbench::Measurement>& out);
void LegacyFingerprintBenchmarks(std::vector<qvbench::Measurement>& out);

int main(int argc, char** argv) {
    std::vector<qvbench::Measurement> all;
    if (argc > 2 && std::strcmp(argv[1], "--server-request-pairs") == 0) {
        ServerRequestPairs(std::atoi(argv[2]));
        ServerRequestCreations(std::atoi(argv[2]));
        return 0;
    }
    const char* only = argc > 1 ? argv[1] : nullptr;
    if (!only || std::strstr("refcount", only)) RefCounting(all);
    if (!only || std::strstr("store", only)) {
        StoreVsRaw(all);
        StoreVsCredentials(all);
        BunchRead(all);
    }
    if (!only || std::strstr("bunch", only)) BunchResultScaling(all);
    if (!only || std::strstr("creation", only)) Creation(all);
    if (!only || std::strstr("trace", only)) TraceBenchmarks(all);
    if (!only || std::strstr("credman", only)) CredManBenchmarks(all);
    if (!only || std::strstr("envelope", only)) EnvelopeBenchmarks(all);
    if (!only || std::strstr("fingerprint", only)) FingerprintBenchmarks(all);
    // After the current generation's, which unloads its QVFPApi.dll: one per process.
    if (!only || std::strstr("fingerprint legacy", only)) LegacyFingerprintBenchmarks(all);
    qvbench::Summary(all);
    return 0;
}
