/* The fingerprint service's entry points as the component calls them, both generations.
 * The service is an outside component in libraries loaded at run time: QVFPApi.dll (both
 * generations; the two differ in QVFPWriteSecretContent and QVFPDeleteSecret),
 * QVFPApiUI.dll (current) and QVSDApi.dll (legacy). Its stand-in implements these
 * declarations, so both sides are compiled against one text.
 *
 * Calling contract:
 * - every entry point is WINAPI with an undecorated export name and returns an HRESULT
 *   (negative: failure, any non-negative value: success), except QVFPBufferFree;
 * - QVFPBufferFree returns nothing, ignores null, and frees every buffer any of the three
 *   libraries handed out;
 * - blobs go by address, in and out; handles are pointer-sized; the authentication info
 *   is a void** of at least 12 bytes (credential bits in the third DWORD); tokens,
 *   counts, forms and options are DWORDs; the legacy protected text is an LPWSTR*;
 * - the caller pre-sets every out-parameter to null/0 and reads it only on success;
 * - entry names are the caller's texts as given (BSTRs in bunch entries).
 * A user is named by a string SID (form QVFP_FORM_SID) or, for the legacy maker's
 * variant, a DOMAIN\name account (form QVFP_FORM_ACCOUNT).
 */
#pragma once
#include <windows.h>
#include <oleauto.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QVFP_FORM_ACCOUNT 3u
#define QVFP_FORM_SID 8u

/* Credential bits in the third DWORD of the authentication info. */
#define QVFP_CREDENTIAL_PASSWORD 0x1u
#define QVFP_CREDENTIAL_FINGERPRINT 0x2u
#define QVFP_CREDENTIAL_THIRD_KIND 0x4u

typedef struct QVFP_BLOB {
    DWORD cbData;
    BYTE* pbData;
} QVFP_BLOB;

/* One name of a bunch, zeroed by the caller; the service fills status, size and data
 * (data freed with QVFPBufferFree). 16 bytes on the 32-bit target. */
typedef struct SecretBunchEntry {
    BSTR name;
    HRESULT status;
    DWORD size;
    BYTE* data;
} SecretBunchEntry;

typedef void* QVFP_HANDLE;

/* Both generations, QVFPApi.dll. */
typedef HRESULT(WINAPI* PFN_QVFPInit)(void);
typedef HRESULT(WINAPI* PFN_QVFPTerm)(void);
typedef HRESULT(WINAPI* PFN_QVFPDoesSecretExist)(LPCWSTR pszUser, DWORD dwForm, LPCWSTR pszSecretName);
typedef void(WINAPI* PFN_QVFPBufferFree)(void* pBuffer);

/* Current generation, QVFPApi.dll. */
typedef HRESULT(WINAPI* PFN_QVFPCreateAuthentication)(LPCWSTR pszUser, DWORD dwForm, QVFP_HANDLE* phAuth);
typedef HRESULT(WINAPI* PFN_QVFPDestroyAuthentication)(QVFP_HANDLE hAuth);
typedef HRESULT(WINAPI* PFN_QVFPGetAuthenticationInfo)(QVFP_HANDLE hAuth, DWORD dwReserved, void** ppInfo);
typedef HRESULT(WINAPI* PFN_QVFPReadSecretContent)(QVFP_HANDLE hAuth, LPCWSTR pszSecretName, QVFP_BLOB* pBlob);
typedef HRESULT(WINAPI* PFN_QVFPReadSecretContentEx)(QVFP_HANDLE hAuth, DWORD dwCount, SecretBunchEntry* pEntries);
typedef HRESULT(WINAPI* PFN_QVFPWriteSecretContent)(QVFP_HANDLE hAuth, LPCWSTR pszSecretName, const QVFP_BLOB* pBlob);
typedef HRESULT(WINAPI* PFN_QVFPDeleteSecret)(QVFP_HANDLE hAuth, LPCWSTR pszSecretName);
/* Current generation, QVFPApiUI.dll. */
typedef HRESULT(WINAPI* PFN_QVFPVerifyUserUI)(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText, QVFP_HANDLE hAuth);

/* Legacy generation, QVFPApi.dll. */
typedef HRESULT(WINAPI* PFN_QVFPAuthenticate)(DWORD dwToken, LPCWSTR pszUser, DWORD dwForm, DWORD dwOptions,
                                              LPCWSTR pszSecretName, QVFP_BLOB* pBlob);
typedef HRESULT(WINAPI* PFN_QVFPAuthenticateEx)(DWORD dwToken, LPCWSTR pszUser, DWORD dwForm, DWORD dwOptions,
                                                DWORD dwCount, SecretBunchEntry* pEntries);
typedef HRESULT(WINAPI* PFN_QVFPAuthenticateWithPassword)(LPCWSTR pszUser, DWORD dwForm, LPCWSTR pszPassword,
                                                          LPCWSTR pszSecretName, QVFP_BLOB* pBlob);
typedef HRESULT(WINAPI* PFN_QVFPAuthenticateWithPasswordEx)(LPCWSTR pszUser, DWORD dwForm, LPCWSTR pszPassword,
                                                            DWORD dwCount, SecretBunchEntry* pEntries);
typedef HRESULT(WINAPI* PFN_QVFPLegacyWriteSecretContent)(LPCWSTR pszUser, DWORD dwForm, LPCWSTR pszSecretName,
                                                          const QVFP_BLOB* pBlob, DWORD dwReserved);
typedef HRESULT(WINAPI* PFN_QVFPLegacyDeleteSecret)(LPCWSTR pszUser, DWORD dwForm, LPCWSTR pszSecretName,
                                                    DWORD dwReserved);
/* Legacy generation, QVSDApi.dll. */
typedef HRESULT(WINAPI* PFN_QVSDVerifyUser)(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText, LPCWSTR pszUser,
                                            DWORD dwForm, DWORD* pdwToken);
typedef HRESULT(WINAPI* PFN_QVSDVerifyLogonOEMUser)(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText,
                                                    LPCWSTR pszAccount, DWORD dwForm, DWORD* pdwToken,
                                                    LPWSTR* ppszProtected);

#ifdef __cplusplus
}
#endif
