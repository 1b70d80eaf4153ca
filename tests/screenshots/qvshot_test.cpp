// qvshot's wrong-password scene, driven from another process as ./qv screenshots drives
// it: the message after a wrong password has the caption qvshot passes, as an
// application's would (the component takes the message box's title from the caller's
// caption alone, so without one the picture showed an empty title).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "common/handle.h"
#include "testing/dialog_driver.h"
#include "testing/files.h"

namespace {

constexpr DWORD kWaitMs = 30000;
constexpr int kIdPassword = 1002;

TEST(Qvshot, TheWrongPasswordMessageCarriesTheApplicationsCaption) {
    const std::wstring exe = qvtest::ExeFolder() + L"\\qvshot.exe";
    std::wstring command = L"\"" + exe + L"\" wrong-password";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        << ::GetLastError();
    const qv::unique_handle process(pi.hProcess), thread(pi.hThread);
    // Whatever happens below, qvshot does not outlive the test.
    struct Ender {
        HANDLE process;
        ~Ender() {
            if (::WaitForSingleObject(process, 0) != WAIT_OBJECT_0) ::TerminateProcess(process, 0xDEAD);
        }
    } ender{pi.hProcess};

    const auto ownedBy = [](HWND owner) { return [owner](HWND h) { return ::GetWindow(h, GW_OWNER) == owner; }; };
    HWND dialog = qvtest::WaitForDialogOf(pi.dwProcessId, ownedBy(nullptr), kWaitMs);
    ASSERT_NE(nullptr, dialog) << "no password dialog";
    const std::wstring dialogTitle = qvtest::WindowText(dialog);
    qvtest::SetItemText(dialog, kIdPassword, L"wrong-guess");
    qvtest::Press(dialog, IDOK);
    HWND box = qvtest::WaitForDialogOf(pi.dwProcessId, ownedBy(dialog), kWaitMs);
    ASSERT_NE(nullptr, box) << "no message after the wrong password";
    const std::wstring boxTitle = qvtest::WindowText(box);
    const std::wstring boxText = qvtest::MessageBoxText(box);
    qvtest::Press(box, IDOK);
    ASSERT_TRUE(qvtest::WaitForClose(box, kWaitMs));
    qvtest::Press(dialog, IDCANCEL);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(pi.hProcess, kWaitMs)) << "qvshot did not end";
    DWORD exitCode = 1;
    ::GetExitCodeProcess(pi.hProcess, &exitCode);
    EXPECT_EQ(0u, exitCode);

    EXPECT_EQ(L"QVStoreMan demo", boxTitle) << qvtest::Narrow(boxText);
    EXPECT_EQ(L"QVStoreMan demo", dialogTitle);
    EXPECT_FALSE(boxText.empty());
}

}  // namespace
