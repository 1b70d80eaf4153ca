// Test support for the credential-manager back-end: bunch arguments, the raw FPA store,
// a back-end object against the stand-in, and text of bytes.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/regkey.h"
#include "common/variant.h"
#include "credman/secretman_zx.h"
#include "store/secret_store.h"
#include "testing/credman_standin.h"
#include "testing/dialog_driver.h"
#include "testing/fake_logon.h"
#include "testing/registry_sandbox.h"

namespace qvtest {

// VT_ARRAY|VT_BSTR of the names; the array lives as long as this object.
struct ZXNames {
    explicit ZXNames(const std::vector<std::wstring>& names) {
        array.Create(static_cast<ULONG>(names.size()));
        for (size_t i = 0; i < names.size(); ++i)
            array.SetAt(static_cast<LONG>(i), ::SysAllocString(names[i].c_str()), false);
        ::VariantInit(&v);
        v.vt = VT_ARRAY | VT_BSTR;
        v.parray = array.get();
    }
    qv::CComSafeArray<BSTR> array;
    VARIANT v;
};

// VT_ARRAY|VT_VARIANT of VT_ARRAY|VT_UI1 contents.
struct ZXContents {
    explicit ZXContents(const std::vector<std::string>& contents) {
        for (const auto& c : contents) {
            VARIANT item;
            ::VariantInit(&item);
            item.vt = VT_ARRAY | VT_UI1;
            item.parray = ::SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(c.size()));
            if (!c.empty()) std::memcpy(item.parray->pvData, c.data(), c.size());
            array.Add(item, false);
        }
        ::VariantInit(&v);
        v.vt = VT_ARRAY | VT_VARIANT;
        v.parray = array.get();
    }
    qv::CComSafeArray<VARIANT> array;
    VARIANT v;
};

// The bytes of a VT_ARRAY|VT_UI1 element, or "<vt N>".
inline std::string ZXBytes(const VARIANT& item) {
    if (item.vt != (VT_ARRAY | VT_UI1)) return "<vt " + std::to_string(item.vt) + ">";
    return std::string(static_cast<const char*>(item.parray->pvData), item.parray->rgsabound[0].cElements);
}

// The data of PSS_<name> under the FPA store as it lies in the registry; "<missing>".
inline std::string RawFpaValue(const wchar_t* name) {
    qv::CRegKey key;
    const std::wstring path = std::wstring(qv::kStoreKeyPath) + L"\\" + qv::kCredManSubKey;
    if (key.Open(HKEY_CURRENT_USER, path.c_str(), KEY_READ) != ERROR_SUCCESS) return "<missing>";
    const std::wstring value = qv::SecretValueName(name);
    DWORD type = 0, cb = 0;
    if (::RegQueryValueExW(key.Get(), value.c_str(), nullptr, &type, nullptr, &cb) != ERROR_SUCCESS) return "<missing>";
    std::string data(cb, '\0');
    ::RegQueryValueExW(key.Get(), value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &cb);
    return data;
}

// A key provider source under which the Base provider is missing.
inline BOOL NoBaseProvider(HCRYPTPROV*) noexcept {
    ::SetLastError(static_cast<DWORD>(NTE_KEYSET_NOT_DEF));
    return FALSE;
}

// The stand-in registered, the registry sandboxed, and a back-end object of the test's
// user (the stand-in's logged-in user after a reset is the process's account).
class ZXStandInTest : public RegistrySandbox {
protected:
    void SetUp() override {
        RegistrySandbox::SetUp();
        ASSERT_TRUE(standIn.ok()) << std::hex << standIn.registerResult();
        sid = CurrentUserSid();
        ASSERT_FALSE(sid.empty());
        user = CredManDefaultUser();
        object = NewObject();
        ASSERT_NE(nullptr, object);
    }
    void TearDown() override {
        if (object) object->Release();
        standIn.ReleaseHeld();
        RegistrySandbox::TearDown();
        // The credential manager shows no window here: any dialog is another back-end's.
        EXPECT_EQ(0, watchdog.Cancelled()) << "dialogs shown: " << ::testing::PrintToString(watchdog.Titles());
    }
    // A back-end object with one reference, its worker proved.
    static qv::CSecretManZX* NewObject(qv::KeyProviderSource provider = &qv::AcquireBaseProvider) {
        auto* p = new qv::CSecretManZX(&qv::CreateAuthenticator, provider);
        p->AddRef();
        if (FAILED(p->AssertRequestThread())) {
            p->Release();
            return nullptr;
        }
        return p;
    }
    HRESULT Write(const wchar_t* name, const std::string& content, qv::CSecretManZX* on = nullptr,
                  const std::wstring& who = L"") {
        return (on ? on : object)
            ->WriteSecretContent(nullptr, nullptr, nullptr, (who.empty() ? sid : who).c_str(), name,
                                 static_cast<DWORD>(content.size()), reinterpret_cast<const BYTE*>(content.data()));
    }
    // The content read, or "<hr 0x...>" on failure.
    std::string Read(const wchar_t* name, qv::CSecretManZX* on = nullptr, const std::wstring& who = L"",
                     DWORD* pdwFlags = nullptr) {
        DWORD cb = 0, flags = 0;
        BYTE* pb = nullptr;
        qv::CSecretManZX* target = on ? on : object;
        const HRESULT hr = target->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr,
                                                                   (who.empty() ? sid : who).c_str(), 0, name, &cb,
                                                                   &pb, &flags);
        if (FAILED(hr)) return HrText(hr);
        std::string out(reinterpret_cast<const char*>(pb), cb);
        target->FreeSecretContent(pb);
        if (pdwFlags) *pdwFlags = flags;
        return out;
    }
    static std::string HrText(HRESULT hr) {
        char text[32];
        std::snprintf(text, sizeof(text), "<hr 0x%08lX>", static_cast<unsigned long>(hr));
        return text;
    }
    // The material the stand-in holds for the user, as text; "<none>".
    std::string Material() const {
        auto m = standIn.ReadSecret(user.c_str());
        return m ? std::string(m->begin(), m->end()) : "<none>";
    }

    DialogWatchdog watchdog;
    CredManStandIn standIn;
    std::wstring sid, user;
    qv::CSecretManZX* object = nullptr;
};

}  // namespace qvtest
