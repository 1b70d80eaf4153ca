// The fingerprint service's stand-ins as back-end rows' worlds, for both generations.
#pragma once
#include <cstdint>
#include <memory>

namespace qvrel {

// The current generation loaded, marked and on PATH, every verification accepted without
// its window; null when the stand-in did not load.
std::shared_ptr<void> FingerprintWorld();
// The legacy generation in the same way, its maker's logon variant answering with the
// typed password in a protected envelope: every read opens one.
std::shared_ptr<void> LegacyFingerprintWorld();
// The back-end was made over the stand-in of the world (its QVFPInit was called).
bool FingerprintServes(const std::shared_ptr<void>& world);
// Bytes the world's stand-in keeps in its own heap for its records.
int64_t FingerprintRecordBytes(const std::shared_ptr<void>& world);
// Blocks of secrets the world's stand-in handed out and got back unwiped.
int64_t FingerprintUnwipedBlocks(const std::shared_ptr<void>& world);
// In a child of a test that holds FingerprintWorld (LegacyFingerprintWorld): the folder on
// PATH and every verification of the process answered alike (the parent's marker stays
// in place).
std::shared_ptr<void> JoinFingerprintWorld();
std::shared_ptr<void> JoinLegacyFingerprintWorld();
// The legacy stand-in loaded in this process holds every read by protected password.
std::shared_ptr<void> HoldLegacyFingerprintReads();

}  // namespace qvrel
