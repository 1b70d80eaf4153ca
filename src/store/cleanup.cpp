#include "store/cleanup.h"

namespace qv {
HRESULT AddCleanupLine(LPCWSTR, LPCWSTR, LONG) { return S_OK; }
}
