// The credential-manager stand-in as a COM client meets it: registered, created with
// CoCreateInstance (class context 0x17) from a single-threaded apartment, each method at
// its vtable position, its store with keys, and the outcomes a test can script.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <functional>
#include <iterator>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "common/handle.h"
#include "common/outside_call.h"
#include "common/variant.h"
#include "credman/credman_service.h"
#include "testing/child_process.h"
#include "testing/credman_standin.h"
#include "testing/files.h"
#include "testing/wait.h"

namespace {

using qvtest::kCredManApplication;

// Gives unique_any a plain function to close an interface pointer with, one instantiation for each
// interface type. The count Release returns is dropped. There is no null check here, so p must
// point to a live object.
template <class I>
void ReleaseObject(I* p) noexcept {
    p->Release();
}
// Owns one reference to an interface. CoCreateInstance fills it through put(), calls go through
// get(), and reset() or the end of scope gives the reference back. release() hands it to the
// caller instead, who then owes the Release.
template <class I>
using unique_com = qv::unique_any<I*, ReleaseObject<I>, qv::kPlainClose>;

// The thread's apartment for the life of the object.
class Apartment {
public:
    // The result is kept instead of acted on, since a constructor has no return value; users check
    // hr() before they create objects. CoInitializeEx applies to the calling thread, so the object
    // must be made and destroyed on the same thread.
    explicit Apartment(DWORD model) : m_hr(::CoInitializeEx(nullptr, model)) {}
    // S_FALSE, given when the thread was already initialised in this model, is a success too and
    // needs its own CoUninitialize. A failure such as RPC_E_CHANGED_MODE must not be balanced, as
    // that would undo an initialisation somebody else made.
    ~Apartment() {
        if (SUCCEEDED(m_hr)) ::CoUninitialize();
    }
    // A copy would call CoUninitialize a second time for one CoInitializeEx.
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;
    HRESULT hr() const { return m_hr; }

private:
    HRESULT m_hr;
};

// A thread that runs work once; Join waits a bounded time. A thread that does not end
// in time is left running (its work owns what it uses), so the test fails, not hangs.
class Worker {
public:
    // CreateThread passes a single pointer, so the work travels as a shared_ptr that itself lies
    // on the heap. Once the thread exists, Run owns that allocation and nothing here may touch it;
    // if CreateThread fails, Run never comes to free it, so it is deleted here.
    explicit Worker(std::function<void()> work) {
        auto* job = new std::shared_ptr<std::function<void()>>(std::make_shared<std::function<void()>>(std::move(work)));
        m_thread.reset(::CreateThread(nullptr, 0, &Worker::Run, job, 0, nullptr));
        if (!m_thread) delete job;
    }
    bool started() const { return static_cast<bool>(m_thread); }
    // False means either that the thread did not start or that it did not end within the timeout.
    // Waiting does not use up the handle, so Join can be called again. Results the work has
    // written may be read once this returns true.
    bool Join(DWORD timeoutMs = 10000) const {
        return m_thread && ::WaitForSingleObject(m_thread.get(), timeoutMs) == WAIT_OBJECT_0;
    }

private:
    // Takes over the allocation from the constructor. The unique_ptr frees it after the work
    // returns, so whatever the work captured is destroyed on this thread, not on the one that made
    // the Worker.
    static DWORD WINAPI Run(void* param) {
        std::unique_ptr<std::shared_ptr<std::function<void()>>> job(
            static_cast<std::shared_ptr<std::function<void()>>*>(param));
        (**job)();
        return 0;
    }
    // Closing a thread handle does not stop the thread. That is why a Worker can go out of scope
    // after a Join that timed out, and why work must capture shared state by value if it may
    // outlast the test.
    qv::unique_handle m_thread;
};

template <class I>
unique_com<I> Create(const CLSID& clsid, const IID& iid, HRESULT* phr = nullptr) {
    unique_com<I> object;
    const HRESULT hr = ::CoCreateInstance(clsid, nullptr, qv::kCredManClassContext, iid,
                                          reinterpret_cast<void**>(object.put()));
    if (phr) *phr = hr;
    return object;
}

// The holder frees the string with its scope, so a Bstr passed as an argument must stay in a named
// variable for as long as the raw pointer is used. A null text gives a null BSTR.
qv::unique_bstr Bstr(const wchar_t* text) { return qv::unique_bstr(::SysAllocString(text)); }

// The length comes from the BSTR itself, so embedded null characters survive. A null pointer
// becomes the text <null>, which keeps it distinct from an empty string in comparisons;
// SysStringLen alone would give 0 for both.
std::wstring Text(BSTR text) { return text ? std::wstring(text, ::SysStringLen(text)) : std::wstring(L"<null>"); }

// Out-parameter sentinels: a value no call hands out.
BSTR SentinelBstr() { return reinterpret_cast<BSTR>(static_cast<UINT_PTR>(0xBDBDBDBD)); }
// Comparing with this value afterwards tells an untouched out-parameter from one set to null. It
// points at nothing that was allocated, so it must be filtered out before a holder takes the
// pointer, or the holder would free it.
BYTE* SentinelBytes() { return reinterpret_cast<BYTE*>(static_cast<UINT_PTR>(0xBDBDBDBD)); }

// Makes a 64-byte key whose bytes rise by 7 and wrap at 256. With seed 0x11 the first bytes are
// 0x11, 0x18, 0x1F; at index 35 the sum is 17 + 245 = 262, stored as 6. Two different seeds give
// keys that differ at each position.
std::vector<BYTE> StoreKey(BYTE seed) {
    std::vector<BYTE> key(64);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<BYTE>(seed + i * 7);
    return key;
}

// The key the fixture's tests store secrets with, unless a case is about a wrong one.
const std::vector<BYTE> kKey = StoreKey(0x11);
// Ten bytes with a zero and 0xFF at the end, so code that treated the content as text would cut it
// short at eight.
const std::vector<BYTE> kContent = {'m', 'a', 't', 'e', 'r', 'i', 'a', 'l', 0, 0xFF};

// Gives the elements of a BSTR array in order. Any other variant, VT_EMPTY included, yields an
// empty list just as an empty array does, so a test that must tell those two apart also checks the
// variant's type.
std::vector<std::wstring> Strings(const VARIANT& v) {
    std::vector<std::wstring> out;
    if (v.vt != (VT_ARRAY | VT_BSTR) || !v.parray) return out;
    // An empty array has an upper bound one below its lower bound, so the loop does not run. The
    // starting values 0 and -1 have the same effect if reading the bounds fails.
    LONG lower = 0, upper = -1;
    ::SafeArrayGetLBound(v.parray, 1, &lower);
    ::SafeArrayGetUBound(v.parray, 1, &upper);
    for (LONG i = lower; i <= upper; ++i) {
        // SafeArrayGetElement hands out a copy of the string that the caller must free, so each
        // round has its own holder.
        qv::unique_bstr element;
        ::SafeArrayGetElement(v.parray, &i, element.put());
        out.push_back(Text(element.get()));
    }
    return out;
}

// Gives each test one authenticator and one verifier, both created on the test's own thread in a
// single-threaded apartment. Tests that count objects therefore start from 2, and tests that need
// nobody else's object reset these holders first.
class CredManStandInTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_standIn.ok()) << std::hex << m_standIn.registerResult();
        ASSERT_EQ(S_OK, m_apartment.hr());
        HRESULT hr = E_FAIL;
        m_auth = Create<qv::IUserAuthenticator>(qv::CLSID_UserAuthenticator, qv::IID_IUserAuthenticator, &hr);
        ASSERT_EQ(S_OK, hr);
        m_verify = Create<qv::IUserVerifier>(qv::CLSID_UserVerifier, qv::IID_IUserVerifier, &hr);
        ASSERT_EQ(S_OK, hr);
        m_app = Bstr(kCredManApplication);
    }

    HRESULT Register(const wchar_t* name, const std::vector<BYTE>& key, const BYTE* content, ULONG length) {
        qv::unique_bstr secret = Bstr(name);
        qv::CComVariant reserved;
        return m_auth.get()->RegisterSecret(m_app.get(), secret.get(), reserved.Receive(), 0x1234, qv::kSecretFlags,
                                            static_cast<ULONG>(key.size()), const_cast<BYTE*>(key.data()), length,
                                            const_cast<BYTE*>(content));
    }

    // AuthenticateSecret with the key; the content, or the failure with the outs checked.
    HRESULT Read(const wchar_t* name, const std::vector<BYTE>& key, std::vector<BYTE>* content,
                 ULONG cbKey = ~0UL) {
        // The secret's name goes in as a VARIANT here, while RegisterSecret takes it as a BSTR. A
        // cbKey of ~0UL stands for the key's real size; any other value is passed as it is.
        qv::CComVariant vName(name);
        qv::CComVariant reserved;
        // Neither start value is one a correct call leaves behind: a failing call has to write 0
        // and null over them, and a successful one the real length and buffer.
        ULONG length = 0xBDBDBDBD;
        BYTE* raw = SentinelBytes();
        const HRESULT hr = m_auth.get()->AuthenticateSecret(
            m_app.get(), &vName.Get(), reserved.Receive(), 0x1234, qv::kSecretFlags,
            cbKey == ~0UL ? static_cast<ULONG>(key.size()) : cbKey, const_cast<BYTE*>(key.data()), &length, &raw);
        // From here the buffer is freed on each way out. An unchanged sentinel is replaced by
        // null, since it must not reach CoTaskMemFree.
        qv::unique_cotaskmem buffer(raw == SentinelBytes() ? nullptr : raw);
        if (raw == SentinelBytes()) ADD_FAILURE() << "buffer left as passed";
        if (FAILED(hr)) {
            EXPECT_EQ(0u, length);
            EXPECT_EQ(nullptr, raw);
        } else if (content) {
            // A stored empty secret still comes back with a non-null buffer. If the pointer is
            // null anyway, the range below is empty whatever the length says, so the helper
            // reports a failure and does not read through null. A null content argument skips this
            // part.
            EXPECT_NE(nullptr, raw) << "a buffer also for empty content";
            content->assign(raw, raw + (raw ? length : 0));
        }
        return hr;
    }

    // The variable starts at 0x1234, which is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so
    // a method that leaves it alone or writes a C-style 1 is noticed. The checks are non-fatal and
    // the function still returns a value.
    bool Exists(const wchar_t* name) {
        qv::unique_bstr secret = Bstr(name);
        VARIANT_BOOL registered = 0x1234;
        EXPECT_EQ(S_OK, m_auth.get()->IsSecretRegistered(m_app.get(), secret.get(), &registered));
        EXPECT_TRUE(registered == VARIANT_TRUE || registered == VARIANT_FALSE) << registered;
        return registered == VARIANT_TRUE;
    }

    qvtest::CredManStandIn m_standIn;
    Apartment m_apartment{COINIT_APARTMENTTHREADED};
    unique_com<qv::IUserAuthenticator> m_auth;
    unique_com<qv::IUserVerifier> m_verify;
    qv::unique_bstr m_app;
};

