/*
 * QVStoreMan.h - public contract of QVStoreMan.dll.
 *
 * An application calls CreateSecretManager and receives one ISecretMan object.
 * Every operation returns an HRESULT; out-parameters are written on success and left
 * as they were on failure. The exceptions, each stated at its operation:
 *   - QueryInterface stores null through ppv when it fails with E_NOINTERFACE (the COM
 *     rule);
 *   - AuthenticateAndGetSecretBunch stores the flags of an accepted password even when
 *     the result cannot be stored (E_POINTER for a null pvSecretContents, or the error
 *     of clearing the caller's VARIANT);
 *   - WriteSecretBunch keeps the secrets it wrote before a failed write;
 *   - the legacy fingerprint service stores 0 through pdwAuthFlags before it verifies
 *     (a failed verification or read leaves 0 there), and serves a secret read with a
 *     null name, length or buffer pointer: the content goes back to the service at once.
 * A null out-parameter gives E_INVALIDARG or E_POINTER (named per operation), never a
 * crash. Usable from C (lpVtbl form) and C++.
 */
#ifndef QVSTOREMAN_H
#define QVSTOREMAN_H

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#ifdef __cplusplus
extern "C" {
#endif

/* {2218A1AF-08FD-4A93-8E2A-116CD7642B94}; selectany so that every consumer may include this.
   A C++ const needs extern for the external linkage selectany asks for; in C it has that
   linkage already, and extern with an initializer draws a warning. */
#ifdef __cplusplus
#define QVSTOREMAN_IID_LINKAGE extern
#else
#define QVSTOREMAN_IID_LINKAGE
#endif
__declspec(selectany) QVSTOREMAN_IID_LINKAGE const IID IID_ISecretMan = {
    0x2218A1AF, 0x08FD, 0x4A93, {0x8E, 0x2A, 0x11, 0x6C, 0xD7, 0x64, 0x2B, 0x94}};
#undef QVSTOREMAN_IID_LINKAGE

/* Authentication flags stored through pdwAuthFlags; several may be set together. */
#define QV_AUTH_FINGERPRINT   0x01u /* verified by fingerprint */
#define QV_AUTH_PASSWORD      0x02u /* verified by password */
#define QV_AUTH_CREDMAN_ENV   0x04u /* the credential-manager environment is present */
#define QV_AUTH_OTHER_KIND    0x08u /* another credential kind was used */
#define QV_AUTH_THIRD_KIND    0x10u /* a third credential kind was used */

/* Back-end flag stored by QueryBackEndFlag. */
#define QV_BACKEND_CREDMAN    0u /* credential manager */
#define QV_BACKEND_LOCAL      1u /* Windows password or fingerprint service */

/* Result codes beyond the usual COM ones. */
#define QV_S_SECRET_EXISTS    ((HRESULT)1)           /* DoesSecretExist: present (0: absent) */
#define QV_E_SECRET_NOT_FOUND ((HRESULT)0x80070002L) /* the secret does not exist */
#define QV_E_CANCELLED        ((HRESULT)0x800704C7L) /* the user cancelled the authentication */

#ifdef __cplusplus
} /* extern "C" */

/* Slots 3 to 11 follow IUnknown in this order; callers rely on the layout.
   QueryInterface accepts IID_IUnknown and IID_ISecretMan (the same pointer, one more
   reference); any other identifier gives E_NOINTERFACE with *ppv set to null, and a null
   ppv gives E_POINTER.
   Secret names are compared without regard to case: "A" and "a" name one secret.
   pszUserSid: with the Windows password, the secrets are always those of the current
   user's store, whatever SID is passed; the SID only picks whose password the dialog
   checks. The credential manager refuses a SID other than its current user's. */
