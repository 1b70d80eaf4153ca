// Loads QVStoreMan.dll the way an application does and creates its secret manager.
#pragma once
#include <windows.h>

#include <string>

#include "QVStoreMan.h"
#include "common/handle.h"

namespace qvtest {

class Component {
public:
    Component();
    // The DLL at this full path (an installed copy, say) instead of the one beside the tests.
    explicit Component(const std::wstring& path);
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    HMODULE module() const { return m_module.get(); }
    template <class F>
    F Export(const char* name) const {
        return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(m_module.get(), name)));
    }
    // A new secret manager (count 1), or null.
    ISecretMan* Create(HRESULT* phr = nullptr) const;

private:
    qv::unique_hmodule m_module;
};

}  // namespace qvtest