// Goes through the whole cycle of registered, unregistered, unregistered again and registered
// anew. The objects from SetUp live through it, since removing the registration affects new
// creations and not existing objects.
TEST_F(CredManStandInTest, RegistersBothClassesInTheMachinesClassesOfThe32BitViewAndRemovesThem) {
    using ServerFn = HRESULT(WINAPI*)();
    const wchar_t* const classes[] = {L"{EC81FC55-B513-4645-9633-2978EC264F33}",
                                      L"{9D4E9CBE-0F6C-4D49-BD04-3A0BF8371800}"};
    // Reads one string value through the 32-bit registry view; a null name means the key's default
    // value. It returns the error of the open or of the query, whichever came first, and on
    // failure *value is normally the empty text.
    auto read = [](const std::wstring& path, const wchar_t* name, std::wstring* value) {
        wchar_t text[MAX_PATH] = {};
        // One character is held back from the size offered to the query. Registry strings need not
        // end with a null, and the zeroed last character ends the text in any case.
        DWORD size = sizeof(text) - sizeof(wchar_t);
        qv::unique_hkey key;
        LONG rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, key.put());
        if (rc == ERROR_SUCCESS) rc = ::RegQueryValueExW(key.get(), name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
        *value = text;
        return rc;
    };
    for (const wchar_t* clsid : classes) {
        SCOPED_TRACE(clsid);
        const std::wstring server = std::wstring(L"Software\\Classes\\CLSID\\") + clsid + L"\\InprocServer32";
        std::wstring path, model;
        ASSERT_EQ(ERROR_SUCCESS, read(server, nullptr, &path));
        // CompareStringOrdinal returns CSTR_EQUAL, not 0, for equal strings, so subtracting it
        // makes 0 mean equal. The last argument ignores letter case, as file paths may differ in
        // it and still name the same file.
        EXPECT_EQ(0, ::CompareStringOrdinal(path.c_str(), -1, qvtest::CredManStandInPath().c_str(), -1, TRUE) -
                         CSTR_EQUAL)
            << qvtest::Narrow(path);
        ASSERT_EQ(ERROR_SUCCESS, read(server, L"ThreadingModel", &model));
        EXPECT_EQ(L"Apartment", model);
    }

    ASSERT_EQ(S_OK, m_standIn.Export<ServerFn>("DllUnregisterServer")());
    for (const wchar_t* clsid : classes) {
        SCOPED_TRACE(clsid);
        std::wstring value;
        // The class's own key is opened here, not its InprocServer32 subkey, so this shows that
        // the whole branch is gone and not just the server path.
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, read(std::wstring(L"Software\\Classes\\CLSID\\") + clsid, nullptr, &value));
    }
    HRESULT hr = S_OK;
    Create<qv::IUserAuthenticator>(qv::CLSID_UserAuthenticator, qv::IID_IUserAuthenticator, &hr);
    EXPECT_EQ(REGDB_E_CLASSNOTREG, hr);
    // Unregistering what is not registered is no failure.
    EXPECT_EQ(S_OK, m_standIn.Export<ServerFn>("DllUnregisterServer")());

    // Registering again puts the class entries back, which the creation below proves by making the
    // class not yet tried since the removal.
    ASSERT_EQ(S_OK, m_standIn.Export<ServerFn>("DllRegisterServer")());
    Create<qv::IUserVerifier>(qv::CLSID_UserVerifier, qv::IID_IUserVerifier, &hr);
    EXPECT_EQ(S_OK, hr);
}

// What an integrator does: the system's regsvr32 (the 32-bit one, as this process is).
TEST_F(CredManStandInTest, Regsvr32RegistersAndUnregistersIt) {
    // In a 32-bit process on 64-bit Windows, the file system redirector turns this system folder
    // into the one with the 32-bit programs. That regsvr32 can load a 32-bit DLL and writes to the
    // registry view this process reads.
    wchar_t system[MAX_PATH] = {};
    ::GetSystemDirectoryW(system, MAX_PATH);
    // With /s regsvr32 shows no message box; without it the run would wait for somebody to press
    // OK. Both paths are quoted since they may contain spaces.
    const std::wstring regsvr32 = L"\"" + std::wstring(system) + L"\\regsvr32.exe\" /s ";
    const std::wstring dll = L"\"" + qvtest::CredManStandInPath() + L"\"";
    HRESULT hr = S_OK;

    // The fixture has already registered the DLL, so unregistering comes first; otherwise a
    // regsvr32 that did nothing would go unnoticed. An exit code of 0 is regsvr32's success.
    ASSERT_EQ(0u, qvtest::RunCommand(regsvr32 + L"/u " + dll));
    Create<qv::IUserAuthenticator>(qv::CLSID_UserAuthenticator, qv::IID_IUserAuthenticator, &hr);
    EXPECT_EQ(REGDB_E_CLASSNOTREG, hr);

    ASSERT_EQ(0u, qvtest::RunCommand(regsvr32 + dll));
    Create<qv::IUserAuthenticator>(qv::CLSID_UserAuthenticator, qv::IID_IUserAuthenticator, &hr);
    EXPECT_EQ(S_OK, hr);
    Create<qv::IUserVerifier>(qv::CLSID_UserVerifier, qv::IID_IUserVerifier, &hr);
    EXPECT_EQ(S_OK, hr);
}

// Shows that calls reach the object directly on the caller's thread, that neither class hands out
// the other's interface, and that the DLL's unload answer follows the number of living objects.
TEST_F(CredManStandInTest, ObjectsLiveOnTheCallersThreadAndAnswerOnlyTheirOwnInterface) {
    BSTR name = nullptr;
    ASSERT_EQ(S_OK, m_auth.get()->LoggedInUserName(&name));
    qv::unique_bstr owned(name);
    const QVStandInArguments args = m_standIn.LastArguments(QVSI_LOGGED_IN_USER_NAME);
    EXPECT_EQ(::GetCurrentThreadId(), args.threadId);
    // COM reports the first single-threaded apartment of a process as the main one, so which of
    // the two types appears depends on whether this thread was first.
    EXPECT_TRUE(args.apartmentType == APTTYPE_STA || args.apartmentType == APTTYPE_MAINSTA) << args.apartmentType;

    // A non-null start value, so that the null check below proves QueryInterface cleared the
    // pointer on failure, as COM requires.
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, m_auth.get()->QueryInterface(qv::IID_IUserVerifier, &other));
    EXPECT_EQ(nullptr, other);
    EXPECT_EQ(E_NOINTERFACE, m_verify.get()->QueryInterface(qv::IID_IUserAuthenticator, &other));

    using UnloadFn = HRESULT(WINAPI*)();
    auto canUnload = m_standIn.Export<UnloadFn>("DllCanUnloadNow");
    // The two objects are those from SetUp. The refused QueryInterface calls have not left a
    // reference behind, or the count would not fall to 0 after the two resets.
    EXPECT_EQ(2, m_standIn.ObjectCount());
    EXPECT_EQ(S_FALSE, canUnload());
    m_auth.reset();
    m_verify.reset();
    EXPECT_EQ(0, m_standIn.ObjectCount());
    EXPECT_EQ(S_OK, canUnload());
}

