// What the entry points of both generations do alike with a user's secrets: one secret
// into a block of the allocator, a bunch filled entry by entry, and their records.
#include "state.h"

namespace qvfp {

HRESULT ReadToBlob(const std::wstring& sid, LPCWSTR name, QVFP_BLOB& blob, QVFPCallRecord& r) {
    WipedBytes content;
    const HRESULT hr = StoreRead(sid, name, content);
    if (FAILED(hr)) return hr;
    auto* block = static_cast<BYTE*>(State::Instance().Allocate(content.size(), content.bytes().data(), true));
    if (!block) return E_OUTOFMEMORY;
    blob = QVFP_BLOB{content.size(), block};
    r.size = content.size();
    return S_OK;
}

void RecordBunch(QVFPCallRecord& r, DWORD count, const SecretBunchEntry* entries) noexcept {
    r.count = count;
    if (!entries) {
        r.flags |= QVFP_CALL_NULL_OUT;
        return;
    }
    for (DWORD i = 0; i < count; ++i) {
        const SecretBunchEntry& entry = entries[i];
        if (i != 0) AppendText(r.name, L"\n");
        AppendText(r.name, entry.name);
        if (!entry.name) r.flags |= QVFP_CALL_NULL_NAME;
        if (entry.status != 0 || entry.size != 0 || entry.data) r.flags |= QVFP_CALL_DIRTY_ENTRY;
    }
}

void FillBunch(const std::wstring& sid, DWORD count, SecretBunchEntry* entries, QVFPCallRecord& r) {
    const Script failure = State::Instance().Locked([](Data& data) {
        Script taken = data.entryFailure;
        if (data.entryFailure.remaining > 0 && --data.entryFailure.remaining == 0) data.entryFailure = Script{};
        return taken;
    });
    for (DWORD i = 0; i < count; ++i) {
        SecretBunchEntry& entry = entries[i];
        entry.status = S_OK;
        entry.size = 0;
        entry.data = nullptr;
        if (failure.remaining != 0 && static_cast<LONG>(i) == failure.outcome) {
            entry.status = failure.hr;
            continue;
        }
        // A null BSTR is the empty text.
        QVFP_BLOB blob{};
        entry.status = ReadToBlob(sid, entry.name ? entry.name : L"", blob, r);
        entry.size = blob.cbData;
        entry.data = blob.pbData;
    }
    r.size = 0;
    for (DWORD i = 0; i < count; ++i) r.size += entries[i].size;
}

}  // namespace qvfp
