#include "tests/reliability/fingerprint_world.h"

#include <windows.h>

#include <string>

#include "testing/fingerprint_standin.h"
#include "tests/fingerprint/standin_fixture.h"
#include "tests/reliability/backends.h"

namespace qvrel {
namespace {

using qvtest::FpGeneration;

// The stand-in reads how to answer from the environment at load and at each reset, in
// the rig's process and in its children alike.
void AnswerFromEnvironment(FpGeneration generation) {
    ::SetEnvironmentVariableW(L"QVFP_STANDIN_VERIFY", L"accept");
    if (generation == FpGeneration::Current) return;
    ::SetEnvironmentVariableW(L"QVFP_STANDIN_LOGON", L"password");
    ::SetEnvironmentVariableW(L"QVFP_STANDIN_PASSWORD", kTypedPassword);
}

struct Answers {
    explicit Answers(FpGeneration generation) { AnswerFromEnvironment(generation); }
    ~Answers() {
        for (const wchar_t* name : {L"QVFP_STANDIN_VERIFY", L"QVFP_STANDIN_LOGON", L"QVFP_STANDIN_PASSWORD"})
            ::SetEnvironmentVariableW(name, nullptr);
    }
    Answers(const Answers&) = delete;
    Answers& operator=(const Answers&) = delete;
};

struct World {
    explicit World(FpGeneration generation) : answers(generation), standIn(generation) {}
    Answers answers;  // before the stand-in, which reads them as it loads
    qvtest::FingerprintStandIn standIn;
    qvtest::ScopedPath path{standIn.folder()};
};

std::shared_ptr<void> MakeWorld(FpGeneration generation) {
    auto world = std::make_shared<World>(generation);
    if (!world->standIn.ok()) return nullptr;
    for (LONG entry : qvtest::VerificationEntries(generation))
        if (FAILED(world->standIn.Script(entry, QVFP_OUTCOME_ACCEPT, S_OK, QVFP_EVERY_CALL))) return nullptr;
    return world;
}

struct Joined {
    explicit Joined(FpGeneration generation)
        : answers(generation), path(qvtest::FingerprintStandInFolder(generation)) {}
    Answers answers;
    qvtest::ScopedPath path;
};

}  // namespace

std::shared_ptr<void> FingerprintWorld() { return MakeWorld(FpGeneration::Current); }
std::shared_ptr<void> LegacyFingerprintWorld() { return MakeWorld(FpGeneration::Legacy); }

QVFPStatus StandInStatus(const std::shared_ptr<void>& world) {
    return world ? static_cast<const World*>(world.get())->standIn.Status() : QVFPStatus{};
}

bool FingerprintServes(const std::shared_ptr<void>& world) { return StandInStatus(world).initCount >= 1; }

int64_t FingerprintRecordBytes(const std::shared_ptr<void>& world) {
    return static_cast<int64_t>(StandInStatus(world).recordBytes);
}

int64_t FingerprintUnwipedBlocks(const std::shared_ptr<void>& world) { return StandInStatus(world).secretsFreedDirty; }

std::shared_ptr<void> JoinFingerprintWorld() { return std::make_shared<Joined>(FpGeneration::Current); }
std::shared_ptr<void> JoinLegacyFingerprintWorld() { return std::make_shared<Joined>(FpGeneration::Legacy); }

std::shared_ptr<void> HoldLegacyFingerprintReads() {
    // A second hold on the loaded library, without the marker; it resets the stand-in to
    // what the world's environment says, which the reads go on with.
    auto standIn = std::make_shared<qvtest::FingerprintStandIn>(FpGeneration::Legacy, false);
    if (!standIn->ok()) return nullptr;
    for (LONG entry : {QVFP_ENTRY_AUTHENTICATE_WITH_PASSWORD, QVFP_ENTRY_AUTHENTICATE_WITH_PASSWORD_EX})
        if (FAILED(standIn->Script(entry, QVFP_OUTCOME_HOLD, S_OK, QVFP_EVERY_CALL))) return nullptr;
    return standIn;
}

}  // namespace qvrel
