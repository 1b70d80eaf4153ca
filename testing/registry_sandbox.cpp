#include "testing/registry_sandbox.h"

namespace qvtest {

void ClearQuorvantKeys() {
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
            HKEY software = nullptr;
            if (::RegOpenKeyExW(root, L"SOFTWARE", 0, KEY_ALL_ACCESS | view, &software) != ERROR_SUCCESS) continue;
            LONG rc = ::RegDeleteTreeW(software, L"Quorvant");
            if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) {
                // RegDeleteTree leaves the named key itself on some versions.
                ::RegDeleteKeyExW(software, L"Quorvant", view, 0);
            }
            ::RegCloseKey(software);
        }
    }
}

}  // namespace qvtest
