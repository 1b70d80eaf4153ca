/* Control of the fingerprint service stand-in.
 *
 * Each generation of the stand-in is a folder of its own (the two QVFPApi.dll have the
 * same name): the current generation is QVFPApi.dll + QVFPApiUI.dll. Each QVFPApi.dll
 * exports its generation's entry points (src/fingerprint/fingerprint_service.h, which it
 * implements) and the control functions below, which a test reaches with GetProcAddress
 * on the loaded QVFPApi.dll (undecorated names). QVFPApiUI.dll imports QVFPApi.dll and
 * shares its state: load QVFPApi.dll first (as the component does), or have the folder on
 * PATH. One generation per process: a loaded QVFPApi.dll is handed out again by name.
 *
 * State. Per process, shared by every thread and by both libraries, behind one lock:
 * whether the service is initialised (QVFPInit minus QVFPTerm), the authentication handles,
 * the blocks handed out, one script per entry point, call counts and the call log. It lives
 * while QVFPApi.dll stays loaded: hold a reference for as long as it matters.
 *
 * Secrets are kept across processes, per user SID, in the registry of the current Windows
 * user: HKEY_CURRENT_USER\QVFP_STANDIN_STORE_KEY\<SID>, one REG_BINARY value per secret
 * name (names are compared without regard to letter case, as value names are), its
 * content protected with CryptProtectData for that Windows user. QVFPStandInClearSecrets
 * removes the whole key.
 *
 * After load and after QVFPStandInReset: nothing scripted, no entry failure, every count 0
 * and the log empty; the credential bits a verification grants are
 * QVFP_CREDENTIAL_FINGERPRINT; QVFPVerifyUserUI shows its window unless the environment
 * variable QVFP_STANDIN_VERIFY (read at load and at reset) is "accept" or "cancel".
 * A reset keeps the secrets, the live handles and blocks and whether QVFPInit was called.
 *
 * What the entry points do unless a script says otherwise (user: a string SID, form
 * QVFP_FORM_SID; anything else gives E_INVALIDARG, a text that is no SID
 * QVFP_E_INVALID_SID; a null name or out pointer E_POINTER):
 *   QVFPInit, QVFPTerm  count the service up and down; QVFPTerm without QVFPInit:
 *                     QVFP_E_NOT_INITIALIZED. Every other entry point (QVFPBufferFree
 *                     aside) answers QVFP_E_NOT_INITIALIZED while the count is 0.
 *   QVFPDoesSecretExist  1 when the user has the secret, 0 when not.
 *   QVFPCreateAuthentication  a new unverified handle for the user.
 *   QVFPDestroyAuthentication  ends it; an unknown handle: E_HANDLE (also for every other
 *                     call that takes one).
 *   QVFPVerifyUserUI  shows the window (caption, prompt, the user's account, OK/Cancel)
 *                     modally over hWndParent on the calling thread; OK verifies the
 *                     handle and grants the credential bits, Cancel gives QVFP_E_CANCELLED.
 *   QVFPGetAuthenticationInfo  dwReserved must be 0; a QVFP_AUTH_INFO block (freed with
 *                     QVFPBufferFree) with the handle's credential bits (0 while
 *                     unverified).
 *   QVFPReadSecretContent  needs a verified handle (QVFP_E_NOT_AUTHENTICATED); the content
 *                     in a new block (a block also for an empty content);
 *                     QVFP_E_NOT_FOUND when missing.
 *   QVFPReadSecretContentEx  needs a verified handle; count 0: E_INVALIDARG; fills every
 *                     entry: status S_OK, size and a new block, or QVFP_E_NOT_FOUND with
 *                     no data; returns S_OK. A null name (BSTR) is the empty name.
 *   QVFPWriteSecretContent  stores (replaces) the content, also on an unverified handle;
 *                     a null pbData with a non-zero cbData: E_POINTER.
 *   QVFPDeleteSecret  needs a verified handle; QVFP_E_NOT_FOUND when missing.
 *   QVFPBufferFree    ignores null; frees a block any library of the stand-in handed out,
 *                     noting first whether every byte of it was zero; anything else (a
 *                     block freed twice, a foreign pointer) is counted, not freed.
 * Out-parameters are null/0 on every failure.
 *
 * The legacy generation (folder legacy: QVFPApi.dll + QVSDApi.dll; folder legacy_minimal:
 * the same without QVFPAuthenticateWithPassword, QVFPAuthenticateWithPasswordEx and
 * QVSDVerifyLogonOEMUser) has no handles; a verification hands out a token for the user:
 *   QVSDVerifyUser    shows the window for the user (form QVFP_FORM_SID); OK: a new token
 *                     (never 0) bound to the user's SID, Cancel: QVFP_E_CANCELLED.
 *   QVSDVerifyLogonOEMUser  the maker's variant, by account (form QVFP_FORM_ACCOUNT,
 *                     DOMAIN\name; one that names no account: QVFP_E_NONE_MAPPED); answers
 *                     as QVFPStandInSetLogonAnswer says: by default the window, then a token
 *                     and no text.
 *   QVFPAuthenticate, QVFPAuthenticateEx  need a token bound to the user
 *                     (QVFP_E_NOT_AUTHENTICATED); read one secret (the empty name: S_OK
 *                     with no content, an authentication alone) or fill a bunch as
 *                     QVFPReadSecretContent(Ex) do. dwOptions is only logged.
 *   QVFPAuthenticateWithPassword(Ex)  the same with the password the logon variant last
 *                     handed out (QVFPStandInSetLogonAnswer); another one, or none set:
 *                     QVFP_E_WRONG_PASSWORD.
 *   QVFPWriteSecretContent, QVFPDeleteSecret  by user (form QVFP_FORM_SID), dwReserved 0
 *                     (else E_INVALIDARG); no verification needed.
 *
 * Every control function may be called from any thread, while other calls run.
 */
