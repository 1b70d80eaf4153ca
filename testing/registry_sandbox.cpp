#include "testing/registry_sandbox.h"

#include "common/handle.h"

namespace qvtest {

void ClearQuorvantKeys() {
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
            qv::unique_hkey software;
            if (::RegOpenKeyExW(root, L"SOFTWARE", 0, KEY_ALL_ACCESS | view, software.put()) != ERROR_SUCCESS) continue;
            LONG rc = ::RegDeleteTreeW(software.get(), L"Quorvant");
            if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) {
                // RegDeleteTree leaves the named key itself on some versions.
                ::RegDeleteKeyExW(software.get(), L"Quorvant", view, 0);
            }
        }
    }
}

}  // namespace qvtest