// Wine: an Apartment-model server created from a multithreaded apartment lives in a
// host single-threaded apartment, and its custom interface, which has no proxy/stub,
// cannot be marshalled to the caller: E_NOINTERFACE. Component workers therefore must
// be single-threaded apartments.
TEST_F(CredManStandInTest, CreationFromAMultithreadedApartmentFailsWithNoInterface) {
    // Shared and captured by value, since the worker may still be running if Join times out. Both
    // entries start as E_FAIL, so a worker that could not enter its apartment shows up as that and
    // is not mistaken for the expected E_NOINTERFACE.
    auto results = std::make_shared<std::vector<HRESULT>>(2, E_FAIL);
    Worker worker([results] {
        Apartment mta(COINIT_MULTITHREADED);
        if (FAILED(mta.hr())) return;
        Create<qv::IUserAuthenticator>(qv::CLSID_UserAuthenticator, qv::IID_IUserAuthenticator, &(*results)[0]);
        Create<qv::IUserVerifier>(qv::CLSID_UserVerifier, qv::IID_IUserVerifier, &(*results)[1]);
    });
    ASSERT_TRUE(worker.Join());
    EXPECT_EQ(E_NOINTERFACE, (*results)[0]);
    EXPECT_EQ(E_NOINTERFACE, (*results)[1]);
    // The objects made in the host apartment are gone again.
    EXPECT_TRUE(qvtest::WaitUntil([&] { return m_standIn.ObjectCount() == 2; }));
}

// The methods through the raw vtable, at the positions of the contract, so a shift of a
// declaration in the shared interface header cannot hide behind both sides using it.
TEST_F(CredManStandInTest, EachPositionOfTheAuthenticatorAnswersAsTheContractSays) {
    // A COM interface pointer points to an object whose first field is the address of its method
    // table. Reading that gives an array of function pointers in which positions 0 to 2 belong to
    // IUnknown, so the interface's own methods begin at 3.
    void** vtable = *reinterpret_cast<void***>(m_auth.get());
    void* self = m_auth.get();
    ASSERT_EQ(S_OK, m_standIn.SetLoggedInUser(L"Carol"));
    const BYTE data[] = {1, 2, 3};
    qv::unique_bstr secretName = Bstr(L"Carol");

    struct Position {
        int index;
        LONG method;  // 0: an unused position
        std::function<void()> call;
    };
    // The order of the entries is part of the test, not the order of the table: the application is
    // registered (11) before a secret is stored in it (13), the secret is looked up (15) and read
    // (14), and only then is the application removed (12). Sorting by index would remove the
    // application before there is anything in it.
    const std::vector<Position> positions = {
        {3, 0, {}}, {4, 0, {}}, {5, 0, {}}, {6, 0, {}}, {7, 0, {}}, {10, 0, {}},
        {8, QVSI_LOGGED_IN_USER_NAME,
         [&] {
             BSTR name = SentinelBstr();
             EXPECT_EQ(S_OK, reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, BSTR*)>(vtable[8])(self, &name));
             qv::unique_bstr owned(name);
             EXPECT_EQ(L"Carol", Text(name));
         }},
        {9, QVSI_AUTHENTICATE,
         [&] {
             // The logged-in user is Carol, and carol is passed here. The call succeeds because
             // names match without regard to case, while LastArguments keeps the spelling the
             // caller used.
             qv::CComVariant user(L"carol");
             qv::CComVariant credentials;
             using Fn = HRESULT(STDMETHODCALLTYPE*)(void*, VARIANT*, LONG, LONG, VARIANT*, LONG, LONG);
             EXPECT_EQ(S_OK, reinterpret_cast<Fn>(vtable[9])(self, &user.Get(), 0, 0, credentials.Receive(), 0x5678,
                                                             0x10000));
             EXPECT_EQ(std::vector<std::wstring>{QVSI_CREDENTIAL_PASSWORD}, Strings(credentials.Get()));
             const QVStandInArguments args = m_standIn.LastArguments(QVSI_AUTHENTICATE);
             EXPECT_EQ(0x5678, args.window);
             EXPECT_EQ(0x10000, args.flags);
             EXPECT_EQ(std::wstring(L"carol"), args.name);
             EXPECT_EQ(VT_BSTR, args.nameType);
             EXPECT_EQ(VT_EMPTY, args.outVariantType);
         }},
        {11, QVSI_REGISTER_APPLICATION,
         [&] {
             using Fn = HRESULT(STDMETHODCALLTYPE*)(void*, BSTR, LONG, LONG);
             EXPECT_EQ(S_OK, reinterpret_cast<Fn>(vtable[11])(self, m_app.get(), 0, 0));
             EXPECT_TRUE(m_standIn.IsApplicationRegistered());
         }},
        {13, QVSI_REGISTER_SECRET,
         [&] {
             qv::CComVariant reserved;
             using Fn = HRESULT(STDMETHODCALLTYPE*)(void*, BSTR, BSTR, VARIANT*, LONG, LONG, ULONG, BYTE*, ULONG,
                                                    BYTE*);
             EXPECT_EQ(S_OK, reinterpret_cast<Fn>(vtable[13])(self, m_app.get(), secretName.get(), reserved.Receive(),
                                                              0x5678, 0x20000, 64, const_cast<BYTE*>(kKey.data()),
                                                              3, const_cast<BYTE*>(data)));
             EXPECT_EQ(std::vector<BYTE>(data, data + 3), m_standIn.ReadSecret(L"Carol").value_or(std::vector<BYTE>{}));
         }},
        {15, QVSI_IS_SECRET_REGISTERED,
         [&] {
             // Starts as false, so the true expected below must come from the call.
             VARIANT_BOOL registered = VARIANT_FALSE;
             using Fn = HRESULT(STDMETHODCALLTYPE*)(void*, BSTR, BSTR, VARIANT_BOOL*);
             EXPECT_EQ(S_OK, reinterpret_cast<Fn>(vtable[15])(self, m_app.get(), secretName.get(), &registered));
             EXPECT_EQ(VARIANT_TRUE, registered);
         }},
        {14, QVSI_AUTHENTICATE_SECRET,
         [&] {
             qv::CComVariant name(L"Carol");
             qv::CComVariant reserved;
             ULONG length = 0;
             qv::unique_cotaskmem buffer;
             using Fn = HRESULT(STDMETHODCALLTYPE*)(void*, BSTR, VARIANT*, VARIANT*, LONG, LONG, ULONG, BYTE*, ULONG*,
                                                    BYTE**);
             EXPECT_EQ(S_OK, reinterpret_cast<Fn>(vtable[14])(self, m_app.get(), &name.Get(), reserved.Receive(),
                                                              0x5678, 0x20000, 64, const_cast<BYTE*>(kKey.data()),
                                                              &length, buffer.put()));
             // These two are fatal so that memcmp does not run on a null or shorter buffer. Inside
             // the lambda a fatal failure leaves just this entry, and the loop carries on with the
             // next one.
             ASSERT_EQ(3u, length);
             ASSERT_NE(nullptr, buffer.get());
             EXPECT_EQ(0, memcmp(data, buffer.get(), 3));
         }},
        {12, QVSI_UNREGISTER_APPLICATION,
         [&] {
             using Fn = HRESULT(STDMETHODCALLTYPE*)(void*, BSTR);
             EXPECT_EQ(S_OK, reinterpret_cast<Fn>(vtable[12])(self, m_app.get()));
             EXPECT_FALSE(m_standIn.IsApplicationRegistered());
         }},
    };
    for (const Position& position : positions) {
        SCOPED_TRACE("position " + std::to_string(position.index));
        if (position.method == 0) {
            // An unused slot is called with the object pointer alone. In 32-bit stdcall the called
            // function removes its own arguments from the stack, so a slot that took more
            // parameters would not match this signature.
            EXPECT_EQ(E_NOTIMPL, reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*)>(vtable[position.index])(self));
            continue;
        }
        // The difference is checked and not the total, so counts from earlier entries do not
        // matter. Exactly one more call under the expected number proves that this position leads
        // to this method.
        const LONG before = m_standIn.CallCount(position.method);
        position.call();
        EXPECT_EQ(before + 1, m_standIn.CallCount(position.method));
    }
}

