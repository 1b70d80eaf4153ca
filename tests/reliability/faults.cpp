// Faults injected into the component's own imports: every allocation along an operation
// failing in turn, the registry refusing to create or set, and stored values damaged
// behind the component's back.
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "common/handle.h"
#include "common/regkey.h"
#include "testing/failing_allocation.h"
#include "testing/import_patch.h"
#include "testing/registry_sandbox.h"
#include "testing/variant_arrays.h"
#include "testing/wait.h"
#include "tests/reliability/reliability.h"

namespace qvtest {
namespace {

// Runs secret-manager operations against a back-end while its allocations, registry calls or data
// protection fail, or after its stored bytes were altered, and checks both the answer and what the
// store then holds. Each table takes a driver that supplies the object, the module and the
// back-end's expectations, and starts each case from the same two secrets, "Kept" and "Other".
// Faults are switched on just around the calls under test. Reads come back as text, either the
// secret's bytes or "<read failed 0x...>", so one string comparison covers both outcomes. The
// failure code and the allocation counters are process-wide, so cases have to run one after
// another.
const std::string kKept = "kept";
const std::string kNew = "new!";


// Passes the bytes with their length and no terminator, straight to the object. An operation that
// has to go through CallUnderFault wraps this call itself.
HRESULT Write(ReliabilityDriver& d, LPCWSTR name, const std::string& content) {
    return d.Object()->WriteSecretContent(nullptr, nullptr, nullptr, d.Sid().c_str(), name,
                                          static_cast<DWORD>(content.size()),
                                          reinterpret_cast<const BYTE*>(content.data()));
}

// Every case needs this first, since operations delete or overwrite "Kept". A failing ASSERT in
// here leaves this function only; the caller carries on with the test already marked as failed.
void Arrange(ReliabilityDriver& d) {
    d.Clear();
    ASSERT_EQ(S_OK, Write(d, L"Kept", kKept));
    ASSERT_EQ(S_OK, Write(d, L"Other", "other"));
}


// One row of the allocation table. run reduces its operation to S_OK or a failing HRESULT, so the
// table can treat reads, writes and queries alike. An empty keptAfter means that "Kept" must be
// gone.
struct Operation {
    const char* what;
    // Runs the operation once (its outputs released through the component).
    std::function<HRESULT(ReliabilityDriver&)> run;
    // After a success: what the store must hold.
    std::string keptAfter;
    // Also selects the looser check after a failure: such an operation may have written part of
    // its secrets, where the others must leave the store as it was.
    bool otherNew;  // "Other" reads kNew afterwards
    // Only the calling thread's allocations fail. A thread's first C++ exception takes
    // per-thread memory of the static runtime (its emulated thread-local storage), which
    // ends the process when it cannot be had: the chain's credential-manager factory
    // starts a worker that fails at once when the credential manager is absent.
    bool callerOnly = false;
};

// The lambdas hold the name and content arrays through shared pointers, so the VARIANTs passed to
// the component stay valid after this function returns and for as long as an Operation lives.
std::vector<Operation> Operations() {
    auto names = std::make_shared<NameArray>(std::vector<std::wstring>{L"Kept", L"Other"});
    auto contents = std::make_shared<ContentArray>(std::vector<std::string>{kNew, kNew});
    return {
        {"Authenticate",
         [](ReliabilityDriver& d) {
             DWORD flags = 0;
             return d.CallUnderFault([&] {
                 return d.Object()->Authenticate(nullptr, nullptr, nullptr, d.Sid().c_str(), 0, &flags);
             });
         },
         kKept, false},
        {"AuthenticateAndGetSecretContent",
         [](ReliabilityDriver& d) {
             const std::string bytes = ReadSecret(d, L"Kept", true);
             // rfind at position 0 is a test for the prefix. "<read failed " has 13 characters, so
             // substr(13, 10) cuts "0x80070002" out of "<read failed 0x80070002>"; stoul accepts
             // the 0x in base 16, and the cast turns it back into the failing HRESULT.
             if (bytes.rfind("<read failed 0x", 0) == 0)
                 return static_cast<HRESULT>(std::stoul(bytes.substr(13, 10), nullptr, 16));
             EXPECT_TRUE(SameSecret(kKept, bytes));
             return S_OK;
         },
         kKept, false},
        {"WriteSecretContent",
         [](ReliabilityDriver& d) { return d.CallUnderFault([&] { return Write(d, L"Kept", kNew); }); }, kNew,
         false},
        {"DoesSecretExist",
         [](ReliabilityDriver& d) {
             const HRESULT hr = d.CallUnderFault([&] { return d.Object()->DoesSecretExist(d.Sid().c_str(), L"Kept"); });
             // A success code other than QV_S_SECRET_EXISTS would deny a secret that is there, so
             // it becomes E_FAIL instead of passing as S_OK. Real failures go through unchanged.
             return hr == QV_S_SECRET_EXISTS ? S_OK : FAILED(hr) ? hr : E_FAIL;
         },
         kKept, false},
        {"DeleteSecret",
         [](ReliabilityDriver& d) {
             return d.CallUnderFault([&] {
                 return d.Object()->DeleteSecret(nullptr, nullptr, nullptr, d.Sid().c_str(), L"Kept");
             });
         },
         "", false},
        {"AuthenticateAndGetSecretBunch",
         [names](ReliabilityDriver& d) {
             qv::CComVariant out;
             DWORD flags = 0;
             const HRESULT hr = d.CallUnderFault([&] {
                 return d.Object()->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, d.Sid().c_str(), 0,
                                                                  names->v, out.Receive(), &flags);
             });
             if (SUCCEEDED(hr)) {
                 EXPECT_EQ(VT_ARRAY | VT_VARIANT, out.Get().vt);
                 // A read that fails for want of memory is a secret not read: VT_EMPTY.
                 if (out.Get().vt == (VT_ARRAY | VT_VARIANT)) {
                     // "Kept" is the first of the names, so its value is element 0.
                     const VARIANT& kept = static_cast<const VARIANT*>(out.Get().parray->pvData)[0];
                     if (kept.vt != VT_EMPTY) {
                         EXPECT_EQ(kKept, Bytes(kept));
                     }
                 }
             }
             return hr;
         },
         kKept, false},
        {"CreateSecretManager",
         [](ReliabilityDriver& d) {
             using Create = HRESULT(WINAPI*)(ISecretMan**);
             auto create = reinterpret_cast<Create>(
                 reinterpret_cast<void*>(::GetProcAddress(d.Module(), "CreateSecretManager")));
             Out<ISecretMan*> object;
             const HRESULT hr = create(object.put());
             if (FAILED(hr)) {
                 // On failure the caller's pointer must not have been written. On success the
                 // first Release has to return 0, which shows that the new object came with
                 // exactly one reference.
                 EXPECT_TRUE(Untouched("object", object));
             } else {
                 EXPECT_EQ(0u, object.value->Release());
             }
             return hr;
         },
         kKept, false, true},
        {"StringSidFromUserName and UserNameFromStringSid",
         [](ReliabilityDriver& d) {
             using Convert = HRESULT(WINAPI*)(LPCWSTR, BSTR*);
             auto sidOf = reinterpret_cast<Convert>(
                 reinterpret_cast<void*>(::GetProcAddress(d.Module(), "StringSidFromUserName")));
             auto nameOf = reinterpret_cast<Convert>(
                 reinterpret_cast<void*>(::GetProcAddress(d.Module(), "UserNameFromStringSid")));
             // S-1-5-18 is the well-known SID of the local system account, so the two conversions
             // are each other's inverse. The first failure ends the loop; by then the string of an
             // earlier success has been freed and nothing is left to release.
             for (auto [convert, text] : {std::pair<Convert, LPCWSTR>{sidOf, L"SYSTEM"}, {nameOf, L"S-1-5-18"}}) {
                 Out<BSTR> out;
                 const HRESULT hr = convert(text, out.put());
                 if (FAILED(hr)) {
                     EXPECT_TRUE(Untouched("out", out));
                     return hr;
                 }
                 ::SysFreeString(out.value);
             }
             return S_OK;
         },
         kKept, false},
        {"WriteSecretBunch",
         [names, contents](ReliabilityDriver& d) {
             // Both names receive kNew in one call, in the order "Kept", "Other". The check after
             // a failed run depends on that order.
             return d.CallUnderFault([&] {
                 return d.Object()->WriteSecretBunch(nullptr, nullptr, nullptr, d.Sid().c_str(), names->v,
                                                     contents->v);
             });
         },
         kNew, true},
    };
}

// What an operation may answer when an allocation of its own fails: the allocation
// failure itself, or E_UNEXPECTED where the failure came as the C++ runtime's exception.
// The credential manager's worker that cannot go on ends, and its callers get E_ABORT.
bool AllocationResult(ReliabilityDriver& d, HRESULT hr) {
    // S_OK belongs here because an operation may get by without the allocation that failed. The
    // driver can add answers peculiar to its back-end.
    return hr == S_OK || hr == E_OUTOFMEMORY || hr == E_UNEXPECTED || hr == E_ABORT || d.AllocationFailureAnswer(hr);
}

}  // namespace

