// The DLLs' exceptions in hosts built the way MinGW builds C++ programs by default: with
// its shared runtime (libgcc_s_dw2-1.dll, libstdc++-6.dll), so that the process has a
// second unwinder when our DLL loads. Each call below throws inside a DLL of ours and
// contains the exception; it must return what it returns in a host with the static
// runtime, and the host must go on.
//
// This file builds two hosts: shared_runtime_host_tests, linked with the shared runtime
// (loaded by the system before our DLL), and runtime_host_tests, linked statically, where
// a child loads libgcc_s_dw2-1.dll itself before or after our DLL, or not at all (what a
// static host gets). The runtime DLLs are copied beside the hosts at build time.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "QVStoreMan.h"
#include "common/handle.h"
#include "common/regkey.h"
#include "credman/credman_service.h"
#include "fingerprint/fingerprint_service.h"
#include "testing/child_process.h"
#include "testing/component.h"
#include "testing/credman_standin.h"
#include "testing/failing_allocation.h"
#include "testing/fake_logon.h"
#include "testing/fingerprint_standin.h"
#include "testing/registry_sandbox.h"
#include "tests/fingerprint/standin_fixture.h"
#include "tests/reliability/reliability.h"

namespace {

constexpr wchar_t kSharedLibgcc[] = L"libgcc_s_dw2-1.dll";
constexpr DWORD kChildLimitMs = 60000;
constexpr wchar_t kSid[] = L"S-1-5-21-1-2-3-1000";
// The store key made volatile cannot take its non-volatile sub-key: opening the store
// raises inside the component.
constexpr wchar_t kStoreKey[] = L"SOFTWARE\\Quorvant\\Applications\\QVStoreMan";
constexpr HRESULT kStoreBroken = static_cast<HRESULT>(0x800703FD);

// How the host came by the shared libgcc, relative to loading our DLL.
enum class Order { kNone, kLinked, kBefore, kAfter };

struct OrderName {
    Order order;
    const wchar_t* name;
};
constexpr OrderName kOrders[] = {
    {Order::kNone, L"none"}, {Order::kLinked, L"linked"}, {Order::kBefore, L"before"}, {Order::kAfter, L"after"}};

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

std::wstring Environment(const wchar_t* name) {
    wchar_t value[256] = {};
    const DWORD length = ::GetEnvironmentVariableW(name, value, ARRAYSIZE(value));
    return length > 0 && length < ARRAYSIZE(value) ? std::wstring(value, length) : std::wstring();
}

// Whether this executable imports the shared libgcc (the system loaded it before main).
bool LinkedWithSharedRuntime() {
    static const bool linked = ::GetModuleHandleW(kSharedLibgcc) != nullptr;
    return linked;
}

// What a case has put in place, held while its calls run: stand-ins, keys.
using World = std::shared_ptr<void>;

struct Case {
    const char* name;
    World (*arrange)();
    // Our DLL's module, the world; the call's result.
    HRESULT (*call)(HMODULE component, const World& world);
    HRESULT expected;
};

World Nothing() {
    qvtest::RemoveCredManStandInRegistration();
    return std::make_shared<bool>(true);
}

World VolatileStoreKey() {
    qvtest::RemoveCredManStandInRegistration();
    auto key = std::make_shared<qv::CRegKey>();
    if (key->Create(HKEY_CURRENT_USER, kStoreKey, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

// The current generation loaded and on PATH, where the component looks for it.
struct FingerprintWorld {
    qvtest::FingerprintStandIn standIn;
    qvtest::ScopedPath path{standIn.folder()};
};

World FingerprintStandIn() {
    qvtest::RemoveCredManStandInRegistration();
    auto world = std::make_shared<FingerprintWorld>();
    return world->standIn.ok() ? world : nullptr;
}

World CancellingFingerprint() {
    World world = FingerprintStandIn();
    if (!world) return nullptr;
    const auto& standIn = static_cast<const FingerprintWorld*>(world.get())->standIn;
    for (LONG entry : qvtest::VerificationEntries(qvtest::FpGeneration::Current))
        if (FAILED(standIn.Script(entry, QVFP_OUTCOME_CANCEL, S_OK, QVFP_EVERY_CALL))) return nullptr;
    return world;
}

World CancellingCredentialManager() {
    auto standIn = std::make_shared<qvtest::CredManStandIn>();
    if (!standIn->ok() || FAILED(standIn->Script(QVSI_VALIDATE, QVSI_OUTCOME_CANCEL, S_OK, QVSI_EVERY_CALL)))
        return nullptr;
    return standIn;
}

World CredentialManagerStandIn() {
    auto standIn = std::make_shared<qvtest::CredManStandIn>();
    return standIn->ok() ? standIn : nullptr;
}

HRESULT Unregister(HMODULE component, const World&) {
    using Fn = HRESULT(WINAPI*)();
    auto unregister = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(component, "DllUnregisterServer")));
    return unregister ? unregister() : E_NOTIMPL;
}

// Runs an operation on a new secret manager.
HRESULT WithObject(HMODULE component, const std::function<HRESULT(ISecretMan*)>& operation) {
    using Fn = HRESULT(WINAPI*)(ISecretMan**);
    auto create = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(component, "CreateSecretManager")));
    if (!create) return E_NOTIMPL;
    ISecretMan* object = nullptr;
    const HRESULT hr = create(&object);
    if (FAILED(hr)) return hr;
    const HRESULT result = operation(object);
    object->Release();
    return result;
}

