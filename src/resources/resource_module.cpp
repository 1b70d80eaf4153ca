#include "resources/resource_module.h"

#include "common/module.h"
#include "common/result.h"
#include "resources/mui_loader.h"

namespace qv {
namespace {
// Constant-initialised, so it exists before any constructor of the module runs.
CMuiResourceModule g_ResourceModule;
}

CMuiResourceModule& ResourceModule() noexcept { return g_ResourceModule; }

HRESULT CMuiResourceModule::Attach(HMODULE hModule) noexcept {
    Detach();
    m_hModule.store(hModule);
    m_hInstResource.store(hModule);
    m_hResources.reset(LoadModuleMUILibrary(hModule, 0));
    if (!m_hResources) {
        const HRESULT hr = HResultFromLastError();
        // The loader may leave no error behind; no library is still a failure.
        return FAILED(hr) ? hr : HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND);
    }
    if (m_hResources.get() != hModule) m_hInstResource.exchange(m_hResources.get());
    return S_OK;
}

void CMuiResourceModule::Detach() noexcept {
    if (!m_hResources) return;
    HMODULE hModule = m_hModule.load();
    if (m_hResources.get() != hModule) m_hInstResource.exchange(hModule);
    m_hResources.reset();
}

HMODULE CMuiResourceModule::Module() const noexcept {
    HMODULE h = m_hModule.load();
    return h ? h : ModuleHandle();
}

HINSTANCE CMuiResourceModule::ResourceInstance() const noexcept {
    HINSTANCE h = m_hInstResource.load();
    return h ? h : ModuleHandle();
}

}  // namespace qv
