// QVSDApi.dll of the legacy generation: its verifications forward to the QVFPApi.dll it
// imports, which holds the state (tokens, scripts, log) of the process.
#include <type_traits>

#include "fingerprint/fingerprint_service.h"

extern "C" {

__declspec(dllimport) HRESULT WINAPI QVFPStandInVerifyUser(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText,
                                                        LPCWSTR pszUser, DWORD dwForm, DWORD* pdwToken);
__declspec(dllimport) HRESULT WINAPI QVFPStandInVerifyLogonOEMUser(HWND hWndParent, LPCWSTR pszCaption,
                                                                LPCWSTR pszText, LPCWSTR pszAccount, DWORD dwForm,
                                                                DWORD* pdwToken, LPWSTR* ppszProtected);

HRESULT WINAPI QVSDVerifyUser(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText, LPCWSTR pszUser, DWORD dwForm,
                              DWORD* pdwToken) {
    return QVFPStandInVerifyUser(hWndParent, pszCaption, pszText, pszUser, dwForm, pdwToken);
}

// Left out of the minimal build's exports.
HRESULT WINAPI QVSDVerifyLogonOEMUser(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText, LPCWSTR pszAccount,
                                      DWORD dwForm, DWORD* pdwToken, LPWSTR* ppszProtected) {
    return QVFPStandInVerifyLogonOEMUser(hWndParent, pszCaption, pszText, pszAccount, dwForm, pdwToken, ppszProtected);
}

}  // extern "C"

static_assert(std::is_same_v<decltype(&QVSDVerifyUser), PFN_QVSDVerifyUser>);
static_assert(std::is_same_v<decltype(&QVSDVerifyLogonOEMUser), PFN_QVSDVerifyLogonOEMUser>);
