/*
 * Keeps the state of the process behind one lock: scripts and call counts per entry point, a
 * bounded call log, the handles, and the blocks handed to callers. A call passes through Enter,
 * which logs it and picks its script, and later through Finish, which completes the log record by
 * its index. Allocate and Free track each block to its end, noting whether the caller wiped it.
 * FindHandle, AddHandle and RemoveHandle take Data directly and do not lock, so they belong inside
 * a Locked call. Hold waits at the gate without the lock, until Reset or ReleaseHeld opens it or
 * the time runs out.
 */
#include "state.h"

#include <windows.h>
#include <sddl.h>


#include "common/handle.h"

namespace qvfp {

namespace {

// Handle values look like pointers but point nowhere, so a caller that dereferences one
// faults at once.
constexpr UINT_PTR kFirstHandle = 0x0F1D0000;
// The first handle is 0x0F1D0000, the next 0x0F1D0004.
constexpr UINT_PTR kHandleStep = 4;

// Unset, empty, too long or unknown values all leave the default. A length of 16 or more is the
// size the value would need, and the buffer then holds nothing usable.
LONG VerifyDefaultFromEnvironment() noexcept {
    wchar_t value[16] = L"";
    const DWORD length = ::GetEnvironmentVariableW(L"QVFP_STANDIN_VERIFY", value, 16);
    if (length == 0 || length >= 16) return QVFP_OUTCOME_DEFAULT;
    if (::lstrcmpiW(value, L"accept") == 0) return QVFP_OUTCOME_ACCEPT;
    if (::lstrcmpiW(value, L"cancel") == 0) return QVFP_OUTCOME_CANCEL;
    return QVFP_OUTCOME_DEFAULT;
}

// QVFP_STANDIN_LOGON: what the legacy maker's variant answers in a process no test
// steers (a demo): "token", "notimpl", or "password", the protected text then holding
// QVFP_STANDIN_PASSWORD.
void LogonFromEnvironment(Data& data) {
    // The defaults come first, so each early return below leaves a complete setting.
    data.logonAnswer = QVFP_LOGON_TOKEN;
    data.logonEnvelope = QVFP_ENVELOPE_GOOD;
    data.hasLogonPassword = false;
    data.logonPassword.clear();
    wchar_t value[16] = L"";
    const DWORD length = ::GetEnvironmentVariableW(L"QVFP_STANDIN_LOGON", value, 16);
    if (length == 0 || length >= 16) return;
    if (::lstrcmpiW(value, L"notimpl") == 0) data.logonAnswer = QVFP_LOGON_NOT_IMPLEMENTED;
    if (::lstrcmpiW(value, L"password") != 0) return;
    // Set before the password is read: without a usable QVFP_STANDIN_PASSWORD the answer is still
    // the protected text, with hasLogonPassword false.
    data.logonAnswer = QVFP_LOGON_PASSWORD;
    wchar_t password[QVFP_MAX_TEXT] = L"";
    const DWORD chars = ::GetEnvironmentVariableW(L"QVFP_STANDIN_PASSWORD", password, QVFP_MAX_TEXT);
    if (chars == 0 || chars >= QVFP_MAX_TEXT) return;
    data.hasLogonPassword = true;
    data.logonPassword = password;
    ::SecureZeroMemory(password, sizeof(password));
}

// True for a size of 0, so freeing an empty block counts as zeroed.
bool AllZero(const void* block, SIZE_T size) noexcept {
    const BYTE* bytes = static_cast<const BYTE*>(block);
    for (SIZE_T i = 0; i < size; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

}  // namespace

HANDLE RecordHeap() {
    // Growable, serialised: every thread of the process records through it.
    static const qv::unique_hheap heap(::HeapCreate(0, 0, 0));
    // The static is not created a second time: after a failed HeapCreate each later call throws as
    // well.
    if (!heap) throw std::bad_alloc();
    return heap.get();
}

// Sums the blocks in use, without the heap's own overhead. The heap is locked so that it cannot
// change during the walk. 0 can also mean that the heap could not be made or locked.
SIZE_T RecordHeapBytes() noexcept {
    HANDLE heap = nullptr;
    try {
        heap = RecordHeap();
    } catch (...) {
        return 0;
    }
    SIZE_T total = 0;
    if (!::HeapLock(heap)) return 0;
    PROCESS_HEAP_ENTRY entry{};
    while (::HeapWalk(heap, &entry))
        if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) total += entry.cbData;
    ::HeapUnlock(heap);
    return total;
}

State& State::Instance() {
    // Destroyed when the library unloads, so that loading it again and again (as the
    // component does per object) leaves nothing behind.
    static State state;
    return state;
}

// The record heap first, so that it outlives the state's records at unload.
State::State() {
    RecordHeap();
    // Runs without the lock, as no other thread can reach the object before its constructor ends.
    ResetLocked();
}

bool State::IsEntry(LONG entry) noexcept {
    const Generation& generation = ThisGeneration();
    for (size_t i = 0; i < generation.count; ++i) {
        if (generation.entries[i] == entry) return true;
    }
    return false;
}

// The caller holds m_lock, except in the constructor. Scripts, log and logon settings go back to
// their start, the settings by reading the environment again.
void State::ResetLocked() {
    m_data.entries.clear();
    const Generation& generation = ThisGeneration();
    for (size_t i = 0; i < generation.count; ++i) m_data.entries[generation.entries[i]] = EntryRecord{};
    m_data.log.clear();
    m_data.logSize = 0;
    m_data.entryFailure = Script{};
    m_data.credentialBits = QVFP_CREDENTIAL_FINGERPRINT;
    m_data.verifyDefault = VerifyDefaultFromEnvironment();
    LogonFromEnvironment(m_data);
    // What lives on is the caller's: the service state, handles and blocks stay.
    for (auto it = m_data.blocks.begin(); it != m_data.blocks.end();) {
        it = it->second.state == QVFP_BLOCK_LIVE ? std::next(it) : m_data.blocks.erase(it);
    }
    // The counters of what lives on are taken from the surviving records; the rest start at 0.
    QVFPStatus counters{};
    counters.initCount = m_data.initCount;
    counters.liveHandles = static_cast<LONG>(m_data.handles.size());
    counters.liveBlocks = static_cast<LONG>(m_data.blocks.size());
    m_data.counters = counters;
}

void State::Reset() {
    {
        const qvstandin::ExclusiveLock lock(m_lock);
        ResetLocked();
    }
    // After the lock is released, since a held call that wakes up goes on to take it in Finish.
    m_gate.Release();
}

void State::ReleaseHeld() { m_gate.Release(); }

Entered State::Enter(const QVFPCallRecord& record) {
    const qvstandin::ExclusiveLock lock(m_lock);
    Entered entered;
    EntryRecord& entry = m_data.entries[record.entry];
    ++entry.calls;
    // A positive count is used up: with remaining at 2, two calls get the script and the third
    // does not. A negative count is not decremented and applies until it is replaced or reset. A
    // script goes before the default for verifications.
    if (entry.script.remaining != 0) {
        entered.script = entry.script;
        if (entry.script.remaining > 0 && --entry.script.remaining == 0) entry.script = Script{};
    } else if (IsVerification(record.entry) && m_data.verifyDefault != QVFP_OUTCOME_DEFAULT) {
        entered.script.outcome = m_data.verifyDefault;
    }
    QVFPCallRecord logged = record;
    if (entered.script.outcome != QVFP_OUTCOME_DEFAULT) logged.flags |= QVFP_CALL_SCRIPTED;
    // Noted at entry, so the log shows it even if the call does not reach Finish.
    if (entered.script.outcome == QVFP_OUTCOME_RAISE) logged.result = QVFP_RESULT_RAISED;
    if (m_data.log.size() >= QVFP_LOG_LIMIT) m_data.log.pop_front();
    m_data.log.push_back(logged);
    // The index counts on when old records are dropped, so it is not a position in the log.
    entered.index = m_data.logSize++;
    entered.initialized = m_data.initCount > 0;
    entered.generation = m_gate.Generation();
    return entered;
}

void State::Finish(LONG index, const QVFPCallRecord& record) {
    const qvstandin::ExclusiveLock lock(m_lock);
    // With logSize 10 and 4 records kept, first is 6: index 7 is slot 1, and index 5 has been
    // dropped and is ignored.
    const LONG first = m_data.logSize - static_cast<LONG>(m_data.log.size());
    if (index < first || index >= m_data.logSize) return;
    QVFPCallRecord& logged = m_data.log[static_cast<size_t>(index - first)];
    // The caller's record does not carry this flag, which Enter set on the logged copy, so it must
    // survive the overwrite.
    const DWORD scripted = logged.flags & QVFP_CALL_SCRIPTED;
    logged = record;
    logged.flags |= scripted;
}

void State::Hold(unsigned generation) { m_gate.Wait(generation, QVFP_HOLD_LIMIT_MS); }

void* State::Allocate(SIZE_T size, const void* data, bool secret) {
    // A size of 0 still gets one byte, so that null means failure alone; the record keeps the size
    // 0.
    void* block = ::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, size != 0 ? size : 1);
    if (!block) return nullptr;
    if (data && size != 0) ::CopyMemory(block, data, size);
    try {
        const qvstandin::ExclusiveLock lock(m_lock);
        // The heap may hand out an address again; the assignment then replaces the record of the
        // freed block.
        m_data.blocks[block] = BlockRecord{QVFP_BLOCK_LIVE, size, secret};
        ++m_data.counters.blocksHanded;
        ++m_data.counters.liveBlocks;
    } catch (...) {
        ::SecureZeroMemory(block, size);
        ::HeapFree(::GetProcessHeap(), 0, block);
        return nullptr;
    }
    return block;
}

void State::Free(void* block) noexcept {
    if (!block) return;
    SIZE_T size = 0;
    {
        const qvstandin::ExclusiveLock lock(m_lock);
        auto found = m_data.blocks.find(block);
        // An unknown or already freed block is counted and left alone, so a double free does not
        // reach the heap.
        if (found == m_data.blocks.end() || found->second.state != QVFP_BLOCK_LIVE) {
            ++m_data.counters.badFrees;
            return;
        }
        size = found->second.size;
        // Looked at before the wipe below, which would hide whether the caller had cleared the
        // block. The record changes state under the lock, before the memory is given back.
        const bool zeroed = AllZero(block, size);
        found->second.state = zeroed ? QVFP_BLOCK_FREED_ZEROED : QVFP_BLOCK_FREED_DIRTY;
        ++m_data.counters.blocksFreed;
        if (zeroed) ++m_data.counters.freedZeroed;
        if (!zeroed && found->second.secret) ++m_data.counters.secretsFreedDirty;
        --m_data.counters.liveBlocks;
    }
    ::SecureZeroMemory(block, size);
    ::HeapFree(::GetProcessHeap(), 0, block);
}

QVFPCallRecord EmptyRecord(LONG entry) noexcept {
    QVFPCallRecord record{};
    record.entry = entry;
    record.threadId = ::GetCurrentThreadId();
    return record;
}

void RecordUser(QVFPCallRecord& record, LPCWSTR user, DWORD form) noexcept {
    CopyText(record.user, user);
    record.form = form;
    if (!user) record.flags |= QVFP_CALL_NULL_USER;
}

void RecordName(QVFPCallRecord& record, LPCWSTR name) noexcept {
    CopyText(record.name, name);
    if (!name) record.flags |= QVFP_CALL_NULL_NAME;
}

// Going through the binary form gives one spelling per SID, which CheckToken's text comparison
// needs: the alias "BA" comes out as "S-1-5-32-544".
HRESULT CanonicalSid(LPCWSTR user, DWORD form, std::wstring& sid) {
    if (form != QVFP_FORM_SID) return E_INVALIDARG;
    if (!user) return E_POINTER;
    qv::unique_hlocal binary;
    if (!::ConvertStringSidToSidW(user, reinterpret_cast<PSID*>(binary.put()))) return QVFP_E_INVALID_SID;
    qv::unique_local_text text;
    if (!::ConvertSidToStringSidW(binary.get(), text.put())) return HRESULT_FROM_WIN32(::GetLastError());
    sid = text.get();
    return S_OK;
}

// The pointer leads into the table itself, so it must not be used after the lock is released or
// the handle removed.
HRESULT FindHandle(Data& data, UINT_PTR handle, HandleRecord** record) noexcept {
    auto found = data.handles.find(handle);
    if (found == data.handles.end()) return E_HANDLE;
    *record = &found->second;
    return S_OK;
}

UINT_PTR AddHandle(Data& data, HandleRecord record) {
    // Values move on instead of filling gaps, so a closed handle is not mistaken for the next one
    // opened.
    data.lastHandle = data.lastHandle == 0 ? kFirstHandle : data.lastHandle + kHandleStep;
    data.handles[data.lastHandle] = std::move(record);
    data.counters.liveHandles = static_cast<LONG>(data.handles.size());
    return data.lastHandle;
}

HRESULT RemoveHandle(Data& data, UINT_PTR handle) noexcept {
    if (data.handles.erase(handle) == 0) return E_HANDLE;
    data.counters.liveHandles = static_cast<LONG>(data.handles.size());
    return S_OK;
}

}  // namespace qvfp
