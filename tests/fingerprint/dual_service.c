/* A fingerprint service library that exports the entry points of both generations (the
 * names they share once), for the test of which generation serves when both are
 * registered: built as QVFPApi.dll, and with QV_DUAL_UI as QVFPApiUI.dll, with QV_DUAL_SD
 * as QVSDApi.dll, all three in one folder. Only QVFPInit and QVFPTerm succeed: creating
 * and releasing a back-end calls nothing else. */
#include <windows.h>

#define QV_STUB(name, args) \
    HRESULT WINAPI name args { return E_NOTIMPL; }

#if defined(QV_DUAL_UI)
QV_STUB(QVFPVerifyUserUI, (HWND w, LPCWSTR c, LPCWSTR t, void* h))
#elif defined(QV_DUAL_SD)
QV_STUB(QVSDVerifyUser, (HWND w, LPCWSTR c, LPCWSTR t, LPCWSTR u, DWORD f, DWORD* token))
#else
HRESULT WINAPI QVFPInit(void) { return S_OK; }
HRESULT WINAPI QVFPTerm(void) { return S_OK; }
QV_STUB(QVFPDoesSecretExist, (LPCWSTR u, DWORD f, LPCWSTR n))
void WINAPI QVFPBufferFree(void* p) { (void)p; }
/* The generations differ in the arguments of these two; neither is called here. */
QV_STUB(QVFPWriteSecretContent, (void* a, LPCWSTR n, const void* b))
QV_STUB(QVFPDeleteSecret, (void* a, LPCWSTR n))
/* The current generation's own. */
QV_STUB(QVFPReadSecretContent, (void* h, LPCWSTR n, void* b))
QV_STUB(QVFPReadSecretContentEx, (void* h, DWORD c, void* e))
QV_STUB(QVFPCreateAuthentication, (LPCWSTR u, DWORD f, void** h))
QV_STUB(QVFPDestroyAuthentication, (void* h))
QV_STUB(QVFPGetAuthenticationInfo, (void* h, DWORD r, void** i))
/* The legacy generation's own. */
QV_STUB(QVFPAuthenticate, (DWORD t, LPCWSTR u, DWORD f, DWORD o, LPCWSTR n, void* b))
QV_STUB(QVFPAuthenticateEx, (DWORD t, LPCWSTR u, DWORD f, DWORD o, DWORD c, void* e))
#endif