TEST_F(CredManStandInTest, EachPositionOfTheVerifierAnswersAsTheContractSays) {
    void** vtable = *reinterpret_cast<void***>(m_verify.get());
    void* self = m_verify.get();
    // Positions 7 and 11 are left out since they are the two methods in use, tested below; 0 to 2
    // are IUnknown's.
    for (int unused : {3, 4, 5, 6, 8, 9, 10}) {
        SCOPED_TRACE("position " + std::to_string(unused));
        EXPECT_EQ(E_NOTIMPL, reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*)>(vtable[unused])(self));
    }
    // With nobody logged in and a separate user set for Login, the name Dave can only come from
    // Login itself. The Validate further down relies on that login having happened, so the two
    // calls cannot be swapped.
    ASSERT_EQ(S_OK, m_standIn.SetLoggedInUser(nullptr));
    ASSERT_EQ(S_OK, m_standIn.SetLoginUser(L"Dave"));

    BSTR name = SentinelBstr();
    using LoginFn = HRESULT(STDMETHODCALLTYPE*)(void*, LONG, LONG, BSTR*);
    EXPECT_EQ(S_OK, reinterpret_cast<LoginFn>(vtable[7])(self, 0x4321, 0, &name));
    qv::unique_bstr loggedIn(name);
    EXPECT_EQ(L"Dave", Text(name));
    EXPECT_EQ(1, m_standIn.CallCount(QVSI_LOGIN));
    EXPECT_EQ(0x4321, m_standIn.LastArguments(QVSI_LOGIN).window);

    // loggedIn already owns the first string, so the variable can be used again without losing it.
    name = SentinelBstr();
    qv::unique_bstr user = Bstr(L"DAVE");
    using ValidateFn = HRESULT(STDMETHODCALLTYPE*)(void*, LONG, LONG, BSTR, LONG, BSTR*);
    EXPECT_EQ(S_OK, reinterpret_cast<ValidateFn>(vtable[11])(self, 0x4321, 0x10000, user.get(), 0, &name));
    qv::unique_bstr validated(name);
    EXPECT_EQ(L"Dave", Text(name));
    const QVStandInArguments args = m_standIn.LastArguments(QVSI_VALIDATE);
    EXPECT_EQ(0x10000, args.flags);
    EXPECT_EQ(std::wstring(L"DAVE"), args.name);
}

// Runs each pair through three methods. Validate and Authenticate must agree on the result;
// LoggedInUserName depends on whether somebody is logged in and not on the user asked about, so it
// still succeeds in the Frank case.
TEST_F(CredManStandInTest, UsersMustBeLoggedInAndBeTheLoggedInOne) {
    struct Case {
        const wchar_t* loggedIn;  // null: nobody
        const wchar_t* user;
        HRESULT expected;
    };
    const Case cases[] = {
        {L"Erin", L"Erin", S_OK},
        {L"Erin", L"eRIN", S_OK},
        {L"Erin", L"Frank", QVSI_E_LOGON_FAILURE},
        {nullptr, L"Erin", QVSI_E_NOT_LOGGED_ON},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::wstring(c.loggedIn ? c.loggedIn : L"<nobody>") + L" / " + c.user);
        ASSERT_EQ(S_OK, m_standIn.SetLoggedInUser(c.loggedIn));

        BSTR current = SentinelBstr();
        EXPECT_EQ(c.loggedIn ? S_OK : QVSI_E_NOT_LOGGED_ON, m_auth.get()->LoggedInUserName(&current));
        // On failure the string must have been set to null, and that is checked below. The holder
        // gets null in place of an untouched sentinel, so a failing check does not also end in
        // freeing an invalid pointer.
        qv::unique_bstr ownedCurrent(current == SentinelBstr() ? nullptr : current);
        if (!c.loggedIn) {
            EXPECT_EQ(nullptr, current);
        }

        qv::unique_bstr user = Bstr(c.user);
        BSTR validated = SentinelBstr();
        EXPECT_EQ(c.expected, m_verify.get()->Validate(0, qv::kVerifyUserFlags, user.get(), 0, &validated));
        qv::unique_bstr ownedValidated(validated == SentinelBstr() ? nullptr : validated);
        if (FAILED(c.expected)) {
            EXPECT_EQ(nullptr, validated);
        }

        qv::CComVariant vUser(c.user);
        qv::CComVariant credentials;
        EXPECT_EQ(c.expected, m_auth.get()->Authenticate(&vUser.Get(), 0, 0, credentials.Receive(), 0,
                                                         qv::kVerifyUserFlags));
        // On success the variant holds an array of strings; after a refusal it must still be
        // empty, so a caller that forgets the result finds no credentials in it.
        EXPECT_EQ(SUCCEEDED(c.expected) ? VT_ARRAY | VT_BSTR : VT_EMPTY, credentials.Type());
    }
}

// Login is called on the verifier and its effect is read through the authenticator, which shows
// that the two classes share one idea of who is logged in.
TEST_F(CredManStandInTest, LoginLogsTheLoginUserIn) {
    ASSERT_EQ(S_OK, m_standIn.SetLoggedInUser(nullptr));
    ASSERT_EQ(S_OK, m_standIn.SetLoginUser(L"Grace"));
    BSTR name = nullptr;
    ASSERT_EQ(S_OK, m_verify.get()->Login(0, 0, &name));
    qv::unique_bstr loggedIn(name);
    BSTR current = nullptr;
    ASSERT_EQ(S_OK, m_auth.get()->LoggedInUserName(&current));
    qv::unique_bstr owned(current);
    EXPECT_EQ(L"Grace", Text(current));
}

TEST_F(CredManStandInTest, AuthenticateRepliesTheConfiguredIdentifiers) {
    // The flag is needed since an empty ids list could mean two replies: an array with no
    // elements, or no array at all.
    struct Case {
        const char* label;
        bool none;  // VT_EMPTY
        std::vector<std::wstring> ids;
    };
    const Case cases[] = {
        {"two, in order", false, {L"{F01A31F7-51E5-4754-A9E9-47628503D6E2}", L"other"}},
        {"an empty array", false, {}},
        {"no array", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(S_OK, c.none ? m_standIn.SetNoCredentials() : m_standIn.SetCredentials(c.ids));
        qv::CComVariant user(qvtest::CredManDefaultUser().c_str());
        qv::CComVariant credentials;
        ASSERT_EQ(S_OK, m_auth.get()->Authenticate(&user.Get(), 0, 0, credentials.Receive(), 0, qv::kVerifyUserFlags));
        // This line tells the last two cases apart. Strings gives an empty list for both, so the
        // comparison below it would pass with the replies exchanged.
        EXPECT_EQ(c.none ? VT_EMPTY : VT_ARRAY | VT_BSTR, credentials.Type());
        EXPECT_EQ(c.ids, Strings(credentials.Get()));
    }
}

// First checks that each argument arrived unchanged, then reads the secret back with right and
// wrong keys. Each refusal also goes through the checks in Read that the length is 0 and the
// buffer null.
TEST_F(CredManStandInTest, SecretsComeBackOnlyWithTheKeyTheyWereStoredWith) {
    ASSERT_EQ(S_OK, m_auth.get()->RegisterApplication(m_app.get(), 0, 0));
    ASSERT_EQ(S_OK, Register(L"Mail", kKey, kContent.data(), static_cast<ULONG>(kContent.size())));
    const QVStandInArguments args = m_standIn.LastArguments(QVSI_REGISTER_SECRET);
    EXPECT_EQ(64u, args.keyLength);
    EXPECT_EQ(0, memcmp(kKey.data(), args.key, 64));
    EXPECT_EQ(kContent.size(), args.contentLength);
    EXPECT_FALSE(args.contentNull);
    EXPECT_EQ(0x20000, args.flags);
    EXPECT_EQ(0x1234, args.window);
    EXPECT_EQ(std::wstring(kCredManApplication), args.application);
    EXPECT_EQ(std::wstring(L"Mail"), args.name);
    EXPECT_EQ(VT_EMPTY, args.outVariantType);

    std::vector<BYTE> shorterKey(kKey.begin(), kKey.end() - 1);
    std::vector<BYTE> oneByteOff = kKey;
    // Only the lowest bit of the last byte changes, from 0xCA to 0xCB, so a comparison that
    // stopped anywhere before the 64th byte would accept the key.
    oneByteOff[63] ^= 1;
    struct Case {
        const char* label;
        const wchar_t* name;
        std::vector<BYTE> key;
        HRESULT expected;
    };
    // A wrong key and an absent secret have different results, so a caller can tell them apart.
    // The 63-byte key matches the stored one as far as it goes and is still refused, so the length
    // counts too.
    const Case cases[] = {
        {"the same key", L"Mail", kKey, S_OK},
        {"the name in other letter case", L"MAIL", kKey, S_OK},
        {"another key", L"Mail", StoreKey(0x22), QVSI_E_BAD_KEY},
        {"one byte off", L"Mail", oneByteOff, QVSI_E_BAD_KEY},
        {"one byte shorter", L"Mail", shorterKey, QVSI_E_BAD_KEY},
        {"a missing secret", L"Other", kKey, QVSI_E_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<BYTE> content;
        EXPECT_EQ(c.expected, Read(c.name, c.key, &content));
        if (SUCCEEDED(c.expected)) {
            EXPECT_EQ(kContent, content);
        }
    }
}

// With a length of 0 the content pointer decides: a non-null one stores an empty secret that
// exists and can be read, a null one removes the secret.
TEST_F(CredManStandInTest, ZeroLengthWithoutDataRemovesTheSecretAndWithDataStoresAnEmptyOne) {
    ASSERT_EQ(S_OK, m_auth.get()->RegisterApplication(m_app.get(), 0, 0));
    ASSERT_EQ(S_OK, Register(L"Mail", kKey, kContent.data(), static_cast<ULONG>(kContent.size())));
    ASSERT_TRUE(Exists(L"Mail"));

    // Only its address matters. With a length of 0 the byte is not part of the content.
    const BYTE nothing = 0;
    ASSERT_EQ(S_OK, Register(L"Mail", kKey, &nothing, 0));
    EXPECT_TRUE(Exists(L"Mail"));
    // Starts with one byte in it, so an empty result shows that Read really replaced the content.
    std::vector<BYTE> content = {9};
    EXPECT_EQ(S_OK, Read(L"Mail", kKey, &content));
    EXPECT_TRUE(content.empty());

    ASSERT_EQ(S_OK, Register(L"Mail", kKey, nullptr, 0));
    EXPECT_TRUE(m_standIn.LastArguments(QVSI_REGISTER_SECRET).contentNull);
    EXPECT_FALSE(Exists(L"Mail"));
    EXPECT_EQ(QVSI_E_NOT_FOUND, Read(L"Mail", kKey, nullptr));
    // Removing what is not there is no failure.
    EXPECT_EQ(S_OK, Register(L"Mail", kKey, nullptr, 0));
}

// Follows the secret through the application's life: it cannot be stored before the application is
// registered, disappears when that is unregistered, and does not come back when the same name is
// registered again. Unregistering twice is reported as not found, unlike removing an absent
// secret.
TEST_F(CredManStandInTest, SecretsBelongToARegisteredApplicationAndGoWithIt) {
    EXPECT_EQ(QVSI_E_NOT_FOUND, Register(L"Mail", kKey, kContent.data(), 2));
    EXPECT_FALSE(Exists(L"Mail"));
    ASSERT_EQ(S_OK, m_auth.get()->RegisterApplication(m_app.get(), 0, 0));
    ASSERT_EQ(S_OK, Register(L"Mail", kKey, kContent.data(), 2));
    ASSERT_EQ(S_OK, m_auth.get()->UnregisterApplication(m_app.get()));
    EXPECT_FALSE(Exists(L"Mail"));
    EXPECT_EQ(QVSI_E_NOT_FOUND, m_auth.get()->UnregisterApplication(m_app.get()));
    ASSERT_EQ(S_OK, m_auth.get()->RegisterApplication(m_app.get(), 0, 0));
    EXPECT_FALSE(Exists(L"Mail"));
}

// Every application name is its own, also those no registry key could be named after.
TEST_F(CredManStandInTest, ApplicationNamesAreTheirOwnWhateverTheyHold) {
    // The names are chosen to collide if they were mapped carelessly to registry keys: a backslash
    // separates keys, and a%5Cb is what a\b becomes when just the backslash is escaped. The empty
    // name and the one with two backslashes could not be key names as they stand.
    const wchar_t* const names[] = {L"", L"a\\b", L"a%5Cb", L"a%b", L"a\\\\b", L"A.a"};
    for (size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(names[i])));
        // Empties the store so that the name of this round is the only application in it.
        ASSERT_EQ(S_OK, m_standIn.Reset());
        qv::unique_bstr app = Bstr(names[i]);
        ASSERT_EQ(S_OK, m_auth.get()->RegisterApplication(app.get(), 0, 0));
        // Asks about all the names after registering one. Just the name with i == j may be found;
        // a second hit would mean that two names share a place in the store.
        for (size_t j = 0; j < std::size(names); ++j)
            EXPECT_EQ(i == j, m_standIn.IsApplicationRegistered(names[j])) << qvtest::Narrow(names[j]);
        ASSERT_EQ(S_OK, m_standIn.PutSecret(L"Mail", kKey, kContent, names[i]));
        EXPECT_EQ(kContent, m_standIn.ReadSecret(L"Mail", names[i]).value_or(std::vector<BYTE>{}));
        ASSERT_EQ(S_OK, m_auth.get()->UnregisterApplication(app.get()));
        for (const wchar_t* other : names) EXPECT_FALSE(m_standIn.IsApplicationRegistered(other));
    }
}

