// No secret left behind: the checks the load runs rely on, each shown to find what it
// looks for, and the password dialog's own buffer.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/files.h"
#include "testing/import_patch.h"
#include "testing/memory_search.h"
#include "testing/registry_sandbox.h"
#include "testing/wait.h"
#include "tests/reliability/backends.h"
#include "tests/reliability/figures.h"
#include "tests/reliability/trace_check.h"

namespace {

using qvrel::Rig;

// The component's own import of a routine as it stands (the search's replacement while
// one lives). The slot is borrowed for a moment and put back.
template <class F>
F CurrentImport(HMODULE module, const char* dll, const char* name) {
    void* bypass = reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA(dll), name));
    const qvtest::ImportPatch borrowed(module, dll, name, bypass);
    return reinterpret_cast<F>(borrowed.original());
}

TEST(ReliabilityNoSecret, TheInspectorSeesABlockFreedWithASecretAndNotOneWiped) {
    qvtest::ClearQuorvantKeys();
    Rig rig(qvrel::BackEndRows().front());
    ASSERT_NE(nullptr, rig.component().module());
    qvtest::ReleasedBlockSearch search(rig.component().module(), qvtest::ReleasedBlockSearch::kDll,
                                       qvrel::LeftoverNeedles());
    ASSERT_TRUE(search.applied());
    using Malloc = void*(__cdecl*)(size_t);
    using Free = void(__cdecl*)(void*);
    auto alloc = CurrentImport<Malloc>(rig.component().module(), "msvcrt.dll", "malloc");
    auto release = CurrentImport<Free>(rig.component().module(), "msvcrt.dll", "free");
    ASSERT_NE(nullptr, alloc);
    ASSERT_NE(nullptr, release);
    const std::string secret = std::string(qvrel::kSecretTag) + "-planted";
    for (const bool wipe : {true, false}) {
        SCOPED_TRACE(wipe ? "wiped" : "not wiped");
        char* block = static_cast<char*>(alloc(64));
        ASSERT_NE(nullptr, block);
        EXPECT_EQ(nullptr, std::memchr(block, 'q', 64)) << "handed out zeroed";
        std::memcpy(block + 10, secret.data(), secret.size());
        if (wipe) std::memset(block, 0, 64);
        const long before = search.unwiped();
        release(block);
        EXPECT_EQ(before + (wipe ? 0 : 1), search.unwiped());
    }
    ASSERT_EQ(1u, search.findings().size());
    EXPECT_NE(std::string::npos, search.findings()[0].find("a test secret"));
}

TEST(ReliabilityNoSecret, TheTraceCheckFindsASecretAndThePasswordRawOrInARecord) {
    const qvtest::ScratchFolder scratch(L"qv-rel-");
    const std::string password(reinterpret_cast<const char*>(qvrel::kTypedPassword),
                               sizeof(qvrel::kTypedPassword) - sizeof(wchar_t));
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"secret after the header", std::string("trace3\r\n.\r\n") + qvrel::kSecretTag},
        {"password (UTF-16)", std::string("trace3\r\n.\r\n") + password},
        {"password (UTF-8)", std::string("trace3\r\n.\r\n") + qvrel::kTypedPasswordUtf8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring file = scratch.File(L"planted.trc3");
        ASSERT_TRUE(qvtest::WriteBytes(file, c.bytes));
        EXPECT_FALSE(qvrel::CheckTrace(file).leaks.empty());
    }
}

// At the dialog's end the frame of its OK handler is still live: the password it read
// must be wiped by then. The component's import of EndDialog searches the live part of
// the calling thread's stack first.
std::atomic<int> g_endDialogs{0};
std::atomic<int> g_passwordOnStack{0};
void* g_endDialog = nullptr;

BOOL WINAPI SearchingEndDialog(HWND dialog, INT_PTR result) {
    const BYTE here = 0;
    const BYTE* top = qvtest::StackBase();
    const BYTE* password = reinterpret_cast<const BYTE*>(qvrel::kTypedPassword);
    if (qvtest::Contains(&here, static_cast<size_t>(top - &here), password,
                         sizeof(qvrel::kTypedPassword) - sizeof(wchar_t)))
        ++g_passwordOnStack;
    ++g_endDialogs;
    return reinterpret_cast<BOOL(WINAPI*)(HWND, INT_PTR)>(g_endDialog)(dialog, result);
}

// The password a user types reaches the component's dialog buffer on the stack of the
// thread that runs the dialog (GetDlgItemText) and the logon; the dialog answerer types
// one character per message, so no whole copy comes from the test. Wine's edit control
// keeps its own copy in its heap buffer, which is Wine's to release: the heaps are not
// searched for the password, the live stack of the dialog's thread is.
TEST(ReliabilityNoSecret, ThePasswordIsWipedFromTheDialogsStackBeforeItEnds) {
    qvtest::ClearQuorvantKeys();
    const qvrel::BackEndRow* row = qvrel::FindRow("WindowsPassword");
    ASSERT_NE(nullptr, row);
    Rig rig(*row);
    ASSERT_TRUE(rig.Ready());
    g_endDialog = reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "EndDialog"));
    const qvtest::ImportPatch patch(rig.component().module(), "USER32.dll", "EndDialog",
                                    reinterpret_cast<void*>(&SearchingEndDialog));
    ASSERT_TRUE(patch.applied());
    g_endDialog = patch.original();
    g_endDialogs = 0;
    g_passwordOnStack = 0;
    ISecretMan* object = rig.Create();
    ASSERT_NE(nullptr, object);
    ASSERT_EQ(S_OK, rig.Write(object, L"Dialog", std::string(qvrel::kSecretTag) + "-dialog"));
    const int rounds = qvrel::LoopSize(3, 50);
    for (int i = 0; i < rounds; ++i) {
        std::string content;
        ASSERT_EQ(S_OK, rig.Read(object, L"Dialog", content));
        std::memset(content.data(), 0, content.size());
    }
    object->Release();
    // The answerer counts a dialog once it saw it close, which may be after the read returned.
    EXPECT_TRUE(qvtest::WaitUntil([&] { return rig.dialogs() >= rounds; }, 5000));
    EXPECT_EQ(rounds, rig.dialogs());
    EXPECT_EQ(rounds, g_endDialogs.load()) << "the search did not run at every dialog's end";
    EXPECT_EQ(0, g_passwordOnStack.load()) << "the typed password was still on the stack at the dialog's end";
    qvrel::Count(qvrel::kDialogs, rig.dialogs());
    qvrel::Count(qvrel::kLost, g_passwordOnStack);
}

}  // namespace