HRESULT ExistsInStore(HMODULE component, const World&) {
    return WithObject(component, [](ISecretMan* object) { return object->DoesSecretExist(kSid, L"Mail"); });
}

HRESULT AuthenticateOnce(HMODULE component) {
    return WithObject(component, [](ISecretMan* object) {
        DWORD flags = 0xBD;
        const std::wstring sid = qvtest::CurrentUserSid();
        const HRESULT hr = object->Authenticate(nullptr, L"Runtime host", nullptr, sid.c_str(), 0, &flags);
        return SUCCEEDED(hr) || flags == 0xBD ? hr : E_FAIL;  // flags untouched on failure
    });
}

// E_FAIL when the service was not asked: another back-end answered.
HRESULT AuthenticateThroughFingerprint(HMODULE component, const World& world) {
    const auto& standIn = static_cast<const FingerprintWorld*>(world.get())->standIn;
    const HRESULT hr = AuthenticateOnce(component);
    return standIn.CallCount(QVFP_ENTRY_VERIFY_USER_UI) > 0 ? hr : E_FAIL;
}

HRESULT AuthenticateThroughCredentialManager(HMODULE component, const World& world) {
    const auto& standIn = *static_cast<const qvtest::CredManStandIn*>(world.get());
    const LONG before = standIn.CallCount(QVSI_VALIDATE);
    const HRESULT hr = AuthenticateOnce(component);
    return standIn.CallCount(QVSI_VALIDATE) > before ? hr : E_FAIL;
}

// The stand-ins' own containment: the first allocation of the stand-in fails, inside the
// recording of the call, and the entry point answers E_OUTOFMEMORY.
HRESULT FingerprintStandInOutOfMemory(HMODULE, const World& world) {
    const auto& standIn = static_cast<const FingerprintWorld*>(world.get())->standIn;
    auto init = standIn.Export<PFN_QVFPInit>("QVFPInit");
    if (!init) return E_NOTIMPL;
    const qvtest::FailingAllocation failing(standIn.module(), qvtest::FailingAllocation::kEveryAllocator);
    qvtest::FailingAllocation::CountFrom(1, false, ::GetCurrentThreadId());
    const HRESULT hr = init();
    qvtest::FailingAllocation::StopCounting();
    return qvtest::FailingAllocation::Failed() ? hr : E_FAIL;
}

HRESULT CredentialManagerStandInOutOfMemory(HMODULE, const World& world) {
    const auto& standIn = *static_cast<const qvtest::CredManStandIn*>(world.get());
    using GetClassObject = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
    auto get = reinterpret_cast<GetClassObject>(
        reinterpret_cast<void*>(::GetProcAddress(standIn.module(), "DllGetClassObject")));
    if (!get) return E_NOTIMPL;
    IClassFactory* factory = nullptr;
    HRESULT hr = get(qv::CLSID_UserAuthenticator, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    IUnknown* object = nullptr;
    {
        const qvtest::FailingAllocation failing(standIn.module(), qvtest::FailingAllocation::kEveryAllocator);
        qvtest::FailingAllocation::CountFrom(1, false, ::GetCurrentThreadId());
        hr = factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object));
        qvtest::FailingAllocation::StopCounting();
    }
    factory->Release();
    if (object) object->Release();
    return qvtest::FailingAllocation::Failed() ? hr : E_FAIL;
}

