#include "common/guard.h"

#include <comdef.h>

namespace qv {

HRESULT HResultFromCurrentException() noexcept {
    try {
        throw;
    } catch (const _com_error& e) {
        return e.Error();
    } catch (HRESULT hr) {
        return hr;
    } catch (int hr) {  // the same 32-bit value thrown without the HRESULT type
        return hr;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

}  // namespace qv
