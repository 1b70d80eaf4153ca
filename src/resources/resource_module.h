// The resource instance of the component: the language resource library found for the
// module at load, or the module itself. Dialog templates and strings come from it.
#pragma once
#include <windows.h>
#include <atomic>

#include "common/handle.h"

namespace qv {

class CMuiResourceModule {
public:
    constexpr CMuiResourceModule() noexcept = default;
    ~CMuiResourceModule() { Detach(); }
    CMuiResourceModule(const CMuiResourceModule&) = delete;
    CMuiResourceModule& operator=(const CMuiResourceModule&) = delete;

    // At process attach: records hModule, loads its language resource library (default
    // chain) and, when that is a library other than the module, makes it the resource
    // instance. S_OK, or the loader's error (never S_OK) when none was found; the module
    // then stays the instance. A second Attach first detaches.
    HRESULT Attach(HMODULE hModule) noexcept;
    // Makes the module the instance again and releases the library (also when the loader
    // returned the module itself, which balances its reference). Repeatable.
    void Detach() noexcept;

    // The attached module; before Attach the module that holds this code.
    HMODULE Module() const noexcept;
    // The library Attach loaded (possibly the module itself), or null.
    HMODULE Resources() const noexcept { return m_hResources.get(); }
    // Where resources are loaded from: the language library, the attached module, or
    // before Attach the module that holds this code.
    HINSTANCE ResourceInstance() const noexcept;

private:
    std::atomic<HMODULE> m_hModule{nullptr};
    unique_hmodule m_hResources;
    std::atomic<HINSTANCE> m_hInstResource{nullptr};
};

// The component's one holder, alive from module load to unload.
CMuiResourceModule& ResourceModule() noexcept;
inline HINSTANCE ResourceInstance() noexcept { return ResourceModule().ResourceInstance(); }

}  // namespace qv
