// The stand-in's COM objects and their class factories.
#pragma once
#include <windows.h>
#include <unknwn.h>

namespace qvsi {

// Objects alive now, and server locks (IClassFactory::LockServer).
LONG ObjectCount() noexcept;
LONG LockCount() noexcept;

// The class factory of CLSID_UserAuthenticator or CLSID_UserVerifier (not AddRef'ed:
// static objects), null for any other class.
IClassFactory* FactoryOf(REFCLSID clsid) noexcept;

}  // namespace qvsi
