#include "objects.h"

#include <string>
#include <utility>

#include "common/handle.h"
#include "credman/credman_service.h"
#include "state.h"

namespace qvsi {

namespace {

// Both counters are changed and read with Interlocked functions, since objects and factories may
// be used from several threads.
LONG g_objects = 0;
LONG g_locks = 0;

// The length comes from the BSTR itself, so embedded zero characters are kept; a null BSTR reads
// as empty text.
std::wstring TextOf(BSTR text) { return text ? std::wstring(text, ::SysStringLen(text)) : std::wstring(); }

// A new BSTR copy of text; std::bad_alloc when there is no memory.
BSTR NewBstr(const std::wstring& text) {
    // Allocated by length, so text with embedded zeros survives the trip back. An empty text still
    // gives a real BSTR, not null, which is why null can only mean no memory.
    BSTR copy = ::SysAllocStringLen(text.c_str(), static_cast<UINT>(text.size()));
    if (!copy) throw std::bad_alloc();
    return copy;
}

// The length is recorded in full even when the bytes are cut: a 100-byte key gives keyLength 100
// and its first 64 bytes. A non-null pbKey must therefore have cbKey readable bytes, or 64 if that
// is less.
void RecordKey(QVStandInArguments& args, ULONG cbKey, const BYTE* pbKey) noexcept {
    args.keyLength = cbKey;
    args.keyNull = pbKey == nullptr;
    if (pbKey) {
        for (ULONG i = 0; i < cbKey && i < QVSI_MAX_KEY; ++i) args.key[i] = pbKey[i];
    }
}

void RecordNameVariant(QVStandInArguments& args, const VARIANT* pv) noexcept {
    // The fields keep their initial values, so a null pointer can be told from a VARIANT of type
    // VT_EMPTY.
    if (!pv) return;
    args.nameType = pv->vt;
    // bstrVal shares its storage with the other VARIANT members and is a string only under this
    // type.
    if (pv->vt == VT_BSTR) CopyText(args.name, pv->bstrVal);
}

void RecordBstrName(QVStandInArguments& args, BSTR name) noexcept {
    // Set for a null BSTR too: the type describes the parameter, not its value.
    args.nameType = VT_BSTR;
    CopyText(args.name, name);
}

void RecordApplication(QVStandInArguments& args, BSTR application) noexcept {
    CopyText(args.application, application);
    // Null and empty names both leave an empty text, so this flag is what separates them.
    args.applicationNull = application == nullptr;
}

LONG OutType(const VARIANT* pv) noexcept { return pv ? pv->vt : QVSI_NONE; }

// Refusals of a user name: nobody logged in, or someone else is.
HRESULT CheckLoggedIn(const Data& data, const std::wstring& user) noexcept {
    // Tested before the comparison, so a name in loggedInUser counts only while somebody is logged
    // in.
    if (!data.loggedIn) return QVSI_E_NOT_LOGGED_ON;
    return EqualNoCase(user, data.loggedInUser) ? S_OK : QVSI_E_LOGON_FAILURE;
}

// Shared by both classes: the count of objects and the three methods of IUnknown.
template <class Interface>
class Object : public Interface {
public:
    // release: the method number of the destruction, for its script.
    Object(const IID& iid, LONG release) noexcept : m_iid(iid), m_release(release) { ::InterlockedIncrement(&g_objects); }
    // Virtual, because Release deletes through this base and the derived part must be destroyed
    // with it.
    virtual ~Object() { ::InterlockedDecrement(&g_objects); }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Each object answers for IUnknown and the one interface given at construction. The out
        // pointer is already null here, so a refusal leaves nothing to release.
        if (!::IsEqualIID(riid, IID_IUnknown) && !::IsEqualIID(riid, m_iid)) return E_NOINTERFACE;
        *ppv = static_cast<Interface*>(this);
        this->AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&m_refs)); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG refs = ::InterlockedDecrement(&m_refs);
        if (refs != 0) return static_cast<ULONG>(refs);
        // Copied out because the member no longer exists after delete this.
        const LONG release = m_release;
        delete this;
        // A server whose destruction raises or faults: after the object is gone.
        Script outcome;
        // The object is already gone, so an exception here cannot change the answer; it is
        // swallowed and the count 0 is reported as usual.
        try {
            outcome = State::Instance().Enter(release, EmptyArguments());
        } catch (...) {
            return 0;
        }
        // If a raised exception is continued, control comes back here and the caller still gets 0.
        Misbehave(outcome);
        return 0;
    }

private:
    // Held by reference, so the IID passed in must outlive the object; both classes pass a global
    // constant.
    const IID& m_iid;
    const LONG m_release;
    // Starts at 1, the reference of whoever created the object. The factory gives that one up
    // after its query.
    LONG m_refs = 1;
};

