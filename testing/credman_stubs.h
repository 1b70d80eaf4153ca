// Stubs of the credential manager's interfaces for objects of a test or the bench that
// live as long as the run (statics, fixture members): every method answers E_NOTIMPL, so
// a fake overrides only the calls it stands in for; the reference count is kept, never
// acted on. A class object hands out one such object, as CoCreateInstance would.
#pragma once
#include <windows.h>
#include <unknwn.h>

#include <atomic>

#include "credman/credman_service.h"

namespace qvtest {

// IUnknown for an object of the test's lifetime that answers one interface I.
template <class I>
class LongLivedObject : public I {
public:
    explicit LongLivedObject(const IID& iid) noexcept : m_iid(iid) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!::IsEqualIID(riid, IID_IUnknown) && !::IsEqualIID(riid, m_iid)) return E_NOINTERFACE;
        *ppv = static_cast<I*>(this);
        this->AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }

    std::atomic<LONG> refs{1};

private:
    const IID& m_iid;
};

class UserAuthenticatorStub : public LongLivedObject<qv::IUserAuthenticator> {
public:
    UserAuthenticatorStub() noexcept : LongLivedObject(qv::IID_IUserAuthenticator) {}
    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved6() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved7() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LoggedInUserName(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Authenticate(VARIANT*, LONG, LONG, VARIANT*, LONG, LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved10() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterApplication(BSTR, LONG, LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterApplication(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterSecret(BSTR, BSTR, VARIANT*, LONG, LONG, ULONG, BYTE*, ULONG, BYTE*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE AuthenticateSecret(BSTR, VARIANT*, VARIANT*, LONG, LONG, ULONG, BYTE*, ULONG*,
                                                 BYTE**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE IsSecretRegistered(BSTR, BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
};

class UserVerifierStub : public LongLivedObject<qv::IUserVerifier> {
public:
    UserVerifierStub() noexcept : LongLivedObject(qv::IID_IUserVerifier) {}
    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved6() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Login(LONG, LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved9() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved10() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Validate(LONG, LONG, BSTR, LONG, BSTR*) override { return E_NOTIMPL; }
};

// The class object of one long-lived object.
class LongLivedClassObject : public LongLivedObject<IClassFactory> {
public:
    explicit LongLivedClassObject(IUnknown* object) noexcept : LongLivedObject(IID_IClassFactory), m_object(object) {}
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer) return CLASS_E_NOAGGREGATION;
        return m_object->QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    IUnknown* m_object;
};

}  // namespace qvtest
