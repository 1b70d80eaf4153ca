// The fingerprint back-ends through the DLL against the service's stand-ins, each next to
// the stand-in's bare calls that do the same work by hand: for the current generation a
// write, a creation and release, a bunch read of 100 secrets with its result array; for
// the legacy one a read by token.
#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "QVStoreMan.h"
#include "common/handle.h"
#include "common/regkey.h"
#include "fingerprint/fingerprint_service.h"
#include "harness.h"
#include "standins/fingerprint/QVFPStandIn.h"

namespace {

// The two runs put the same value name, CQVUsers, under different keys: the current generation's
// run uses this one, the legacy run the next.
constexpr wchar_t kMarkerKey[] = L"SOFTWARE\\Quorvant\\Core\\SysComponents";
constexpr wchar_t kLegacyMarkerKey[] = L"SOFTWARE\\Quorvant\\Core\\RegComponents";

std::wstring ThisFolder() {
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    const std::wstring file(path, n);
    return file.substr(0, file.find_last_of(L"\\/"));
}

// F must match the export's real signature and calling convention, since the casts silence the
// compiler. A name the module does not export gives null, so callers test the result before
// calling through it.
template <class F>
F Entry(HMODULE h, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(h, name)));
}

// The service's entry points, bound by hand.
struct Bare {
    // These two must stay the first members. Default member initializers run in declaration order,
    // so Bare{api, ui} sets the handles first and each lookup below then reads them. The handles
    // are borrowed: the modules have to stay loaded for as long as the pointers are used.
    HMODULE api, ui;
    PFN_QVFPInit init = Entry<PFN_QVFPInit>(api, "QVFPInit");
    PFN_QVFPTerm term = Entry<PFN_QVFPTerm>(api, "QVFPTerm");
    PFN_QVFPCreateAuthentication create = Entry<PFN_QVFPCreateAuthentication>(api, "QVFPCreateAuthentication");
    PFN_QVFPDestroyAuthentication destroy = Entry<PFN_QVFPDestroyAuthentication>(api, "QVFPDestroyAuthentication");
    PFN_QVFPWriteSecretContent write = Entry<PFN_QVFPWriteSecretContent>(api, "QVFPWriteSecretContent");
    PFN_QVFPReadSecretContentEx readEx = Entry<PFN_QVFPReadSecretContentEx>(api, "QVFPReadSecretContentEx");
    PFN_QVFPGetAuthenticationInfo info = Entry<PFN_QVFPGetAuthenticationInfo>(api, "QVFPGetAuthenticationInfo");
    PFN_QVFPBufferFree free = Entry<PFN_QVFPBufferFree>(api, "QVFPBufferFree");
    PFN_QVFPVerifyUserUI verify = Entry<PFN_QVFPVerifyUserUI>(ui, "QVFPVerifyUserUI");
    bool ok() const { return init && term && create && destroy && write && readEx && info && free && verify; }
};

// CQVUsers under the key in the views given (0: the process's own). Absent means the key
// is gone too: a marker key left empty costs every creation two more server requests
// (open, query, close instead of a failed open), which a later count would take for
// the component's own.
void SetMarker(bool present, LPCWSTR pszKey = kMarkerKey, std::initializer_list<REGSAM> views = {qv::kView64,
                                                                                                  qv::kView32}) {
    for (REGSAM view : views) {
        if (!present) {
            ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, pszKey, view, 0);
            continue;
        }
        qv::CRegKey key;
        if (key.Create(HKEY_LOCAL_MACHINE, pszKey, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE | view) !=
            ERROR_SUCCESS)
            continue;
        ::RegSetValueExW(key, L"CQVUsers", 0, REG_SZ, reinterpret_cast<const BYTE*>(L""), sizeof(wchar_t));
    }
}

// Puts the folder first on PATH, where the component looks; returns the PATH before.
std::wstring PutFirstOnPath(const std::wstring& folder) {
    // With no buffer the call returns the size including the terminator. A PATH of 4 characters
    // gives n = 5, the second call fills 4 characters and the terminator, and the resize to n - 1
    // drops that terminator so that it does not end up inside the string. An unset PATH gives 0
    // and stays empty.
    const DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::wstring path(n, L'\0');
    ::GetEnvironmentVariableW(L"PATH", &path[0], n);
    path.resize(n ? n - 1 : 0);
    ::SetEnvironmentVariableW(L"PATH", (folder + L";" + path).c_str());
    return path;
}

}  // namespace

