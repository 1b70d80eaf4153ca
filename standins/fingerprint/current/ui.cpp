// QVFPApiUI.dll of the current generation: its one entry point forwards to the
// QVFPApi.dll it imports, which holds the state (handles, scripts, log) of the process.
#include <type_traits>

#include "fingerprint/fingerprint_service.h"

extern "C" {

__declspec(dllimport) HRESULT WINAPI QVFPStandInVerifyUserUI(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText,
                                                          QVFP_HANDLE hAuth);

HRESULT WINAPI QVFPVerifyUserUI(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText, QVFP_HANDLE hAuth) {
    return QVFPStandInVerifyUserUI(hWndParent, pszCaption, pszText, hAuth);
}

}  // extern "C"

static_assert(std::is_same_v<decltype(&QVFPVerifyUserUI), PFN_QVFPVerifyUserUI>);
