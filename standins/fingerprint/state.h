// The stand-in's framework, shared by both generations: one state per process behind one
// lock (scripts, counts, the call log, handles, the allocator's blocks), the secret store,
// the verification window. A generation's QVFPApi.dll links it and implements its entry
// points with Call; its companion library forwards into that QVFPApi.dll, so both share
// the one state and the one allocator.
#pragma once
#include <windows.h>

#include <deque>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "QVFPStandIn.h"
#include "fingerprint/fingerprint_service.h"
#include "shared/standin_support.h"

namespace qvfp {

// The entry points of the generation linked into this library (each generation defines it),
// and its name as the verification window shows it.
struct Generation {
    const LONG* entries;
    size_t count;
    const wchar_t* name;
};
const Generation& ThisGeneration() noexcept;

using qvstandin::WipedBytes;

// The stand-in's own records (log, handles, blocks, tokens) live in a heap of their own,
// so that what a test measures of the process heap is its caller's (QVFPStatus.recordBytes
// tells this heap's size). Created on first use, destroyed after the state at unload.
HANDLE RecordHeap();
SIZE_T RecordHeapBytes() noexcept;

template <class T>
struct RecordAllocator {
    using value_type = T;
    RecordAllocator() noexcept = default;
    template <class U>
    RecordAllocator(const RecordAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor): allocator rebinding
    T* allocate(size_t n) {
        // T is a pointer where a deque keeps its map of blocks: sizeof(T) is meant.
        constexpr size_t kElement = sizeof(T);  // NOLINT(bugprone-sizeof-expression)
        if (n > static_cast<size_t>(-1) / kElement) throw std::bad_alloc();
        void* p = ::HeapAlloc(RecordHeap(), 0, n * kElement);
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) noexcept { ::HeapFree(RecordHeap(), 0, p); }
    template <class U>
    bool operator==(const RecordAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const RecordAllocator<U>&) const noexcept {
        return false;
    }
};
using RecordText = std::basic_string<wchar_t, std::char_traits<wchar_t>, RecordAllocator<wchar_t>>;
template <class K, class V>
using RecordMap = std::map<K, V, std::less<K>, RecordAllocator<std::pair<const K, V>>>;

struct Script {
    LONG outcome = QVFP_OUTCOME_DEFAULT;
    HRESULT hr = S_OK;
    LONG remaining = 0;  // QVFP_EVERY_CALL: no end
};

struct HandleRecord {
    RecordText sid;
    bool verified = false;
    bool writeVerified = false;  // verified since the last accepted write
    DWORD credentials = 0;
};

struct BlockRecord {
    LONG state = QVFP_BLOCK_LIVE;
    SIZE_T size = 0;
    bool secret = false;  // holds a secret's content
};

struct EntryRecord {
    LONG calls = 0;
    Script script;
};

struct Data {
    LONG initCount = 0;
    RecordMap<UINT_PTR, HandleRecord> handles;
    UINT_PTR lastHandle = 0;
    RecordMap<const void*, BlockRecord> blocks;
    RecordMap<LONG, EntryRecord> entries;
    std::deque<QVFPCallRecord, RecordAllocator<QVFPCallRecord>> log;
    LONG logSize = 0;
    Script entryFailure;  // hr: the status; outcome: the index
    DWORD credentialBits = QVFP_CREDENTIAL_FINGERPRINT;
    LONG verifyDefault = QVFP_OUTCOME_DEFAULT;
    QVFPStatus counters{};
    // Legacy: the users' tokens (kept across a reset, as handles are) and what the
    // maker's logon variant answers.
    RecordMap<DWORD, RecordText> tokens;
    DWORD lastToken = 0;
    LONG logonAnswer = QVFP_LOGON_TOKEN;
    LONG logonEnvelope = QVFP_ENVELOPE_GOOD;
    bool hasLogonPassword = false;
    RecordText logonPassword;
};

// What Enter hands back to a call: its script, where its record is, and the state then.
struct Entered {
    Script script;
    LONG index = -1;
    bool initialized = false;
    unsigned generation = 0;
};

class State {
public:
    static State& Instance();

    // Runs f(Data&) under the lock and returns its result.
    template <class F>
    auto Locked(F&& f) {
        const qvstandin::ExclusiveLock lock(m_lock);
        return f(m_data);
    }

    void Reset();
    void ReleaseHeld();
    // Counts the call, logs its record and takes one use of its script.
    Entered Enter(const QVFPCallRecord& record);
    // Puts the call's final record (with its result) into the log.
    void Finish(LONG index, const QVFPCallRecord& record);
    // Waits until a release after generation (bounded).
    void Hold(unsigned generation);

    // The allocator of every library: a new block of size bytes (at least one), copied
    // from data when given (secret: a secret's content); null when there is no memory.
    void* Allocate(SIZE_T size, const void* data = nullptr, bool secret = false);
    // QVFPBufferFree's work: notes whether the block came back zeroed, wipes and frees
    // it; a pointer that is not a live block is counted and left alone.
    void Free(void* block) noexcept;

