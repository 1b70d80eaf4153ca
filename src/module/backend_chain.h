// The composition of the back-ends: which ones CreateSecretManager asks, in which order,
// and the order of their registration steps.
#pragma once
#include <windows.h>

#include <cstddef>

#include "QVStoreMan.h"

namespace qv {

// A back-end factory: a new object with no reference yet, or null when its service is
// absent. A service that is present but fails to start raises instead, which ends the
// creation: no later back-end is tried.
using BackEndFactory = ISecretMan* (*)();

// The boundary of CreateSecretManager over a chain of factories: the first object made
// is returned with one reference. A null last result gives E_OUTOFMEMORY; a raised COM
// error keeps its code, anything else raised (a plain failure code too) gives
// E_UNEXPECTED. *ppSecretMan is written only on success.
HRESULT CreateSecretManagerFrom(const BackEndFactory* pFactories, size_t cFactories, ISecretMan** ppSecretMan) noexcept;

// A static registration step of a back-end; its result is not the export's.
using RegistrationStep = HRESULT (*)();

// Runs every step in order whatever the others returned (or raised).
void RunRegistrationSteps(const RegistrationStep* pSteps, size_t cSteps) noexcept;

}  // namespace qv