// The registry key that holds the application's secrets (the one folder of the store).
std::wstring OnlyApplicationKey() {
    qv::unique_hkey root;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, QVSI_STORE_KEY, 0, KEY_READ, root.put()) != ERROR_SUCCESS) return {};
    wchar_t name[256];
    // Counted in characters with the terminating null. Registry key names have at most 255
    // characters, so this is always enough.
    DWORD length = 256;
    if (::RegEnumKeyExW(root.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) return {};
    return std::wstring(QVSI_STORE_KEY) + L"\\" + name;
}

// Protected for this user, as the stand-in protects its values.
std::vector<BYTE> Protected(const std::vector<BYTE>& plain) {
    DATA_BLOB in{static_cast<DWORD>(plain.size()), const_cast<BYTE*>(plain.data())}, out{};
    if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return {};
    // CryptProtectData allocates its output with LocalAlloc and leaves freeing it to the caller.
    // The vector in the return statement is built before this holder frees the memory.
    const qv::unique_hlocal owned(out.pbData);
    return std::vector<BYTE>(out.pbData, out.pbData + out.cbData);
}

// What lies in the store may have been damaged by anyone who can write the user's
// registry: each kind is refused, never read as a secret.
TEST_F(CredManStandInTest, DamagedStoreValuesAreRefused) {
    ASSERT_EQ(S_OK, m_auth.get()->RegisterApplication(m_app.get(), 0, 0));
    const std::wstring path = OnlyApplicationKey();
    ASSERT_FALSE(path.empty());
    const std::vector<BYTE> plain = {'n', 'o', 't', ' ', 's', 'e', 'a', 'l', 'e', 'd'};
    // exists and read differ on purpose. A value of binary type counts as registered without being
    // opened, so damage is found when it is read; a text value does not count at all. In the last
    // case the first four bytes are a little-endian length of 255 with three bytes after it.
    // S_FALSE serves as the mark for any failure because the code then comes from decryption.
    struct Case {
        const char* what;
        DWORD type;
        std::vector<BYTE> data;
        HRESULT read;  // what AuthenticateSecret gives; S_FALSE: any failure
        bool exists;
    } cases[] = {
        {"a text value", REG_SZ, {'x', 0, 0, 0}, QVSI_E_NOT_FOUND, false},
        {"bytes not protected", REG_BINARY, plain, S_FALSE, true},
        {"an empty value", REG_BINARY, {}, HRESULT_FROM_WIN32(ERROR_INVALID_DATA), true},
        {"shorter than the key's length field", REG_BINARY, Protected({1, 0}), HRESULT_FROM_WIN32(ERROR_INVALID_DATA),
         true},
        {"a key longer than the record", REG_BINARY, Protected({0xFF, 0, 0, 0, 1, 2, 3}),
         HRESULT_FROM_WIN32(ERROR_INVALID_DATA), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qv::unique_hkey key;
        ASSERT_EQ(ERROR_SUCCESS, ::RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_SET_VALUE, key.put()));
        ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(key.get(), L"Mail", 0, c.type, c.data.data(),
                                                  static_cast<DWORD>(c.data.size())));
        EXPECT_EQ(c.exists, Exists(L"Mail"));
        const HRESULT hr = Read(L"Mail", kKey, nullptr);
        if (c.read == S_FALSE) {
            EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
        } else {
            EXPECT_EQ(c.read, hr);
        }
        EXPECT_FALSE(m_standIn.ReadSecret(L"Mail"));
        // A good write replaces what was there.
        ASSERT_EQ(S_OK, Register(L"Mail", kKey, kContent.data(), static_cast<ULONG>(kContent.size())));
        std::vector<BYTE> content;
        EXPECT_EQ(S_OK, Read(L"Mail", kKey, &content));
        EXPECT_EQ(kContent, content);
    }
}

// The other half of the next test: a process of the same user that holds the store's
// keys open until told to let go.
TEST(CredManStandInChild, Child_HoldsTheStoreOpen) {
    // In a normal run of the whole program this test has no parent that created the events, so it
    // skips itself.
    if (!qvtest::IsChild()) GTEST_SKIP() << "run by AnotherProcessHoldingTheStoreOpenDoesNotStopIt";
    // The parent passes the event names in the environment. GetEnvironmentVariableW returns 0 if a
    // name is not set, and the assertions then end the child before it opens anything.
    wchar_t held[64] = {}, release[64] = {};
    ASSERT_NE(0u, ::GetEnvironmentVariableW(L"QVSI_HELD", held, _countof(held)));
    ASSERT_NE(0u, ::GetEnvironmentVariableW(L"QVSI_RELEASE", release, _countof(release)));
    // Each event is opened with just the right it needs: one is set here, the other is waited for.
    const qv::unique_handle heldEvent(::OpenEventW(EVENT_MODIFY_STATE, FALSE, held));
    const qv::unique_handle releaseEvent(::OpenEventW(SYNCHRONIZE, FALSE, release));
    ASSERT_TRUE(heldEvent && releaseEvent);
    qv::unique_hkey root, application;
    // These holders keep both keys open until the function returns, after the wait. The parent
    // must have registered exactly one application beforehand, or there is no key for
    // OnlyApplicationKey to find.
    ASSERT_EQ(ERROR_SUCCESS, ::RegOpenKeyExW(HKEY_CURRENT_USER, QVSI_STORE_KEY, 0, KEY_ALL_ACCESS, root.put()));
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegOpenKeyExW(HKEY_CURRENT_USER, OnlyApplicationKey().c_str(), 0, KEY_ALL_ACCESS, application.put()));
    ::SetEvent(heldEvent.get());
    // The bound lets the child end by itself if the parent never gives the signal.
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(releaseEvent.get(), 20000));
}

