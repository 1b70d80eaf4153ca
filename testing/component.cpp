#include "testing/component.h"

namespace qvtest {

Component::Component() : m_module(::LoadLibraryW(L"QVStoreMan.dll")) {}

ISecretMan* Component::Create(HRESULT* phr) const {
    using Fn = HRESULT(WINAPI*)(ISecretMan**);
    auto create = Export<Fn>("CreateSecretManager");
    ISecretMan* object = nullptr;
    HRESULT hr = create ? create(&object) : E_NOTIMPL;
    if (phr) *phr = hr;
    return SUCCEEDED(hr) ? object : nullptr;
}

}  // namespace qvtest