#pragma once
#include <windows.h>

/* The verification window: a dialog (#32770) with these controls besides IDOK and
 * IDCANCEL (OK is the default button). QVFP_IDC_SERVICE names the stand-in that shows it:
 * "Stand-in service: <generation> generation, <entry point>", e.g. "Stand-in service:
 * legacy generation, QVSDVerifyLogonOEMUser", so pictures of the generations differ. */
#define QVFP_IDC_PROMPT 1001
#define QVFP_IDC_USER 1002
#define QVFP_IDC_SERVICE 1003
#define QVFP_IDD_VERIFY 100
#define QVFP_DEFAULT_CAPTION L"Fingerprint verification"
#define QVFP_DEFAULT_PROMPT L"Place your finger on the sensor, or press OK to confirm."

#ifndef RC_INVOKED
#ifdef __cplusplus
extern "C" {
#endif

/* The entry points, for scripts, counts and the log. Both generations number their common
 * entry points alike. */
#define QVFP_ENTRY_INIT 1
#define QVFP_ENTRY_TERM 2
#define QVFP_ENTRY_DOES_SECRET_EXIST 3
#define QVFP_ENTRY_READ_SECRET_CONTENT 4
#define QVFP_ENTRY_READ_SECRET_CONTENT_EX 5
#define QVFP_ENTRY_WRITE_SECRET_CONTENT 6
#define QVFP_ENTRY_DELETE_SECRET 7
#define QVFP_ENTRY_BUFFER_FREE 8
#define QVFP_ENTRY_CREATE_AUTHENTICATION 9
#define QVFP_ENTRY_DESTROY_AUTHENTICATION 10
#define QVFP_ENTRY_VERIFY_USER_UI 11
#define QVFP_ENTRY_GET_AUTHENTICATION_INFO 12
/* The legacy generation's own entry points; its QVFPWriteSecretContent and
 * QVFPDeleteSecret (by user, not by handle) keep the numbers above. */
#define QVFP_ENTRY_AUTHENTICATE 20
#define QVFP_ENTRY_AUTHENTICATE_EX 21
#define QVFP_ENTRY_AUTHENTICATE_WITH_PASSWORD 22
#define QVFP_ENTRY_AUTHENTICATE_WITH_PASSWORD_EX 23
#define QVFP_ENTRY_SD_VERIFY_USER 24
#define QVFP_ENTRY_SD_VERIFY_LOGON_OEM_USER 25

/* Outcomes a script gives the next calls of an entry point. */
/* What the entry point does unless scripted (also: clears the script). */
#define QVFP_OUTCOME_DEFAULT 0
/* Returns the script's hr and does nothing else (any value, success codes included;
 * QVFPBufferFree frees nothing). */
#define QVFP_OUTCOME_FAIL 1
/* QVFP_E_CANCELLED, nothing done (a cancelled verification). */
#define QVFP_OUTCOME_CANCEL 2
/* RaiseException(code, 0, 0, NULL) out of the entry point, code = the script's hr, or
 * QVFP_EXCEPTION_CODE when hr is 0: a structured exception, which a caller can only
 * contain with a handler frame of its own (a C++ throw could not cross into a module with
 * its own runtime). Nothing of the stand-in is held while it propagates. Continued, the
 * call returns E_UNEXPECTED and has done nothing. */
#define QVFP_OUTCOME_RAISE 3
/* The call waits until QVFPStandInReleaseHeld or QVFPStandInReset (at most
 * QVFP_HOLD_LIMIT_MS), then does what it does by default. Counted and logged when it
 * starts waiting. */
#define QVFP_OUTCOME_HOLD 4
/* QVFPVerifyUserUI, QVSDVerifyUser, QVSDVerifyLogonOEMUser: verifies without showing the
 * window. */
#define QVFP_OUTCOME_ACCEPT 5
/* QVFPWriteSecretContent: returns the script's hr (0x80070002 or 0x800704DC as the
 * service does) unless the handle was verified after its last accepted write: a
 * verification is good for one write. */
#define QVFP_OUTCOME_UNTIL_VERIFIED 6

/* count of QVFPStandInScript: every call until the script is replaced or reset. */
#define QVFP_EVERY_CALL (-1)

#define QVFP_EXCEPTION_CODE 0xE0514650UL
#define QVFP_HOLD_LIMIT_MS 30000

/* Results of the stand-in's own refusals. */
#define QVFP_E_CANCELLED ((HRESULT)0x800704C7L)         /* HRESULT_FROM_WIN32(ERROR_CANCELLED) */
#define QVFP_E_NOT_FOUND ((HRESULT)0x80070002L)         /* HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) */
#define QVFP_E_NOT_AUTHENTICATED ((HRESULT)0x800704DCL) /* HRESULT_FROM_WIN32(ERROR_NOT_AUTHENTICATED) */
#define QVFP_E_NOT_INITIALIZED ((HRESULT)0x8007139FL)   /* HRESULT_FROM_WIN32(ERROR_INVALID_STATE) */
#define QVFP_E_INVALID_SID ((HRESULT)0x80070539L)       /* HRESULT_FROM_WIN32(ERROR_INVALID_SID) */
#define QVFP_E_WRONG_PASSWORD ((HRESULT)0x8007052EL)    /* HRESULT_FROM_WIN32(ERROR_LOGON_FAILURE) */
#define QVFP_E_NONE_MAPPED ((HRESULT)0x80070534L)       /* HRESULT_FROM_WIN32(ERROR_NONE_MAPPED) */

/* When QVFPApi.dll is unloaded (FreeLibrary of its last reference, not the end of the
 * process), it sets this environment variable of the process to QVFP_DETACHED_TERMINATED
 * when every QVFPInit had been matched by a QVFPTerm, else to QVFP_DETACHED_INITIALIZED:
 * whoever released the library last can tell whether it terminated the service first. */
#define QVFP_STANDIN_DETACHED_VARIABLE L"QVFP_STANDIN_DETACHED"
#define QVFP_DETACHED_TERMINATED L"terminated"
#define QVFP_DETACHED_INITIALIZED L"initialized"

/* Where the secrets are kept, under HKEY_CURRENT_USER. */
#define QVFP_STANDIN_STORE_KEY L"Software\\QVStoreManStandIns\\Fingerprint\\Secrets"

/* The block QVFPGetAuthenticationInfo hands out. */
typedef struct QVFP_AUTH_INFO { /* NOLINT(modernize-use-using): the header stays valid C */
    DWORD cbSize;               /* sizeof(QVFP_AUTH_INFO) */
    DWORD verified;             /* 1 when the handle is verified */
    DWORD credentials;          /* QVFP_CREDENTIAL_* bits (offset 8) */
    DWORD reserved;
} QVFP_AUTH_INFO;

/* One call, as the log keeps it. Texts are cut to QVFP_MAX_TEXT - 1 characters; what an
 * entry point does not take is 0 or empty. */
#define QVFP_MAX_TEXT 260
#define QVFP_CALL_NULL_USER 0x01u  /* the user text was null */
#define QVFP_CALL_NULL_NAME 0x02u  /* the secret name (a bunch: some entry's) was null */
#define QVFP_CALL_NULL_OUT 0x04u   /* an out pointer (or the blob, the entries) was null */
#define QVFP_CALL_VERIFIED 0x08u   /* the handle was verified when the call came in */
#define QVFP_CALL_WINDOW 0x10u     /* the verification window was shown */
#define QVFP_CALL_DIRTY_ENTRY 0x20u /* a bunch entry was not zeroed on entry */
#define QVFP_CALL_SCRIPTED 0x40u   /* a script decided the outcome */
#define QVFP_RESULT_RAISED ((HRESULT)0xE0514650L) /* result of a call that raised */
typedef struct QVFPCallRecord { /* NOLINT(modernize-use-using): the header stays valid C */
    LONG entry;                 /* QVFP_ENTRY_* */
    DWORD threadId;
    HRESULT result;             /* what the call returned (QVFPBufferFree: S_OK unless scripted) */
    DWORD flags;                /* QVFP_CALL_* */
    UINT_PTR handle;            /* the handle passed, or handed out by QVFPCreateAuthentication;
                                   the block QVFPBufferFree received */
    UINT_PTR window;            /* hWndParent */
    DWORD form;                 /* the user's form */
    DWORD count;                /* the count of a bunch; dwReserved of QVFPGetAuthenticationInfo */
    DWORD size;                 /* the content written, or read and handed out */
    DWORD token;                /* legacy: the token passed or handed out */
    DWORD options;              /* legacy: dwOptions */
    WCHAR user[QVFP_MAX_TEXT];
    WCHAR name[QVFP_MAX_TEXT];  /* the secret name; a bunch's names joined with '\n' */
    WCHAR caption[QVFP_MAX_TEXT];
    WCHAR text[QVFP_MAX_TEXT];
} QVFPCallRecord;
/* The log keeps the latest calls; older ones are dropped (their indexes stay counted). */
#define QVFP_LOG_LIMIT 4096

/* What a block handed out became. */
#define QVFP_BLOCK_UNKNOWN 0      /* never handed out (or forgotten at a reset) */
#define QVFP_BLOCK_LIVE 1         /* handed out, not freed */
#define QVFP_BLOCK_FREED_ZEROED 2 /* freed; every byte was zero when it came back */
#define QVFP_BLOCK_FREED_DIRTY 3  /* freed; it still held data */

typedef struct QVFPStatus { /* NOLINT(modernize-use-using): the header stays valid C */
    LONG initCount;     /* QVFPInit minus QVFPTerm that succeeded (not changed by a reset) */
    LONG liveHandles;   /* handles not destroyed (not changed by a reset) */
    LONG liveBlocks;    /* blocks handed out and not freed (not changed by a reset) */
    LONG blocksHanded;  /* since the last reset: blocks handed out */
    LONG blocksFreed;   /* freed, and of those: */
    LONG freedZeroed;   /*   every byte zero when they came back */
    LONG badFrees;      /* pointers QVFPBufferFree did not know (double frees included) */
    LONG windowsShown;  /* verification windows shown */
    LONG secretsFreedDirty; /* freed blocks of a secret's content that still held data */
    /* Bytes the stand-in's own records (log, handles, blocks, tokens, scripts) take now:
     * they live in a heap of the stand-in's own, apart from the blocks it hands out, so
     * that the rest of the process's heap use is its caller's. */
    SIZE_T recordBytes;
} QVFPStatus;

/* Back to the state after load (see above); held calls go on. */
HRESULT WINAPI QVFPStandInReset(void);
/* The next count calls of the entry point (QVFP_EVERY_CALL: all) get outcome with hr; a
 * script replaces the entry point's earlier one; count 0 clears it. E_INVALIDARG for an
 * entry point this generation lacks, an unknown outcome, or an outcome the entry point
 * does not take (ACCEPT: QVFPVerifyUserUI only; UNTIL_VERIFIED: the write only). */
HRESULT WINAPI QVFPStandInScript(LONG entry, LONG outcome, HRESULT hr, LONG count);
/* The next count bunch reads give the entry at index (0-based) the status (negative) and
 * no data; the other entries are filled as usual. count 0 clears it. E_INVALIDARG for a
 * negative index or a status that is not a failure. */
HRESULT WINAPI QVFPStandInScriptEntry(LONG index, HRESULT status, LONG count);
/* The credential bits a verification grants (QVFP_CREDENTIAL_*, any bits). */
HRESULT WINAPI QVFPStandInSetCredentialBits(DWORD bits);
/* Lets every held call go on. */
HRESULT WINAPI QVFPStandInReleaseHeld(void);
/* Calls of the entry point since the last reset, scripted ones included (-1: unknown). */
LONG WINAPI QVFPStandInCallCount(LONG entry);
/* Calls logged since the last reset (dropped ones included). */
LONG WINAPI QVFPStandInLogSize(void);
/* The index-th call since the last reset: S_OK; S_FALSE when it was dropped or is not
 * there (*pRecord zeroed); E_POINTER for a null pRecord. */
HRESULT WINAPI QVFPStandInLogEntry(LONG index, QVFPCallRecord* pRecord);
/* Counters and what is alive; E_POINTER for null. */
HRESULT WINAPI QVFPStandInGetStatus(QVFPStatus* pStatus);
/* QVFP_BLOCK_* of the last block handed out at that address. */
LONG WINAPI QVFPStandInBlockState(const void* pBlock);
/* Whether the handle exists (1), and is verified (2 with it); 0 for an unknown one. */
LONG WINAPI QVFPStandInHandleState(UINT_PTR handle);
/* Reads a stored secret without any handle: *pcbContent gets its length, pbContent the
 * bytes when *pcbContent was large enough on entry. S_OK; QVFP_E_NOT_FOUND when missing;
 * HRESULT_FROM_WIN32(ERROR_MORE_DATA) when pbContent is null or too small for a
 * non-empty content; E_POINTER for a null pcbContent. */
HRESULT WINAPI QVFPStandInReadSecret(LPCWSTR pszUserSid, LPCWSTR pszName, BYTE* pbContent, DWORD* pcbContent);
/* Stores a secret as QVFPWriteSecretContent would; a null pbContent with cbContent 0
 * deletes it (S_OK also when there was none). */
HRESULT WINAPI QVFPStandInPutSecret(LPCWSTR pszUserSid, LPCWSTR pszName, const BYTE* pbContent, DWORD cbContent);
/* Removes every stored secret of every user (the whole store key). */
HRESULT WINAPI QVFPStandInClearSecrets(void);

/* Legacy generation only. What QVSDVerifyLogonOEMUser answers from now on (until a reset,
 * which restores what the environment says: QVFP_STANDIN_LOGON "notimpl", or "password"
 * with the password in QVFP_STANDIN_PASSWORD; QVFP_LOGON_TOKEN otherwise): */
#define QVFP_LOGON_TOKEN 0           /* the window, then a token and no text */
#define QVFP_LOGON_PASSWORD 1        /* the window, then no token and the protected text */
#define QVFP_LOGON_NOT_IMPLEMENTED 2 /* E_NOTIMPL at once, no window */
/* The protected text: Base64 of a "QVOA" envelope keyed for the calling process, right
 * or damaged on purpose. */
#define QVFP_ENVELOPE_GOOD 0
#define QVFP_ENVELOPE_WRONG_MAGIC 1
#define QVFP_ENVELOPE_VERSION_5 2
#define QVFP_ENVELOPE_ONE_ELEMENT 3  /* a payload of the IV alone */
#define QVFP_ENVELOPE_SHORT_IV 4     /* a 7-byte IV */
#define QVFP_ENVELOPE_LONG 5         /* the password, a NUL and 4 MB more of ciphertext */
/* pszPassword: the password the protected text holds, and the one the password entries
 * accept (null: none). E_INVALIDARG for an unknown answer or envelope. */
HRESULT WINAPI QVFPStandInSetLogonAnswer(LONG answer, LONG envelope, LPCWSTR pszPassword);

#ifdef __cplusplus
}
#endif
#endif /* RC_INVOKED */
