#include "tests/reliability/fingerprint_world.h"

#include <windows.h>

#include "testing/fingerprint_standin.h"
#include "tests/fingerprint/standin_fixture.h"

namespace qvrel {
namespace {

struct World {
    qvtest::FingerprintStandIn standIn;
    qvtest::ScopedPath path{standIn.folder()};
};

}  // namespace

std::shared_ptr<void> FingerprintWorld() {
    auto world = std::make_shared<World>();
    if (!world->standIn.ok() ||
        FAILED(world->standIn.Script(QVFP_ENTRY_VERIFY_USER_UI, QVFP_OUTCOME_ACCEPT, S_OK, QVFP_EVERY_CALL)))
        return nullptr;
    return world;
}

bool FingerprintServes(const std::shared_ptr<void>& world) {
    return world && static_cast<const World*>(world.get())->standIn.Status().initCount >= 1;
}

std::shared_ptr<void> JoinFingerprintWorld() {
    ::SetEnvironmentVariableW(L"QVFP_STANDIN_VERIFY", L"accept");
    return std::make_shared<qvtest::ScopedPath>(qvtest::FingerprintStandInFolder());
}

}  // namespace qvrel