// For each operation, a run without faults counts the allocations, then further runs repeat it
// with the n-th one failing. With a count of 5, n goes from 1 to 5 and Sampled decides which
// positions are tried. Every tried position runs twice, which separates a leak from state that is
// made once and kept.
void AllocationFailureTable(ReliabilityDriver& d) {
    FailingAllocation failing(d.Module(), FailingAllocation::kEveryAllocator);
    ASSERT_TRUE(failing.applied());
    long tried = 0;
    for (const Operation& op : Operations()) {
        SCOPED_TRACE(std::string(d.BackEnd()) + ", " + op.what);
        // Warm-up: what the module makes once and keeps (its caches) is made here.
        Arrange(d);
        ASSERT_EQ(S_OK, op.run(d));
        // The warm-up has changed the store: after DeleteSecret, for instance, "Kept" is gone and
        // the counted run would not find it.
        Arrange(d);
        const DWORD thread = op.callerOnly ? ::GetCurrentThreadId() : 0;
        // Position 0 makes no allocation fail, so this run only counts. It must succeed, or the
        // count would cover just part of the operation's path.
        FailingAllocation::CountFrom(0, false, thread);
        ASSERT_EQ(S_OK, op.run(d));
        FailingAllocation::StopCounting();
        const long count = FailingAllocation::Counted();
        // The wait, up to a second, gives worker threads time to release blocks after the call has
        // returned.
        WaitUntil([] { return FailingAllocation::LiveBlocks().empty(); }, 1000);
        EXPECT_TRUE(FailingAllocation::LiveBlocks().empty())
            << "a successful run left blocks behind: " << FailingAllocation::LiveBlockText();
        // Some operations only call the service, which allocates for itself.
        for (long n = 1; n <= count; ++n) {
            if (!Sampled(n, count, 8)) continue;
            SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(count));
            Arrange(d);
            // Taken before the fault is armed, so that reading the state neither uses up the n-th
            // allocation nor fails by it.
            const std::string before = State(d);
            FailingAllocation::CountFrom(n, false, thread);
            const HRESULT hr = op.run(d);
            FailingAllocation::StopCounting();
            ++tried;
            qvrel::Count(qvrel::kFaultsInjected, 2);  // this run and the one again below
            EXPECT_TRUE(AllocationResult(d, hr)) << Hex(hr);
            // A leak grows with every run; what a first failure makes once and keeps (a
            // cache made again, a worker's own state) does not. So the same failure again:
            // the blocks still held must not have grown.
            const std::string after = State(d);
            // The limit for the second run. If 2 blocks are held here and 3 after the repeat, the
            // failure leaks on each run; if it is 2 again, they were made once and kept.
            const size_t held = FailingAllocation::LiveBlocks().size();
            // The second run needs the same starting store as the first. From here on ReadSecret
            // sees what the second run left, while before and after describe the first, so the
            // checks below count on the same failure having the same effect both times.
            Arrange(d);
            FailingAllocation::CountFrom(n, true, thread);
            const HRESULT again = op.run(d);
            FailingAllocation::StopCounting();
            EXPECT_TRUE(AllocationResult(d, again)) << Hex(again);
            // A worker thread may still be releasing what it held when the call returns.
            WaitUntil([&] { return FailingAllocation::LiveBlocks().size() <= held; }, 1000);
            EXPECT_LE(FailingAllocation::LiveBlocks().size(), held)
                << "blocks left behind by each run: " << FailingAllocation::LiveBlockText();
            if (FAILED(hr) && op.otherNew) {
                // A bunch write keeps what it wrote before the failed write: each secret is
                // old or new as a whole, in the order of the names.
                const std::string kept = ReadSecret(d, L"Kept", true), other = ReadSecret(d, L"Other", true);
                EXPECT_TRUE(kept == kKept || kept == kNew) << kept;
                // "Other" comes second in the bunch, so it can be new only if "Kept" is new as
                // well. Old "Kept" with new "Other" would mean that the order was not followed.
                EXPECT_TRUE(other == "other" || (other == kNew && kept == kNew)) << other;
            } else if (FAILED(hr)) {
                EXPECT_EQ(before, after) << "a failed operation changed the store";
            } else {
                if (op.keptAfter.empty()) {
                    // 0x80070002 is ERROR_FILE_NOT_FOUND as an HRESULT: the deleted secret must be
                    // absent, not merely unreadable.
                    EXPECT_EQ("<read failed 0x80070002>", ReadSecret(d, L"Kept", true));
                } else {
                    EXPECT_TRUE(SameSecret(op.keptAfter, ReadSecret(d, L"Kept", true)));
                }
                EXPECT_TRUE(SameSecret(op.otherNew ? kNew : std::string("other"), ReadSecret(d, L"Other", true)));
            }
        }
    }
    // Without this, a hook that counted nothing would let the whole table pass with no failure
    // injected.
    EXPECT_GT(tried, 0) << "no allocation was counted";
    std::printf("RELIABILITY %s: %ld allocation failures injected\n", d.BackEnd(), tried);
}

