/* Control of the credential-manager stand-in, QVCredManStandIn.dll.
 *
 * The stand-in is an in-process COM server (ThreadingModel Apartment) with the
 * authenticator class {EC81FC55-B513-4645-9633-2978EC264F33} (IUserAuthenticator) and
 * the verifier class {9D4E9CBE-0F6C-4D49-BD04-3A0BF8371800} (IUserVerifier). Besides
 * DllGetClassObject, DllCanUnloadNow, DllRegisterServer and DllUnregisterServer it
 * exports the functions below, which a test reaches with GetProcAddress on the loaded
 * DLL (the names are undecorated).
 *
 * Store. The registered applications and the secrets per application and name (each
 * with the key it was stored with) are kept as the service keeps them: per Windows user,
 * in HKEY_CURRENT_USER\QVSI_STORE_KEY, a key per application and a REG_BINARY value per
 * secret holding its key and content protected with CryptProtectData for that user.
 * Every process of the user sees them, and they outlive the process that stored them
 * and the unloading of the DLL (CoFreeUnusedLibraries). Application and secret names are
 * compared without regard to letter case.
 *
 * State. The rest is one state per process, shared by every object and every thread,
 * guarded by one lock: the logged-in user, the user Login logs in, the credential
 * identifiers Authenticate replies, one script per method, call counts and the
 * arguments of each method's last call. It is NOT shared between processes, and it
 * lives as long as the DLL stays loaded: hold a reference (LoadLibrary) for as long as
 * the scripts and counts matter, CoFreeUnusedLibraries may unload it otherwise.
 *
 * After load: the Windows account name of the process (GetUserNameW) is logged in and is
 * the user Login logs in; Authenticate replies one identifier, QVSI_CREDENTIAL_PASSWORD;
 * no scripts; every count 0 and no last arguments; the store as it was left.
 * QVStandInReset gives the same and also empties the store: no application is
 * registered and no secret stored, for every process of the user.
 *
 * What the methods do unless a script says otherwise:
 *   LoggedInUserName  the logged-in user; QVSI_E_NOT_LOGGED_ON when nobody is.
 *   Authenticate      the user (VT_BSTR) must be the logged-in one (letter case aside),
 *                     else QVSI_E_LOGON_FAILURE (nobody logged in: QVSI_E_NOT_LOGGED_ON);
 *                     the out VARIANT gets VT_ARRAY|VT_BSTR of the configured
 *                     identifiers (QVStandInSetCredentials).
 *   RegisterApplication  registers (again: S_OK).
 *   UnregisterApplication  removes the application and its secrets; QVSI_E_NOT_FOUND
 *                     when it is not registered.
 *   RegisterSecret    stores (replaces) the content with the key passed; length 0 with a
 *                     null address removes the secret (S_OK also when there was none);
 *                     QVSI_E_NOT_FOUND when the application is not registered; a null
 *                     key or content address with a non-zero length: E_POINTER.
 *   AuthenticateSecret  the user must be logged in (QVSI_E_NOT_LOGGED_ON); the name
 *                     VARIANT must be VT_BSTR (E_INVALIDARG); a missing application or
 *                     secret gives QVSI_E_NOT_FOUND; a key other than the one the secret
 *                     was stored with (length or bytes) gives QVSI_E_BAD_KEY; otherwise
 *                     the content in a CoTaskMemAlloc buffer (the caller frees it with
 *                     CoTaskMemFree; an empty content still gets a buffer).
 *   IsSecretRegistered  S_OK with VARIANT_TRUE or VARIANT_FALSE (an unregistered
 *                     application has no secrets).
 *   Login             logs in the login user (QVStandInSetLoginUser) and returns the name.
 *   Validate          the user must be the logged-in one (letter case aside), else
 *                     QVSI_E_LOGON_FAILURE; returns the name as the stand-in holds it.
 * Out BSTRs and buffers are null (lengths 0) on every failure. The out VARIANTs of
 * RegisterSecret and AuthenticateSecret are left as passed. Null out pointers: E_POINTER.
 * Positions the contract leaves unused are real methods that return E_NOTIMPL.
 *
 * Every control function may be called from any thread, before or after objects exist.
 */
#pragma once
#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The methods, numbered by their vtable positions; the verifier's are 100 + position. */
#define QVSI_LOGGED_IN_USER_NAME 8
#define QVSI_AUTHENTICATE 9
#define QVSI_REGISTER_APPLICATION 11
#define QVSI_UNREGISTER_APPLICATION 12
#define QVSI_REGISTER_SECRET 13
#define QVSI_AUTHENTICATE_SECRET 14
#define QVSI_IS_SECRET_REGISTERED 15
#define QVSI_LOGIN 107
#define QVSI_VALIDATE 111
/* Release (position 2) when it ends an object, of an authenticator and of a verifier:
 * counted, and only the outcomes RAISE and FAULT do anything there, after the object is
 * gone (a server whose destructor raises). */
