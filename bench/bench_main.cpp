// The benchmark executable: one line per measurement, then a summary.
#include <windows.h>
#include <wincred.h>
#include <wincrypt.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/secretman.h"
#include "harness.h"
#include "common/handle.h"
#include "store/secret_store.h"
#include "testing/fake_backend.h"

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

// The store's own calls, spelled out by hand on a key held open: what a caller would
// write without the store.
struct RawStore {
    qv::unique_hkey key;
    DATA_BLOB entropy{qv::kStoreEntropySize, const_cast<BYTE*>(qv::kBuiltInStoreEntropy)};

    RawStore() {
        const std::wstring path = std::wstring(qv::kStoreKeyPath) + L"\\" + qv::kWinPwdSubKey;
        ::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, key.put(),
                          nullptr);
    }
    void Write(LPCWSTR name, const BYTE* pb, DWORD cb) {
        DATA_BLOB in{cb, const_cast<BYTE*>(pb)}, out{0, nullptr};
        if (!::CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return;
        const qv::unique_hlocal blob(out.pbData);
        ::RegSetValueExW(key.get(), name, 0, REG_BINARY, out.pbData, out.cbData);
    }
    void Read(LPCWSTR name) {
        BYTE buffer[1024];
        DWORD type = 0, cb = sizeof(buffer);
        if (::RegQueryValueExW(key.get(), name, nullptr, &type, buffer, &cb) != ERROR_SUCCESS) return;
        DATA_BLOB in{cb, buffer}, out{0, nullptr};
        if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return;
        const qv::unique_secret_local plain(out.pbData);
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

void DeleteBenchValues(int count) {
    qv::CSecretStoreKey store(qv::kWinPwdSubKey, KEY_WRITE);
    store.DeleteSecretValue(L"bench");
    store.DeleteSecretValue(L"bench-raw");
    for (int i = 0; i < count; ++i) store.DeleteSecretValue((L"bench" + std::to_wstring(i)).c_str());
}

void StoreVsRaw(std::vector<qvbench::Measurement>& out) {
    RawStore raw;
    out.push_back(qvbench::Compare(
        "store_write_read_64_vs_raw_dpapi_registry", [] { StoreWriteRead(L"bench"); },
        [&] {
            raw.Write(L"PSS_bench-raw", SecretBytes(), 64);
            raw.Read(L"PSS_bench-raw");
        },
        1.10, qvbench::Goal::AtMost, 41, 40));
    DeleteBenchValues(0);
}

void StoreVsCredentials(std::vector<qvbench::Measurement>& out) {
    wchar_t target[] = L"QVStoreMan bench";
    wchar_t user[] = L"bench";
    out.push_back(qvbench::Compare(
        "store_write_read_64_vs_cred_write_read", [] { StoreWriteRead(L"bench"); },
        [&] {
            CREDENTIALW cred{};
            cred.Type = CRED_TYPE_GENERIC;
            cred.TargetName = target;
            cred.UserName = user;
            cred.CredentialBlobSize = 64;
            cred.CredentialBlob = const_cast<BYTE*>(SecretBytes());
            cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
            ::CredWriteW(&cred, 0);
            PCREDENTIALW read = nullptr;
            if (::CredReadW(target, CRED_TYPE_GENERIC, 0, &read)) ::CredFree(read);
        },
        3.1, qvbench::Goal::AtMost, 41, 40));
    ::CredDeleteW(target, CRED_TYPE_GENERIC, 0);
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
        "store_bunch_read_1000_vs_raw_reads",
        [&] {
            // One store key for the whole bunch, as the bunch operations open it.
            qv::CSecretStoreKey store(qv::kWinPwdSubKey, KEY_READ);
            for (const auto& name : names) {
                qv::CSecretContent content;
                store.ReadSecretValue(name.c_str(), content);
            }
        },
        [&] {
            for (const auto& name : valueNames) raw.Read(name.c_str());
        },
        1.15, qvbench::Goal::AtMost, 7, 1));
    DeleteBenchValues(kSecrets);
}

}  // namespace

void TraceBenchmarks(std::vector<qvbench::Measurement>& out);
void CredManBenchmarks(std::vector<qvbench::Measurement>& out);

int main(int argc, char** argv) {
    std::vector<qvbench::Measurement> all;
    const char* only = argc > 1 ? argv[1] : nullptr;
    if (!only || std::strstr("refcount", only)) RefCounting(all);
    if (!only || std::strstr("store", only)) {
        StoreVsRaw(all);
        StoreVsCredentials(all);
        BunchRead(all);
    }
    if (!only || std::strstr("trace", only)) TraceBenchmarks(all);
    if (!only || std::strstr("credman", only)) CredManBenchmarks(all);
    qvbench::Summary(all);
    return 0;
}