    static bool IsEntry(LONG entry) noexcept;
    // The entry points that show the verification window.
    static bool IsVerification(LONG entry) noexcept {
        return entry == QVFP_ENTRY_VERIFY_USER_UI || entry == QVFP_ENTRY_SD_VERIFY_USER ||
               entry == QVFP_ENTRY_SD_VERIFY_LOGON_OEM_USER;
    }

private:
    State();
    ~State() = default;
    void ResetLocked();

    SRWLOCK m_lock = SRWLOCK_INIT;
    qvstandin::HoldGate m_gate;
    Data m_data;
};

QVFPCallRecord EmptyRecord(LONG entry) noexcept;
using qvstandin::AppendText;
using qvstandin::CopyText;
// The record's user and form, and its secret name, with the flags of null texts.
void RecordUser(QVFPCallRecord& record, LPCWSTR user, DWORD form) noexcept;
void RecordName(QVFPCallRecord& record, LPCWSTR name) noexcept;

// The canonical string SID of user (form QVFP_FORM_SID), or the refusal.
HRESULT CanonicalSid(LPCWSTR user, DWORD form, std::wstring& sid);
// Looks the handle up (under the lock): E_HANDLE when unknown.
HRESULT FindHandle(Data& data, UINT_PTR handle, HandleRecord** record) noexcept;
// Adds a handle (under the lock) and returns its value; RemoveHandle: E_HANDLE when unknown.
UINT_PTR AddHandle(Data& data, HandleRecord record);
HRESULT RemoveHandle(Data& data, UINT_PTR handle) noexcept;

// The secret store (see QVFPStandIn.h), by canonical SID; names as given.
HRESULT StoreExists(const std::wstring& sid, const std::wstring& name);  // S_OK or S_FALSE
HRESULT StoreRead(const std::wstring& sid, const std::wstring& name, WipedBytes& content);
HRESULT StoreWrite(const std::wstring& sid, const std::wstring& name, const BYTE* data, DWORD size);
HRESULT StoreDelete(const std::wstring& sid, const std::wstring& name);
HRESULT StoreClear();


// The verification both generations show: the window, modal over parent, unless a script
// (or the environment) answers. S_OK, QVFP_E_CANCELLED, or why the window could not be
// shown; the record notes a shown window. Takes the lock only briefly.
HRESULT VerifyUser(const Entered& entered, QVFPCallRecord& r, HWND parent, LPCWSTR caption, LPCWSTR text,
                   const std::wstring& user);

// The user's secret into a new block of the allocator (blob set only on success).
HRESULT ReadToBlob(const std::wstring& sid, LPCWSTR name, QVFP_BLOB& blob, QVFPCallRecord& r);
// A bunch's names ('\n' between them), count and flags into the record.
void RecordBunch(QVFPCallRecord& r, DWORD count, const SecretBunchEntry* entries) noexcept;
// Fills every entry from the user's secrets (S_OK with a block, or the failure without
// data); a scripted entry failure is applied and used up.
void FillBunch(const std::wstring& sid, DWORD count, SecretBunchEntry* entries, QVFPCallRecord& r);

// Runs one entry point: record fills its log record; clear nulls its out-parameters
// (first, so they are null on every failure); work(Entered&, QVFPCallRecord&) does the
// work (taking the lock itself where it needs the state) and may add to the record. No
// exception leaves it, except the structured one a script asks for.
template <class Record, class Clear, class Work>
HRESULT Call(LONG entry, Record&& record, Clear&& clear, Work&& work) noexcept {
    Entered entered;
    QVFPCallRecord args = EmptyRecord(entry);
    try {
        clear();
        record(args);
        entered = State::Instance().Enter(args);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
    switch (entered.script.outcome) {
    case QVFP_OUTCOME_FAIL:
        args.result = entered.script.hr;
        State::Instance().Finish(entered.index, args);
        return entered.script.hr;
    case QVFP_OUTCOME_CANCEL:
        args.result = QVFP_E_CANCELLED;
        State::Instance().Finish(entered.index, args);
        return QVFP_E_CANCELLED;
    case QVFP_OUTCOME_RAISE:
        // Nothing of ours with a destructor is alive in this frame, and the lock is free:
        // a handler may unwind through it.
        ::RaiseException(entered.script.hr != 0 ? static_cast<DWORD>(entered.script.hr) : QVFP_EXCEPTION_CODE, 0, 0,
                         nullptr);
        return E_UNEXPECTED;
    case QVFP_OUTCOME_HOLD:
        State::Instance().Hold(entered.generation);
        break;
    default:
        break;
    }
    HRESULT hr = QVFP_E_NOT_INITIALIZED;
    try {
        if (entered.initialized || entry == QVFP_ENTRY_INIT || entry == QVFP_ENTRY_BUFFER_FREE)
            hr = work(entered, args);
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    } catch (...) {
        hr = E_UNEXPECTED;
    }
    if (FAILED(hr)) clear();
    args.result = hr;
    State::Instance().Finish(entered.index, args);
    return hr;
}

}  // namespace qvfp
