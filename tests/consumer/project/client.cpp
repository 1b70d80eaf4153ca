// A C++ application: the interface declaration and both SID exports.
#include <QVStoreMan.h>

#include <cstdio>
#include <string>

int main() {
    BSTR name = nullptr;
    HRESULT hr = UserNameFromStringSid(L"S-1-1-0", &name);
    if (FAILED(hr) || name[0] != L'\\') {
        std::printf("UserNameFromStringSid: 0x%08lx\n", static_cast<unsigned long>(hr));
        return 1;
    }
    SysFreeString(name);
    // A marker that is neither null nor a real string: the failed call must leave it as it was.
    BSTR sid = reinterpret_cast<BSTR>(1);
    hr = StringSidFromUserName(L"NoSuchUser-qv-7F3A", &sid);
    // 0x80070534 is ERROR_NONE_MAPPED (0x534, 1332) as an HRESULT: no account has the name.
    if (hr != static_cast<HRESULT>(0x80070534) || sid != reinterpret_cast<BSTR>(1)) return 1;
    ISecretMan* none = nullptr;
    (void)none;
    static_assert(sizeof(ISecretMan) == sizeof(void*), "pure interface");
    std::printf("c++ client: ok\n");
    return 0;
}
