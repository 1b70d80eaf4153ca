// Shows one of QVStoreMan.dll's dialogs for a screenshot and tells, on its output, where
// each one is on the screen once it is visible:
//
//   qvshot password | wrong-password | blank-password
//
// prints "dialog LEFT TOP RIGHT BOTTOM" for the password dialog and "owned ..." (the
// dialog and the window it opened over itself, together) for the message box or the
// warning, then "result 0x..." when the operation returns. Whoever takes the picture
// types into the dialogs. The logon answers from a table: the current user's password
// is "demo-password"; for blank-password the account has none (1327 for an empty entry).
// For wrong-password qvshot passes a caption, as an application does: the message box
// takes its title from the caller's caption alone (none gives an empty title), while the
// password pictures show the dialog's own default title.
#include <windows.h>

#include <QVStoreMan.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/handle.h"
#include "testing/dialog_driver.h"
#include "testing/fake_logon.h"

namespace {

constexpr DWORD kWaitMs = 120000;
constexpr DWORD kPollMs = 100;
constexpr wchar_t kApplicationCaption[] = L"QVStoreMan demo";

void Report(const char* what, RECT r) {
    std::printf("%s %ld %ld %ld %ld\n", what, r.left, r.top, r.right, r.bottom);
    std::fflush(stdout);
}

RECT Union(HWND a, HWND b) {
    RECT ra{}, rb{}, both{};
    ::GetWindowRect(a, &ra);
    ::GetWindowRect(b, &rb);
    ::UnionRect(&both, &ra, &rb);
    return both;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string scene = argc > 1 ? argv[1] : "";
    if (scene != "password" && scene != "wrong-password" && scene != "blank-password") {
        std::fprintf(stderr, "usage: qvshot password | wrong-password | blank-password\n");
        return 2;
    }
    qv::unique_hmodule module(::LoadLibraryW(L"QVStoreMan.dll"));
    if (!module) {
        std::fprintf(stderr, "qvshot: QVStoreMan.dll not loaded (%lu)\n", ::GetLastError());
        return 1;
    }
    const bool blank = scene == "blank-password";
    qvtest::FakeLogon logon(module.get(), {{qvtest::CurrentUserName(), blank ? L"" : L"demo-password", blank}});
    if (!logon.applied()) {
        std::fprintf(stderr, "qvshot: LogonUserW import not found\n");
        return 1;
    }
    using Create = HRESULT(WINAPI*)(ISecretMan**);
    const auto create =
        reinterpret_cast<Create>(reinterpret_cast<void*>(::GetProcAddress(module.get(), "CreateSecretManager")));
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ISecretMan* raw = nullptr;
    HRESULT hr = create ? create(&raw) : E_NOTIMPL;
    if (SUCCEEDED(hr)) {
        qv::unique_com_ptr<ISecretMan> sm(raw);
        // Reports the dialogs as they appear; the operation runs on this thread. The watcher
        // stops when the operation returns: whoever answers may close a dialog before the
        // watcher has seen it, and the tool must end all the same.
        std::atomic<bool> returned{false};
        std::thread watcher([&returned, want = scene != "password"] {
            const ULONGLONG deadline = ::GetTickCount64() + kWaitMs;
            const auto until = [&](const std::function<HWND()>& poll) -> HWND {
                while (!returned && ::GetTickCount64() < deadline)
                    if (HWND found = poll()) return found;
                return nullptr;
            };
            HWND dialog = until([] { return qvtest::WaitForDialog({}, kPollMs); });
            if (!dialog) return;
            RECT r{};
            ::GetWindowRect(dialog, &r);
            Report("dialog", r);
            if (!want) return;
            if (HWND owned = until([dialog] { return qvtest::WaitForOwnedDialog(dialog, kPollMs); }))
                Report("owned", Union(dialog, owned));
        });
        DWORD flags = 0;
        const wchar_t* caption = scene == "wrong-password" ? kApplicationCaption : nullptr;
        hr = sm.get()->Authenticate(nullptr, caption, nullptr, qvtest::CurrentUserSid().c_str(), 0, &flags);
        returned = true;
        watcher.join();
    }
    std::printf("result 0x%08lx\n", static_cast<unsigned long>(hr));
    std::fflush(stdout);
    ::CoUninitialize();
    return 0;
}
