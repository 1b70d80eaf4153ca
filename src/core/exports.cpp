// The library entry routine and the exported entry points.
#include <new>

#include "QVStoreMan.h"
#include "common/guard.h"
#include "common/module.h"
#include "common/result.h"
#include "resources/resource_module.h"
#include "trace/trace.h"
#include "winpwd/secretman_win.h"

namespace {

// The back-ends in the order of preference; the Windows password closes the chain and
// needs nothing outside Windows.
ISecretMan* CreateBackEnd() { return new (std::nothrow) qv::CSecretManWin; }

}  // namespace

extern "C" HRESULT WINAPI CreateSecretManager(ISecretMan** ppSecretMan) {
    QVTraceNS::CTraceScope scope("CreateSecretManager");
    return qv::RunGuarded(scope, [&]() -> HRESULT {
        if (!ppSecretMan) return E_POINTER;
        ISecretMan* object = CreateBackEnd();
        if (!object) qv::ThrowComError(E_OUTOFMEMORY);
        *ppSecretMan = object;
        object->AddRef();
        return S_OK;
    });
}

extern "C" HRESULT WINAPI DllRegisterServer() {
    QVTraceNS::CTraceScope scope("DllRegisterServer");
    qv::CSecretManWin::RegisterServer();
    return S_OK;
}

extern "C" HRESULT WINAPI DllUnregisterServer() {
    QVTraceNS::CTraceScope scope("DllUnregisterServer");
    qv::CSecretManWin::UnregisterServer();
    return S_OK;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
    switch (dwReason) {
    case DLL_PROCESS_ATTACH:
        qv::SetModuleHandle(hInstance);
        // Without a language library the module's own resources serve.
        qv::ResourceModule().Attach(hInstance);
        { QVTraceNS::CTraceScope scope("QVStoreMan: DLL_PROCESS_ATTACH"); }
        break;
    case DLL_PROCESS_DETACH:
        { QVTraceNS::CTraceScope scope("QVStoreMan: DLL_PROCESS_DETACH"); }
        break;
    default:
        break;
    }
    return TRUE;
}
