// Loading and unloading the DLLs as hosts do (COM unloads idle in-process servers, plug-in
// hosts load and unload their components) gives back everything: TLS slots, handles and
// heap. Each count runs in a child process of its own, whose only work is the cycles;
// the libraries the DLLs import stay loaded, as in any host that uses them itself.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "QVStoreMan.h"
#include "common/handle.h"
#include "common/regkey.h"
#include "credman/credman_service.h"
#include "testing/child_process.h"
#include "testing/credman_standin.h"
#include "testing/process_counts.h"
#include "testing/registry_sandbox.h"

namespace {

constexpr int kComponentCycles = 10000;
constexpr int kStandInCycles = 1000;
constexpr int kWarmUpCycles = 20;
constexpr DWORD kChildLimitMs = 240000;
constexpr DWORD kCallLimitMs = 10000;
// The store key made volatile cannot take its non-volatile sub-key: opening the store
// raises inside the component, which turns it into this code.
constexpr wchar_t kStoreKey[] = L"SOFTWARE\\Quorvant\\Applications\\QVStoreMan";
constexpr HRESULT kStoreBroken = static_cast<HRESULT>(0x800703FD);
constexpr wchar_t kSid[] = L"S-1-5-21-1-2-3-1000";

void KeepImportsLoaded() {
    for (const wchar_t* name : {L"advapi32.dll", L"ole32.dll", L"oleaut32.dll", L"user32.dll", L"gdi32.dll",
                                L"comctl32.dll", L"crypt32.dll", L"shell32.dll", L"shlwapi.dll"})
        ::LoadLibraryW(name);  // held for the life of the process
}

// A thread that outlives each load: runs one call at a time, bounded.
class OtherThread {
public:
    OtherThread() : m_thread([this] { Serve(); }) {}
    ~OtherThread() {
        m_work = nullptr;
        ::SetEvent(m_go.get());
        m_thread.join();
    }
    OtherThread(const OtherThread&) = delete;
    OtherThread& operator=(const OtherThread&) = delete;

    bool Run(std::function<void()> work) {
        m_work = std::move(work);
        ::SetEvent(m_go.get());
        return ::WaitForSingleObject(m_done.get(), kCallLimitMs) == WAIT_OBJECT_0;
    }

private:
    void Serve() {
        for (;;) {
            ::WaitForSingleObject(m_go.get(), INFINITE);
            if (!m_work) return;
            m_work();
            ::SetEvent(m_done.get());
        }
    }