// Another process of the user with the store's keys open: the stand-in still empties,
// registers, stores and reads.
TEST_F(CredManStandInTest, AnotherProcessHoldingTheStoreOpenDoesNotStopIt) {
    ASSERT_EQ(S_OK, m_auth.get()->RegisterApplication(m_app.get(), 0, 0));
    ASSERT_EQ(S_OK, Register(L"Before", kKey, kContent.data(), 2));
    // The process id keeps two runs at the same time from sharing events.
    const std::wstring tag = std::to_wstring(::GetCurrentProcessId());
    const std::wstring heldName = L"QVSIStoreHeld" + tag, releaseName = L"QVSIStoreRelease" + tag;
    // Both events exist before the child starts, since it opens them by name. They are
    // manual-reset, so a signal given before the other side begins to wait is not lost.
    const qv::unique_handle held(::CreateEventW(nullptr, TRUE, FALSE, heldName.c_str()));
    const qv::unique_handle release(::CreateEventW(nullptr, TRUE, FALSE, releaseName.c_str()));
    ASSERT_TRUE(held && release);
    // Written by the runner thread and read here only after join(), which is what makes it
    // unnecessary to lock it.
    qvtest::ChildResult child;
    std::thread runner([&] {
        child = qvtest::RunChildTest("CredManStandInChild.Child_HoldsTheStoreOpen",
                                     {{L"QVSI_HELD", heldName}, {L"QVSI_RELEASE", releaseName}}, 30000);
    });
    const bool holding = ::WaitForSingleObject(held.get(), 20000) == WAIT_OBJECT_0;
    // E_PENDING marks a step that was not reached, and before starts as true so that its check
    // fails as well unless the lookup really ran.
    HRESULT reset = E_PENDING, registered = E_PENDING, stored = E_PENDING, read = E_PENDING;
    std::vector<BYTE> content;
    bool before = true;
    // The steps only record their results. A fatal assertion here would leave the function while
    // runner is still joinable, and destroying a joinable std::thread ends the whole process. The
    // release signal and the join therefore come first, even if the child never reported that it
    // holds the keys.
    if (holding) {
        reset = m_standIn.Reset();
        before = Exists(L"Before");
        registered = m_auth.get()->RegisterApplication(m_app.get(), 0, 0);
        stored = Register(L"Mail", kKey, kContent.data(), static_cast<ULONG>(kContent.size()));
        read = Read(L"Mail", kKey, &content);
    }
    ::SetEvent(release.get());
    runner.join();
    ASSERT_TRUE(holding) << child.output;
    EXPECT_TRUE(qvtest::Passed(child));
    EXPECT_EQ(S_OK, reset);
    EXPECT_FALSE(before) << "the reset kept a secret";
    EXPECT_EQ(S_OK, registered);
    EXPECT_EQ(S_OK, stored);
    EXPECT_EQ(S_OK, read);
    EXPECT_EQ(kContent, content);
}

TEST_F(CredManStandInTest, StateIsSharedByTheObjectsOfEveryThread) {
    ASSERT_EQ(S_OK, m_auth.get()->RegisterApplication(m_app.get(), 0, 0));
    // Shared with the worker, as it may outlast the test if Join times out. The start value E_FAIL
    // remains if the worker cannot create its object.
    auto result = std::make_shared<HRESULT>(E_FAIL);
    auto threadId = std::make_shared<DWORD>(0);
    Worker worker([result, threadId] {
        Apartment sta(COINIT_APARTMENTTHREADED);
        auto auth = Create<qv::IUserAuthenticator>(qv::CLSID_UserAuthenticator, qv::IID_IUserAuthenticator);
        if (!auth) return;
        qv::unique_bstr app = Bstr(kCredManApplication), name = Bstr(L"Shared");
        qv::CComVariant reserved;
        *threadId = ::GetCurrentThreadId();
        *result = auth.get()->RegisterSecret(app.get(), name.get(), reserved.Receive(), 0, qv::kSecretFlags,
                                             static_cast<ULONG>(kKey.size()), const_cast<BYTE*>(kKey.data()),
                                             static_cast<ULONG>(kContent.size()), const_cast<BYTE*>(kContent.data()));
    });
    ASSERT_TRUE(worker.Join());
    ASSERT_EQ(S_OK, *result);
    const QVStandInArguments args = m_standIn.LastArguments(QVSI_REGISTER_SECRET);
    EXPECT_EQ(*threadId, args.threadId);
    // Plain STA and not the main one, since the fixture's apartment on the test thread was there
    // first.
    EXPECT_EQ(APTTYPE_STA, args.apartmentType);

    std::vector<BYTE> content;
    EXPECT_EQ(S_OK, Read(L"Shared", kKey, &content));
    EXPECT_EQ(kContent, content);
}

// Calls every method once with valid arguments (the secret "S" stored with kKey).
class ScriptTest : public CredManStandInTest {
protected:
    void SetUp() override {
        CredManStandInTest::SetUp();
        if (HasFatalFailure()) return;
        // PutSecret also provides the application: RegisterSecret and UnregisterApplication then
        // succeed in Invoke without a RegisterApplication before them.
        ASSERT_EQ(S_OK, m_standIn.PutSecret(L"S", kKey, kContent));
    }

    // Without a script each of the nine methods returns S_OK, so any other result comes from the
    // script. The checks on out-parameters are left to the tests that need them. A number that is
    // not in the switch returns E_FAIL.
    HRESULT Invoke(LONG method) {
        qv::unique_bstr secret = Bstr(L"S");
        qv::unique_bstr user = Bstr(qvtest::CredManDefaultUser().c_str());
        qv::CComVariant vSecret(L"S"), vUser(user.get()), reserved;
        // Shared by the three methods that return a name. It starts as null, so the holder at the
        // end frees a string only if one was handed out.
        BSTR name = nullptr;
        HRESULT hr = E_FAIL;
        switch (method) {
        case QVSI_LOGGED_IN_USER_NAME:
            hr = m_auth.get()->LoggedInUserName(&name);
            break;
        case QVSI_AUTHENTICATE:
            hr = m_auth.get()->Authenticate(&vUser.Get(), 0, 0, reserved.Receive(), 0, qv::kVerifyUserFlags);
            break;
        case QVSI_REGISTER_APPLICATION:
            hr = m_auth.get()->RegisterApplication(m_app.get(), 0, 0);
            break;
        case QVSI_UNREGISTER_APPLICATION:
            // A successful unregistration takes the secret with it, so application and secret are
            // put back and the methods can be invoked in any order. After a scripted result,
            // S_FALSE included, nothing was removed and nothing needs restoring.
            hr = m_auth.get()->UnregisterApplication(m_app.get());
            // Back for the next call.
            if (hr == S_OK) m_standIn.PutSecret(L"S", kKey, kContent);
            break;
        case QVSI_REGISTER_SECRET:
            hr = m_auth.get()->RegisterSecret(m_app.get(), secret.get(), reserved.Receive(), 0, qv::kSecretFlags,
                                              static_cast<ULONG>(kKey.size()), const_cast<BYTE*>(kKey.data()),
                                              static_cast<ULONG>(kContent.size()),
                                              const_cast<BYTE*>(kContent.data()));
            break;
        // The braces are needed: C++ does not allow a jump to a later case label past variables
        // that are initialised in the same scope.
        case QVSI_AUTHENTICATE_SECRET: {
            ULONG length = 0;
            qv::unique_cotaskmem buffer;
            hr = m_auth.get()->AuthenticateSecret(m_app.get(), &vSecret.Get(), reserved.Receive(), 0, qv::kSecretFlags,
                                                  static_cast<ULONG>(kKey.size()), const_cast<BYTE*>(kKey.data()),
                                                  &length, buffer.put());
            break;
        }
        case QVSI_IS_SECRET_REGISTERED: {
            VARIANT_BOOL registered = VARIANT_FALSE;
            hr = m_auth.get()->IsSecretRegistered(m_app.get(), secret.get(), &registered);
            break;
        }
        case QVSI_LOGIN:
            hr = m_verify.get()->Login(0, 0, &name);
            break;
        case QVSI_VALIDATE:
            hr = m_verify.get()->Validate(0, qv::kVerifyUserFlags, user.get(), 0, &name);
            break;
        }
        qv::unique_bstr owned(name);
        return hr;
    }
};

