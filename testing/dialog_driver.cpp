#include "testing/dialog_driver.h"

#include <utility>
#include <vector>

#include "testing/wait.h"

namespace qvtest {
namespace {

bool IsDialogOf(HWND hWnd, DWORD process) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(hWnd, &pid);
    wchar_t cls[16] = L"";
    ::GetClassNameW(hWnd, cls, 16);
    return pid == process && wcscmp(cls, L"#32770") == 0;
}

bool IsOurDialog(HWND hWnd) { return IsDialogOf(hWnd, ::GetCurrentProcessId()); }

struct Collection {
    DWORD process;
    std::vector<HWND> found;
};

BOOL CALLBACK CollectDialog(HWND hWnd, LPARAM lParam) {
    auto* collection = reinterpret_cast<Collection*>(lParam);
    if (IsDialogOf(hWnd, collection->process) && ::IsWindowVisible(hWnd)) collection->found.push_back(hWnd);
    return TRUE;
}

BOOL CALLBACK FindAnyDialog(HWND hWnd, LPARAM lParam) {
    if (!IsOurDialog(hWnd)) return TRUE;
    *reinterpret_cast<bool*>(lParam) = true;
    return FALSE;
}

}  // namespace

std::vector<HWND> VisibleDialogsOf(DWORD process) {
    Collection collection{process, {}};
    ::EnumWindows(&CollectDialog, reinterpret_cast<LPARAM>(&collection));
    return std::move(collection.found);
}

HWND WaitForDialog(const std::function<bool(HWND)>& match, DWORD timeoutMs) {
    return WaitForDialogOf(::GetCurrentProcessId(), match, timeoutMs);
}

HWND WaitForDialogOf(DWORD process, const std::function<bool(HWND)>& match, DWORD timeoutMs) {
    HWND result = nullptr;
    WaitUntil(
        [&] {
            for (HWND h : VisibleDialogsOf(process))
                if (!match || match(h)) {
                    result = h;
                    return true;
                }
            return false;
        },
        timeoutMs);
    return result;
}

HWND WaitForOwnedDialog(HWND owner, DWORD timeoutMs) {
    return WaitForDialog([owner](HWND h) { return ::GetWindow(h, GW_OWNER) == owner; }, timeoutMs);
}

bool AnyDialogExists() {
    bool found = false;
    ::EnumWindows(&FindAnyDialog, reinterpret_cast<LPARAM>(&found));
    return found;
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

std::wstring MessageBoxText(HWND box) { return ItemText(box, 0xFFFF); }

void SetItemText(HWND dialog, int id, const std::wstring& text) {
    // Sent from this thread: the dialog's thread handles it while in its modal loop.
    ::SendMessageTimeoutW(::GetDlgItem(dialog, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()),
                          SMTO_ABORTIFHUNG, 5000, nullptr);
}

void Press(HWND dialog, int id) { ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, 0), 0); }

SimulatedUser::SimulatedUser(std::function<void()> script) {
    m_thread = std::thread([this, script = std::move(script)] {
        script();
        // Safety net: whatever is still open after the script is cancelled.
        const ULONGLONG deadline = ::GetTickCount64() + 30000;
        while (!m_operationDone && ::GetTickCount64() < deadline) {
            if (!WaitUntil([this] { return m_operationDone.load(); }, 3000)) {
                for (HWND h : VisibleDialogsOf(::GetCurrentProcessId())) {
                    m_cancelled = true;
                    Press(h, IDCANCEL);
                }
            }
        }
    });
}

void SimulatedUser::Finish() {
    m_operationDone = true;
    if (m_thread.joinable()) m_thread.join();
}

SimulatedUser::~SimulatedUser() { Finish(); }

DialogWatchdog::DialogWatchdog() {
    m_thread = std::thread([this] {
        while (!m_stop) {
            for (HWND h : VisibleDialogsOf(::GetCurrentProcessId())) {
                const std::wstring title = WindowText(h);
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    m_titles += (m_titles.empty() ? L"" : L" | ") + title;
                }
                ++m_cancelled;
                Press(h, IDCANCEL);
                WaitForClose(h, 2000);
            }
            ::Sleep(50);
        }
    });
}

DialogWatchdog::~DialogWatchdog() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}

std::wstring DialogWatchdog::Titles() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_titles;
}

}  // namespace qvtest
