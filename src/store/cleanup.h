// The clean-up list left for the uninstaller (interim form).
#pragma once
#include <windows.h>

namespace qv {
HRESULT AddCleanupLine(LPCWSTR pszRoot, LPCWSTR pszKey, LONG code);
}
