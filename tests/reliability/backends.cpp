/*
 * Brings up one back-end at a time for the tests, from a table whose rows are function pointers
 * that arrange, join, hold or measure a back-end's world. Constructing a Rig puts the world in
 * place, loads the component, fakes the logon and starts the thread that answers dialogs, and its
 * destructor undoes this in reverse. Ready() has to succeed before a test uses the rig, because
 * the constructor reports no failure and the first write happens there. After that each operation
 * is a call on an object the test owns, with the current user's SID filled in. Reads on rows with
 * dialogs also take turns through one mutex of the process.
 */
#include "tests/reliability/backends.h"

#include <chrono>
#include <cstring>

#include "common/handle.h"
#include "common/regkey.h"
#include "common/variant.h"
#include "credman/request_thread.h"
#include "testing/credman_standin.h"
#include "testing/dialog_driver.h"
#include "testing/variant_arrays.h"
#include "testing/wait.h"
#include "tests/reliability/fingerprint_world.h"

namespace qvrel {
namespace {

constexpr int kIdPassword = 1002;

std::shared_ptr<void> WindowsPassword() {
    // A run stopped midway may have left the stand-in registered, which the chain takes.
    qvtest::RemoveCredManStandInRegistration();
    // Rig::Ready() takes a null world for a failed arrangement, so a row with nothing to hold
    // still returns a pointer that is not null.
    return std::make_shared<bool>(true);  // nothing to hold
}

std::shared_ptr<void> CredentialManager(bool shared) {
    auto standIn = std::make_shared<qvtest::CredManStandIn>();
    if (shared) {
        // Written while the world is being arranged, so the value is in the registry before Rig's
        // constructor loads the component.
        qv::CRegKey key;
        key.Create(HKEY_LOCAL_MACHINE, qv::kThreadModeKey);
        key.SetDWORDValue(qv::kThreadModeValue, 1);
    }
    return standIn->ok() ? standIn : nullptr;
}

std::shared_ptr<void> Nothing() { return std::make_shared<bool>(true); }

std::shared_ptr<void> CredentialManagerLoaded() {
    // The shared_ptr<void> keeps the deleter of the concrete type it was made from, so the module
    // handle is destroyed properly when the last copy goes.
    return std::make_shared<qv::unique_hmodule>(::LoadLibraryW(qvtest::CredManStandInPath().c_str()));
}

std::shared_ptr<void> HoldCredentialManagerReads() {
    // The rig's stand-in is the same library in this process: the script reaches it.
    auto standIn = std::make_shared<qvtest::CredManStandIn>();
    // Null when the script call fails, so a caller can tell a held service from one that would go
    // on answering.
    return SUCCEEDED(standIn->Script(QVSI_AUTHENTICATE_SECRET, QVSI_OUTCOME_HOLD)) ? standIn : nullptr;
}

std::shared_ptr<void> Fingerprint() {
    // The same leftover as in WindowsPassword(): with it registered, the created object could be
    // the credential manager's, and Ready() would see the wrong flag.
    qvtest::RemoveCredManStandInRegistration();
    return FingerprintWorld();
}

// Filled in by position: CredManShared gives nullptr and 0 only to reach holdReads, and fields
// left off take the defaults of BackEndRow. WindowsPassword and FingerprintCurrent both expect
// QV_BACKEND_LOCAL, so the flag cannot tell them apart and the latter also needs
// FingerprintServes.
const std::vector<BackEndRow> kRows = {
    {"WindowsPassword", QV_BACKEND_LOCAL, true, &WindowsPassword, &Nothing},
    {"CredManPerOperation", QV_BACKEND_CREDMAN, false, [] { return CredentialManager(false); },
     &CredentialManagerLoaded},
    {"CredManShared", QV_BACKEND_CREDMAN, false, [] { return CredentialManager(true); }, &CredentialManagerLoaded,
     nullptr, 0, &HoldCredentialManagerReads},
    // Verified by the stand-in without its window. Its records (4 to 19 KB per
    // operation) live in a heap of its own, left out of the figure.
    {"FingerprintCurrent", QV_BACKEND_LOCAL, false, &Fingerprint, &JoinFingerprintWorld, &FingerprintServes, 0,
     nullptr, &FingerprintRecordBytes, &FingerprintUnwipedBlocks},
};

// Its maker's logon variant answers with a protected password, which every read opens.
std::shared_ptr<void> LegacyFingerprint() {
    qvtest::RemoveCredManStandInRegistration();
    return LegacyFingerprintWorld();
}
const BackEndRow kLegacyRow{"FingerprintLegacy",         QV_BACKEND_LOCAL,   false, &LegacyFingerprint,
                            &JoinLegacyFingerprintWorld, &FingerprintServes, 0,     &HoldLegacyFingerprintReads,
                            &FingerprintRecordBytes,     &FingerprintUnwipedBlocks};

}  // namespace

// Hands out the static table itself, not a copy: Rig keeps a reference to its row, which must
// outlive it.
const std::vector<BackEndRow>& BackEndRows() { return kRows; }

const BackEndRow& LegacyFingerprintRow() { return kLegacyRow; }

std::unique_ptr<qvtest::FakeLogon> TypedPasswordLogon(HMODULE module) {
    return std::make_unique<qvtest::FakeLogon>(
        module, std::vector<qvtest::FakeAccount>{{qvtest::CurrentUserName(), kTypedPassword, false}},
        qvtest::FakeLogon::kUnrecorded);
}

std::vector<qvtest::ReleasedBlockSearch::Needle> LeftoverNeedles() {
    // The UTF-16 needle is built with an explicit length because its bytes include zeros, and
    // without the terminator so that it also matches inside a longer string: 17 units of 2 bytes
    // less one leave 32 bytes.
    return {
        {"a test secret", kSecretTag},
        {"the typed password (UTF-16)",
         std::string(reinterpret_cast<const char*>(kTypedPassword), sizeof(kTypedPassword) - sizeof(wchar_t))},
        {"the typed password", kTypedPasswordUtf8},
    };
}

const BackEndRow* FindRow(const std::string& name) {
    for (const auto& row : kRows)
        if (name == row.name) return &row;
    return name == kLegacyRow.name ? &kLegacyRow : nullptr;
}

// The thread starts in the initialiser list and reads the atomics at once. That works because
// m_thread is the last member declared, so the flags and counters are initialised before it.
DialogAnswerer::DialogAnswerer() : m_thread([this] { Run(); }) {
    // Its first look for a dialog sets up the thread's window state (handles and heap of
    // the platform): before the caller counts anything.
    qvtest::WaitUntil([this] { return m_looked.load(); }, 10000);
}

// Run() looks at m_stop only between rounds. The join therefore takes about 50 ms when no dialog
// is up, but can take some 20 seconds (5 + 10 + 5) when one is shown and refuses to close.
DialogAnswerer::~DialogAnswerer() {
    m_stop = true;
    m_thread.join();
}

void DialogAnswerer::Run() {
    while (!m_stop) {
        HWND dialog = qvtest::WaitForDialog({}, 50);
        // Set after the first look whether or not it found a dialog, since the constructor waits
        // for the look and not for a dialog.
        m_looked = true;
        if (!dialog) continue;
        // A dialog can be visible before its controls exist.
        HWND edit = nullptr;
        // The wait also ends when the window is gone, so that a dialog closed early does not cost
        // the full 5 seconds. It then returns true with no edit, hence the second test.
        if (!qvtest::WaitUntil([&] { return (edit = ::GetDlgItem(dialog, kIdPassword)) != nullptr || !::IsWindow(dialog); },
                               5000) ||
            !edit) {
            // Not the password dialog (a message box): acknowledge it.
            if (::IsWindow(dialog)) ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
            ++m_stuck;
            // Waits for the window to go, so that the next round does not find the same one and
            // count it twice.
            qvtest::WaitForClose(dialog, 5000);
            continue;
        }
        // Posted, not sent, so that a hung dialog cannot block this thread. The edit and its
        // dialog share one message queue, which keeps the order: 16 characters, then OK.
        for (const wchar_t* p = kTypedPassword; *p; ++p) ::PostMessageW(edit, WM_CHAR, *p, 1);
        ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
        if (qvtest::WaitForClose(dialog, 10000)) {
            ++m_answered;
        } else {
            ++m_stuck;
            // The box on top is acknowledged first, so that its modal loop can end before the
            // password dialog gets its Cancel. The timeout of 0 makes this a single look.
            if (HWND owned = qvtest::WaitForOwnedDialog(dialog, 0)) ::PostMessageW(owned, WM_COMMAND, IDOK, 0);
            ::PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
            qvtest::WaitForClose(dialog, 5000);
        }
    }
}

std::timed_mutex Rig::s_dialogTurn;

// A step that fails leaves a null or empty member, which Ready() turns into a message. The logon
// has to follow the component, as it is patched into the loaded module.
Rig::Rig(const BackEndRow& row, World world)
    : m_row(row), m_worldKind(world), m_world(world == kOwnWorld ? row.arrange() : row.join()) {
    m_component = std::make_unique<qvtest::Component>();
    if (m_component->module())
        m_logon = TypedPasswordLogon(m_component->module());
    // Every row gets the user: a dialog where none belongs is answered (and counted)
    // instead of holding the test.
    m_answerer = std::make_unique<DialogAnswerer>();
    m_sid = qvtest::CurrentUserSid();
}

// The order matters: the faked logon sits in the module's import table and has to go while the
// module is still loaded, and the world stays until the component is gone.
Rig::~Rig() {
    m_answerer.reset();
    m_logon.reset();
    m_component.reset();
    m_world.reset();
}

::testing::AssertionResult Rig::Ready() {
    if (!m_world) return ::testing::AssertionFailure() << "the stand-in of " << m_row.name << " is not in place";
    if (!m_component->module()) return ::testing::AssertionFailure() << "QVStoreMan.dll did not load";
    if (!m_logon || !m_logon->applied()) return ::testing::AssertionFailure() << "the logon is not faked";
    if (m_sid.empty()) return ::testing::AssertionFailure() << "no SID of the current user";
    HRESULT hr = S_OK;
    ISecretMan* object = Create(&hr);
    if (!object) return ::testing::AssertionFailure() << "CreateSecretManager: 0x" << std::hex << hr;
    // Starts from a marker, so that a call which succeeds without storing a flag does not pass on
    // a leftover value.
    DWORD flag = 0xBDBDBDBD;
    hr = object->QueryBackEndFlag(&flag);
    // Asked after Create(), since it reports on the objects created so far. A child holds what
    // join() returned and not the arranged world, so it is not asked there.
    const bool served = !m_row.serves || m_worldKind != kOwnWorld || m_row.serves(m_world);
    // The credential manager's back-end answers NTE_BAD_KEYSET for every secret until the
    // user's key material exists (the first write makes it): one write makes it here, so
    // that a missing secret reads as missing in the threads' model.
    // The name is the process's own: processes of one test seed at the same time.
    const std::wstring seed = L"Seed-" + std::to_wstring(::GetCurrentProcessId());
    const HRESULT seeded = SUCCEEDED(hr) ? Write(object, seed, kSecretTag) : S_OK;
    const HRESULT removed = SUCCEEDED(seeded) ? Delete(object, seed) : S_OK;
    // Released before anything is judged, so that no early return below leaks the object.
    object->Release();
    if (FAILED(hr) || flag != m_row.backEndFlag || !served)
        return ::testing::AssertionFailure() << "served by back-end " << flag << ", not " << m_row.name;
    if (FAILED(seeded) || FAILED(removed))
        return ::testing::AssertionFailure() << "seed write 0x" << std::hex << seeded << ", delete 0x" << removed;
    return ::testing::AssertionSuccess();
}

ISecretMan* Rig::Create(HRESULT* phr) const { return m_component->Create(phr); }

template <class F>
HRESULT Rig::InDialogTurn(F&& operation) const {
    // Rows without a dialog skip the mutex, so their reads can overlap. On the others the turn is
    // held for the whole operation, and E_PENDING means that the operation was never started.
    if (!m_row.dialogs) return operation();
    std::unique_lock<std::timed_mutex> turn(s_dialogTurn, std::defer_lock);
    if (!turn.try_lock_for(std::chrono::seconds(60))) return E_PENDING;
    return operation();
}

HRESULT Rig::Write(ISecretMan* object, const std::wstring& name, const std::string& content) const {
    return object->WriteSecretContent(nullptr, kCaption, nullptr, m_sid.c_str(), name.c_str(),
                                      static_cast<DWORD>(content.size()),
                                      reinterpret_cast<const BYTE*>(content.data()));
}

HRESULT Rig::Read(ISecretMan* object, const std::wstring& name, std::string& content) const {
    DWORD cb = 0, flags = 0;
    BYTE* pb = nullptr;
    const HRESULT hr = InDialogTurn([&] {
        return object->AuthenticateAndGetSecretContent(nullptr, kCaption, nullptr, m_sid.c_str(), 0, name.c_str(), &cb,
                                                       &pb, &flags);
    });
    if (FAILED(hr)) return hr;
    content.assign(reinterpret_cast<const char*>(pb), cb);
    // Wiped before the free: afterwards the block is no longer the caller's, and the search of
    // released blocks would find the secret tag in it.
    if (cb) std::memset(pb, 0, cb);  // the caller's copy: not the component's to wipe
    object->FreeSecretContent(pb);
    return hr;
}

HRESULT Rig::Delete(ISecretMan* object, const std::wstring& name) const {
    return object->DeleteSecret(nullptr, kCaption, nullptr, m_sid.c_str(), name.c_str());
}

HRESULT Rig::Exists(ISecretMan* object, const std::wstring& name) const {
    return object->DoesSecretExist(m_sid.c_str(), name.c_str());
}

HRESULT Rig::ReadBunch(ISecretMan* object, const std::vector<std::wstring>& names, std::vector<std::string>& contents,
                       std::vector<bool>& present) const {
    qvtest::NameArray array(names);
    qv::CComVariant out;
    DWORD flags = 0;
    const HRESULT hr = InDialogTurn([&] {
        return object->AuthenticateAndGetSecretBunch(nullptr, kCaption, nullptr, m_sid.c_str(), 0, array.v,
                                                     out.Receive(), &flags);
    });
    if (FAILED(hr)) return hr;
    contents.assign(names.size(), std::string());
    present.assign(names.size(), false);
    const VARIANT& result = out.Get();
    // The shape is checked before pvData is read by index, because the loop below trusts the count
    // to equal the number of names.
    if (result.vt != (VT_ARRAY | VT_VARIANT) || !result.parray || result.parray->rgsabound[0].cElements != names.size())
        return E_UNEXPECTED;
    const auto* items = static_cast<const VARIANT*>(result.parray->pvData);
    for (size_t i = 0; i < names.size(); ++i) {
        // present tells a missing secret from an empty one: for names {A, B} with only A stored as
        // "x", contents is {"x", ""} and present is {true, false}.
        if (items[i].vt == VT_EMPTY) continue;
        if (items[i].vt != (VT_ARRAY | VT_UI1)) return E_UNEXPECTED;
        contents[i] = qvtest::Bytes(items[i]);
        present[i] = true;
        std::memset(items[i].parray->pvData, 0, items[i].parray->rgsabound[0].cElements);
    }
    return hr;
}

HRESULT Rig::WriteBunch(ISecretMan* object, const std::vector<std::wstring>& names,
                        const std::vector<std::string>& contents) const {
    qvtest::NameArray nameArray(names);
    qvtest::ContentArray contentArray(contents);
    return object->WriteSecretBunch(nullptr, kCaption, nullptr, m_sid.c_str(), nameArray.v, contentArray.v);
}

}  // namespace qvrel
