// qvanswer: answers the component's password dialog for an application's unattended UI
// tests. It waits (bounded) for the dialog in any process of the desktop, types the
// password it read from standard input, presses OK (or Cancel) and waits for the dialog
// to close. Exit codes: 0 answered and closed, 1 no dialog within the bound, 2 usage,
// 3 the dialog stayed open after the answer.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "secret_io.h"
#include "src/resources/resource_ids.h"
#include "tools/dialogs/dialog_windows.h"

namespace {

const char kUsage[] =
    "usage: qvanswer [--timeout SECONDS] [--cancel] < password\n"
    "\n"
    "Waits up to SECONDS (default 30) for QVStoreMan's password dialog in any process,\n"
    "types the password read from standard input (one line of UTF-8 text, not empty; its\n"
    "line end dropped), presses OK (--cancel: presses Cancel, reading nothing) and waits\n"
    "for the dialog to close. Prints what it answered and the title of the dialog's owner.\n"
    "Exit codes: 0 answered, 1 no dialog within the bound, 2 usage or no password,\n"
    "3 the dialog stayed open after the answer.\n";

constexpr DWORD kCloseWaitMs = 10000;

bool IsItemOfClass(HWND dialog, int id, const wchar_t* cls) {
    HWND item = ::GetDlgItem(dialog, id);
    wchar_t name[16] = L"";
    return item && ::GetClassNameW(item, name, 16) > 0 && _wcsicmp(name, cls) == 0;
}

// The password dialog, told from other dialogs by its controls; ready once its edit is.
bool IsPasswordDialog(HWND dialog) {
    return IsItemOfClass(dialog, IDC_PASSWORD, L"Edit") && ::GetDlgItem(dialog, IDC_ACCOUNT) &&
           ::GetDlgItem(dialog, IDC_PROMPT) && ::GetDlgItem(dialog, IDOK) && ::GetDlgItem(dialog, IDCANCEL);
}

std::string Narrow(const std::wstring& text) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size - 1 : 0, '\0');
    if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), size, nullptr, nullptr);
    return out;
}

// The password as UTF-16 with its terminator, in a buffer zeroed when it goes.
bool ReadPassword(qvsecret::SecretBuffer& wide) {
    qvsecret::SecretBuffer bytes;
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    const DWORD error = ::GetConsoleMode(input, &mode)
                            ? qvsecret::ReadConsoleSecret(input, ::GetStdHandle(STD_ERROR_HANDLE), L"Password: ", bytes)
                            : qvsecret::ReadToEnd(input, bytes);
    if (error != 0) return false;
    qvsecret::StripNewline(bytes);
    // An empty answer would bring up the blank-password warning, which no one answers.
    if (bytes.empty()) return false;
    const char* text = reinterpret_cast<const char*>(bytes.data());
    const int length = static_cast<int>(bytes.size());
    const int count = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, nullptr, 0);
    if (count <= 0 || !wide.Resize((static_cast<size_t>(count) + 1) * sizeof(wchar_t))) return false;
    ::MultiByteToWideChar(CP_UTF8, 0, text, length, reinterpret_cast<wchar_t*>(wide.data()), count);
    return true;
}

int Usage(const char* problem) {
    if (problem) std::fprintf(stderr, "qvanswer: %s\n", problem);
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    DWORD timeoutMs = 30000;
    bool cancel = false;
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        if (arg == L"--help" || arg == L"-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == L"--cancel") {
            cancel = true;
        } else if (arg == L"--timeout" && i + 1 < argc) {
            wchar_t* end = nullptr;
            const unsigned long seconds = std::wcstoul(argv[++i], &end, 10);
            if (!end || *end != L'\0' || end == argv[i] || seconds == 0 || seconds > 3600)
                return Usage("--timeout takes a number of seconds from 1 to 3600");
            timeoutMs = static_cast<DWORD>(seconds * 1000);
        } else {
            return Usage(("unknown argument " + Narrow(arg)).c_str());
        }
    }
    qvsecret::SecretBuffer password;
    if (!cancel && !ReadPassword(password)) {
        std::fprintf(stderr, "qvanswer: no password (one line of UTF-8 text) on standard input\n");
        return 2;
    }

    HWND dialog = qvdialogs::WaitForDialog(0, &IsPasswordDialog, timeoutMs);
    if (!dialog) {
        std::fprintf(stderr, "qvanswer: no password dialog within %lu s\n", static_cast<unsigned long>(timeoutMs / 1000));
        return 1;
    }
    const std::wstring title = qvdialogs::WindowText(dialog);
    HWND owner = ::GetWindow(dialog, GW_OWNER);
    const std::wstring ownerTitle = owner ? qvdialogs::WindowText(owner) : std::wstring();
    if (!cancel) qvdialogs::SetItemText(dialog, IDC_PASSWORD, reinterpret_cast<const wchar_t*>(password.data()));
    password.Clear();
    qvdialogs::Press(dialog, cancel ? IDCANCEL : IDOK);
    const bool closed = qvdialogs::WaitForClose(dialog, kCloseWaitMs);
    std::printf("%s \"%s\" owner %s%s%s\n", cancel ? "cancelled" : "answered", Narrow(title).c_str(),
                owner ? "\"" : "none", owner ? Narrow(ownerTitle).c_str() : "", owner ? "\"" : "");
    std::fflush(stdout);
    if (!closed) {
        std::fprintf(stderr, "qvanswer: the dialog is still open %lu s after the answer\n",
                     static_cast<unsigned long>(kCloseWaitMs / 1000));
        return 3;
    }
    return 0;
}
