#include "tests/reliability/fingerprint_reliability.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/variant_arrays.h"
#include "tests/fingerprint/standin_fixture.h"
#include "tests/reliability/figures.h"

namespace qvtest {

// The object from d has to be served by standIn, or the scripted fault never reaches the
// operation. A failed ASSERT ends the whole table, while a failed EXPECT lets the later rows run.
void ServiceFailureTable(ReliabilityDriver& d, const FingerprintStandIn& standIn,
                         const std::vector<ServiceFailureRow>& rows) {
    using Row = ServiceFailureRow;
    NameArray names({L"Kept"});
    ContentArray contents({"new"});
    const std::wstring& sid = d.Sid();
    // Raised before each use, so the first row fails with 0x8BAD0101 and the second with
    // 0x8BAD0102. The top bit makes each a failing HRESULT, and a code left over from an earlier
    // row cannot match.
    HRESULT code = static_cast<HRESULT>(0x8BAD0100);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        d.Clear();
        ISecretMan* object = d.Object();
        ASSERT_EQ(S_OK, object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"Kept", 4,
                                                   reinterpret_cast<const BYTE*>("kept")));
        const std::string before = State(d);
        // A baseline for each row instead of zero: handles still alive from an earlier row are not
        // blamed on this one.
        const LONG handles = standIn.Status().liveHandles;
        ++code;
        ASSERT_EQ(S_OK, standIn.Script(row.entry, QVFP_OUTCOME_FAIL, code, QVFP_EVERY_CALL));
        qvrel::Count(qvrel::kFaultsInjected);
        Out<DWORD> flags, cb;
        Out<BYTE*> pb;
        VariantOut read;
        HRESULT hr = S_OK;
        switch (row.op) {
        case Row::kAuth: hr = object->Authenticate(nullptr, nullptr, nullptr, sid.c_str(), 0, flags.put()); break;
        case Row::kRead:
            hr = object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0, L"Kept", cb.put(),
                                                         pb.put(), flags.put());
            break;
        case Row::kWrite:
            // Three bytes that differ from the seeded "kept", so a write that took effect differs
            // from the stored content.
            hr = object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"Kept", 3,
                                            reinterpret_cast<const BYTE*>("new"));
            break;
        case Row::kDelete: hr = object->DeleteSecret(nullptr, nullptr, nullptr, sid.c_str(), L"Kept"); break;
        case Row::kExists: hr = object->DoesSecretExist(sid.c_str(), L"Kept"); break;
        case Row::kBunchRead:
            hr = object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), 0, names.v,
                                                       &read.value, flags.put());
            break;
        case Row::kBunchWrite:
            hr = object->WriteSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), names.v, contents.v);
            break;
        }
        // Back to what the fixture scripted: verifications accepted without the window.
        ASSERT_EQ(S_OK, standIn.Script(row.entry, QVFP_OUTCOME_DEFAULT, S_OK, 0));
        // The reset above also drops the accepting script when the row's own entry is a
        // verification, so the generation's verification entries are all scripted again for the
        // next row.
        for (LONG entry : VerificationEntries(standIn.generation()))
            ASSERT_EQ(S_OK, standIn.Script(entry, QVFP_OUTCOME_ACCEPT, S_OK, QVFP_EVERY_CALL));
        if (row.passes) {
            EXPECT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
            // A tolerated read hands its buffer to the caller, and it has to go back before the
            // live blocks are expected to be zero.
            if (row.op == Row::kRead) object->FreeSecretContent(pb.value);
        } else {
            EXPECT_EQ(code, hr);
            // The legacy reads store 0 there before they verify.
            const bool reads = row.op == Row::kAuth || row.op == Row::kRead || row.op == Row::kBunchRead;
            if (reads && d.FlagsZeroedFirst()) {
                EXPECT_EQ(0u, flags.value);
            } else {
                // Write, delete and exists rows never pass flags to the object, so they belong
                // here whatever FlagsZeroedFirst says.
                EXPECT_TRUE(Untouched("flags", flags));
            }
            EXPECT_TRUE(Untouched("size", cb));
            EXPECT_TRUE(Untouched("buffer", pb));
            EXPECT_TRUE(Untouched("contents", read));
            EXPECT_EQ(before, State(d));
        }
        // A handle the service refused to destroy stays the service's.
        if (row.entry != QVFP_ENTRY_DESTROY_AUTHENTICATION) {
            EXPECT_EQ(handles, standIn.Status().liveHandles);
        }
        EXPECT_EQ(0, standIn.Status().liveBlocks);
    }
}

}  // namespace qvtest
