/*
 * Keeps the DLL loaded while the object lives and looks up its creation export at each call.
 */
#include "testing/component.h"

namespace qvtest {

Component::Component() : m_module(::LoadLibraryW(L"QVStoreMan.dll")) {}

// The altered search order looks for the DLL's own dependencies in that DLL's folder first.
Component::Component(const std::wstring& path)
    : m_module(::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {}

ISecretMan* Component::Create(HRESULT* phr) const {
    using Fn = HRESULT(WINAPI*)(ISecretMan**);
    auto create = Export<Fn>("CreateSecretManager");
    ISecretMan* object = nullptr;
    HRESULT hr = create ? create(&object) : E_NOTIMPL;
    if (phr) *phr = hr;
    return SUCCEEDED(hr) ? object : nullptr;
}

}  // namespace qvtest
