// The back-ends the reliability suite runs against, one row each, and the rig that puts a
// row's world in place: the component loaded as an application loads it, the logon faked,
// the services' stand-ins registered, and a simulated user who answers every password
// dialog. A new back-end is one more row in BackEndRows() (backends.cpp), or a row of
// its own where it cannot share a process with those.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QVStoreMan.h"
#include "testing/component.h"
#include "testing/fake_logon.h"
#include "testing/released_blocks.h"

namespace qvrel {

// The password the faked logon accepts. It is typed into every password dialog and must
// never show up in a trace file or in a block the component frees.
constexpr wchar_t kTypedPassword[] = L"qvRELpw-Typed#31";
constexpr char kTypedPasswordUtf8[] = "qvRELpw-Typed#31";

// Every test secret starts with this tag: a trace file or a freed block that holds it
// holds a secret.
constexpr char kSecretTag[] = "qvRELsec";

// What no block the component frees may hold: a test secret, the typed password.
std::vector<qvtest::ReleasedBlockSearch::Needle> LeftoverNeedles();

struct BackEndRow {
    const char* name;
    DWORD backEndFlag;  // what QueryBackEndFlag must report
    bool dialogs;       // reads and authentications show the password dialog
    // Puts the row's world in place before the component is loaded; what it returns lives
    // as long as the rig (a stand-in held loaded and registered).
    std::shared_ptr<void> (*arrange)();
    // What a child process holds while it uses the world its parent arranged (the
    // stand-in loaded, whose state would go with COM's unload after each private worker).
    std::shared_ptr<void> (*join)();
    // Whether the world's service served the objects created so far, where the flag
    // alone cannot tell (null: the flag tells).
    bool (*serves)(const std::shared_ptr<void>& world) = nullptr;
    // Heap the row's stand-in itself keeps per operation, allowed on top of the
    // flat-resource slack; kHeapNotJudged where it keeps records without bound.
    int64_t serviceHeapPerOperation = 0;
    // In a process whose rig is ready: the service holds the calls a read makes from now
    // on, while what this returns lives (null: the row's service cannot be held).
    std::shared_ptr<void> (*holdReads)() = nullptr;
    // Bytes the world's stand-in holds in a heap of its own for its records, left out of
    // the process's heap figure (null: none).
    int64_t (*serviceHeap)(const std::shared_ptr<void>& world) = nullptr;
    // Blocks of secrets the world's service handed out and got back unwiped: they go back
    // through the service's own free, which the search of released blocks does not see
    // (null: none).
    int64_t (*unwipedServiceBlocks)(const std::shared_ptr<void>& world) = nullptr;
};
constexpr int64_t kHeapNotJudged = -1;

// The rows of the current fingerprint generation's processes.
const std::vector<BackEndRow>& BackEndRows();
// The legacy fingerprint back-end: a process holds one generation of the service, so
// this row runs in an executable of its own (reliability_legacy_tests).
const BackEndRow& LegacyFingerprintRow();
// The row of that name among both, or null (children are told their row by name).
const BackEndRow* FindRow(const std::string& name);
// The rigs' logon: the current user with the typed password, patched into the module's
// import. It keeps no record of its calls, so that loops of dialog rounds measure the
// component and not the rig.
std::unique_ptr<qvtest::FakeLogon> TypedPasswordLogon(HMODULE module);

// Answers every dialog of this process as a user would: types the password (one WM_CHAR
// per character, so that no message carries it whole) and presses OK; a message box over
// it gets OK too. Counts the password dialogs it answered.
class DialogAnswerer {
public:
    DialogAnswerer();
    ~DialogAnswerer();
    DialogAnswerer(const DialogAnswerer&) = delete;
    DialogAnswerer& operator=(const DialogAnswerer&) = delete;
    long answered() const { return m_answered; }
    // Dialogs whose controls never appeared or that did not close after OK.
    long stuck() const { return m_stuck; }

private:
    void Run();
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_looked{false};
    std::atomic<long> m_answered{0};
    std::atomic<long> m_stuck{0};
    std::thread m_thread;
};

class Rig {
public:
    // A child process of a test uses the world its parent put in place (a stand-in
    // registered by the parent, which would unregister it when a child's rig went).
    enum World { kOwnWorld, kWorldOfTheParent };
    explicit Rig(const BackEndRow& row, World world = kOwnWorld);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Everything in place, and a created object is of the row's back-end.
    ::testing::AssertionResult Ready();
    const BackEndRow& row() const { return m_row; }
    const std::wstring& sid() const { return m_sid; }
    qvtest::Component& component() { return *m_component; }
    long dialogs() const { return m_answerer ? m_answerer->answered() : 0; }
    long stuckDialogs() const { return m_answerer ? m_answerer->stuck() : 0; }
    // What the row's stand-in holds for its own records now (its serviceHeap); 0 in a
    // child, whose world is its parent's.
    int64_t ServiceHeapBytes() const {
        return m_row.serviceHeap && m_worldKind == kOwnWorld ? m_row.serviceHeap(m_world) : 0;
    }
    // Its unwipedServiceBlocks so far; 0 in a child.
    int64_t UnwipedServiceBlocks() const {
        return m_row.unwipedServiceBlocks && m_worldKind == kOwnWorld ? m_row.unwipedServiceBlocks(m_world) : 0;
    }

    // A new object with one reference, or null.
    ISecretMan* Create(HRESULT* phr = nullptr) const;
    HRESULT Write(ISecretMan* object, const std::wstring& name, const std::string& content) const;
    // Reads through the password dialog where the back-end shows one. Wine 8 corrupts its
    // heap (a race in its script cache, reached from the edit control) when modal dialogs
    // run on several threads of one process at once: such reads take turns, one dialog at
    // a time in the process. E_PENDING when the turn did not come within a minute.
    HRESULT Read(ISecretMan* object, const std::wstring& name, std::string& content) const;
    HRESULT Delete(ISecretMan* object, const std::wstring& name) const;
    HRESULT Exists(ISecretMan* object, const std::wstring& name) const;
    // The secrets of the names through one dialog; present[i] false for one not read.
    HRESULT ReadBunch(ISecretMan* object, const std::vector<std::wstring>& names,
                      std::vector<std::string>& contents, std::vector<bool>& present) const;
    HRESULT WriteBunch(ISecretMan* object, const std::vector<std::wstring>& names,
                       const std::vector<std::string>& contents) const;

private:
    // Runs an operation that may show a dialog, in the process's dialog turn.
    template <class F>
    HRESULT InDialogTurn(F&& operation) const;

    const BackEndRow& m_row;
    World m_worldKind;
    std::shared_ptr<void> m_world;
    std::unique_ptr<qvtest::Component> m_component;
    std::unique_ptr<qvtest::FakeLogon> m_logon;
    std::unique_ptr<DialogAnswerer> m_answerer;
    std::wstring m_sid;
    static std::timed_mutex s_dialogTurn;
};

// The caption of every dialog the suite's operations show.
constexpr wchar_t kCaption[] = L"Reliability";

}  // namespace qvrel
