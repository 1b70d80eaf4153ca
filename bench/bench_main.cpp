// The benchmark executable: one line per measurement, then a summary.
#include <windows.h>

#include <cstring>
#include <vector>

#include "core/secretman.h"
#include "harness.h"

namespace {

// A back-end with nothing but the shared reference counting.
class CountOnly : public qv::CSecretManImpl<CountOnly> {
public:
    HRESULT STDMETHODCALLTYPE Authenticate(HWND, LPCWSTR, LPCWSTR, LPCWSTR, DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AuthenticateAndGetSecretContent(HWND, LPCWSTR, LPCWSTR, LPCWSTR, DWORD, LPCWSTR, DWORD*,
                                                              BYTE**, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE WriteSecretContent(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, DWORD, const BYTE*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DeleteSecret(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DoesSecretExist(LPCWSTR, LPCWSTR) override { return 0; }
    void STDMETHODCALLTYPE FreeSecretContent(BYTE*) override {}
    HRESULT STDMETHODCALLTYPE AuthenticateAndGetSecretBunch(HWND, LPCWSTR, LPCWSTR, LPCWSTR, DWORD, VARIANT, VARIANT*,
                                                            DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE WriteSecretBunch(HWND, LPCWSTR, LPCWSTR, LPCWSTR, VARIANT, VARIANT) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE QueryBackEndFlag(DWORD*) override { return E_NOTIMPL; }
};

volatile LONG g_count = 0;

void RefCounting(std::vector<qvbench::Measurement>& out) {
    auto* object = new CountOnly;
    ISecretMan* volatile through = object;  // called through the interface, as callers do
    through->AddRef();
    out.push_back(qvbench::Compare(
        "refcount_addref_release",
        [&] {
            through->AddRef();
            through->Release();
        },
        [] {
            ::InterlockedIncrement(&g_count);
            ::InterlockedDecrement(&g_count);
        },
        1.5));
    through->Release();
}

}  // namespace

void TraceBenchmarks(std::vector<qvbench::Measurement>& out);

int main(int argc, char** argv) {
    std::vector<qvbench::Measurement> all;
    const char* only = argc > 1 ? argv[1] : nullptr;
    if (!only || std::strstr("refcount", only)) RefCounting(all);
    if (!only || std::strstr("trace", only)) TraceBenchmarks(all);
    qvbench::Summary(all);
    return 0;
}
