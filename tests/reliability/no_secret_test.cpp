// No secret left behind: the checks the load runs rely on, each shown to find what it
// looks for, and the password dialog's own buffer.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/files.h"
#include "testing/import_patch.h"
#include "testing/memory_search.h"
#include "testing/registry_sandbox.h"
#include "tests/reliability/backends.h"
#include "tests/reliability/figures.h"
#include "tests/reliability/free_inspector.h"
#include "tests/reliability/trace_check.h"

namespace {

using qvrel::Rig;

// The component's own import of a routine as it stands (the inspector's replacement while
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
    qvrel::FreeInspector inspector(rig.component().module());
    ASSERT_TRUE(inspector.applied());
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
        const long before = inspector.unwiped();
        release(block);
        EXPECT_EQ(before + (wipe ? 0 : 1), inspector.unwiped());
    }
    ASSERT_EQ(1u, inspector.findings().size());
    EXPECT_NE(std::string::npos, inspector.findings()[0].find("a test secret"));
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
    qvrel::Count(qvrel::kLost, -static_cast<int64_t>(std::size(cases)) * 2);  // planted, not lost
}

// A frame that returns without wiping its copy, deep enough below the caller that the
// search's own frames do not cover it; and one that clears what such frames left.
constexpr size_t kDeep = 16384;
__attribute__((noinline)) void LeaveOnStack(const BYTE* bytes, size_t length) {
    BYTE area[kDeep];
    std::memcpy(area, bytes, length);  // the lowest address of the frame
    asm volatile("" : : "r"(area) : "memory");
}
__attribute__((noinline)) void WipeStack() {
    BYTE area[kDeep + 1024];
    std::memset(area, 0, sizeof(area));
    asm volatile("" : : "r"(area) : "memory");
}

// The password a user types reaches the component's dialog buffer on the stack of the
// thread that runs the dialog (GetDlgItemText) and the logon; the dialog answerer types
// one character per message, so no whole copy comes from the test. Wine's edit control
// keeps its own copy in its heap buffer, which is Wine's to release: the heaps are not
// searched for the password, the committed stack of the thread is.
TEST(ReliabilityNoSecret, DialogRoundsLeaveNoPasswordOnTheStack) {
    qvtest::ClearQuorvantKeys();
    const qvrel::BackEndRow* row = qvrel::FindRow("WindowsPassword");
    ASSERT_NE(nullptr, row);
    {
        Rig rig(*row);
        ASSERT_TRUE(rig.Ready());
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
        EXPECT_EQ(rounds, rig.dialogs());
        qvrel::Count(qvrel::kDialogs, rig.dialogs());
    }
    const BYTE* password = reinterpret_cast<const BYTE*>(qvrel::kTypedPassword);
    const size_t length = sizeof(qvrel::kTypedPassword) - sizeof(wchar_t);
    EXPECT_FALSE(qvtest::LeftOnStack(password, length)) << "the typed password is still on the dialog's stack";
    // The search finds a copy that a frame left behind.
    LeaveOnStack(password, length);
    EXPECT_TRUE(qvtest::LeftOnStack(password, length)) << "the search finds nothing";
    WipeStack();
}

}  // namespace
