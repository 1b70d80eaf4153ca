/* A program of an MSVC toolchain that links the SDK's QVStoreMan.lib. There are no
   Windows SDK headers on the build host: the export and the first slots are declared as
   QVStoreMan.h declares them. Returns 0 when a secret manager was created and released. */
typedef long HRESULT;
typedef struct SecretManVtbl {
    HRESULT(__stdcall* QueryInterface)(void* self, const void* iid, void** object);
    unsigned long(__stdcall* AddRef)(void* self);
    unsigned long(__stdcall* Release)(void* self);
} SecretManVtbl;
typedef struct SecretMan {
    const SecretManVtbl* lpVtbl;
} SecretMan;

__declspec(dllimport) HRESULT __stdcall CreateSecretManager(SecretMan** manager);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

void __stdcall start(void) {
    SecretMan* manager = 0;
    const HRESULT hr = CreateSecretManager(&manager);
    if (hr >= 0 && manager) manager->lpVtbl->Release(manager);
    ExitProcess(hr >= 0 && manager ? 0 : 1);
}