void RemoveServiceMarkers() {
    SetMarker(false);
    SetMarker(false, kLegacyMarkerKey);
}

void FingerprintBenchmarks(std::vector<qvbench::Measurement>& out) {
    const std::wstring folder = ThisFolder() + L"\\standins\\fingerprint\\current";
    const std::wstring apiPath = folder + L"\\QVFPApi.dll", uiPath = folder + L"\\QVFPApiUI.dll";
    // Held for the whole run: the stand-in's state lives while its library is loaded.
    const qv::unique_hmodule api(::LoadLibraryW(apiPath.c_str()));
    const qv::unique_hmodule ui(::LoadLibraryW(uiPath.c_str()));
    const qv::unique_hmodule component(::LoadLibraryW((ThisFolder() + L"\\QVStoreMan.dll").c_str()));
    if (!api || !ui || !component) {
        std::printf("BENCH fingerprint skipped: the stand-in or the component cannot be loaded\n");
        return;
    }
    const Bare bare{api.get(), ui.get()};
    const auto script = Entry<HRESULT(WINAPI*)(LONG, LONG, HRESULT, LONG)>(api.get(), "QVFPStandInScript");
    const auto put = Entry<HRESULT(WINAPI*)(LPCWSTR, LPCWSTR, const BYTE*, DWORD)>(api.get(), "QVFPStandInPutSecret");
    const auto clear = Entry<HRESULT(WINAPI*)()>(api.get(), "QVFPStandInClearSecrets");
    const auto create = Entry<HRESULT(WINAPI*)(ISecretMan**)>(component.get(), "CreateSecretManager");
    // Tested before PATH, the registry or the script are touched, so this return has nothing to
    // undo.
    if (!bare.ok() || !script || !put || !clear || !create) {
        std::printf("BENCH fingerprint skipped: an entry point is missing\n");
        return;
    }
    // The component finds the stand-in on PATH, by its marker.
    const std::wstring path = PutFirstOnPath(folder);
    SetMarker(true);
    // Set before the first creation and for every call, because both sides of the bunch read go
    // through a verification in each repetition.
    script(QVFP_ENTRY_VERIFY_USER_UI, QVFP_OUTCOME_ACCEPT, S_OK, QVFP_EVERY_CALL);

    ISecretMan* object = nullptr;
    if (FAILED(create(&object))) {
        std::printf("BENCH fingerprint skipped: no fingerprint back-end\n");
        SetMarker(false);
        return;
    }
    // Both sides pass this same SID string and the same 64 bytes, so they differ only in the path
    // the calls take.
    const wchar_t* sid = L"S-1-5-21-1-2-3-1001";
    BYTE secret[64];
    std::memset(secret, 0x5A, sizeof(secret));

    out.push_back(qvbench::Compare(
        "fingerprint_write_vs_bare_calls",
        [&] { object->WriteSecretContent(nullptr, nullptr, nullptr, sid, L"bench", sizeof(secret), secret); },
        [&] {
            // The bare side makes and destroys a handle for each write. The blob only points at
            // the secret's bytes, and the handle is destroyed whatever the write returns.
            QVFP_HANDLE h = nullptr;
            if (FAILED(bare.create(sid, QVFP_FORM_SID, &h))) return;
            const QVFP_BLOB blob{sizeof(secret), secret};
            bare.write(h, L"bench", &blob);
            bare.destroy(h);
        },
        1.10, qvbench::Goal::AtMost, 21, 50));

    out.push_back(qvbench::Compare(
        "fingerprint_create_release_vs_bare_calls",
        [&] {
            // A second object next to the one held above. Because api, ui and component already
            // hold their modules, the loads on either side find them in the process and mostly
            // just move reference counts.
            ISecretMan* p = nullptr;
            if (SUCCEEDED(create(&p))) p->Release();
        },
        [&] {
            // By hand: the marker, both libraries by their paths, the twelve entry points,
            // QVFPInit and QVFPTerm.
            wchar_t text[361];
            qv::CRegKey key;
            // One less than the buffer's 361 elements, which leaves room for a terminator. The
            // text itself is dropped: only the lookup's cost counts.
            ULONG chars = 360;
            if (key.Open(HKEY_LOCAL_MACHINE, kMarkerKey, KEY_READ | qv::kView64) == ERROR_SUCCESS)
                key.QueryStringValue(L"CQVUsers", text, &chars);
            const qv::unique_hmodule a(::LoadLibraryExW(apiPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
            const qv::unique_hmodule u(::LoadLibraryExW(uiPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
            // Bare binds nine entry points, eight from the first library and one from the second.
            // The loop below looks up three more and drops the results, which makes the twelve.
            const Bare bound{a.get(), u.get()};
            for (const char* name : {"QVFPDoesSecretExist", "QVFPReadSecretContent", "QVFPDeleteSecret"})
                ::GetProcAddress(a.get(), name);
            // QVFPTerm is paired only with an init that succeeded. It runs before the end of the
            // scope, where u and a give back their module references.
            if (bound.init() >= 0) bound.term();
        },
        1.20, qvbench::Goal::AtMost, 21, 20));

    constexpr LONG kNames = 100;
    // The write benchmark left its own secret behind, so the store is emptied before the hundred
    // names bunch0 to bunch99 go in.
    clear();
    std::vector<std::wstring> names;
    for (LONG i = 0; i < kNames; ++i) {
        names.push_back(L"bunch" + std::to_wstring(i));
        put(sid, names.back().c_str(), secret, sizeof(secret));
    }
    SAFEARRAY* psa = ::SafeArrayCreateVector(VT_BSTR, 0, kNames);
    // A vector's lower bound is 0, so element i is names[i]. The array owns the strings from here
    // and frees them when it is destroyed.
    for (LONG i = 0; i < kNames; ++i) static_cast<BSTR*>(psa->pvData)[i] = ::SysAllocString(names[i].c_str());
    const qv::unique_safearray nameArray(psa);
    VARIANT vNames;
    ::VariantInit(&vNames);
    vNames.vt = VT_ARRAY | VT_BSTR;
    // Borrowed: nameArray owns the array and destroys it at the end. Calling VariantClear on
    // vNames would free it a second time.
    vNames.parray = psa;

    out.push_back(qvbench::Compare(
        "fingerprint_bunch_read_100_with_result_vs_bare_calls",
        [&] {
            // Clearing the result is part of the timed work here, as it is on the bare side.
            VARIANT contents;
            ::VariantInit(&contents);
            DWORD flags = 0;
            object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid, 0, vNames, &contents, &flags);
            ::VariantClear(&contents);
        },
        [&] {
            // By hand: a verified handle, its info, the entries, the read, the result at its
            // final size, each entry wiped and freed.
            QVFP_HANDLE h = nullptr;
            if (FAILED(bare.create(sid, QVFP_FORM_SID, &h))) return;
            bare.verify(nullptr, nullptr, nullptr, h);
            void* info = nullptr;
            // The info is fetched and freed unread, for its cost alone.
            if (SUCCEEDED(bare.info(h, 0, &info))) bare.free(info);
            std::vector<SecretBunchEntry> entries(kNames);
            // The names still belong to the input array, so the clean-up loop frees only the data.
            for (LONG i = 0; i < kNames; ++i) entries[i].name = static_cast<BSTR*>(psa->pvData)[i];
            if (SUCCEEDED(bare.readEx(h, kNames, entries.data()))) {
                VARIANT contents;
                ::VariantInit(&contents);
                contents.vt = VT_ARRAY | VT_VARIANT;
                contents.parray = ::SafeArrayCreateVector(VT_VARIANT, 0, kNames);
                VARIANT* items = static_cast<VARIANT*>(contents.parray->pvData);
                for (LONG i = 0; i < kNames; ++i) {
                    // SafeArrayCreateVector zeroes its elements, so a skipped slot stays VT_EMPTY
                    // and later results keep their positions: if entry 3 fails, item 4 still
                    // answers name 4.
                    if (FAILED(entries[i].status) || !entries[i].data) continue;
                    SAFEARRAY* bytes = ::SafeArrayCreateVector(VT_UI1, 0, entries[i].size);
                    std::memcpy(bytes->pvData, entries[i].data, entries[i].size);
                    items[i].vt = VT_ARRAY | VT_UI1;
                    // The slot now owns the byte array. VariantClear on contents destroys the
                    // outer array and with it each nested one.
                    items[i].parray = bytes;
                }
                ::VariantClear(&contents);
            }
            // Outside the success branch, so data attached to entries is wiped and freed even when
            // the read as a whole reports failure. The wipe has to come first, while the buffer is
            // still ours.
            for (SecretBunchEntry& e : entries) {
                if (e.size && e.data) ::SecureZeroMemory(e.data, e.size);
                bare.free(e.data);
            }
            bare.destroy(h);
        },
        1.25, qvbench::Goal::AtMost, 21, 5));

    object->Release();
    clear();
    SetMarker(false);
    ::SetEnvironmentVariableW(L"PATH", path.c_str());
}

// The legacy stand-in without its optional entry points, so the back-end verifies with
// QVSDVerifyUser as the bare calls do. Runs after the current generation's benchmarks have
// unloaded theirs: a process holds one QVFPApi.dll.
void LegacyFingerprintBenchmarks(std::vector<qvbench::Measurement>& out) {
    // GetModuleHandleW matches by base name whatever the folder, and takes no reference, so the
    // test does not itself keep the library loaded.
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
    const auto script = Entry<HRESULT(WINAPI*)(LONG, LONG, HRESULT, LONG)>(api.get(), "QVFPStandInScript");
    const auto put = Entry<HRESULT(WINAPI*)(LPCWSTR, LPCWSTR, const BYTE*, DWORD)>(api.get(), "QVFPStandInPutSecret");
    const auto clear = Entry<HRESULT(WINAPI*)()>(api.get(), "QVFPStandInClearSecrets");
    const auto create = Entry<HRESULT(WINAPI*)(ISecretMan**)>(component.get(), "CreateSecretManager");
    if (!verify || !authenticate || !bufferFree || !script || !put || !clear || !create) {
        std::printf("BENCH legacy fingerprint skipped: an entry point is missing\n");
        return;
    }
    const std::wstring path = PutFirstOnPath(folder);
    SetMarker(true, kLegacyMarkerKey, {0});
    script(QVFP_ENTRY_SD_VERIFY_USER, QVFP_OUTCOME_ACCEPT, S_OK, QVFP_EVERY_CALL);

    ISecretMan* object = nullptr;
    DWORD flag = 0;
    if (FAILED(create(&object)) || FAILED(object->QueryBackEndFlag(&flag)) ||
        Entry<LONG(WINAPI*)(LONG)>(api.get(), "QVFPStandInCallCount")(QVFP_ENTRY_INIT) != 1) {
        std::printf("BENCH legacy fingerprint skipped: no legacy back-end\n");
        // Null if the creation failed, but a live object if one of the later tests did, and that
        // one must be released before the marker and PATH are put back.
        if (object) object->Release();
        SetMarker(false, kLegacyMarkerKey, {0});
        ::SetEnvironmentVariableW(L"PATH", path.c_str());
        return;
    }
    const wchar_t* sid = L"S-1-5-21-1-2-3-1001";
    BYTE secret[64];
    std::memset(secret, 0x5A, sizeof(secret));
    // Leaves a single secret, the one both sides read in each repetition.
    clear();
    put(sid, L"bench", secret, sizeof(secret));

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
            // The token ties the two calls together: verification issues it and QVFPAuthenticate
            // takes it with the same SID and the secret's name. The returned buffer is freed only
            // after success.
            if (FAILED(verify(nullptr, nullptr, nullptr, sid, QVFP_FORM_SID, &token))) return;
            QVFP_BLOB blob{0, nullptr};
            if (SUCCEEDED(authenticate(token, sid, QVFP_FORM_SID, 0, L"bench", &blob))) bufferFree(blob.pbData);
        },
        1.10, qvbench::Goal::AtMost, 21, 50));

    object->Release();
    clear();
    SetMarker(false, kLegacyMarkerKey, {0});
    ::SetEnvironmentVariableW(L"PATH", path.c_str());
}
