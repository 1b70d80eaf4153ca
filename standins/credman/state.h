// The stand-in's state: the applications and secrets in the protected store, per Windows
// user and shared by every process (store.cpp); the rest one per process, shared by every
// object and thread, behind one lock. Each method of the two classes runs through Call,
// which counts it, records its arguments, applies its script and otherwise runs the
// method's own work under the lock.
#pragma once
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "QVCredManStandIn.h"
#include "shared/standin_support.h"

namespace qvsi {

// Compares names without regard to letter case (as the service compares them).
bool EqualNoCase(const std::wstring& a, const std::wstring& b) noexcept;

using qvstandin::CopyText;
using qvstandin::ExclusiveLock;
using qvstandin::WipedBytes;

struct Secret {
    WipedBytes key;
    WipedBytes content;
};

// The applications and their secrets (HKEY_CURRENT_USER\QVSI_STORE_KEY). Names are
// compared without regard to letter case, as the registry compares them.
HRESULT StoreIsApplicationRegistered(const std::wstring& application);  // S_OK or S_FALSE
HRESULT StoreRegisterApplication(const std::wstring& application);
// Removes the application with its secrets; QVSI_E_NOT_FOUND when it is not registered.
HRESULT StoreUnregisterApplication(const std::wstring& application);
// Stores (replaces) the secret; QVSI_E_NOT_FOUND when the application is not registered.
HRESULT StorePutSecret(const std::wstring& application, const std::wstring& name, const Secret& secret);
// QVSI_E_NOT_FOUND when the application or the secret is missing.
HRESULT StoreReadSecret(const std::wstring& application, const std::wstring& name, Secret& secret);
HRESULT StoreHasSecret(const std::wstring& application, const std::wstring& name);  // S_OK or S_FALSE
// S_OK also when there was none.
HRESULT StoreRemoveSecret(const std::wstring& application, const std::wstring& name);
HRESULT StoreClear();

struct Script {
    LONG outcome = QVSI_OUTCOME_DEFAULT;
    HRESULT hr = S_OK;
    LONG remaining = 0;  // QVSI_EVERY_CALL: no end
    // Held calls: the release count when the call came in (taken with the count, so a
    // release right after the count is seen is not missed).
    unsigned generation = 0;
};

struct MethodRecord {
    LONG calls = 0;
    bool called = false;
    QVStandInArguments last{};
    Script script;
};

struct Data {
    bool loggedIn = true;
    std::wstring loggedInUser;
    std::wstring loginUser;
    bool credentialsEmpty = false;  // reply VT_EMPTY
    std::vector<std::wstring> credentials;
    std::map<LONG, MethodRecord> methods;
};

class State {
public:
    static State& Instance();
    // When the DLL is unloaded: no object of it is left to call the state.
    static void FreeAtUnload() noexcept;

    // Runs f(Data&) under the lock and returns its result.
    template <class F>
    auto Locked(F&& f) {
        const ExclusiveLock lock(m_lock);
        return f(m_data);
    }

    // Also empties the store; its failure is the result.
    HRESULT Reset();
    // Lets every held call go on.
    void ReleaseHeld();
    // Counts the call, records its arguments and takes one use of its script; returns
    // the outcome and its hr.
    Script Enter(LONG method, const QVStandInArguments& args);
    // Waits until a release after generation (bounded).
    void Hold(unsigned generation);

    static bool IsMethod(LONG method) noexcept;
    static std::wstring AccountName();

private:
    State();
    void ResetLocked();

    SRWLOCK m_lock = SRWLOCK_INIT;
    qvstandin::HoldGate m_gate;
    Data m_data;
};

// Arguments record with nothing passed yet.
QVStandInArguments EmptyArguments() noexcept;

// QVSI_FAULT_ADDRESS, read at run time (a constant address is a compile-time error).
extern volatile UINT_PTR g_faultAddress;

// The structured exception of a RAISE or FAULT script; returns when a handler continues
// after a RAISE (and at once for any other outcome).
inline void Misbehave(const Script& outcome) noexcept {
    if (outcome.outcome == QVSI_OUTCOME_RAISE) {
        ::RaiseException(outcome.hr != 0 ? static_cast<DWORD>(outcome.hr) : QVSI_EXCEPTION_CODE, 0, 0, nullptr);
    } else if (outcome.outcome == QVSI_OUTCOME_FAULT) {
        *reinterpret_cast<volatile LONG*>(g_faultAddress) = 0;
    }
}

// Runs one method call: record fills the arguments record; clear nulls the out
// parameters (run first, so they are null on every failure); work(Data&, bool empty)
// does the method's work under the lock (empty: QVSI_OUTCOME_EMPTY_REPLY).
// No exception leaves it, except the structured one a script asks for.
template <class Record, class Clear, class Work>
HRESULT Call(LONG method, Record&& record, Clear&& clear, Work&& work) noexcept {
    Script outcome;
    try {
        clear();
        QVStandInArguments args = EmptyArguments();
        record(args);
        outcome = State::Instance().Enter(method, args);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
    switch (outcome.outcome) {
    case QVSI_OUTCOME_FAIL:
        return outcome.hr;
    case QVSI_OUTCOME_CANCEL:
        return QVSI_E_CANCELLED;
    case QVSI_OUTCOME_RAISE:
    case QVSI_OUTCOME_FAULT:
        // Nothing of ours is alive in this frame: a handler may unwind through it.
        Misbehave(outcome);
        return E_UNEXPECTED;
    case QVSI_OUTCOME_HOLD:
        State::Instance().Hold(outcome.generation);
        break;
    default:
        break;
    }
    const bool empty = outcome.outcome == QVSI_OUTCOME_EMPTY_REPLY;
    try {
        return State::Instance().Locked([&](Data& data) -> HRESULT { return work(data, empty); });
    } catch (const std::bad_alloc&) {
        clear();
        return E_OUTOFMEMORY;
    } catch (...) {
        clear();
        return E_UNEXPECTED;
    }
}

}  // namespace qvsi
