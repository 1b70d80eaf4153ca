// The library entry routine and the exported entry points: the one place that knows
// every back-end.
#include <iterator>
#include <new>

#include "QVStoreMan.h"
#include "common/guard.h"
#include "common/module.h"
#include "common/result.h"
#include "credman/secretman_zx.h"
#include "fingerprint/secretman_qv4.h"
#include "fingerprint/secretman_qv5.h"
#include "module/backend_chain.h"
#include "resources/resource_module.h"
#include "trace/trace.h"
#include "winpwd/secretman_win.h"

namespace qv {

HRESULT CreateSecretManagerFrom(const BackEndFactory* pFactories, size_t cFactories, ISecretMan** ppSecretMan) noexcept {
    QVTraceNS::CTraceScope scope("CreateSecretManager");
    // A failure code thrown as a plain value by a factory is a fault of that back-end.
    return Guarded(ResultLine(scope, ThrownCodes::Unexpected), [&]() -> HRESULT {
        if (!ppSecretMan) return E_POINTER;
        ISecretMan* object = nullptr;
        for (size_t i = 0; i < cFactories && !object; ++i) object = pFactories[i]();
        if (!object) ThrowComError(E_OUTOFMEMORY);
        *ppSecretMan = object;
        object->AddRef();
        return S_OK;
    });
}

void RunRegistrationSteps(const RegistrationStep* pSteps, size_t cSteps) noexcept {
    for (size_t i = 0; i < cSteps; ++i) Guarded(kNoResultLine, pSteps[i]);
}

}  // namespace qv

namespace {

// The Windows password closes the chain: it needs nothing outside Windows, so only a
// failed allocation leaves it without an object.
ISecretMan* CreateWinBackEnd() { return new (std::nothrow) qv::CSecretManWin; }

constexpr qv::BackEndFactory kBackEnds[] = {
    &qv::CreateQV5BackEnd,
    &qv::CreateQV4BackEnd,
    &qv::CreateZXBackEnd,
    &CreateWinBackEnd,
};
constexpr qv::RegistrationStep kRegisterSteps[] = {
    &qv::CSecretManWin::RegisterServer,
    &LegacyQVFPApi::CSecretManQV_4::RegisterServer,
    &NewQVFPApi::CSecretManQV_5::RegisterServer,
    &qv::CSecretManZX::RegisterServer,
};
constexpr qv::RegistrationStep kUnregisterSteps[] = {
    &qv::CSecretManZX::UnregisterServer,
    &LegacyQVFPApi::CSecretManQV_4::UnregisterServer,
    &NewQVFPApi::CSecretManQV_5::UnregisterServer,
    &qv::CSecretManWin::UnregisterServer,
};

}  // namespace

extern "C" HRESULT WINAPI CreateSecretManager(ISecretMan** ppSecretMan) {
    return qv::CreateSecretManagerFrom(kBackEnds, std::size(kBackEnds), ppSecretMan);
}

extern "C" HRESULT WINAPI DllRegisterServer() {
    QVTraceNS::CTraceScope scope("DllRegisterServer");
    qv::RunRegistrationSteps(kRegisterSteps, std::size(kRegisterSteps));
    return S_OK;
}

extern "C" HRESULT WINAPI DllUnregisterServer() {
    QVTraceNS::CTraceScope scope("DllUnregisterServer");
    qv::RunRegistrationSteps(kUnregisterSteps, std::size(kUnregisterSteps));
    return S_OK;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved) {
    switch (dwReason) {
    case DLL_PROCESS_ATTACH:
        // The loader lock is held: the trace waits for no other process here.
        qv::EnterLoaderCall();
        qv::SetModuleHandle(hInstance);
        // Without a language library the module's own resources serve.
        qv::ResourceModule().Attach(hInstance);
        { QVTraceNS::CTraceScope scope("QVStoreMan: DLL_PROCESS_ATTACH"); }
        qv::LeaveLoaderCall();
        break;
    case DLL_PROCESS_DETACH:
        // A reserved argument means the process exits: the other threads were ended
        // wherever they were. Either way the static destructors follow on this thread,
        // still under the loader lock, so the mark stays.
        if (lpReserved) qv::SetProcessExiting();
        qv::EnterLoaderCall();
        { QVTraceNS::CTraceScope scope("QVStoreMan: DLL_PROCESS_DETACH"); }
        break;
    default:
        break;
    }
    return TRUE;
}