// Each row stores "Victim" through the component, rewrites its registry value directly and reads
// it back, alone and in a bunch. The neighbours must stay readable, and a new write must repair
// the victim.
void DamagedStoreTable(ReliabilityDriver& d) {
    const std::wstring path = std::wstring(L"SOFTWARE\\Quorvant\\Applications\\QVStoreMan\\") + d.StoreSubKey();
    // Hands the raw value to the row's function along with the open key. The value is called
    // "PSS_" plus the secret's name; the first query gets the size, the second the bytes.
    auto damage = [&](const std::function<void(qv::CRegKey&, const std::vector<BYTE>&)>& how) {
        qv::CRegKey key;
        ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_CURRENT_USER, path.c_str(), KEY_READ | KEY_WRITE));
        DWORD type = 0, cb = 0;
        ASSERT_EQ(ERROR_SUCCESS, ::RegQueryValueExW(key.Get(), L"PSS_Victim", nullptr, &type, nullptr, &cb));
        std::vector<BYTE> data(cb);
        ASSERT_EQ(ERROR_SUCCESS, ::RegQueryValueExW(key.Get(), L"PSS_Victim", nullptr, &type, data.data(), &cb));
        how(key, data);
    };
    auto setBytes = [](qv::CRegKey& key, DWORD type, const std::vector<BYTE>& bytes) {
        ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(key.Get(), L"PSS_Victim", 0, type,
                                                  bytes.empty() ? nullptr : bytes.data(),
                                                  static_cast<DWORD>(bytes.size())));
    };
    const std::string victim = "the victim's secret, long enough to be cut";
    const struct Row {
        const char* what;
        std::function<void(qv::CRegKey&, const std::vector<BYTE>&)> how;
        bool bytesOnly;  // the value stays a plausible ciphertext
    } rows[] = {
        {"REG_SZ", [&](qv::CRegKey& k, const std::vector<BYTE>& b) { setBytes(k, REG_SZ, b); }, false},
        {"REG_DWORD", [&](qv::CRegKey& k, const std::vector<BYTE>&) { setBytes(k, REG_DWORD, {1, 2, 3, 4}); }, false},
        {"truncated to half", [&](qv::CRegKey& k, const std::vector<BYTE>& b) {
             // The division rounds down: of 43 stored bytes the first 21 remain.
             setBytes(k, REG_BINARY, std::vector<BYTE>(b.begin(), b.begin() + b.size() / 2));
         }, true},
        {"one byte", [&](qv::CRegKey& k, const std::vector<BYTE>& b) { setBytes(k, REG_BINARY, {b[0]}); }, true},
        {"a bit flipped in the middle", [&](qv::CRegKey& k, std::vector<BYTE> b) {
             b[b.size() / 2] ^= 0x10;
             setBytes(k, REG_BINARY, b);
         }, true},
        {"every bit of the last byte flipped", [&](qv::CRegKey& k, std::vector<BYTE> b) {
             // XOR with 0xFF inverts all eight bits, so the last byte differs whatever it was.
             b.back() ^= 0xFF;
             setBytes(k, REG_BINARY, b);
         }, true},
        {"16 MiB", [&](qv::CRegKey& k, const std::vector<BYTE>& b) {
             // 16u << 20 is 16,777,216 bytes. The genuine value stays at the front and the rest is
             // filler, so a reader that looked at the beginning alone would miss the damage.
             std::vector<BYTE> big(16u << 20, 0x5A);
             std::copy(b.begin(), b.end(), big.begin());
             setBytes(k, REG_BINARY, big);
         }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(d.BackEnd()) + ", stored value " + row.what);
        Arrange(d);
        ASSERT_EQ(S_OK, Write(d, L"Victim", victim));
        damage(row.how);
        qvrel::Count(qvrel::kFaultsInjected);
        const std::string read = ReadSecret(d, L"Victim", true);
        // A back-end that does not notice changed ciphertext may return a successful read with
        // wrong bytes. All that can be asked of it is that the original text does not come back.
        if (row.bytesOnly && !d.StoreNoticesDamagedBytes()) {
            EXPECT_NE(victim, read) << "the damage did not reach the secret";
        } else {
            EXPECT_EQ(0u, read.rfind("<read failed 0x8", 0)) << "damage was not noticed: " << read.size() << " bytes";
        }
        EXPECT_TRUE(SameSecret(kKept, ReadSecret(d, L"Kept", true)));
        EXPECT_TRUE(SameSecret("other", ReadSecret(d, L"Other", true)));
        NameArray names({L"Victim", L"Kept"});
        qv::CComVariant out;
        DWORD flags = 0;
        // One unreadable secret must not fail the bunch: the call still gives S_OK, with VT_EMPTY
        // in the victim's place and "Kept" intact beside it.
        EXPECT_EQ(S_OK, d.CallUnderFault([&] {
            return d.Object()->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, d.Sid().c_str(), 0, names.v,
                                                             out.Receive(), &flags);
        }));
        if (out.Get().vt == (VT_ARRAY | VT_VARIANT)) {
            const VARIANT* items = static_cast<const VARIANT*>(out.Get().parray->pvData);
            if (!row.bytesOnly || d.StoreNoticesDamagedBytes()) {
                EXPECT_EQ(VT_EMPTY, items[0].vt);
            }
            EXPECT_TRUE(SameSecret(kKept, Bytes(items[1])));
        }
        // The damaged secret can be written again.
        EXPECT_EQ(S_OK, Write(d, L"Victim", victim));
        EXPECT_TRUE(SameSecret(victim, ReadSecret(d, L"Victim", true)));
    }
}

