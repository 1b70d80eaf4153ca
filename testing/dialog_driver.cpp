#include "testing/dialog_driver.h"

#include <vector>

#include "testing/wait.h"

namespace qvtest {
namespace {

std::vector<HWND> OurDialogs() { return qvdialogs::VisibleDialogs(::GetCurrentProcessId()); }

}  // namespace

std::vector<HWND> VisibleDialogsOf(DWORD process) { return qvdialogs::VisibleDialogs(process); }

HWND WaitForDialog(const std::function<bool(HWND)>& match, DWORD timeoutMs) {
    return WaitForDialogOf(::GetCurrentProcessId(), match, timeoutMs);
}

HWND WaitForDialogOf(DWORD process, const std::function<bool(HWND)>& match, DWORD timeoutMs) {
    return qvdialogs::WaitForDialog(process, match, timeoutMs);
}

HWND WaitForOwnedDialog(HWND owner, DWORD timeoutMs) {
    return WaitForDialog([owner](HWND h) { return ::GetWindow(h, GW_OWNER) == owner; }, timeoutMs);
}

bool AnyDialogExists() { return qvdialogs::AnyDialogExists(::GetCurrentProcessId()); }

std::wstring MessageBoxText(HWND box) { return ItemText(box, 0xFFFF); }

SimulatedUser::SimulatedUser(std::function<void()> script) {
    m_thread = std::thread([this, script = std::move(script)] {
        script();
        // Safety net: whatever is still open after the script is cancelled.
        const ULONGLONG deadline = ::GetTickCount64() + 30000;
        while (!m_operationDone && ::GetTickCount64() < deadline) {
            // The operation gets three seconds to end by itself before each round of cancelling.
            // Rounds repeat because cancelling one dialog can bring up the next; the 30-second
            // deadline allows about ten.
            if (!WaitUntil([this] { return m_operationDone.load(); }, 3000)) {
                for (HWND h : OurDialogs()) {
                    m_cancelled = true;
                    Press(h, IDCANCEL);
                }
            }
        }
    });
}

void SimulatedUser::Finish() {
    // Set before the join so that the cancelling loop ends early. A second call finds the thread
    // already joined and does nothing, so the destructor may follow an explicit Finish().
    m_operationDone = true;
    if (m_thread.joinable()) m_thread.join();
}

SimulatedUser::~SimulatedUser() { Finish(); }

DialogWatchdog::DialogWatchdog() {
    m_thread = std::thread([this] {
        while (!m_stop) {
            for (HWND h : OurDialogs()) {
                // Read before the press, while the window still exists.
                const std::wstring title = WindowText(h);
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    m_titles += (m_titles.empty() ? L"" : L" | ") + title;
                }
                ++m_cancelled;
                Press(h, IDCANCEL);
                // Waiting here keeps a dialog that is closing from being found and counted again
                // on the next pass.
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