    qv::unique_handle m_go{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    qv::unique_handle m_done{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    std::function<void()> m_work;
    std::thread m_thread;
};

::testing::AssertionResult LostNothing(const qvtest::ProcessCounts& before, const qvtest::ProcessCounts& after,
                                       int cycles) {
    // Heap blocks are at least 8 bytes: less than a byte a cycle is no block lost per cycle.
    const bool heapFlat = after.heapBytes < before.heapBytes + static_cast<SIZE_T>(cycles);
    if (after.freeTlsSlots == before.freeTlsSlots && after.handles == before.handles && heapFlat)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "over " << cycles << " cycles: free TLS slots " << before.freeTlsSlots
                                         << " -> " << after.freeTlsSlots << ", handles " << before.handles << " -> "
                                         << after.handles << ", busy heap bytes " << before.heapBytes << " -> "
                                         << after.heapBytes;
}

template <class F>
F ExportOf(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

// One host cycle of the component: load, an object whose call fails inside (the store
// cannot be opened) on this thread and on a thread that lives on after the unload, unload.
void ComponentCycle(OtherThread& other) {
    qv::unique_hmodule module(::LoadLibraryW(L"QVStoreMan.dll"));
    ASSERT_TRUE(module);
    using CreateFn = HRESULT(WINAPI*)(ISecretMan**);
    const auto create = ExportOf<CreateFn>(module.get(), "CreateSecretManager");
    ASSERT_NE(nullptr, create);
    auto failingCall = [create] {
        ISecretMan* object = nullptr;
        ASSERT_EQ(S_OK, create(&object));
        EXPECT_EQ(kStoreBroken, object->DoesSecretExist(kSid, L"Mail"));
        object->Release();
    };
    failingCall();
    ASSERT_TRUE(other.Run(failingCall)) << "the other thread's call did not end";
}

// Warm-up cycles (lazily loaded libraries), then the counted ones.
void ExpectCyclesLoseNothing(void (*cycle)(OtherThread&), int cycles) {
    KeepImportsLoaded();
    OtherThread other;
    for (int i = 0; i < kWarmUpCycles; ++i) ASSERT_NO_FATAL_FAILURE(cycle(other));
    const auto before = qvtest::ProcessCounts::Now();
    for (int i = 0; i < cycles; ++i) ASSERT_NO_FATAL_FAILURE(cycle(other)) << "cycle " << i;
    EXPECT_TRUE(LostNothing(before, qvtest::ProcessCounts::Now(), cycles));
}

TEST(LoadUnload, Child_ComponentCyclesLoseNothing) {
    if (!qvtest::IsChild()) GTEST_SKIP();
    ExpectCyclesLoseNothing(&ComponentCycle, kComponentCycles);
}

// One cycle of the stand-in as COM drives it: class object, an authenticator and a call
// on it, here and on the other thread, DllCanUnloadNow, unload.
void StandInCycle(OtherThread& other) {
    qv::unique_hmodule module(::LoadLibraryW(qvtest::CredManStandInPath().c_str()));
    ASSERT_TRUE(module);
    using GetClassObjectFn = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
    using CanUnloadFn = HRESULT(WINAPI*)();
    const auto getClassObject = ExportOf<GetClassObjectFn>(module.get(), "DllGetClassObject");
    const auto canUnload = ExportOf<CanUnloadFn>(module.get(), "DllCanUnloadNow");
    ASSERT_NE(nullptr, getClassObject);
    ASSERT_NE(nullptr, canUnload);
    auto call = [getClassObject] {
        qv::unique_com_ptr<IClassFactory> factory;
        ASSERT_EQ(S_OK, getClassObject(qv::CLSID_UserAuthenticator, IID_IClassFactory,
                                       reinterpret_cast<void**>(factory.put())));
        qv::unique_com_ptr<qv::IUserAuthenticator> cpAuth;
        ASSERT_EQ(S_OK, factory.get()->CreateInstance(nullptr, qv::IID_IUserAuthenticator,
                                                      reinterpret_cast<void**>(cpAuth.put())));
        qv::unique_bstr user;
        EXPECT_EQ(S_OK, cpAuth.get()->LoggedInUserName(user.put()));
    };
    call();
    ASSERT_TRUE(other.Run(call)) << "the other thread's call did not end";
    EXPECT_EQ(S_OK, canUnload());
}

TEST(LoadUnload, Child_StandInCyclesLoseNothing) {
    if (!qvtest::IsChild()) GTEST_SKIP();
    ExpectCyclesLoseNothing(&StandInCycle, kStandInCycles);
}

class LoadUnloadTest : public qvtest::RegistrySandbox {
protected:
    void SetUp() override {
        RegistrySandbox::SetUp();
        // No credential manager: the chain ends at the Windows password.
        qvtest::RemoveCredManStandInRegistration();
    }
};

TEST_F(LoadUnloadTest, TenThousandLoadsOfTheComponentLoseNoSlotHandleOrHeap) {
    qv::CRegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_CURRENT_USER, kStoreKey, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS));
    EXPECT_TRUE(qvtest::Passed(qvtest::RunChildTest("LoadUnload.Child_ComponentCyclesLoseNothing", {}, kChildLimitMs)));
}

TEST_F(LoadUnloadTest, AThousandLoadsOfTheCredentialManagerStandInLoseNoSlotHandleOrHeap) {
    EXPECT_TRUE(qvtest::Passed(qvtest::RunChildTest("LoadUnload.Child_StandInCyclesLoseNothing", {}, kChildLimitMs)));
}

}  // namespace