// The methods Invoke can call. Creation and the last Release can be scripted as well, but they
// need an object of their own and have separate tests.
const LONG kAllMethods[] = {QVSI_LOGGED_IN_USER_NAME, QVSI_AUTHENTICATE,       QVSI_REGISTER_APPLICATION,
                            QVSI_UNREGISTER_APPLICATION, QVSI_REGISTER_SECRET, QVSI_AUTHENTICATE_SECRET,
                            QVSI_IS_SECRET_REGISTERED, QVSI_LOGIN,            QVSI_VALIDATE};

// Runs each method through each outcome with a count of 2: two scripted results, then the normal
// one. FAIL returns the given result as it is, even a success code such as S_FALSE; CANCEL ignores
// it and always returns QVSI_E_CANCELLED.
TEST_F(ScriptTest, FailAndCancelServeTheirCountThenTheMethodWorksAgain) {
    struct Case {
        LONG outcome;
        HRESULT hr;
        HRESULT expected;
    };
    const Case cases[] = {
        {QVSI_OUTCOME_FAIL, E_ACCESSDENIED, E_ACCESSDENIED},
        {QVSI_OUTCOME_FAIL, S_FALSE, S_FALSE},
        {QVSI_OUTCOME_CANCEL, E_ACCESSDENIED, QVSI_E_CANCELLED},
    };
    for (LONG method : kAllMethods) {
        for (const Case& c : cases) {
            SCOPED_TRACE("method " + std::to_string(method) + ", outcome " + std::to_string(c.outcome));
            // Shows that the method works before the script is set, so the results below come from
            // the script and not from the round before.
            ASSERT_EQ(S_OK, Invoke(method)) << "unscripted";
            ASSERT_EQ(S_OK, m_standIn.Script(method, c.outcome, c.hr, 2));
            const LONG before = m_standIn.CallCount(method);
            EXPECT_EQ(c.expected, Invoke(method));
            EXPECT_EQ(c.expected, Invoke(method));
            EXPECT_EQ(S_OK, Invoke(method));
            // Scripted calls are counted like the others: two scripted and one normal make three.
            EXPECT_EQ(before + 3, m_standIn.CallCount(method));
        }
    }
}

// A new script replaces the one in force, a count of 0 removes it, and Reset removes it together
// with the call counts and the recorded arguments.
TEST_F(ScriptTest, EveryCallLastsUntilReplacedOrReset) {
    ASSERT_EQ(S_OK, m_standIn.Script(QVSI_VALIDATE, QVSI_OUTCOME_CANCEL, S_OK, QVSI_EVERY_CALL));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(QVSI_E_CANCELLED, Invoke(QVSI_VALIDATE));
    ASSERT_EQ(S_OK, m_standIn.Script(QVSI_VALIDATE, QVSI_OUTCOME_FAIL, E_ABORT, QVSI_EVERY_CALL));
    EXPECT_EQ(E_ABORT, Invoke(QVSI_VALIDATE));
    ASSERT_EQ(S_OK, m_standIn.Script(QVSI_VALIDATE, QVSI_OUTCOME_FAIL, E_ABORT, 0));
    EXPECT_EQ(S_OK, Invoke(QVSI_VALIDATE));
    ASSERT_EQ(S_OK, m_standIn.Script(QVSI_VALIDATE, QVSI_OUTCOME_FAIL, E_ABORT, QVSI_EVERY_CALL));
    ASSERT_EQ(S_OK, m_standIn.Reset());
    EXPECT_EQ(0, m_standIn.CallCount(QVSI_VALIDATE));
    // S_FALSE says that no call of this method has been recorded since the reset. It must be asked
    // before the next Invoke, which records one.
    EXPECT_EQ(S_FALSE, m_standIn.Export<HRESULT(WINAPI*)(LONG, QVStandInArguments*)>("QVStandInLastArguments")(
                           QVSI_VALIDATE, std::make_unique<QVStandInArguments>().get()));
    EXPECT_EQ(S_OK, Invoke(QVSI_VALIDATE));

    // An unknown method or outcome is refused and not silently ignored, so a mistake in a test's
    // script shows at once. CallCount answers -1 for an unknown method, which cannot be confused
    // with a method that was not called.
    EXPECT_EQ(E_INVALIDARG, m_standIn.Script(10, QVSI_OUTCOME_FAIL, E_ABORT, 1));
    EXPECT_EQ(E_INVALIDARG, m_standIn.Script(QVSI_VALIDATE, 99, E_ABORT, 1));
    EXPECT_EQ(-1, m_standIn.CallCount(10));
}

TEST_F(ScriptTest, AFailedOrEmptyReplyLeavesTheOutParametersEmptyAndTheStoreAsItWas) {
    // The results of the two calls are not compared here, since they differ between the outcomes:
    // FAIL gives the scripted error, while an empty reply reports success. What both have in
    // common is that the store and the name stay empty or unchanged.
    for (LONG outcome : {QVSI_OUTCOME_FAIL, QVSI_OUTCOME_EMPTY_REPLY}) {
        SCOPED_TRACE("outcome " + std::to_string(outcome));
        ASSERT_EQ(S_OK, m_standIn.Script(QVSI_REGISTER_SECRET, outcome, E_ACCESSDENIED, 1));
        const BYTE other[] = {7};
        Register(L"S", kKey, other, 1);
        EXPECT_EQ(kContent, m_standIn.ReadSecret(L"S").value_or(std::vector<BYTE>{}));

        ASSERT_EQ(S_OK, m_standIn.Script(QVSI_LOGGED_IN_USER_NAME, outcome, E_ACCESSDENIED, 1));
        BSTR name = SentinelBstr();
        m_auth.get()->LoggedInUserName(&name);
        EXPECT_EQ(nullptr, name);
    }
}

// A null buffer with the stored length: what a caller must refuse.
TEST_F(ScriptTest, EmptyReplyOfAuthenticateSecretSucceedsWithANullBuffer) {
    ASSERT_EQ(S_OK, m_standIn.Script(QVSI_AUTHENTICATE_SECRET, QVSI_OUTCOME_EMPTY_REPLY, S_OK, 1));
    qv::CComVariant name(L"S"), reserved;
    // Starts at 0, so the 10 expected at the end was written by the call. A caller that looked at
    // the result and the length alone would read ten bytes from a null pointer.
    ULONG length = 0;
    BYTE* buffer = SentinelBytes();
    EXPECT_EQ(S_OK, m_auth.get()->AuthenticateSecret(m_app.get(), &name.Get(), reserved.Receive(), 0, qv::kSecretFlags,
                                                     static_cast<ULONG>(kKey.size()), const_cast<BYTE*>(kKey.data()),
                                                     &length, &buffer));
    EXPECT_EQ(nullptr, buffer);
    EXPECT_EQ(kContent.size(), length);
}

// A vectored handler of the caller sees the structured exception with its code; when it
// continues execution the method returns E_UNEXPECTED and has done nothing.
LONG g_seenCode = 0;
// Stores the code for the test and resumes where the exception was raised. Other codes are passed
// on, since a vectored handler sees the exceptions of the whole process, and resuming a real fault
// would only repeat it.
LONG WINAPI SeeStandInException(EXCEPTION_POINTERS* info) {
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    if (code != QVSI_EXCEPTION_CODE && code != 0xE0000042) return EXCEPTION_CONTINUE_SEARCH;
    ::InterlockedExchange(&g_seenCode, static_cast<LONG>(code));
    return EXCEPTION_CONTINUE_EXECUTION;
}
// Fits the API to what unique_any is given elsewhere here: a function that returns nothing and
// does not throw.
void RemoveHandler(void* handler) noexcept { ::RemoveVectoredExceptionHandler(handler); }
using unique_vectored_handler = qv::unique_any<void*, RemoveHandler, qv::kPlainClose>;

