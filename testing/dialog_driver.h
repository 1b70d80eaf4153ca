// Drives the component's dialogs from a second thread, as a user would. Every wait is
// bounded; when the script ends while the operation under test is still blocked in a
// dialog, the driver cancels the remaining dialogs so the test fails instead of hanging.
#pragma once
#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/dialogs/dialog_windows.h"

namespace qvtest {

// A visible dialog (#32770) of this process for which match returns true; null after
// the timeout. The null driver shows dialogs before they are visible: wait for that.
HWND WaitForDialog(const std::function<bool(HWND)>& match = {}, DWORD timeoutMs = 10000);
// The same for a dialog of another process (a tool driven from outside).
HWND WaitForDialogOf(DWORD process, const std::function<bool(HWND)>& match = {}, DWORD timeoutMs = 10000);
// The visible dialogs of a process at this moment.
std::vector<HWND> VisibleDialogsOf(DWORD process);
// A visible dialog owned by owner (message boxes and the warning are owned dialogs).
HWND WaitForOwnedDialog(HWND owner, DWORD timeoutMs = 10000);
// True while any dialog window (#32770) of this process exists, shown or not.
bool AnyDialogExists();
// Waits until the window is gone.
using qvdialogs::WaitForClose;

using qvdialogs::ItemText;
using qvdialogs::Press;  // WM_COMMAND with the id, notification 0
using qvdialogs::SetItemText;
using qvdialogs::WindowText;
// Text of a message box (its static 0xFFFF).
std::wstring MessageBoxText(HWND box);

class SimulatedUser {
public:
    explicit SimulatedUser(std::function<void()> script);
    ~SimulatedUser();  // Finish()
    SimulatedUser(const SimulatedUser&) = delete;
    SimulatedUser& operator=(const SimulatedUser&) = delete;

    // Call when the operation under test has returned; joins the thread.
    void Finish();
    // True when the safety net had to cancel dialogs left open after the script.
    bool hadToCancel() const { return m_cancelled; }

private:
    std::atomic<bool> m_operationDone{false};
    std::atomic<bool> m_cancelled{false};
    std::thread m_thread;
};

// For tests in which no dialog may show: while it lives, every visible dialog of this
// process is cancelled within a fraction of a second and counted, so an operation that
// went to a back-end with a dialog returns (and the test fails) instead of waiting for
// a user.
class DialogWatchdog {
public:
    DialogWatchdog();
    ~DialogWatchdog();
    DialogWatchdog(const DialogWatchdog&) = delete;
    DialogWatchdog& operator=(const DialogWatchdog&) = delete;

    int Cancelled() const { return m_cancelled; }
    // The titles of the dialogs cancelled, for the failure message.
    std::wstring Titles() const;

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_cancelled{0};
    mutable std::mutex m_lock;
    std::wstring m_titles;
    std::thread m_thread;
};

}  // namespace qvtest