class Authenticator final : public Object<qv::IUserAuthenticator> {
public:
    // Read by Factory as T::kCreate, so each class brings the method number under which its
    // creation is counted and scripted.
    static constexpr LONG kCreate = QVSI_CREATE;
    Authenticator() noexcept : Object(qv::IID_IUserAuthenticator, QVSI_RELEASE) {}

    // These return directly instead of going through Call, so they are neither recorded nor open
    // to a script.
    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved6() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved7() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved10() override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE LoggedInUserName(BSTR* pbstrUserName) override {
        return Call(
            QVSI_LOGGED_IN_USER_NAME, [&](QVStandInArguments& a) { a.outNull = !pbstrUserName; },
            [&] {
                if (pbstrUserName) *pbstrUserName = nullptr;
            },
            [&](Data& data, bool empty) -> HRESULT {
                // Refused here and not at the top of the method, so a call with a null pointer
                // still passes through Call with its arguments. The test stands before empty, so
                // an empty reply does not excuse the null pointer.
                if (!pbstrUserName) return E_POINTER;
                if (empty) return S_OK;
                if (!data.loggedIn) return QVSI_E_NOT_LOGGED_ON;
                *pbstrUserName = NewBstr(data.loggedInUser);
                return S_OK;
            });
    }

