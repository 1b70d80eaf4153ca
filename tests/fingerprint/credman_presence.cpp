#include "tests/fingerprint/credman_presence.h"

#include "testing/credman_standin.h"

namespace qvtest {

std::shared_ptr<void> RegisterCredManStandIn() {
    auto standIn = std::make_shared<CredManStandIn>();
    if (!standIn->ok()) return nullptr;
    // The void pointer still runs CredManStandIn's destructor.
    return standIn;
}

void UnregisterCredManStandIn() { RemoveCredManStandInRegistration(); }

}  // namespace qvtest
