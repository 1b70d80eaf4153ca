/*
 * Rethrows the exception being handled to sort it by type into an HRESULT; the window variant
 * picks out allocation failure first and leaves the rest to the general one.
 */
#include "common/guard.h"

#include <comdef.h>

#include <new>

namespace qv {

HRESULT HResultFromCurrentException(ThrownCodes thrownCodes) noexcept {
    const auto plain = [thrownCodes](HRESULT hr) { return thrownCodes == ThrownCodes::Kept ? hr : E_UNEXPECTED; };
    try {
        throw;
    } catch (const _com_error& e) {
        // The policy does not apply here: a _com_error keeps its code even under Unexpected.
        return e.Error();
    } catch (HRESULT hr) {
        return plain(hr);
    } catch (int hr) {  // the same 32-bit value thrown without the HRESULT type
        return plain(hr);
    } catch (...) {
        return E_UNEXPECTED;
    }
}

HRESULT HResultFromWindowException() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return HResultFromCurrentException();
    }
}

}  // namespace qv