    HRESULT STDMETHODCALLTYPE Authenticate(VARIANT* pvUserName, LONG lReserved1, LONG lReserved2,
                                           VARIANT* pvCredentials, LONG lWindow, LONG lFlags) override {
        return Call(
            QVSI_AUTHENTICATE,
            [&](QVStandInArguments& a) {
                RecordNameVariant(a, pvUserName);
                a.reserved1 = lReserved1;
                a.reserved2 = lReserved2;
                a.outVariantType = OutType(pvCredentials);
                a.outNull = !pvCredentials;
                a.window = lWindow;
                a.flags = lFlags;
            },
            [] {},
            [&](Data& data, bool empty) -> HRESULT {
                if (!pvCredentials) return E_POINTER;
                // VariantClear releases what the VARIANT holds and leaves VT_EMPTY. The caller
                // must have initialized it, since stray bytes would be taken for a value to free.
                if (empty) return ::VariantClear(pvCredentials);
                if (!pvUserName || pvUserName->vt != VT_BSTR) return E_INVALIDARG;
                const HRESULT hr = CheckLoggedIn(data, TextOf(pvUserName->bstrVal));
                if (FAILED(hr)) return hr;
                // The whole reply is built here before the caller's VARIANT is touched. On an
                // early return the array is freed by its owner and the VARIANT keeps its value.
                qv::unique_safearray list;
                if (!data.credentialsEmpty) {
                    // With no identifiers this still makes an array, one with zero elements; only
                    // credentialsEmpty leaves list null.
                    list.reset(::SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(data.credentials.size())));
                    if (!list) return E_OUTOFMEMORY;
                    for (LONG i = 0; i < static_cast<LONG>(data.credentials.size()); ++i) {
                        qv::unique_bstr id(NewBstr(data.credentials[i]));
                        // SafeArrayPutElement stores its own copy of the string, so id frees the
                        // original at the end of each round.
                        const HRESULT put = ::SafeArrayPutElement(list.get(), &i, id.get());
                        if (FAILED(put)) return put;
                    }
                }
                const HRESULT cleared = ::VariantClear(pvCredentials);
                if (FAILED(cleared)) return cleared;
                // Without a list the VARIANT stays VT_EMPTY from the clearing above. With one,
                // release hands the array to the VARIANT, and the caller frees it with
                // VariantClear.
                if (list) {
                    pvCredentials->vt = VT_ARRAY | VT_BSTR;
                    pvCredentials->parray = list.release();
                }
                return S_OK;
            });
    }

    HRESULT STDMETHODCALLTYPE RegisterApplication(BSTR bstrApplication, LONG lReserved1, LONG lReserved2) override {
        return Call(
            QVSI_REGISTER_APPLICATION,
            [&](QVStandInArguments& a) {
                RecordApplication(a, bstrApplication);
                a.reserved1 = lReserved1;
                a.reserved2 = lReserved2;
            },
            [] {},
            [&](Data& data, bool empty) -> HRESULT {
                if (empty) return S_OK;
                return StoreRegisterApplication(TextOf(bstrApplication));
            });
    }

    HRESULT STDMETHODCALLTYPE UnregisterApplication(BSTR bstrApplication) override {
        return Call(
            QVSI_UNREGISTER_APPLICATION, [&](QVStandInArguments& a) { RecordApplication(a, bstrApplication); }, [] {},
            [&](Data& data, bool empty) -> HRESULT {
                if (empty) return S_OK;
                return StoreUnregisterApplication(TextOf(bstrApplication));
            });
    }

    HRESULT STDMETHODCALLTYPE RegisterSecret(BSTR bstrApplication, BSTR bstrSecretName, VARIANT* pvReserved,
                                             LONG lWindow, LONG lFlags, ULONG cbKey, BYTE* pbKey, ULONG cbContent,
                                             BYTE* pbContent) override {
        return Call(
            QVSI_REGISTER_SECRET,
            [&](QVStandInArguments& a) {
                RecordApplication(a, bstrApplication);
                RecordBstrName(a, bstrSecretName);
                a.outVariantType = OutType(pvReserved);
                a.window = lWindow;
                a.flags = lFlags;
                RecordKey(a, cbKey, pbKey);
                a.contentLength = cbContent;
                a.contentNull = pbContent == nullptr;
            },
            [] {},
            [&](Data& data, bool empty) -> HRESULT {
                if (empty) return S_OK;
                if ((cbKey != 0 && !pbKey) || (cbContent != 0 && !pbContent)) return E_POINTER;
                const std::wstring application = TextOf(bstrApplication), name = TextOf(bstrSecretName);
                const HRESULT registered = StoreIsApplicationRegistered(application);
                if (registered != S_OK) return registered == S_FALSE ? QVSI_E_NOT_FOUND : registered;
                if (cbContent == 0 && !pbContent) return StoreRemoveSecret(application, name);
                return StorePutSecret(application, name, Secret{WipedBytes(pbKey, cbKey), WipedBytes(pbContent, cbContent)});
            });
    }

    HRESULT STDMETHODCALLTYPE AuthenticateSecret(BSTR bstrApplication, VARIANT* pvSecretName, VARIANT* pvReserved,
                                                 LONG lWindow, LONG lFlags, ULONG cbKey, BYTE* pbKey,
                                                 ULONG* pcbContent, BYTE** ppbContent) override {
        return Call(
            QVSI_AUTHENTICATE_SECRET,
            [&](QVStandInArguments& a) {
                RecordApplication(a, bstrApplication);
                RecordNameVariant(a, pvSecretName);
                a.outVariantType = OutType(pvReserved);
                a.window = lWindow;
                a.flags = lFlags;
                RecordKey(a, cbKey, pbKey);
                a.outNull = !pcbContent || !ppbContent;
            },
            [&] {
                if (pcbContent) *pcbContent = 0;
                if (ppbContent) *ppbContent = nullptr;
            },
            [&](Data& data, bool empty) -> HRESULT {
                if (!pcbContent || !ppbContent) return E_POINTER;
                Secret secret;
                HRESULT found = QVSI_E_NOT_FOUND;
                if (pvSecretName && pvSecretName->vt == VT_BSTR)
                    found = StoreReadSecret(TextOf(bstrApplication), TextOf(pvSecretName->bstrVal), secret);
                if (empty) {
                    if (SUCCEEDED(found)) *pcbContent = secret.content.size();
                    return S_OK;
                }
                if (!data.loggedIn) return QVSI_E_NOT_LOGGED_ON;
                if (!pvSecretName || pvSecretName->vt != VT_BSTR) return E_INVALIDARG;
                if (FAILED(found)) return found;
                if (cbKey != 0 && !pbKey) return E_POINTER;
                if (!secret.key.Equals(pbKey, cbKey)) return QVSI_E_BAD_KEY;
                const std::vector<BYTE>& content = secret.content.bytes();
                // A buffer also for an empty content: the caller gets one either way.
                auto* buffer = static_cast<BYTE*>(::CoTaskMemAlloc(content.empty() ? 1 : content.size()));
                if (!buffer) return E_OUTOFMEMORY;
                if (!content.empty()) ::CopyMemory(buffer, content.data(), content.size());
                *pcbContent = static_cast<ULONG>(content.size());
                *ppbContent = buffer;
                return S_OK;
            });
    }

    HRESULT STDMETHODCALLTYPE IsSecretRegistered(BSTR bstrApplication, BSTR bstrSecretName,
                                                 VARIANT_BOOL* pbRegistered) override {
        return Call(
            QVSI_IS_SECRET_REGISTERED,
            [&](QVStandInArguments& a) {
                RecordApplication(a, bstrApplication);
                RecordBstrName(a, bstrSecretName);
                a.outNull = !pbRegistered;
            },
            [] {},
            [&](Data& data, bool empty) -> HRESULT {
                if (!pbRegistered) return E_POINTER;
                if (empty) return S_OK;
                const HRESULT found = StoreHasSecret(TextOf(bstrApplication), TextOf(bstrSecretName));
                if (FAILED(found)) return found;
                *pbRegistered = found == S_OK ? VARIANT_TRUE : VARIANT_FALSE;
                return S_OK;
            });
    }
};

