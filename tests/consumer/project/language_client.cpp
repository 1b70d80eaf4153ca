// An application that shows the component's password dialog and reports, one line each:
//   module beside|elsewhere   where the QVStoreMan.dll it loaded lies
//   version A.B.C.D           that DLL's file version (its version resource)
//   backend N                 QueryBackEndFlag
//   title TEXT / prompt TEXT  the dialog's texts, from the language resource file
//   dialog none               when no dialog showed within the bound
//   result 0xHHHHHHHH         what Authenticate returned after Cancel was pressed
// Characters outside printable ASCII are written as \uXXXX, so the output does not depend
// on the console's code page.
#include <windows.h>

#include <QVStoreMan.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "src/common/handle.h"
#include "src/resources/resource_ids.h"
#include "testing/dialog_driver.h"
#include "testing/wait.h"

namespace {

constexpr DWORD kDialogWaitMs = 20000;

void PrintLine(const char* label, const std::wstring& text) {
    std::string line;
    for (wchar_t c : text) {
        if (c >= 0x20 && c < 0x7F) {
            line.push_back(static_cast<char>(c));
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
            line += escaped;
        }
    }
    std::printf("%s %s\n", label, line.c_str());
}

std::wstring Folder(HMODULE module) {
    wchar_t path[MAX_PATH] = L"";
    const DWORD length = ::GetModuleFileNameW(module, path, MAX_PATH);
    std::wstring text(path, length);
    return text.substr(0, text.find_last_of(L'\\'));
}

void PrintModule() {
    const HMODULE module = ::GetModuleHandleW(L"QVStoreMan.dll");
    std::printf("module %s\n", module && _wcsicmp(Folder(module).c_str(), Folder(nullptr).c_str()) == 0
                                   ? "beside" : "elsewhere");
    wchar_t path[MAX_PATH] = L"";
    ::GetModuleFileNameW(module, path, MAX_PATH);
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path, &ignored);
    std::vector<BYTE> data(size);
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (size == 0 || !::GetFileVersionInfoW(path, 0, size, data.data()) ||
        !::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) || length < sizeof(*info)) {
        std::printf("version none\n");
        return;
    }
    std::printf("version %u.%u.%u.%u\n", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS));
}

}  // namespace

int main() {
    PrintModule();
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ISecretMan* raw = nullptr;
    HRESULT hr = CreateSecretManager(&raw);
    if (SUCCEEDED(hr)) {
        const qv::unique_com_ptr<ISecretMan> manager(raw);
        DWORD backend = 0xFFFFFFFF;
        manager.get()->QueryBackEndFlag(&backend);
        std::printf("backend %lu\n", static_cast<unsigned long>(backend));
        // The user reads the dialog and presses Cancel; the call runs on this thread.
        std::atomic<bool> returned{false};
        std::thread user([&returned] {
            HWND dialog = nullptr;
            qvtest::WaitUntil([&] { return returned || (dialog = qvtest::WaitForDialog({}, 0)) != nullptr; },
                              kDialogWaitMs);
            if (!dialog) {
                std::printf("dialog none\n");
                return;
            }
            PrintLine("title", qvtest::WindowText(dialog));
            PrintLine("prompt", qvtest::ItemText(dialog, IDC_PROMPT));
            qvtest::Press(dialog, IDCANCEL);
        });
        DWORD flags = 0;
        hr = manager.get()->Authenticate(nullptr, nullptr, nullptr, nullptr, 0, &flags);
        returned = true;
        user.join();
    }
    std::printf("result 0x%08lx\n", static_cast<unsigned long>(hr));
    std::fflush(stdout);
    ::CoUninitialize();
    return 0;
}
