// A console application's use of QVStoreMan: store a secret, ask whether it exists, read
// it back after the user has proved who they are, delete it. Prints one line per step;
// exit code 0 when every step did what it should, 1 otherwise.
#include <windows.h>

#include <QVStoreMan.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "example_user.h"

namespace {

const wchar_t kName[] = L"ExampleConsoleSecret";
const char kSecret[] = "example secret 42";

bool Step(const char* what, HRESULT hr, HRESULT expected = S_OK) {
    std::printf("%s: 0x%08lx%s\n", what, static_cast<unsigned long>(hr), hr == expected ? "" : " (unexpected)");
    return hr == expected;
}

bool Run(ISecretMan* manager, const wchar_t* sid) {
    DWORD backend = 0;
    if (!Step("backend", manager->QueryBackEndFlag(&backend))) return false;
    std::printf("backend flag: %lu\n", static_cast<unsigned long>(backend));

    // Writing asks for no proof; the bytes are stored as given (no terminator here).
    const BYTE* bytes = reinterpret_cast<const BYTE*>(kSecret);
    if (!Step("write", manager->WriteSecretContent(nullptr, nullptr, nullptr, sid, kName,
                                                   static_cast<DWORD>(std::strlen(kSecret)), bytes)))
        return false;
    if (!Step("exists", manager->DoesSecretExist(sid, kName), QV_S_SECRET_EXISTS)) return false;

    // Reading makes the user prove who they are first (a dialog, or the service's own way).
    DWORD size = 0;
    BYTE* content = nullptr;
    DWORD flags = 0;
    if (!Step("read", manager->AuthenticateAndGetSecretContent(nullptr, L"QVStoreMan example",
                                                               L"Confirm that it is you to read the example secret.",
                                                               sid, 0, kName, &size, &content, &flags)))
        return false;
    const bool same = size == std::strlen(kSecret) && std::memcmp(content, kSecret, size) == 0;
    manager->FreeSecretContent(content);  // the component wipes it before releasing it
    std::printf("read back: %s (flags 0x%02lx)\n", same ? "the same bytes" : "other bytes",
                static_cast<unsigned long>(flags));
    if (!same) return false;

    if (!Step("delete", manager->DeleteSecret(nullptr, nullptr, nullptr, sid, kName))) return false;
    return Step("exists after delete", manager->DoesSecretExist(sid, kName), S_OK);
}

}  // namespace

int main() {
    // The component's objects live in a single-threaded apartment of the caller.
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
    bool ok = false;
    const std::wstring sid = CurrentUserSid();
    ISecretMan* manager = nullptr;
    if (sid.empty()) {
        std::printf("no string SID for the current user\n");
    } else if (Step("create", CreateSecretManager(&manager))) {
        ok = Run(manager, sid.c_str());
        manager->Release();
    }
    ::CoUninitialize();
    std::printf("%s\n", ok ? "example: ok" : "example: failed");
    return ok ? 0 : 1;
}
