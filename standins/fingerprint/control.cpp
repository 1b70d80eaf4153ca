// The control exports that tests use to script the stand-in and read back what happened.
// The same in every generation's QVFPApi.dll.
#include <windows.h>

#include <string>

#include "state.h"

namespace {

using qvfp::Data;
using qvfp::State;

using qvstandin::Guarded;

// Decides which outcomes an entry can be scripted with. The first five suit every entry, accepting
// needs a verification entry, and the until-verified outcome is limited to writing, where
// QVFPWriteSecretContent tests for it.
bool TakesOutcome(LONG entry, LONG outcome) noexcept {
    switch (outcome) {
    case QVFP_OUTCOME_DEFAULT:
    case QVFP_OUTCOME_FAIL:
    case QVFP_OUTCOME_CANCEL:
    case QVFP_OUTCOME_RAISE:
    case QVFP_OUTCOME_HOLD:
        return true;
    case QVFP_OUTCOME_ACCEPT:
        return State::IsVerification(entry);
    case QVFP_OUTCOME_UNTIL_VERIFIED:
        return entry == QVFP_ENTRY_WRITE_SECRET_CONTENT;
    default:
        return false;
    }
}

// A count of 0 clears a script just as the default outcome does: in both cases the result is a
// default Script and the given hr is dropped.
qvfp::Script NewScript(LONG outcome, HRESULT hr, LONG count) noexcept {
    qvfp::Script script;
    if (count != 0 && outcome != QVFP_OUTCOME_DEFAULT) script = qvfp::Script{outcome, hr, count};
    return script;
}

}  // namespace