TEST_F(ScriptTest, RaiseThrowsAStructuredExceptionThroughTheCaller) {
    // The 1 places the handler at the front of the vectored handlers. The holder removes it when
    // the test ends, so later tests do not have their exceptions continued.
    unique_vectored_handler handler(::AddVectoredExceptionHandler(1, SeeStandInException));
    ASSERT_TRUE(handler);
    struct Case {
        LONG method;
        HRESULT code;  // 0: the default code
        DWORD expected;
    };
    const Case cases[] = {
        {QVSI_IS_SECRET_REGISTERED, 0, QVSI_EXCEPTION_CODE},
        {QVSI_REGISTER_SECRET, static_cast<HRESULT>(0xE0000042), 0xE0000042},
        {QVSI_AUTHENTICATE, 0, QVSI_EXCEPTION_CODE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("method " + std::to_string(c.method));
        ::InterlockedExchange(&g_seenCode, 0);
        ASSERT_EQ(S_OK, m_standIn.Script(c.method, QVSI_OUTCOME_RAISE, c.code, 1));
        // Coming after the script, this also shows that PutSecret does not use up a call scripted
        // for RegisterSecret; otherwise the Invoke below would succeed.
        ASSERT_EQ(S_OK, m_standIn.PutSecret(L"S", kKey, kContent));
        const LONG before = m_standIn.CallCount(QVSI_REGISTER_SECRET);
        EXPECT_EQ(E_UNEXPECTED, Invoke(c.method));
        EXPECT_EQ(c.expected, static_cast<DWORD>(g_seenCode));
        EXPECT_EQ(S_OK, Invoke(c.method)) << "one call only";
        if (c.method == QVSI_REGISTER_SECRET) {
            // Both calls count, the one that raised and the one that worked.
            EXPECT_EQ(before + 2, m_standIn.CallCount(QVSI_REGISTER_SECRET));
        }
    }
}

TEST_F(ScriptTest, HoldKeepsTheCallUntilReleasedThenDoesItsWork) {
    ASSERT_EQ(S_OK, m_standIn.Script(QVSI_IS_SECRET_REGISTERED, QVSI_OUTCOME_HOLD, S_OK, 1));
    // Everything the worker writes is in one shared object, the event included, so it stays valid
    // if the test gives up while the call is still held.
    struct Outcome {
        HRESULT hr = E_FAIL;
        VARIANT_BOOL registered = VARIANT_FALSE;
        qv::unique_handle done{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    };
    auto outcome = std::make_shared<Outcome>();
    ASSERT_TRUE(outcome->done);
    Worker worker([outcome] {
        Apartment sta(COINIT_APARTMENTTHREADED);
        auto auth = Create<qv::IUserAuthenticator>(qv::CLSID_UserAuthenticator, qv::IID_IUserAuthenticator);
        qv::unique_bstr app = Bstr(kCredManApplication), name = Bstr(L"S");
        if (auth) outcome->hr = auth.get()->IsSecretRegistered(app.get(), name.get(), &outcome->registered);
        ::SetEvent(outcome->done.get());
    });
    ASSERT_TRUE(worker.started());
    // Waits until the call has entered the method. Without this the next check could pass merely
    // because the worker had not got that far.
    ASSERT_TRUE(m_standIn.WaitForCalls(QVSI_IS_SECRET_REGISTERED, 1));
    // A timeout of 0 only looks at the event, which the worker sets after the call has returned.
    EXPECT_EQ(WAIT_TIMEOUT, ::WaitForSingleObject(outcome->done.get(), 0)) << "held";
    ASSERT_EQ(S_OK, m_standIn.ReleaseHeld());
    ASSERT_TRUE(worker.Join());
    EXPECT_EQ(S_OK, outcome->hr);
    // It was false before the call, so the held call did its lookup after the release and did not
    // just return.
    EXPECT_EQ(VARIANT_TRUE, outcome->registered);
}

// A fault cannot be continued: the caller contains it. The method has done nothing.
TEST_F(ScriptTest, FaultIsAnAccessViolationOutOfTheMethodThatDidNothing) {
    qv::unique_bstr secret = Bstr(L"S");
    qv::CComVariant reserved;
    // Taken once, outside the lambda, so both calls below use the same variant and the lambda
    // itself works with plain pointers.
    VARIANT* pvReserved = reserved.Receive();
    const BYTE other[] = {7};
    qv::IUserAuthenticator* auth = m_auth.get();
    BSTR app = m_app.get(), name = secret.get();
    BYTE* key = const_cast<BYTE*>(kKey.data());
    const auto registerOther = [&] {
        return auth->RegisterSecret(app, name, pvReserved, 0, qv::kSecretFlags, static_cast<ULONG>(kKey.size()), key, 1,
                                    const_cast<BYTE*>(other));
    };
    ASSERT_EQ(S_OK, m_standIn.Script(QVSI_REGISTER_SECRET, QVSI_OUTCOME_FAULT, S_OK, 1));
    HRESULT hr = S_OK;
    // CallOutside turns the structured exception into a _com_error whose Error() is the
    // exception's code, so the access violation can be compared like any other result. hr starts
    // as S_OK, so a call that returned normally would fail the check.
    try {
        hr = qv::CallOutside("RegisterSecret", registerOther);
    } catch (const _com_error& e) {
        hr = e.Error();
    }
    EXPECT_EQ(static_cast<HRESULT>(STATUS_ACCESS_VIOLATION), hr);
    EXPECT_EQ(kContent, m_standIn.ReadSecret(L"S").value_or(std::vector<BYTE>{}));
    // The same call again, now unscripted. It replaces the content with the single byte 7, which
    // also shows that the arguments were valid and the first failure was the script's.
    EXPECT_EQ(S_OK, qv::CallOutside("RegisterSecret", registerOther)) << "one call only";
    EXPECT_EQ(std::vector<BYTE>(other, other + 1), m_standIn.ReadSecret(L"S").value_or(std::vector<BYTE>{}));
}

// The destruction script: the last Release ends the object, then raises; other releases
// are not scripted.
TEST_F(ScriptTest, TheLastReleaseEndsTheObjectThenRaisesAsScripted) {
    // The fixture's objects are alive throughout, so the count is compared with this value and not
    // with 0.
    const LONG objects = m_standIn.ObjectCount();
    for (LONG method : {QVSI_RELEASE, QVSI_VERIFIER_RELEASE}) {
        SCOPED_TRACE(method);
        ASSERT_EQ(S_OK, m_standIn.Script(method, QVSI_OUTCOME_RAISE, 0, 1));
        IUnknown* object = nullptr;
        HRESULT hr = E_FAIL;
        if (method == QVSI_RELEASE) {
            // release() takes the pointer out of its holder, because the last Release has to be
            // made by hand inside CallOutside. Left to ReleaseObject, which is noexcept, an
            // exception coming out of it would end the process.
            object = Create<qv::IUserAuthenticator>(qv::CLSID_UserAuthenticator, qv::IID_IUserAuthenticator, &hr)
                         .release();
        } else {
            object = Create<qv::IUserVerifier>(qv::CLSID_UserVerifier, qv::IID_IUserVerifier, &hr).release();
        }
        ASSERT_EQ(S_OK, hr);
        // The second reference allows one Release that is not the last. It must neither raise nor
        // be counted, and the script stays in place for the one that is.
        EXPECT_EQ(2u, object->AddRef());
        EXPECT_EQ(1u, object->Release()) << "not the last: no script";
        EXPECT_EQ(0, m_standIn.CallCount(method));
        try {
            qv::CallOutside("Release", [object] { return object->Release(); });
            hr = S_OK;
        } catch (const _com_error& e) {
            hr = e.Error();
        }
        EXPECT_EQ(static_cast<HRESULT>(QVSI_EXCEPTION_CODE), hr);
        EXPECT_EQ(1, m_standIn.CallCount(method));
        // The exception came after the object had been destroyed, so nothing is left over and the
        // pointer must not be used again, not even for another Release.
        EXPECT_EQ(objects, m_standIn.ObjectCount()) << "the object is gone";
    }
}

// The creation script: FAIL is the creation's result, RAISE comes out of CoCreateInstance;
// neither leaves an object.
TEST_F(ScriptTest, CreationFailsOrRaisesAsScriptedAndMakesNoObject) {
    const LONG objects = m_standIn.ObjectCount();
    const struct {
        LONG method;
        const CLSID& clsid;
        const IID& iid;
    } classes[] = {{QVSI_CREATE, qv::CLSID_UserAuthenticator, qv::IID_IUserAuthenticator},
                   {QVSI_VERIFIER_CREATE, qv::CLSID_UserVerifier, qv::IID_IUserVerifier}};
    for (const auto& c : classes) {
        SCOPED_TRACE(c.method);
        const LONG before = m_standIn.CallCount(c.method);
        ASSERT_EQ(S_OK, m_standIn.Script(c.method, QVSI_OUTCOME_FAIL, E_ACCESSDENIED, 1));
        HRESULT hr = S_OK;
        // Create<IUnknown> suits both classes, as each interface begins with IUnknown's methods;
        // the iid still asks for the real one. The holder must be empty after a failure.
        EXPECT_FALSE(Create<IUnknown>(c.clsid, c.iid, &hr));
        EXPECT_EQ(E_ACCESSDENIED, hr);
        ASSERT_EQ(S_OK, m_standIn.Script(c.method, QVSI_OUTCOME_RAISE, 0, 1));
        IUnknown* object = nullptr;
        // The lambda below copies plain pointers, so the new object's address would still be
        // written to the variable out here. It calls CoCreateInstance directly and not through
        // Create, so that CallOutside wraps the call that raises.
        void** ppv = reinterpret_cast<void**>(&object);
        const CLSID* clsid = &c.clsid;
        const IID* iid = &c.iid;
        try {
            hr = qv::CallOutside("create", [=] {
                return ::CoCreateInstance(*clsid, nullptr, qv::kCredManClassContext, *iid, ppv);
            });
        } catch (const _com_error& e) {
            hr = e.Error();
        }
        EXPECT_EQ(static_cast<HRESULT>(QVSI_EXCEPTION_CODE), hr);
        EXPECT_EQ(objects, m_standIn.ObjectCount());
        // The failed creation and the raised one both count, though neither left an object.
        EXPECT_EQ(before + 2, m_standIn.CallCount(c.method));
        EXPECT_TRUE(Create<IUnknown>(c.clsid, c.iid, &hr)) << "one call only";
    }
}

}  // namespace