struct ISecretMan : public IUnknown {
    /* Makes the user prove who they are; on success stores the flags. On failure (a null
       pdwAuthFlags: E_INVALIDARG, before any dialog; Cancel: QV_E_CANCELLED; with the
       Windows password, an owner that is not a window: E_UNEXPECTED, without a dialog;
       the fingerprint service's own failures as it reports them, and 0x800704DC when it
       reports success without naming a credential the user showed) *pdwAuthFlags is not
       written. */
    virtual HRESULT STDMETHODCALLTYPE Authenticate(HWND hWndParent, LPCWSTR pszCaption,
        LPCWSTR pszText, LPCWSTR pszUserSid, DWORD dwOptions, DWORD* pdwAuthFlags) = 0;
    /* Authenticates, then reads one secret; the buffer is freed with FreeSecretContent.
       An empty secret gives length 0 and a buffer all the same. On failure none of the three
       out-parameters is written: a null pointer argument (E_INVALIDARG, before any dialog),
       the dialog's failure as for Authenticate, or the read's failure after an accepted
       password (QV_E_SECRET_NOT_FOUND; 0x8007000D for a value that is not a secret; the
       decryption's error). */
    virtual HRESULT STDMETHODCALLTYPE AuthenticateAndGetSecretContent(HWND hWndParent,
        LPCWSTR pszCaption, LPCWSTR pszText, LPCWSTR pszUserSid, DWORD dwOptions,
        LPCWSTR pszSecretName, DWORD* pcbSecretContent, BYTE** ppbSecretContent,
        DWORD* pdwAuthFlags) = 0;
    /* Stores cbSecretContent bytes under the name, replacing the earlier content; a failed
       write (E_INVALIDARG for a null name or null bytes with a length) leaves the earlier
       content as it was. */
    virtual HRESULT STDMETHODCALLTYPE WriteSecretContent(HWND hWndParent, LPCWSTR pszCaption,
        LPCWSTR pszText, LPCWSTR pszUserSid, LPCWSTR pszSecretName, DWORD cbSecretContent,
        const BYTE* pbSecretContent) = 0;
    /* Removes one secret: QV_E_SECRET_NOT_FOUND when there is none. The fingerprint
       service verifies the user first, every time (its legacy generation does not). */
    virtual HRESULT STDMETHODCALLTYPE DeleteSecret(HWND hWndParent, LPCWSTR pszCaption,
        LPCWSTR pszText, LPCWSTR pszUserSid, LPCWSTR pszSecretName) = 0;
    /* Returns 1 when the secret exists and 0 when not: compare with 1. A value that the
       reads refuse as no secret (0x8007000D) gives 0. A failure code (E_INVALIDARG for a
       null name, a store error) is neither. Where the fingerprint service serves, a secret
       still in the Windows-password store is moved into it when pszUserSid is the SID of
       the user the process runs as (that store is this user's; for another SID the service
       alone answers and nothing is moved): the service verifies the user for that once,
       its legacy generation not at all (1 after the move; 0, the secret left where it was,
       when the verification or the move fails). */
    virtual HRESULT STDMETHODCALLTYPE DoesSecretExist(LPCWSTR pszUserSid,
        LPCWSTR pszSecretName) = 0;
    /* Null is ignored. */
    virtual void STDMETHODCALLTYPE FreeSecretContent(BYTE* pbSecretContent) = 0;
    /* vSecretNames: VT_ARRAY|VT_BSTR. *pvSecretContents (initialised by the caller) is
       cleared and receives VT_ARRAY|VT_VARIANT, one element per name: VT_ARRAY|VT_UI1 or
       VT_EMPTY for a secret that was not read. A null pdwAuthFlags gives E_INVALIDARG before
       any dialog; the names are checked only after an accepted password (E_INVALIDARG),
       except where the fingerprint service serves: names that are no VT_ARRAY|VT_BSTR are
       rejected there before its verification, an empty array after it. A name whose
       BSTR length reaches past a NUL inside it ("bank\0evil") gives E_INVALIDARG before
       any dialog, on every back-end.
       On those failures, on the dialog's and on a store error neither out-parameter is
       written. Once the secrets were read, the flags are stored even when the result is
       not: a null pvSecretContents gives E_POINTER, a VARIANT that cannot be cleared gives
       the error of the clear and keeps its bytes. */
    virtual HRESULT STDMETHODCALLTYPE AuthenticateAndGetSecretBunch(HWND hWndParent,
        LPCWSTR pszCaption, LPCWSTR pszText, LPCWSTR pszUserSid, DWORD dwOptions,
        VARIANT vSecretNames, VARIANT* pvSecretContents, DWORD* pdwAuthFlags) = 0;
    /* vSecretContents: VT_ARRAY|VT_VARIANT with one element per name. Bad arrays, and a
       name with a NUL inside its BSTR length, give E_INVALIDARG and write nothing;
       otherwise the writes go in order and stop at the first failure, whose code is
       returned: the secrets written before it stay written. */
    virtual HRESULT STDMETHODCALLTYPE WriteSecretBunch(HWND hWndParent, LPCWSTR pszCaption,
        LPCWSTR pszText, LPCWSTR pszUserSid, VARIANT vSecretNames, VARIANT vSecretContents) = 0;
    /* Stores a QV_BACKEND_ value; E_INVALIDARG, with nothing written, for a null or
       unwritable pdwFlag. */
    virtual HRESULT STDMETHODCALLTYPE QueryBackEndFlag(DWORD* pdwFlag) = 0;
};

