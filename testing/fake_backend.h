// A back-end built on the shared base whose operations do nothing; it counts its
// destruction, to see who releases what.
#pragma once
#include <windows.h>

#include "core/secretman.h"

namespace qvtest {

// Every operation that would fetch or change content answers E_NOTIMPL and leaves its out
// parameters untouched, so what a test has left to watch is the object's lifetime. The destructor
// adds one to a counter owned by the caller: starting at 0, it reads 1 once this object is gone.
class FakeBackEnd : public qv::CSecretManImpl<FakeBackEnd> {
public:
    // The counter must be non-null and outlive the object, because the destructor writes through
    // it.
    explicit FakeBackEnd(int* destroyed) : m_destroyed(destroyed) {}
    ~FakeBackEnd() override { ++*m_destroyed; }

    HRESULT STDMETHODCALLTYPE Authenticate(HWND, LPCWSTR, LPCWSTR, LPCWSTR, DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AuthenticateAndGetSecretContent(HWND, LPCWSTR, LPCWSTR, LPCWSTR, DWORD, LPCWSTR, DWORD*,
                                                              BYTE**, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE WriteSecretContent(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, DWORD, const BYTE*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DeleteSecret(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
    // Zero is S_OK, so unlike its neighbours this one succeeds, whatever the names.
    HRESULT STDMETHODCALLTYPE DoesSecretExist(LPCWSTR, LPCWSTR) override { return 0; }
    void STDMETHODCALLTYPE FreeSecretContent(BYTE*) override {}
    HRESULT STDMETHODCALLTYPE AuthenticateAndGetSecretBunch(HWND, LPCWSTR, LPCWSTR, LPCWSTR, DWORD, VARIANT, VARIANT*,
                                                            DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE WriteSecretBunch(HWND, LPCWSTR, LPCWSTR, LPCWSTR, VARIANT, VARIANT) override {
        return E_NOTIMPL;
    }
    // The comma expression stores 1, then yields S_OK; null gets E_INVALIDARG.
    HRESULT STDMETHODCALLTYPE QueryBackEndFlag(DWORD* p) override { return p ? (*p = 1, S_OK) : E_INVALIDARG; }

private:
    int* m_destroyed;
};

}  // namespace qvtest
