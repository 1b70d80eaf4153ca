// A scripted fingerprint service of the test's own, handed to the back-end as its entry
// points: every call is logged by name, each result can be scripted per call, and every
// buffer it hands out is tracked until it comes back (noting whether it came back zeroed).
#pragma once
#include <windows.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fingerprint/api_loading.h"

namespace qvtest {

struct FakeService {
    // Scripts: a queue gives the next calls' results in turn, then the default.
    HRESULT init = S_OK;
    HRESULT create = S_OK;
    std::deque<HRESULT> verify;
    HRESULT info = S_OK;
    DWORD credentialBits = QVFP_CREDENTIAL_PASSWORD;
    std::deque<HRESULT> writes;
    HRESULT read = S_OK;
    HRESULT readEx = S_OK;
    std::map<size_t, HRESULT> entryStatus;  // per index of a bunch read; missing: S_OK
    HRESULT exists = -1;                    // -1: 1 when stored, else 0
    HRESULT del = S_OK;
    // Called with the blob of every write, before it is judged.
    std::function<void(const QVFP_BLOB&)> onWrite;

    std::map<std::wstring, std::string> secrets;  // what the service holds
    std::vector<std::string> calls;               // entry names in call order
    std::vector<BSTR> entryNames;                 // the names a bunch read received
    std::vector<void*> entryData;                 // the data it handed out in them
    int openHandles = 0;
    int initCount = 0, termCount = 0;
    std::map<void*, size_t> outstanding;  // buffers handed out, not yet freed
    std::vector<std::pair<void*, bool>> freed;  // each free: the block and whether it was zero

    static FakeService& Get();
    void Reset() { *this = FakeService(); }
    // Reset, keeping the counts of the object alive across it.
    void Rescript() {
        const int init = initCount, term = termCount, handles = openHandles;
        Reset();
        initCount = init;
        termCount = term;
        openHandles = handles;
    }
    // Whether the block came back to QVFPBufferFree, and zeroed.
    bool FreedZeroed(const void* p) const;
    int Count(const std::string& call) const;
    // The entry points, with no libraries.
    static qv::CurrentServiceApi Api();
    // A buffer of the service's with these bytes.
    BYTE* Hand(const std::string& bytes);
};

}  // namespace qvtest