namespace {

// The replacements below must keep the signatures of the Windows functions, which leave no room
// for a context argument, so the code to fail with reaches them through this global. It is atomic
// because a thread of the component may be the one that reads it.
std::atomic<LONG> g_registryFailure{0};

LONG WINAPI FailingRegCreateKeyExW(HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM, const SECURITY_ATTRIBUTES*, PHKEY,
                                   LPDWORD) {
    ::SetLastError(static_cast<DWORD>(g_registryFailure.load()));
    return g_registryFailure;
}

LONG WINAPI FailingRegSetValueExW(HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD) { return g_registryFailure; }

// The data protection functions report failure by FALSE and the last error, unlike the registry
// functions, which return the code itself. The output blob is left untouched.
BOOL WINAPI FailingCryptProtectData(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD,
                                    DATA_BLOB*) {
    ::SetLastError(static_cast<DWORD>(g_registryFailure.load()));
    return FALSE;
}

BOOL WINAPI FailingCryptUnprotectData(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD,
                                      DATA_BLOB*) {
    ::SetLastError(static_cast<DWORD>(g_registryFailure.load()));
    return FALSE;
}

}  // namespace

// Replaces one import of the module at a time and makes it fail with each code in turn, then
// checks that a failed write reports an error and leaves the store as it was.
void RegistryFailureTable(ReliabilityDriver& d) {
    const struct Row {
        const char* what;
        const char* dll;
        const char* function;
        void* replacement;
        bool fresh;         // the store key does not exist yet
        bool protection;    // only where the back-end uses data protection
    } rows[] = {
        {"RegCreateKeyExW, store missing", "advapi32.dll", "RegCreateKeyExW",
         reinterpret_cast<void*>(&FailingRegCreateKeyExW), true, false},
        {"RegSetValueExW", "advapi32.dll", "RegSetValueExW", reinterpret_cast<void*>(&FailingRegSetValueExW), false,
         false},
        {"CryptProtectData", "crypt32.dll", "CryptProtectData", reinterpret_cast<void*>(&FailingCryptProtectData),
         false, true},
        {"CryptUnprotectData", "crypt32.dll", "CryptUnprotectData",
         reinterpret_cast<void*>(&FailingCryptUnprotectData), false, true},
    };
    const LONG codes[] = {ERROR_ACCESS_DENIED, ERROR_NOT_ENOUGH_MEMORY, ERROR_DISK_FULL};
    for (const Row& row : rows) {
        // Building a wstring makes this compare text, not pointers. A back-end whose store is
        // "FPA" skips both data protection rows and runs the two registry rows, six cases in all.
        if (row.protection && std::wstring(d.StoreSubKey()) != L"PWA") continue;
        for (LONG code : codes) {
            SCOPED_TRACE(std::string(d.BackEnd()) + ", " + row.what + " failing with " + std::to_string(code));
            Arrange(d);
            // Removes what Arrange has just written, so the write under test has to create the
            // store key and meets the failing function.
            if (row.fresh) qvtest::ClearQuorvantKeys();
            const std::string before = State(d);
            // Has to be set before the patch goes in, since the replacements read it when they are
            // called.
            g_registryFailure = code;
            qvrel::Count(qvrel::kFaultsInjected);
            HRESULT written, read;
            std::string readBack;
            {
                // The patch lasts for this block only. The write and the first read meet the
                // failing function; the checks after the block use the real one again and see what
                // was really stored.
                ImportPatch patch(d.Module(), row.dll, row.function, row.replacement);
                ASSERT_TRUE(patch.applied());
                written = Write(d, L"Kept", kNew);
                readBack = ReadSecret(d, L"Kept", true);
                read = readBack.rfind("<read failed ", 0) == 0
                           ? static_cast<HRESULT>(std::stoul(readBack.substr(13, 10), nullptr, 16))
                           : S_OK;
            }
            if (std::string(row.function) == "CryptUnprotectData") {
                // Writing does not need decryption, so the new value is stored and only the read
                // under the patch fails. The continue below skips the unchanged-store check, which
                // cannot hold here.
                EXPECT_EQ(S_OK, written);
                EXPECT_EQ(Hex(HRESULT_FROM_WIN32(code)), Hex(read));
                EXPECT_TRUE(SameSecret(kNew, ReadSecret(d, L"Kept", true)));
                continue;
            }
            // The write fails with the platform's code; the earlier value is kept.
            if (row.fresh) {
                // With the store missing, any failure code is accepted; the other rows must pass
                // on the exact one.
                EXPECT_TRUE(FAILED(written)) << Hex(written);
            } else {
                // ERROR_DISK_FULL is 112, so the write must answer 0x80070070. Comparing through
                // Hex makes a mismatch print in that form.
                EXPECT_EQ(Hex(HRESULT_FROM_WIN32(code)), Hex(written));
            }
            if (!row.fresh) {
                EXPECT_TRUE(SameSecret(kKept, readBack));
            }
            EXPECT_EQ(before, State(d));
            if (!row.fresh) {
                // Reads again without the patch: the old value must be in the store itself, not
                // just have been returned while the function was failing.
                EXPECT_TRUE(SameSecret(kKept, ReadSecret(d, L"Kept", true)));
            }
        }
    }
}

}  // namespace qvtest