extern "C" {

HRESULT WINAPI QVFPStandInReset(void) {
    return Guarded([] {
        State::Instance().Reset();
        return S_OK;
    });
}

HRESULT WINAPI QVFPStandInScript(LONG entry, LONG outcome, HRESULT hr, LONG count) {
    // The entry must be checked before the lock is taken, because it is used directly as an index
    // into data.entries. QVFP_EVERY_CALL is the lowest count accepted.
    if (!State::IsEntry(entry) || !TakesOutcome(entry, outcome) || count < QVFP_EVERY_CALL) return E_INVALIDARG;
    return State::Instance().Locked([&](Data& data) {
        // The new script replaces the old one whole, including whatever was left of its count.
        data.entries[entry].script = NewScript(outcome, hr, count);
        return S_OK;
    });
}

HRESULT WINAPI QVFPStandInScriptEntry(LONG index, HRESULT status, LONG count) {
    // A success status is refused only when the count isn't 0. With a count of 0 the call clears
    // the entry failure and the status is ignored, though the index must still not be negative.
    if (index < 0 || (count != 0 && SUCCEEDED(status)) || count < QVFP_EVERY_CALL) return E_INVALIDARG;
    return State::Instance().Locked([&](Data& data) {
        // The index rides in the outcome field: a bunch read has one entry failure at a time.
        data.entryFailure = count != 0 ? qvfp::Script{index, status, count} : qvfp::Script{};
        return S_OK;
    });
}

HRESULT WINAPI QVFPStandInSetCredentialBits(DWORD bits) {
    return State::Instance().Locked([&](Data& data) {
        // Verification copies these bits into the handle, so a handle verified earlier keeps its
        // old ones until it is verified again.
        data.credentialBits = bits;
        return S_OK;
    });
}

HRESULT WINAPI QVFPStandInReleaseHeld(void) {
    return Guarded([] {
        State::Instance().ReleaseHeld();
        return S_OK;
    });
}

LONG WINAPI QVFPStandInCallCount(LONG entry) {
    // -1 tells an unknown entry from a known one that was never called, which gives 0.
    if (!State::IsEntry(entry)) return -1;
    return State::Instance().Locked([&](Data& data) { return data.entries[entry].calls; });
}

LONG WINAPI QVFPStandInLogSize(void) {
    // This is the end of the index range for QVFPStandInLogEntry and can be larger than the number
    // of records still held.
    return State::Instance().Locked([](Data& data) { return data.logSize; });
}

HRESULT WINAPI QVFPStandInLogEntry(LONG index, QVFPCallRecord* pRecord) {
    if (!pRecord) return E_POINTER;
    return State::Instance().Locked([&](Data& data) {
        // Indexes count from the start of logging, while the log may hold only the latest records.
        // With logSize 120 and 100 records held, first is 20: index 20 reads log[0], 119 reads
        // log[99], and 19 or 120 is out of range.
        const LONG first = data.logSize - static_cast<LONG>(data.log.size());
        if (index < first || index >= data.logSize) {
            *pRecord = QVFPCallRecord{};
            // S_FALSE passes SUCCEEDED, so a caller has to compare with S_OK to know that it got a
            // real record.
            return S_FALSE;
        }
        *pRecord = data.log[static_cast<size_t>(index - first)];
        return S_OK;
    });
}

HRESULT WINAPI QVFPStandInGetStatus(QVFPStatus* pStatus) {
    if (!pStatus) return E_POINTER;
    return State::Instance().Locked([&](Data& data) {
        *pStatus = data.counters;
        // These two values are kept outside the counters, so they must be filled in after the
        // copy, which would overwrite them.
        pStatus->initCount = data.initCount;
        pStatus->recordBytes = qvfp::RecordHeapBytes();
        return S_OK;
    });
}

LONG WINAPI QVFPStandInBlockState(const void* pBlock) {
    return State::Instance().Locked([&](Data& data) {
        // The address serves only as a lookup key and isn't dereferenced, so a pointer to a block
        // already freed can be asked about.
        auto found = data.blocks.find(pBlock);
        return found == data.blocks.end() ? QVFP_BLOCK_UNKNOWN : found->second.state;
    });
}

LONG WINAPI QVFPStandInHandleState(UINT_PTR handle) {
    return State::Instance().Locked([&](Data& data) -> LONG {
        qvfp::HandleRecord* record = nullptr;
        // The result is 0 for a handle that isn't found, 1 for one not yet verified and 2 for a
        // verified one.
        if (FAILED(qvfp::FindHandle(data, handle, &record))) return 0;
        return record->verified ? 2 : 1;
    });
}

HRESULT WINAPI QVFPStandInReadSecret(LPCWSTR pszUserSid, LPCWSTR pszName, BYTE* pbContent, DWORD* pcbContent) {
    if (!pcbContent || !pszName) return E_POINTER;
    return Guarded([&]() -> HRESULT {
        std::wstring sid;
        HRESULT hr = qvfp::CanonicalSid(pszUserSid, QVFP_FORM_SID, sid);
        if (FAILED(hr)) return hr;
        qvfp::WipedBytes content;
        hr = qvfp::StoreRead(sid, pszName, content);
        if (FAILED(hr)) return hr;
        // The caller's capacity has to be saved first, since the same variable then receives the
        // secret's size. When the user or the read fails, it keeps its old value.
        const DWORD room = *pcbContent;
        *pcbContent = content.size();
        // An empty secret succeeds even without a buffer.
        if (content.size() == 0) return S_OK;
        // A null or short buffer gets nothing copied, but the needed size is already reported. For
        // a 16-byte secret and room for 8, the caller gets 16 and can call again with enough
        // space.
        if (!pbContent || room < content.size()) return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
        ::CopyMemory(pbContent, content.bytes().data(), content.size());
        return S_OK;
    });
}

HRESULT WINAPI QVFPStandInPutSecret(LPCWSTR pszUserSid, LPCWSTR pszName, const BYTE* pbContent, DWORD cbContent) {
    // Null content is allowed only with length 0, and then it means deletion. A non-null pointer
    // with length 0 goes on to the store as an empty write.
    if (!pszName || (cbContent != 0 && !pbContent)) return E_POINTER;
    return Guarded([&]() -> HRESULT {
        std::wstring sid;
        const HRESULT hr = qvfp::CanonicalSid(pszUserSid, QVFP_FORM_SID, sid);
        if (FAILED(hr)) return hr;
        if (!pbContent) {
            const HRESULT deleted = qvfp::StoreDelete(sid, pszName);
            // Deleting a secret that isn't there counts as success, so a test can clear one
            // without knowing whether it exists.
            return deleted == QVFP_E_NOT_FOUND ? S_OK : deleted;
        }
        return qvfp::StoreWrite(sid, pszName, pbContent, cbContent);
    });
}

HRESULT WINAPI QVFPStandInClearSecrets(void) {
    return Guarded([] { return qvfp::StoreClear(); });
}

}  // extern "C"
