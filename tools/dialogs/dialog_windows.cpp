/*
 * Each query enumerates the desktop's top-level windows afresh, so no window handle is kept
 * between calls. Dialogs hands a Search on its own stack to Collect, which tests each window with
 * IsDialogOf and appends the matches. WaitForDialog repeats that query through WaitUntil, while
 * WaitForClose polls a single handle the same way. The remaining functions read or set text and
 * press buttons through window messages, so they need only a handle.
 */
#include "tools/dialogs/dialog_windows.h"

namespace qvdialogs {
namespace {

struct Search {
    DWORD processId;
    bool visibleOnly;
    std::vector<HWND> found;
};

bool IsDialogOf(HWND hWnd, DWORD processId) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(hWnd, &pid);
    wchar_t cls[16] = L"";
    ::GetClassNameW(hWnd, cls, 16);
    // A process id of 0 matches every process. A class name longer than 15 characters arrives cut,
    // which still cannot equal the six characters of #32770.
    return (processId == 0 || pid == processId) && wcscmp(cls, L"#32770") == 0;
}

BOOL CALLBACK Collect(HWND hWnd, LPARAM lParam) {
    auto* search = reinterpret_cast<Search*>(lParam);
    if (IsDialogOf(hWnd, search->processId) && (!search->visibleOnly || ::IsWindowVisible(hWnd)))
        search->found.push_back(hWnd);
    return TRUE;
}

std::vector<HWND> Dialogs(DWORD processId, bool visibleOnly) {
    Search search{processId, visibleOnly, {}};
    ::EnumWindows(&Collect, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

}  // namespace

bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs) {
    const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
    for (;;) {
        if (condition()) return true;
        // Tested after the condition, so a timeout of 0 still checks it once.
        if (::GetTickCount64() >= deadline) return false;
        ::Sleep(5);
    }
}

std::vector<HWND> VisibleDialogs(DWORD processId) { return Dialogs(processId, true); }

bool AnyDialogExists(DWORD processId) { return !Dialogs(processId, false).empty(); }

HWND WaitForDialog(DWORD processId, const std::function<bool(HWND)>& match, DWORD timeoutMs) {
    HWND result = nullptr;
    WaitUntil(
        [&] {
            for (HWND h : VisibleDialogs(processId))
                if (!match || match(h)) {
                    result = h;
                    return true;
                }
            return false;
        },
        timeoutMs);
    return result;
}

bool WaitForClose(HWND hWnd, DWORD timeoutMs) {
    return WaitUntil([hWnd] { return !::IsWindow(hWnd) || !::IsWindowVisible(hWnd); }, timeoutMs);
}

std::wstring WindowText(HWND hWnd) {
    wchar_t buffer[1024] = L"";
    ::GetWindowTextW(hWnd, buffer, 1024);
    return buffer;
}

std::wstring ItemText(HWND dialog, int id) {
    wchar_t buffer[1024] = L"";
    ::GetDlgItemTextW(dialog, id, buffer, 1024);
    return buffer;
}

void SetItemText(HWND dialog, int id, const wchar_t* text) {
    ::SendMessageTimeoutW(::GetDlgItem(dialog, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text),
                          SMTO_ABORTIFHUNG, 5000, nullptr);
}

// Posted, not sent: the caller goes on at once even if the handler opens another modal dialog.
void Press(HWND dialog, int id) { ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, 0), 0); }

}  // namespace qvdialogs