#define QVSI_RELEASE 2
#define QVSI_VERIFIER_RELEASE 102
/* The creation of an object (the class factory's CreateInstance), of an authenticator
 * and of a verifier: counted; FAIL returns the script's hr and creates nothing, RAISE and
 * FAULT happen before the object is made (a server whose constructor raises); the other
 * outcomes create as usual. */
#define QVSI_CREATE 0
#define QVSI_VERIFIER_CREATE 100

/* Outcomes a script gives the next calls of a method. */
/* What the method does unless scripted (also: the script is cleared). */
#define QVSI_OUTCOME_DEFAULT 0
/* Returns the script's hr and does nothing else (out-parameters null or 0). Any value,
 * so a success code such as S_FALSE can be returned too. */
#define QVSI_OUTCOME_FAIL 1
/* The user cancelled the stand-in's verification: QVSI_E_CANCELLED, nothing done. */
#define QVSI_OUTCOME_CANCEL 2
/* RaiseException(code, 0, 0, NULL) out of the method, code = the script's hr, or
 * QVSI_EXCEPTION_CODE when hr is 0. A structured exception, because it is what reaches
 * a caller with a runtime of its own: a C++ throw cannot unwind out of this DLL into
 * another module built with a static runtime (each module's unwinder knows only its own
 * frames; the throw ends in std::terminate), so C++ catch (...) does not see either
 * kind. Catch it with a structured handler (a vectored handler, or a handler frame on
 * the thread). The exception is continuable: when a handler continues execution, the
 * method returns E_UNEXPECTED and has done nothing. */
#define QVSI_OUTCOME_RAISE 3
/* Succeeds (S_OK) but hands out nothing: BSTR null, VARIANT VT_EMPTY, and for
 * AuthenticateSecret a null buffer with the stored content's length (0 when the secret
 * is missing); IsSecretRegistered leaves the VARIANT_BOOL as passed; the rest succeed
 * without doing their work. */
#define QVSI_OUTCOME_EMPTY_REPLY 4
/* The call waits until QVStandInReleaseHeld or QVStandInReset (at most
 * QVSI_HOLD_LIMIT_MS), then does what it does by default. The call is counted, and its
 * arguments recorded, when it starts waiting, so a test can wait for the count. */
#define QVSI_OUTCOME_HOLD 5

/* Writes to QVSI_FAULT_ADDRESS, which is never mapped: an access violation
 * (0xC0000005) out of the method. Continuing it is not possible. */
#define QVSI_OUTCOME_FAULT 6
#define QVSI_FAULT_ADDRESS 0x00000010UL

/* count of QVStandInScript: every call until the script is replaced or reset. */
#define QVSI_EVERY_CALL (-1)

#define QVSI_EXCEPTION_CODE 0xE0515343UL
#define QVSI_HOLD_LIMIT_MS 30000

/* Results of the stand-in's own refusals. */
#define QVSI_E_CANCELLED ((HRESULT)0x800704C7L)     /* HRESULT_FROM_WIN32(ERROR_CANCELLED) */
#define QVSI_E_NOT_LOGGED_ON ((HRESULT)0x800704DDL) /* HRESULT_FROM_WIN32(ERROR_NOT_LOGGED_ON) */
#define QVSI_E_LOGON_FAILURE ((HRESULT)0x8007052EL) /* HRESULT_FROM_WIN32(ERROR_LOGON_FAILURE) */
#define QVSI_E_NOT_FOUND ((HRESULT)0x80070490L)     /* HRESULT_FROM_WIN32(ERROR_NOT_FOUND) */
#define QVSI_E_BAD_KEY ((HRESULT)0x80090003L)       /* NTE_BAD_KEY */

/* Authenticate's default identifier: a password was used. */
#define QVSI_CREDENTIAL_PASSWORD L"{7D04D4FE-764B-473B-90AE-4E8E2DE5A8E1}"

/* The store's key under HKEY_CURRENT_USER. */
#define QVSI_STORE_KEY L"Software\\QVStoreManStandIns\\CredentialManager\\Applications"

#define QVSI_MAX_TEXT 260
#define QVSI_MAX_KEY 64

/* What the last call of a method received. Texts are cut to QVSI_MAX_TEXT - 1
 * characters; arguments a method does not have are 0, empty or QVSI_NONE. */
