/* A C application: the lpVtbl form of the header and both SID exports. */
#include <stdio.h>
#include <wchar.h>
#include <QVStoreMan.h>

int main(void) {
    BSTR name = NULL, sid = NULL;
    HRESULT hr = UserNameFromStringSid(L"S-1-5-18", &name);
    if (FAILED(hr) || wcscmp(name, L"NT AUTHORITY\\SYSTEM") != 0) {
        printf("UserNameFromStringSid: 0x%08lx\n", (unsigned long)hr);
        return 1;
    }
    hr = StringSidFromUserName(name, &sid);
    if (FAILED(hr) || wcscmp(sid, L"S-1-5-18") != 0) {
        printf("StringSidFromUserName: 0x%08lx\n", (unsigned long)hr);
        return 1;
    }
    SysFreeString(name);
    SysFreeString(sid);
    /* The C view of the interface has the contract's slots. */
    if (sizeof(ISecretManVtbl) != 12 * sizeof(void*) || IID_ISecretMan.Data1 != 0x2218A1AF) return 2;
    printf("c client: ok\n");
    return 0;
}
