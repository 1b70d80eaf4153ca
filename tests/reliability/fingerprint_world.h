// The current fingerprint service's stand-in as a back-end row's world. Apart from
// backends.cpp: the stand-ins' control headers cannot share a translation unit.
#pragma once
#include <memory>

namespace qvrel {

// Loaded, marked and on PATH, every verification accepted without its window; null when
// the stand-in did not load.
std::shared_ptr<void> FingerprintWorld();
// The back-end was made over the stand-in of the world (its QVFPInit was called).
bool FingerprintServes(const std::shared_ptr<void>& world);
// In a child of a test that holds FingerprintWorld: the folder on PATH and every
// verification of the process accepted (the parent's marker stays in place).
std::shared_ptr<void> JoinFingerprintWorld();

}  // namespace qvrel