// Each throws inside a DLL of ours and contains it; the expected results are what the
// contract and the reliability tables hold a static host to. (Every row of those tables
// runs in a host linked with the shared runtime too: reliability_input_shared_runtime_tests.)
const Case kCases[] = {
    {"unregistration without the install folder", &Nothing, &Unregister, S_OK},
    {"store key that cannot be made", &VolatileStoreKey, &ExistsInStore, kStoreBroken},
    {"cancelled fingerprint verification", &CancellingFingerprint, &AuthenticateThroughFingerprint, QV_E_CANCELLED},
    {"cancelled credential-manager verification", &CancellingCredentialManager,
     &AuthenticateThroughCredentialManager, QV_E_CANCELLED},
    {"fingerprint stand-in out of memory", &FingerprintStandIn, &FingerprintStandInOutOfMemory, E_OUTOFMEMORY},
    {"credential-manager stand-in out of memory", &CredentialManagerStandIn, &CredentialManagerStandInOutOfMemory,
     E_OUTOFMEMORY},
};

const Case* FindCase(const std::string& name) {
    for (const Case& c : kCases)
        if (name == c.name) return &c;
    return nullptr;
}

Order OrderNamed(const std::wstring& name) {
    for (const OrderName& o : kOrders)
        if (name == o.name) return o.order;
    return Order::kNone;
}

// The host's own exception, through its own runtime, after our DLL's.
bool HostCatchesItsOwn() {
    try {
        throw std::runtime_error("the host's own");
    } catch (const std::runtime_error&) {
        return true;
    }
}

class RuntimeHost : public qvtest::RegistrySandbox {};

// One case in one load order (QV_HOST_CASE, QV_HOST_ORDER): the call twice, the host's
// own exception in between and after.
TEST_F(RuntimeHost, Child_Case) {
    if (!qvtest::IsChild()) GTEST_SKIP();
    const Case* c = FindCase(Narrow(Environment(L"QV_HOST_CASE")));
    ASSERT_NE(nullptr, c);
    const Order order = OrderNamed(Environment(L"QV_HOST_ORDER"));
    qv::unique_hmodule libgcc;
    if (order == Order::kBefore) {
        libgcc.reset(::LoadLibraryW(kSharedLibgcc));
        ASSERT_NE(nullptr, libgcc.get()) << "the shared libgcc is not beside the host";
    }
    const World world = c->arrange();
    ASSERT_NE(nullptr, world) << "the case's world is not in place";
    const qvtest::Component component;
    ASSERT_NE(nullptr, component.module());
    if (order == Order::kAfter) {
        libgcc.reset(::LoadLibraryW(kSharedLibgcc));
        ASSERT_NE(nullptr, libgcc.get()) << "the shared libgcc is not beside the host";
    }
    EXPECT_EQ(order != Order::kNone, ::GetModuleHandleW(kSharedLibgcc) != nullptr);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first call" : "second call");
        EXPECT_EQ(qvtest::Hex(c->expected), qvtest::Hex(c->call(component.module(), world)));
        EXPECT_TRUE(HostCatchesItsOwn());
    }
}

// Every case in every load order this host can have, each in a child of its own: a host
// that dies shows as its exit code (3: std::terminate).
TEST_F(RuntimeHost, DllExceptionsStayInsideWhateverRuntimeTheHostLoaded) {
#ifdef QV_HOST_LINKED_WITH_SHARED_RUNTIME
    ASSERT_TRUE(LinkedWithSharedRuntime()) << "built to import the shared libgcc, and it does not";
    const std::vector<Order> orders = {Order::kLinked};
#else
    ASSERT_FALSE(LinkedWithSharedRuntime());
    const std::vector<Order> orders = {Order::kNone, Order::kBefore, Order::kAfter};
#endif
    for (const Order order : orders) {
        const wchar_t* orderName = L"";
        for (const OrderName& o : kOrders)
            if (o.order == order) orderName = o.name;
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + ", shared libgcc " + Narrow(orderName));
            const qvtest::ChildResult result = qvtest::RunChildTest(
                "RuntimeHost.Child_Case",
                {{L"QV_HOST_CASE", std::wstring(c.name, c.name + std::strlen(c.name))}, {L"QV_HOST_ORDER", orderName}},
                kChildLimitMs);
            EXPECT_TRUE(qvtest::Passed(result));
        }
    }
}

}  // namespace