class Verifier final : public Object<qv::IUserVerifier> {
public:
    static constexpr LONG kCreate = QVSI_VERIFIER_CREATE;
    Verifier() noexcept : Object(qv::IID_IUserVerifier, QVSI_VERIFIER_RELEASE) {}

    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved6() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved9() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved10() override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE Login(LONG lWindow, LONG lReserved, BSTR* pbstrUserName) override {
        return Call(
            QVSI_LOGIN,
            [&](QVStandInArguments& a) {
                a.window = lWindow;
                a.reserved1 = lReserved;
                a.outNull = !pbstrUserName;
            },
            [&] {
                if (pbstrUserName) *pbstrUserName = nullptr;
            },
            [&](Data& data, bool empty) -> HRESULT {
                if (!pbstrUserName) return E_POINTER;
                if (empty) return S_OK;
                // Allocated before the state changes: if memory runs out, NewBstr throws and
                // nobody gets logged in. The name goes to the caller once the login is recorded.
                qv::unique_bstr name(NewBstr(data.loginUser));
                data.loggedIn = true;
                data.loggedInUser = data.loginUser;
                *pbstrUserName = name.release();
                return S_OK;
            });
    }

    HRESULT STDMETHODCALLTYPE Validate(LONG lWindow, LONG lFlags, BSTR bstrUserName, LONG lReserved,
                                       BSTR* pbstrValidated) override {
        return Call(
            QVSI_VALIDATE,
            [&](QVStandInArguments& a) {
                a.window = lWindow;
                a.flags = lFlags;
                RecordBstrName(a, bstrUserName);
                a.reserved1 = lReserved;
                a.outNull = !pbstrValidated;
            },
            [&] {
                if (pbstrValidated) *pbstrValidated = nullptr;
            },
            [&](Data& data, bool empty) -> HRESULT {
                if (!pbstrValidated) return E_POINTER;
                if (empty) return S_OK;
                // The comparison ignores letter case, but the reply is the stored spelling: with
                // Anna logged in, a call for ANNA returns Anna.
                const HRESULT hr = CheckLoggedIn(data, TextOf(bstrUserName));
                if (FAILED(hr)) return hr;
                *pbstrValidated = NewBstr(data.loggedInUser);
                return S_OK;
            });
    }
};

// One factory per class, used for both T types through T::kCreate and the default constructor. The
// instances are static, so QueryInterface hands out a pointer without counting it.
template <class T>
class Factory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!::IsEqualIID(riid, IID_IUnknown) && !::IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    // A static object: its count does not matter.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    // A constant above zero, so a caller that looks at the count never takes the factory for gone.
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Refused before Enter, so an attempt to aggregate is not counted and uses up no scripted
        // outcome.
        if (pOuter) return CLASS_E_NOAGGREGATION;
        // The creation's script: a server whose constructor fails, raises or faults.
        Script outcome;
        // An exception must not cross the COM boundary; here it becomes E_OUTOFMEMORY, and no
        // object has been made yet.
        try {
            outcome = State::Instance().Enter(T::kCreate, EmptyArguments());
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        // FAIL is the one outcome that ends the creation here. The others go on to Misbehave, and
        // if that returns, the object is made as usual.
        if (outcome.outcome == QVSI_OUTCOME_FAIL) return outcome.hr;
        Misbehave(outcome);
        // The nothrow form gives null when memory runs out, so the failure can be returned as an
        // HRESULT.
        T* object = new (std::nothrow) T();
        if (!object) return E_OUTOFMEMORY;
        // The count goes from 1 to 2 on success and back to 1 with the Release below, leaving the
        // caller's reference. If riid is not supported it goes from 1 to 0, which deletes the
        // object and plays its release script as well.
        const HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();  // the creation's reference; a failed query ends the object
        return hr;
    }
    // Kept apart from the object count, because the static factories do not appear in that count;
    // a client holding only a factory shows up through its lock.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override {
        if (fLock) ::InterlockedIncrement(&g_locks);
        else ::InterlockedDecrement(&g_locks);
        return S_OK;
    }
};

Factory<Authenticator> g_authenticatorFactory;
Factory<Verifier> g_verifierFactory;

}  // namespace

// Exchanging 0 for 0 never changes the counter; it is a way to read the current value atomically.
LONG ObjectCount() noexcept { return ::InterlockedCompareExchange(&g_objects, 0, 0); }
LONG LockCount() noexcept { return ::InterlockedCompareExchange(&g_locks, 0, 0); }

// The pointer is not counted and refers to a static factory, so the caller must not delete it.
// Null means the class is not one of the two served here.
IClassFactory* FactoryOf(REFCLSID clsid) noexcept {
    if (::IsEqualCLSID(clsid, qv::CLSID_UserAuthenticator)) return &g_authenticatorFactory;
    if (::IsEqualCLSID(clsid, qv::CLSID_UserVerifier)) return &g_verifierFactory;
    return nullptr;
}

}  // namespace qvsi
