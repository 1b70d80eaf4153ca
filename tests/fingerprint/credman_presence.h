// The credential manager's stand-in, for the tests that pick a back-end among installed
// services.
#pragma once
#include <memory>

namespace qvtest {

// Registered while the holder lives; null when it could not be loaded and registered.
std::shared_ptr<void> RegisterCredManStandIn();
// Removes a registration an earlier process may have left.
void UnregisterCredManStandIn();

}  // namespace qvtest
