// Finding and working dialogs (#32770) from outside their thread, as a user would: the
// tests' simulated user works those of its own process, qvanswer those of another process
// of the same desktop. Every wait is bounded.
#pragma once
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace qvdialogs {

// Polls condition every few milliseconds; false when it did not hold within timeoutMs.
bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs = 10000);

// The visible dialogs of the process processId (0: of every process). The null display
// driver shows dialogs before they are visible: what is not visible yet is left out.
std::vector<HWND> VisibleDialogs(DWORD processId);
// True while any dialog window of the process exists, shown or not.
bool AnyDialogExists(DWORD processId);
// The first visible dialog of the process for which match returns true; null after the
// timeout.
HWND WaitForDialog(DWORD processId, const std::function<bool(HWND)>& match, DWORD timeoutMs);
// Waits until the window is gone or hidden.
bool WaitForClose(HWND hWnd, DWORD timeoutMs = 10000);

std::wstring WindowText(HWND hWnd);
std::wstring ItemText(HWND dialog, int id);
// Sent, bounded: the dialog's thread handles it in its modal loop, in any process.
void SetItemText(HWND dialog, int id, const wchar_t* text);
inline void SetItemText(HWND dialog, int id, const std::wstring& text) { SetItemText(dialog, id, text.c_str()); }
void Press(HWND dialog, int id);  // WM_COMMAND with the id, notification 0

}  // namespace qvdialogs
