// The legacy fingerprint back-end through the DLL against the legacy stand-in without its
// optional entry points (so the back-end verifies with QVSDVerifyUser, as the bare calls
// do), next to the stand-in's bare calls: a read by token. Runs after the current
// generation's benchmarks have unloaded theirs: a process holds one QVFPApi.dll.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "QVStoreMan.h"
#include "common/handle.h"
#include "common/regkey.h"
#include "fingerprint/fingerprint_service.h"
#include "harness.h"
#include "standins/fingerprint/QVFPStandIn.h"

namespace {

constexpr wchar_t kMarkerKey[] = L"SOFTWARE\\Quorvant\\Core\\RegComponents";

// Cuts the executable's full path at its last separator, so C:\b\bench.exe gives C:\b without a
// trailing backslash; callers add their own.
std::wstring ThisFolder() {
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    const std::wstring file(path, n);
    return file.substr(0, file.find_last_of(L"\\/"));
}

template <class F>
F Entry(HMODULE h, const char* name) {
    // The step through void* avoids compiler warnings about casting between unrelated function
    // types. A missing export comes back as null.
    return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(h, name)));
}

// Adds or removes only the value; the key, created here if absent, stays behind. Without write
// access to HKEY_LOCAL_MACHINE it returns silently and the marker stays as it was.
void SetMarker(bool present) {
    qv::CRegKey key;
    if (key.Create(HKEY_LOCAL_MACHINE, kMarkerKey) != ERROR_SUCCESS) return;
    if (present)
        ::RegSetValueExW(key, L"CQVUsers", 0, REG_SZ, reinterpret_cast<const BYTE*>(L""), sizeof(wchar_t));
    else
        key.DeleteValue(L"CQVUsers");
}

}  // namespace

void LegacyFingerprintBenchmarks(std::vector<qvbench::Measurement>& out) {
    // Tested before anything is loaded or changed, so this return has nothing to undo.
    if (::GetModuleHandleW(L"QVFPApi.dll")) {
        std::printf("BENCH legacy fingerprint skipped: another QVFPApi.dll is still loaded\n");
        return;
    }
    const std::wstring folder = ThisFolder() + L"\\standins\\fingerprint\\legacy_minimal";
    // Held for the whole run: the stand-in's state lives while its library is loaded.
    const qv::unique_hmodule api(::LoadLibraryW((folder + L"\\QVFPApi.dll").c_str()));
    const qv::unique_hmodule sd(::LoadLibraryW((folder + L"\\QVSDApi.dll").c_str()));
    const qv::unique_hmodule component(::LoadLibraryW((ThisFolder() + L"\\QVStoreMan.dll").c_str()));
    if (!api || !sd || !component) {
        std::printf("BENCH legacy fingerprint skipped: the stand-in or the component cannot be loaded\n");
        return;
    }
    const auto verify = Entry<PFN_QVSDVerifyUser>(sd.get(), "QVSDVerifyUser");
    const auto authenticate = Entry<PFN_QVFPAuthenticate>(api.get(), "QVFPAuthenticate");
    const auto bufferFree = Entry<PFN_QVFPBufferFree>(api.get(), "QVFPBufferFree");
    const auto script = Entry<HRESULT(WINAPI*)(LONG, LONG, HRESULT, LONG)>(api.get(), "QVStandInScript");
    const auto put = Entry<HRESULT(WINAPI*)(LPCWSTR, LPCWSTR, const BYTE*, DWORD)>(api.get(), "QVStandInPutSecret");
    const auto clear = Entry<HRESULT(WINAPI*)()>(api.get(), "QVStandInClearSecrets");
    const auto create = Entry<HRESULT(WINAPI*)(ISecretMan**)>(component.get(), "CreateSecretManager");
    if (!verify || !authenticate || !bufferFree || !script || !put || !clear || !create) {
        std::printf("BENCH legacy fingerprint skipped: an entry point is missing\n");
        return;
    }
    // The sizing call counts the terminator, which the resize below drops: a PATH of 4 characters
    // gives n = 5, then a string of 4. An unset PATH gives 0 and an empty string.
    const DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::wstring path(n, L'\0');
    ::GetEnvironmentVariableW(L"PATH", &path[0], n);
    path.resize(n ? n - 1 : 0);
    ::SetEnvironmentVariableW(L"PATH", (folder + L";" + path).c_str());
    // PATH, the marker and the accepting script are all set before the manager is created, because
    // the check below judges what creation did.
    SetMarker(true);
    script(QVFP_ENTRY_SD_VERIFY_USER, QVFP_OUTCOME_ACCEPT, S_OK, QVFP_EVERY_CALL);

    ISecretMan* object = nullptr;
    DWORD flag = 0;
    if (FAILED(create(&object)) || FAILED(object->QueryBackEndFlag(&flag)) ||
        Entry<LONG(WINAPI*)(LONG)>(api.get(), "QVStandInCallCount")(QVFP_ENTRY_INIT) != 1) {
        std::printf("BENCH legacy fingerprint skipped: no legacy back-end\n");
        if (object) object->Release();
        SetMarker(false);
        ::SetEnvironmentVariableW(L"PATH", path.c_str());
        return;
    }
    const wchar_t* sid = L"S-1-5-21-1-2-3-1001";
    BYTE secret[64];
    std::memset(secret, 0x5A, sizeof(secret));
    // Starts from an empty store; both sides then read the one secret put here, by the same SID
    // and name.
    clear();
    put(sid, L"bench", secret, sizeof(secret));

    // The component may take a tenth longer than the bare calls: 1.08 meets the goal, 1.12 misses
    // it. 21 rounds of 50 calls make 1050 timed reads a side.
    out.push_back(qvbench::Compare(
        "fingerprint_legacy_token_read_vs_bare_calls",
        [&] {
            DWORD cb = 0, flags = 0;
            BYTE* pb = nullptr;
            if (SUCCEEDED(object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid, 0, L"bench", &cb,
                                                                  &pb, &flags)))
                object->FreeSecretContent(pb);
        },
        [&] {
            // By hand: the verification's token, the authentication with the name, the free.
            DWORD token = 0;
            if (FAILED(verify(nullptr, nullptr, nullptr, sid, QVFP_FORM_SID, &token))) return;
            QVFP_BLOB blob{0, nullptr};
            if (SUCCEEDED(authenticate(token, sid, QVFP_FORM_SID, 0, L"bench", &blob))) bufferFree(blob.pbData);
        },
        1.10, qvbench::Goal::AtMost, 21, 50));

    // The object's code lives in the component, so it is released while that library is still
    // loaded.
    object->Release();
    clear();
    SetMarker(false);
    ::SetEnvironmentVariableW(L"PATH", path.c_str());
}
