/* A library named like the fingerprint service's, for the loading tests: it exports
 * nothing the back-end binds, and tells the process which copy was loaded by setting
 * QV_RECORDER_LOADED to its own tag when it is attached: "path" for the copy in a folder
 * of PATH, "planted" for the one in a working folder. */
#include <windows.h>

#ifdef QV_RECORDER_ON_PATH
#define QV_RECORDER_TAG L"path"
#else
#define QV_RECORDER_TAG L"planted"
#endif

BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pReserved) {
    (void)hInstance;
    (void)pReserved;
    if (dwReason == DLL_PROCESS_ATTACH) SetEnvironmentVariableW(L"QV_RECORDER_LOADED", QV_RECORDER_TAG);
    return TRUE;
}
