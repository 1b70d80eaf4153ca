// No secret left behind: the checks the load runs rely on, each shown to find what it
// looks for, and the password dialog's own buffer.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/import_patch.h"
#include "testing/memory_search.h"
#include "testing/registry_sandbox.h"
#include "testing/released_blocks.h"
#include "testing/variant_arrays.h"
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

bool AllZero(const void* block, size_t size) {
    const BYTE* bytes = static_cast<const BYTE*>(block);
    return std::all_of(bytes, bytes + size, [](BYTE b) { return b == 0; });
}

// Every routine the search watches in the DLL, each through the DLL's own import: a block
// freed with a needle in it is found and named, the same block wiped first is not; the
// DLL's allocations come out zeroed; the arrays a VARIANT holds are looked into.
TEST(ReliabilityNoSecret, TheSearchSeesEveryRoutineFreeABlockWithASecretAndNotOneWiped) {
    qvtest::ClearQuorvantKeys();
    Rig rig(qvrel::BackEndRows().front());
    const HMODULE module = rig.component().module();
    ASSERT_NE(nullptr, module);
    qvtest::ReleasedBlockSearch search(module, qvtest::ReleasedBlockSearch::kDll, qvrel::LeftoverNeedles());
    ASSERT_TRUE(search.applied());
    const auto malloc_ = CurrentImport<void*(__cdecl*)(size_t)>(module, "msvcrt.dll", "malloc");
    const auto free_ = CurrentImport<void(__cdecl*)(void*)>(module, "msvcrt.dll", "free");
    const auto heapAlloc = CurrentImport<LPVOID(WINAPI*)(HANDLE, DWORD, SIZE_T)>(module, "KERNEL32.dll", "HeapAlloc");
    const auto heapFree = CurrentImport<BOOL(WINAPI*)(HANDLE, DWORD, LPVOID)>(module, "KERNEL32.dll", "HeapFree");
    const auto localAlloc = CurrentImport<HLOCAL(WINAPI*)(UINT, SIZE_T)>(module, "KERNEL32.dll", "LocalAlloc");
    const auto localFree = CurrentImport<HLOCAL(WINAPI*)(HLOCAL)>(module, "KERNEL32.dll", "LocalFree");
    const auto taskAlloc = CurrentImport<LPVOID(WINAPI*)(SIZE_T)>(module, "ole32.dll", "CoTaskMemAlloc");
    const auto taskFree = CurrentImport<void(WINAPI*)(LPVOID)>(module, "ole32.dll", "CoTaskMemFree");
    const auto sysFree = CurrentImport<void(WINAPI*)(BSTR)>(module, "OLEAUT32.dll", "SysFreeString");
    const auto arrayDestroy = CurrentImport<HRESULT(WINAPI*)(SAFEARRAY*)>(module, "OLEAUT32.dll", "SafeArrayDestroy");
    const auto variantClear = CurrentImport<HRESULT(WINAPI*)(VARIANTARG*)>(module, "OLEAUT32.dll", "VariantClear");
    for (const void* f : {reinterpret_cast<const void*>(malloc_), reinterpret_cast<const void*>(free_),
                          reinterpret_cast<const void*>(heapAlloc), reinterpret_cast<const void*>(heapFree),
                          reinterpret_cast<const void*>(localAlloc), reinterpret_cast<const void*>(localFree),
                          reinterpret_cast<const void*>(taskAlloc), reinterpret_cast<const void*>(taskFree),
                          reinterpret_cast<const void*>(sysFree), reinterpret_cast<const void*>(arrayDestroy),
                          reinterpret_cast<const void*>(variantClear)})
        ASSERT_NE(nullptr, f);

    constexpr size_t kSize = 64;
    const std::string secret = std::string(qvrel::kSecretTag) + "-planted";
    const std::string wide(reinterpret_cast<const char*>(qvrel::kTypedPassword),
                           sizeof(qvrel::kTypedPassword) - sizeof(wchar_t));
    // Each case allocates (zeroed where the DLL's allocation is watched), plants the bytes,
    // wipes them when asked, and frees through the DLL's import.
    using Plant = std::function<void(BYTE*)>;  // wipes or not
    const struct {
        const char* routine;
        std::string planted;
        const char* what;
        std::function<void(const Plant&)> run;
    } cases[] = {
        {"free", secret, "a test secret",
         [&](const Plant& plant) {
             auto* p = static_cast<BYTE*>(malloc_(kSize));
             ASSERT_NE(nullptr, p);
             EXPECT_TRUE(AllZero(p, kSize)) << "handed out zeroed";
             plant(p);
             free_(p);
         }},
        {"HeapFree", qvrel::kTypedPasswordUtf8, "the typed password",
         [&](const Plant& plant) {
             auto* p = static_cast<BYTE*>(heapAlloc(::GetProcessHeap(), 0, kSize));
             ASSERT_NE(nullptr, p);
             EXPECT_TRUE(AllZero(p, kSize)) << "handed out zeroed";
             plant(p);
             heapFree(::GetProcessHeap(), 0, p);
         }},
        {"LocalFree", secret, "a test secret",
         [&](const Plant& plant) {
             auto* p = static_cast<BYTE*>(localAlloc(LMEM_FIXED, kSize));
             ASSERT_NE(nullptr, p);
             EXPECT_TRUE(AllZero(p, kSize)) << "handed out zeroed";
             plant(p);
             localFree(p);
         }},
        {"CoTaskMemFree", wide, "the typed password (UTF-16)",
         [&](const Plant& plant) {
             auto* p = static_cast<BYTE*>(taskAlloc(kSize));
             ASSERT_NE(nullptr, p);
             EXPECT_TRUE(AllZero(p, kSize)) << "handed out zeroed";
             plant(p);
             taskFree(p);
         }},
        {"SysFreeString", wide, "the typed password (UTF-16)",
         [&](const Plant& plant) {
             BSTR b = ::SysAllocStringByteLen(nullptr, kSize);
             ASSERT_NE(nullptr, b);
             std::memset(b, 0, kSize);
             plant(reinterpret_cast<BYTE*>(b));
             sysFree(b);
         }},
        {"SafeArrayDestroy", secret, "a test secret",
         [&](const Plant& plant) {
             SAFEARRAY* psa = ::SafeArrayCreateVector(VT_UI1, 0, kSize);
             ASSERT_NE(nullptr, psa);
             plant(static_cast<BYTE*>(psa->pvData));
             arrayDestroy(psa);
         }},
        {"VariantClear", secret, "a test secret",
         [&](const Plant& plant) {
             // The bytes two levels down: an array of VARIANTs whose item holds a byte array.
             SAFEARRAY* outer = ::SafeArrayCreateVector(VT_VARIANT, 0, 1);
             ASSERT_NE(nullptr, outer);
             auto* items = static_cast<VARIANT*>(outer->pvData);
             items[0] = qvtest::ByteItem(std::string(kSize, '\0'));
             plant(static_cast<BYTE*>(items[0].parray->pvData));
             VARIANT v = qvtest::ArrayVariant(VT_VARIANT, outer);
             variantClear(&v);
         }},
    };
    long found = 0;
    for (const auto& c : cases) {
        for (const bool wipe : {true, false}) {
            SCOPED_TRACE(std::string(c.routine) + (wipe ? ", wiped" : ", not wiped"));
            const long before = search.unwiped();
            c.run([&](BYTE* block) {
                std::memcpy(block + 10, c.planted.data(), c.planted.size());
                if (wipe) std::memset(block, 0, kSize);
            });
            EXPECT_EQ(before + (wipe ? 0 : 1), search.unwiped());
            if (wipe || search.unwiped() != before + 1 || found >= 5) continue;
            const std::vector<std::string> findings = search.findings();
            ASSERT_EQ(static_cast<size_t>(++found), findings.size());
            EXPECT_EQ(0u, findings.back().rfind(c.routine, 0)) << findings.back();
            EXPECT_NE(std::string::npos, findings.back().find(std::string("holding ") + c.what + ",")) << findings.back();
        }
    }
    EXPECT_EQ(static_cast<long>(std::size(cases)), search.unwiped());
    EXPECT_EQ(5u, search.findings().size()) << "the first five are described";
}

