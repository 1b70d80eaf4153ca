// What the component uses of the credential manager, an outside COM server: two classes,
// their interfaces, and the methods at the vtable positions the server has. Positions
// the component never calls are declared as plain placeholders, so every used method
// sits where the server has it. All methods return an HRESULT.
//
// A window travels as the 32-bit value of its HWND; "key" is the store entropy block
// (its length and address); the zero arguments are passed as 0.
#pragma once
#include <windows.h>
#include <oleauto.h>
#include <unknwn.h>

namespace qv {

// {EC81FC55-B513-4645-9633-2978EC264F33}
constexpr CLSID CLSID_UserAuthenticator = {0xEC81FC55, 0xB513, 0x4645, {0x96, 0x33, 0x29, 0x78, 0xEC, 0x26, 0x4F, 0x33}};
// {C578F030-4EDD-44BF-88E3-EB8BEFE6AE9D}
constexpr IID IID_IUserAuthenticator = {0xC578F030, 0x4EDD, 0x44BF, {0x88, 0xE3, 0xEB, 0x8B, 0xEF, 0xE6, 0xAE, 0x9D}};
// {9D4E9CBE-0F6C-4D49-BD04-3A0BF8371800}
constexpr CLSID CLSID_UserVerifier = {0x9D4E9CBE, 0x0F6C, 0x4D49, {0xBD, 0x04, 0x3A, 0x0B, 0xF8, 0x37, 0x18, 0x00}};
// {50A5E13B-0909-4C1B-9274-2CDF4B7AF602}
constexpr IID IID_IUserVerifier = {0x50A5E13B, 0x0909, 0x4C1B, {0x92, 0x74, 0x2C, 0xDF, 0x4B, 0x7A, 0xF6, 0x02}};

// The class context the component creates both classes with.
constexpr DWORD kCredManClassContext = 0x17;

// Flags the component passes: verification of the user, and of a secret's user.
constexpr LONG kVerifyUserFlags = 0x10000;
constexpr LONG kSecretFlags = 0x20000;

class IUserAuthenticator : public IUnknown {
public:
    // Positions 3 to 7: not used by the component.
    virtual HRESULT STDMETHODCALLTYPE Reserved3() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved4() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved5() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved6() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved7() = 0;
    // 8: the name of the user logged in to the credential manager; fails when nobody is.
    virtual HRESULT STDMETHODCALLTYPE LoggedInUserName(BSTR* pbstrUserName) = 0;
    // 9: proves that user; *pvCredentials lists the credential kinds used (VT_ARRAY|VT_BSTR).
    virtual HRESULT STDMETHODCALLTYPE Authenticate(VARIANT* pvUserName, LONG lReserved1, LONG lReserved2,
                                                   VARIANT* pvCredentials, LONG lWindow, LONG lFlags) = 0;
    // 10: not used by the component.
    virtual HRESULT STDMETHODCALLTYPE Reserved10() = 0;
    // 11, 12: the application's registration.
    virtual HRESULT STDMETHODCALLTYPE RegisterApplication(BSTR bstrApplication, LONG lReserved1, LONG lReserved2) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterApplication(BSTR bstrApplication) = 0;
    // 13: stores the content (length 0 with no data removes the secret).
    virtual HRESULT STDMETHODCALLTYPE RegisterSecret(BSTR bstrApplication, BSTR bstrSecretName, VARIANT* pvReserved,
                                                     LONG lWindow, LONG lFlags, ULONG cbKey, BYTE* pbKey,
                                                     ULONG cbContent, BYTE* pbContent) = 0;
    // 14: after the user proved who they are, the content in a CoTaskMemAlloc buffer the
    // caller frees with CoTaskMemFree.
    virtual HRESULT STDMETHODCALLTYPE AuthenticateSecret(BSTR bstrApplication, VARIANT* pvSecretName,
                                                         VARIANT* pvReserved, LONG lWindow, LONG lFlags, ULONG cbKey,
                                                         BYTE* pbKey, ULONG* pcbContent, BYTE** ppbContent) = 0;
    // 15: non-zero through pbRegistered when the secret exists.
    virtual HRESULT STDMETHODCALLTYPE IsSecretRegistered(BSTR bstrApplication, BSTR bstrSecretName,
                                                         VARIANT_BOOL* pbRegistered) = 0;
};

class IUserVerifier : public IUnknown {
public:
    // Positions 3 to 6: not used by the component.
    virtual HRESULT STDMETHODCALLTYPE Reserved3() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved4() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved5() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved6() = 0;
    // 7: a user logs in; their name.
    virtual HRESULT STDMETHODCALLTYPE Login(LONG lWindow, LONG lReserved, BSTR* pbstrUserName) = 0;
    // Positions 8 to 10: not used by the component.
    virtual HRESULT STDMETHODCALLTYPE Reserved8() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved9() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved10() = 0;
    // 11: that user proves who they are; their name.
    virtual HRESULT STDMETHODCALLTYPE Validate(LONG lWindow, LONG lFlags, BSTR bstrUserName, LONG lReserved,
                                               BSTR* pbstrValidated) = 0;
};

}  // namespace qv