extern "C" {
#else /* C */

typedef struct ISecretMan ISecretMan;

typedef struct ISecretManVtbl {
    HRESULT (STDMETHODCALLTYPE *QueryInterface)(ISecretMan* This, REFIID riid, void** ppv);
    ULONG (STDMETHODCALLTYPE *AddRef)(ISecretMan* This);
    ULONG (STDMETHODCALLTYPE *Release)(ISecretMan* This);
    HRESULT (STDMETHODCALLTYPE *Authenticate)(ISecretMan* This, HWND hWndParent,
        LPCWSTR pszCaption, LPCWSTR pszText, LPCWSTR pszUserSid, DWORD dwOptions,
        DWORD* pdwAuthFlags);
    HRESULT (STDMETHODCALLTYPE *AuthenticateAndGetSecretContent)(ISecretMan* This,
        HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText, LPCWSTR pszUserSid,
        DWORD dwOptions, LPCWSTR pszSecretName, DWORD* pcbSecretContent,
        BYTE** ppbSecretContent, DWORD* pdwAuthFlags);
    HRESULT (STDMETHODCALLTYPE *WriteSecretContent)(ISecretMan* This, HWND hWndParent,
        LPCWSTR pszCaption, LPCWSTR pszText, LPCWSTR pszUserSid, LPCWSTR pszSecretName,
        DWORD cbSecretContent, const BYTE* pbSecretContent);
    HRESULT (STDMETHODCALLTYPE *DeleteSecret)(ISecretMan* This, HWND hWndParent,
        LPCWSTR pszCaption, LPCWSTR pszText, LPCWSTR pszUserSid, LPCWSTR pszSecretName);
    HRESULT (STDMETHODCALLTYPE *DoesSecretExist)(ISecretMan* This, LPCWSTR pszUserSid,
        LPCWSTR pszSecretName);
    void (STDMETHODCALLTYPE *FreeSecretContent)(ISecretMan* This, BYTE* pbSecretContent);
    HRESULT (STDMETHODCALLTYPE *AuthenticateAndGetSecretBunch)(ISecretMan* This,
        HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText, LPCWSTR pszUserSid,
        DWORD dwOptions, VARIANT vSecretNames, VARIANT* pvSecretContents,
        DWORD* pdwAuthFlags);
    HRESULT (STDMETHODCALLTYPE *WriteSecretBunch)(ISecretMan* This, HWND hWndParent,
        LPCWSTR pszCaption, LPCWSTR pszText, LPCWSTR pszUserSid, VARIANT vSecretNames,
        VARIANT vSecretContents);
    HRESULT (STDMETHODCALLTYPE *QueryBackEndFlag)(ISecretMan* This, DWORD* pdwFlag);
} ISecretManVtbl;

struct ISecretMan {
    const ISecretManVtbl* lpVtbl;
};

#endif /* __cplusplus */

/* Exports (standard calling convention, undecorated names). */

/* Creates the secret manager served by the first available back-end; the caller
   receives it with one reference. *ppSecretMan is written only on success; a null
   ppSecretMan gives E_POINTER. */
HRESULT WINAPI CreateSecretManager(ISecretMan** ppSecretMan);

/* Installer entry points (also reached through regsvr32); they always return S_OK.
   Registration leaves the registry as it was. Unregistration deletes no secret: it
   appends the per-user store keys to Cleanup.txt in the installation folder (QuorvantPath
   of HKLM\SOFTWARE\Quorvant, 64-bit view) for the uninstaller, and writes nothing when
   that folder is not registered. */
HRESULT WINAPI DllRegisterServer(void);
HRESULT WINAPI DllUnregisterServer(void);

/* Converts an account name ("name" or "domain\name") into a string SID. *pbstrSid is
   allocated with SysAllocString and freed by the caller; on failure it is not written.
   A name that does not exist gives 0x80070534; a null name E_INVALIDARG, a null pbstrSid
   E_POINTER. */
HRESULT WINAPI StringSidFromUserName(LPCWSTR pszUserName, BSTR* pbstrSid);

/* Converts a string SID into "domain\name" (an empty domain gives a leading backslash).
   *pbstrUserName is allocated with SysAllocString; on failure it is not written.
   A malformed SID gives 0x80070539, a SID of no account 0x80070534; a null SID
   E_INVALIDARG, a null pbstrUserName E_POINTER. */
HRESULT WINAPI UserNameFromStringSid(LPCWSTR pszUserSid, BSTR* pbstrUserName);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QVSTOREMAN_H */