// As for code linked into a test executable (this one imports no CoTaskMemFree): the
// platform's release routines, every block copied and searched afterwards for bytes known
// only then.
TEST(ReliabilityNoSecret, TheSearchKeepsCopiesForSecretsNamedAfterwards) {
    const std::string secret = "made during the search: known only afterwards";
    for (const bool wipe : {true, false}) {
        SCOPED_TRACE(wipe ? "wiped" : "not wiped");
        using Search = qvtest::ReleasedBlockSearch;
        Search search(::GetModuleHandleW(nullptr), Search::kLocalFree | Search::kVariantClear | Search::kKeepCopies);
        ASSERT_TRUE(search.applied());
        void* local = ::LocalAlloc(LMEM_FIXED, 48);
        ASSERT_NE(nullptr, local);
        std::memcpy(local, secret.data(), secret.size());
        VARIANT nested = qvtest::ArrayVariant(VT_VARIANT, ::SafeArrayCreateVector(VT_VARIANT, 0, 1));
        SAFEARRAY* inner = (static_cast<VARIANT*>(nested.parray->pvData)[0] = qvtest::ByteItem(secret)).parray;
        if (wipe) {
            std::memset(local, 0, 48);
            std::memset(inner->pvData, 0, secret.size());
        }
        ::LocalFree(local);
        ::VariantClear(&nested);
        EXPECT_LE(2, search.inspected());
        EXPECT_EQ(wipe ? "" : "LocalFree (48 bytes), VariantClear (" + std::to_string(secret.size()) + " bytes)",
                  search.Holding(qvtest::SecretRuns(secret)));
        EXPECT_EQ("", search.Holding({"short"})) << "runs under 8 bytes are not searched for";
    }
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