#define QVSI_NONE (-1)
typedef struct QVStandInArguments { /* NOLINT(modernize-use-using): the header stays valid C */
    DWORD threadId;      /* the calling thread */
    LONG apartmentType;  /* CoGetApartmentType of that thread (APTTYPE_STA 0, APTTYPE_MTA 1,
                            APTTYPE_MAINSTA 3, ...), QVSI_NONE when it is in no apartment */
    LONG window;         /* the window argument */
    LONG flags;          /* Authenticate, Validate: 6th/2nd argument; RegisterSecret,
                            AuthenticateSecret: 5th */
    LONG reserved1;      /* the zero arguments, in order: Authenticate 2nd and 3rd,
                            RegisterApplication 2nd and 3rd, Login 2nd, Validate 4th */
    LONG reserved2;
    WCHAR application[QVSI_MAX_TEXT]; /* the application name */
    BOOL applicationNull;             /* it was a null BSTR */
    WCHAR name[QVSI_MAX_TEXT]; /* the secret name (RegisterSecret, AuthenticateSecret,
                                  IsSecretRegistered) or user name (Authenticate, Validate) */
    LONG nameType;             /* the vt of a name passed as VARIANT (Authenticate,
                                  AuthenticateSecret), VT_BSTR (8) for a BSTR argument,
                                  QVSI_NONE when the method has no name or the pointer was null */
    LONG outVariantType;       /* the vt, on entry, of the out VARIANT (Authenticate,
                                  RegisterSecret, AuthenticateSecret), QVSI_NONE when null
                                  or absent */
    ULONG keyLength;           /* the key (RegisterSecret, AuthenticateSecret) */
    BOOL keyNull;
    BYTE key[QVSI_MAX_KEY];    /* its first bytes, up to QVSI_MAX_KEY */
    ULONG contentLength;       /* RegisterSecret's content */
    BOOL contentNull;
    BOOL outNull;              /* an out pointer of the method was null */
} QVStandInArguments;

/* Back to the state after load with an empty store (see above); held calls are
 * released. A failure to empty the store is its result. */
HRESULT WINAPI QVStandInReset(void);
/* The logged-in user; null: nobody is logged in. */
HRESULT WINAPI QVStandInSetLoggedInUser(LPCWSTR pszUser);
/* The user Login logs in; null: the Windows account name of the process. */
HRESULT WINAPI QVStandInSetLoginUser(LPCWSTR pszUser);
/* The identifiers Authenticate replies, as VT_ARRAY|VT_BSTR in this order; cIds 0 gives
 * an empty array (no elements); a null ppszIds makes the reply VT_EMPTY. */
HRESULT WINAPI QVStandInSetCredentials(const LPCWSTR* ppszIds, ULONG cIds);
/* The next count calls of method (QVSI_EVERY_CALL: all of them) get outcome with hr; a
 * script replaces the method's earlier one; count 0 clears it. E_INVALIDARG for an
 * unknown method or outcome. */
HRESULT WINAPI QVStandInScript(LONG method, LONG outcome, HRESULT hr, LONG count);
/* Calls of the method since the last reset, scripted ones included (-1: unknown method). */
LONG WINAPI QVStandInCallCount(LONG method);
/* The arguments of the method's last call: S_OK, S_FALSE when it was not called since
 * the last reset (*pArgs then zeroed), E_INVALIDARG for an unknown method or null pArgs. */
HRESULT WINAPI QVStandInLastArguments(LONG method, QVStandInArguments* pArgs);
/* Lets every held call go on (QVSI_OUTCOME_HOLD). */
HRESULT WINAPI QVStandInReleaseHeld(void);
/* TRUE when the application is registered. */
BOOL WINAPI QVStandInIsApplicationRegistered(LPCWSTR pszApplication);
/* Reads a stored secret without any key or verification: *pcbContent gets its length;
 * pbContent gets the bytes when *pcbContent was large enough on entry. S_OK;
 * QVSI_E_NOT_FOUND when missing; HRESULT_FROM_WIN32(ERROR_MORE_DATA) when pbContent is
 * null or too small for a non-empty content (ask the length that way); E_POINTER for a
 * null pcbContent. */
HRESULT WINAPI QVStandInReadSecret(LPCWSTR pszApplication, LPCWSTR pszName, BYTE* pbContent, ULONG* pcbContent);
/* Stores a secret as RegisterSecret would, registering the application when needed. */
HRESULT WINAPI QVStandInPutSecret(LPCWSTR pszApplication, LPCWSTR pszName, const BYTE* pbKey, ULONG cbKey,
                                  const BYTE* pbContent, ULONG cbContent);
/* Objects of both classes alive now (class factories not counted). */
LONG WINAPI QVStandInObjectCount(void);

#ifdef __cplusplus
}
#endif
