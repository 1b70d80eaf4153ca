// The string SID of the user running the program, which the examples pass to every call:
// each back-end then verifies and stores for the same, named user.
#pragma once
#include <QVStoreMan.h>

#include <string>

inline std::wstring CurrentUserSid() {
    wchar_t name[257] = L"";
    DWORD length = 257;
    if (!::GetUserNameW(name, &length)) return std::wstring();
    BSTR sid = nullptr;
    if (FAILED(StringSidFromUserName(name, &sid))) return std::wstring();
    std::wstring text(sid, ::SysStringLen(sid));
    ::SysFreeString(sid);
    return text;
}
