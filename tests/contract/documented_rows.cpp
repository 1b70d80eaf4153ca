#include "tests/contract/documented_rows.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "common/variant.h"
#include "testing/component.h"
#include "testing/fake_logon.h"
#include "testing/files.h"
#include "testing/variant_arrays.h"
#include "tests/docs/markdown_tables.h"

namespace qvtest {
namespace {

const HWND kNotAWindow = reinterpret_cast<HWND>(0x00BADBAD);
// Well formed, of no account here: what a back-end does with a user other than the caller.
constexpr wchar_t kOtherUser[] = L"S-1-5-21-1-2-3-4242";
constexpr wchar_t kOtherCase[] = L"MAIL";

// The names a cell may use, with the values the header and the platform give them.
const std::map<std::string, DWORD>& Names() {
    static const std::map<std::string, DWORD> names = {
        {"S_OK", S_OK},
        {"E_INVALIDARG", static_cast<DWORD>(E_INVALIDARG)},
        {"E_POINTER", static_cast<DWORD>(E_POINTER)},
        {"E_UNEXPECTED", static_cast<DWORD>(E_UNEXPECTED)},
        {"E_ACCESSDENIED", static_cast<DWORD>(E_ACCESSDENIED)},
        {"E_OUTOFMEMORY", static_cast<DWORD>(E_OUTOFMEMORY)},
        {"NTE_BAD_KEYSET", static_cast<DWORD>(NTE_BAD_KEYSET)},
        {"QV_S_SECRET_EXISTS", static_cast<DWORD>(QV_S_SECRET_EXISTS)},
        {"QV_E_SECRET_NOT_FOUND", static_cast<DWORD>(QV_E_SECRET_NOT_FOUND)},
        {"QV_E_CANCELLED", static_cast<DWORD>(QV_E_CANCELLED)},
        {"QV_AUTH_FINGERPRINT", QV_AUTH_FINGERPRINT},
        {"QV_AUTH_PASSWORD", QV_AUTH_PASSWORD},
        {"QV_AUTH_CREDMAN_ENV", QV_AUTH_CREDMAN_ENV},
        {"QV_AUTH_OTHER_KIND", QV_AUTH_OTHER_KIND},
        {"QV_AUTH_THIRD_KIND", QV_AUTH_THIRD_KIND},
        {"QV_BACKEND_CREDMAN", QV_BACKEND_CREDMAN},
        {"QV_BACKEND_LOCAL", QV_BACKEND_LOCAL},
    };
    return names;
}

std::string WithoutBackticks(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '`'), s.end());
    return s;
}

std::string Hex(DWORD value) {
    std::ostringstream out;
    out << "0x" << std::hex << std::uppercase << value;
    return out.str();
}

// A cell: a value (names, hexadecimal or decimal numbers joined by " + "), then ", asks"
// when the user is asked to prove who they are.
struct Cell {
    bool ok = false;
    DWORD value = 0;
    bool asks = false;
    std::string error;
};

Cell ParseCell(std::string text) {
    Cell cell;
    text = WithoutBackticks(text);
    const std::string asks = ", asks";
    if (text.size() > asks.size() && text.compare(text.size() - asks.size(), asks.size(), asks) == 0) {
        cell.asks = true;
        text.erase(text.size() - asks.size());
    }
    size_t at = 0;
    for (;;) {
        const size_t plus = text.find(" + ", at);
        const std::string term = qvdocs::Trimmed(text.substr(at, plus == std::string::npos ? std::string::npos : plus - at));
        const auto named = Names().find(term);
        char* end = nullptr;
        if (named != Names().end()) {
            cell.value |= named->second;
        } else if (!term.empty() && (term[0] >= '0' && term[0] <= '9')) {
            const unsigned long number = std::strtoul(term.c_str(), &end, 0);
            if (*end) {
                cell.error = "\"" + term + "\" is no number";
                return cell;
            }
            cell.value |= static_cast<DWORD>(number);
        } else {
            cell.error = "\"" + term + "\" is no result name the tests know";
            return cell;
        }
        if (plus == std::string::npos) break;
        at = plus + 3;
    }
    cell.ok = true;
    return cell;
}

// Where a call goes: every argument the case does not name is the tables' own.
struct Args {
    HWND owner = nullptr;
    const wchar_t* caption = nullptr;
    const wchar_t* text = nullptr;
    bool nullSid = false;
    const wchar_t* sid = nullptr;  // null: the driver's user
    DWORD options = 0;
    const wchar_t* name = kContractName;
};

const wchar_t* SidOf(ContractDriver& d, const Args& a) {
    if (a.nullSid) return nullptr;
    return a.sid ? a.sid : d.Sid().c_str();
}

struct Case {
    Stored stored;
    Proof whenAsked;  // what the user does when the back-end asks
    std::function<DWORD(ContractDriver&, const Caller&)> run;
};

DWORD Authenticate(ContractDriver& d, const Caller& call, const Args& a, bool nullFlags = false) {
    DWORD flags = 0;
    return static_cast<DWORD>(call([&] {
        return d.Object()->Authenticate(a.owner, a.caption, a.text, SidOf(d, a), a.options,
                                        nullFlags ? nullptr : &flags);
    }));
}

DWORD AcceptedFlags(ContractDriver& d, const Caller& call) {
    DWORD flags = 0xBDBDBDBD;
    const HRESULT hr =
        call([&] { return d.Object()->Authenticate(nullptr, nullptr, nullptr, d.Sid().c_str(), 0, &flags); });
    EXPECT_EQ(S_OK, hr);
    return flags;
}

enum Null { kNoNull = 0, kNullSize = 1, kNullBuffer = 2, kNullFlags = 4 };

DWORD ReadContent(ContractDriver& d, const Caller& call, const Args& a, int nulls = kNoNull) {
    DWORD cb = 0, flags = 0;
    BYTE* pb = nullptr;
    const HRESULT hr = call([&] {
        return d.Object()->AuthenticateAndGetSecretContent(
            a.owner, a.caption, a.text, SidOf(d, a), a.options, a.name, (nulls & kNullSize) ? nullptr : &cb,
            (nulls & kNullBuffer) ? nullptr : &pb, (nulls & kNullFlags) ? nullptr : &flags);
    });
    if (SUCCEEDED(hr) && !(nulls & (kNullSize | kNullBuffer))) {
        EXPECT_EQ(kContractContent, std::string(reinterpret_cast<const char*>(pb), cb));
        d.Object()->FreeSecretContent(pb);
    }
    return static_cast<DWORD>(hr);
}

DWORD Write(ContractDriver& d, const Caller& call, const Args& a, DWORD cb = 3,
            const BYTE* pb = reinterpret_cast<const BYTE*>("new")) {
    return static_cast<DWORD>(
        call([&] { return d.Object()->WriteSecretContent(a.owner, a.caption, a.text, SidOf(d, a), a.name, cb, pb); }));
}

DWORD Delete(ContractDriver& d, const Caller& call, const Args& a) {
    return static_cast<DWORD>(
        call([&] { return d.Object()->DeleteSecret(a.owner, a.caption, a.text, SidOf(d, a), a.name); }));
}

DWORD Exists(ContractDriver& d, const Caller& call, const Args& a) {
    return static_cast<DWORD>(call([&] { return d.Object()->DoesSecretExist(SidOf(d, a), a.name); }));
}

DWORD ReadBunch(ContractDriver& d, const Caller& call, const Args& a, const VARIANT& names, bool nullContents = false,
                bool nullFlags = false) {
    qv::CComVariant contents;
    DWORD flags = 0;
    const HRESULT hr = call([&] {
        return d.Object()->AuthenticateAndGetSecretBunch(a.owner, a.caption, a.text, SidOf(d, a), a.options, names,
                                                         nullContents ? nullptr : contents.Receive(),
                                                         nullFlags ? nullptr : &flags);
    });
    if (hr == S_OK) {
        const VARIANT& result = contents.Get();
        EXPECT_EQ(VT_ARRAY | VT_VARIANT, result.vt);
        if (result.vt == (VT_ARRAY | VT_VARIANT)) {
            const VARIANT* items = static_cast<const VARIANT*>(result.parray->pvData);
            EXPECT_EQ(kContractContent, Bytes(items[0]));
            EXPECT_EQ(VT_EMPTY, items[1].vt);
        }
    }
    return static_cast<DWORD>(hr);
}

DWORD WriteBunch(ContractDriver& d, const Caller& call, const Args& a, const VARIANT& names, const VARIANT& contents) {
    return static_cast<DWORD>(call([&] {
        return d.Object()->WriteSecretBunch(a.owner, a.caption, a.text, SidOf(d, a), names, contents);
    }));
}

// The cases the page's rows name, by "<operation>: <case>" (backticks left out).
const std::map<std::string, Case>& Cases() {
    static const NameArray present({kContractName, L"Other"});
    static const NameArray noNames({});
    static const IntArray numbers(2);
    static const ContentArray two({"ex", "why"});
    static const ContentArray three({"1", "2", "3"});
    static Args nullSid, otherUser, otherCase, nullName, strangeOwner, texts;
    nullSid.nullSid = true;
    otherUser.sid = kOtherUser;
    otherCase.name = kOtherCase;
    nullName.name = nullptr;
    strangeOwner.owner = kNotAWindow;
    texts.caption = L"Caption of the application";
    texts.text = L"Text of the application";
    texts.options = 0xFFFFFFFF;
    const Args none;
    using S = Stored;
    using P = Proof;
    static const std::map<std::string, Case> cases = {
        {"Authenticate: accepted", {S::kNothing, P::kAccept, [=](auto& d, auto& c) { return Authenticate(d, c, none); }}},
        {"Authenticate: cancelled", {S::kNothing, P::kCancel, [=](auto& d, auto& c) { return Authenticate(d, c, none); }}},
        {"Authenticate: flags of an accepted proof", {S::kNothing, P::kAccept, AcceptedFlags}},
        {"Authenticate: caption, text and dwOptions 0xFFFFFFFF",
         {S::kNothing, P::kAccept, [=](auto& d, auto& c) { return Authenticate(d, c, texts); }}},
        {"Authenticate: hWndParent not a window",
         {S::kNothing, P::kAccept, [=](auto& d, auto& c) { return Authenticate(d, c, strangeOwner); }}},
        {"Authenticate: null pszUserSid, cancelled",
         {S::kNothing, P::kCancel, [=](auto& d, auto& c) { return Authenticate(d, c, nullSid); }}},
        {"Authenticate: SID of another user, cancelled",
         {S::kNothing, P::kCancel, [=](auto& d, auto& c) { return Authenticate(d, c, otherUser); }}},
        {"Authenticate: null pdwAuthFlags",
         {S::kNothing, P::kAccept, [=](auto& d, auto& c) { return Authenticate(d, c, none, true); }}},

        {"AuthenticateAndGetSecretContent: present",
         {S::kSecret, P::kAccept, [=](auto& d, auto& c) { return ReadContent(d, c, none); }}},
        {"AuthenticateAndGetSecretContent: name in other letter case",
         {S::kSecret, P::kAccept, [=](auto& d, auto& c) { return ReadContent(d, c, otherCase); }}},
        {"AuthenticateAndGetSecretContent: missing",
         {S::kNothing, P::kAccept, [=](auto& d, auto& c) { return ReadContent(d, c, none); }}},
        {"AuthenticateAndGetSecretContent: cancelled",
         {S::kSecret, P::kCancel, [=](auto& d, auto& c) { return ReadContent(d, c, none); }}},
        {"AuthenticateAndGetSecretContent: null pszUserSid, cancelled",
         {S::kSecret, P::kCancel, [=](auto& d, auto& c) { return ReadContent(d, c, nullSid); }}},
        {"AuthenticateAndGetSecretContent: SID of another user, cancelled",
         {S::kSecret, P::kCancel, [=](auto& d, auto& c) { return ReadContent(d, c, otherUser); }}},
        {"AuthenticateAndGetSecretContent: null pszSecretName",
         {S::kSecret, P::kAccept, [=](auto& d, auto& c) { return ReadContent(d, c, nullName); }}},
        {"AuthenticateAndGetSecretContent: null pcbSecretContent",
         {S::kSecret, P::kAccept, [=](auto& d, auto& c) { return ReadContent(d, c, none, kNullSize); }}},
        {"AuthenticateAndGetSecretContent: null ppbSecretContent",
         {S::kSecret, P::kAccept, [=](auto& d, auto& c) { return ReadContent(d, c, none, kNullBuffer); }}},
        {"AuthenticateAndGetSecretContent: null pdwAuthFlags",
         {S::kSecret, P::kAccept, [=](auto& d, auto& c) { return ReadContent(d, c, none, kNullFlags); }}},

        {"WriteSecretContent: new name", {S::kNothing, P::kAccept, [=](auto& d, auto& c) { return Write(d, c, none); }}},
        {"WriteSecretContent: no bytes, null pbSecretContent",
         {S::kNothing, P::kAccept, [=](auto& d, auto& c) { return Write(d, c, none, 0, nullptr); }}},
        {"WriteSecretContent: null pbSecretContent with a length",
         {S::kSecret, P::kAccept, [=](auto& d, auto& c) { return Write(d, c, none, 3, nullptr); }}},
        {"WriteSecretContent: null pszSecretName",
         {S::kNothing, P::kAccept, [=](auto& d, auto& c) { return Write(d, c, nullName); }}},
        {"WriteSecretContent: hWndParent not a window",
         {S::kNothing, P::kAccept, [=](auto& d, auto& c) { return Write(d, c, strangeOwner); }}},
        {"WriteSecretContent: null pszUserSid",
         {S::kNothing, P::kAccept, [=](auto& d, auto& c) { return Write(d, c, nullSid); }}},
        {"WriteSecretContent: SID of another user",
         {S::kNothing, P::kAccept, [=](auto& d, auto& c) { return Write(d, c, otherUser); }}},

        {"DeleteSecret: present", {S::kSecret, P::kAccept, [=](auto& d, auto& c) { return Delete(d, c, none); }}},
        {"DeleteSecret: missing", {S::kNothing, P::kAccept, [=](auto& d, auto& c) { return Delete(d, c, none); }}},
        {"DeleteSecret: name in other letter case",
         {S::kSecret, P::kAccept, [=](auto& d, auto& c) { return Delete(d, c, otherCase); }}},
        {"DeleteSecret: null pszSecretName",
         {S::kSecret, P::kAccept, [=](auto& d, auto& c) { return Delete(d, c, nullName); }}},
        {"DeleteSecret: null pszUserSid",
         {S::kSecret, P::kAccept, [=](auto& d, auto& c) { return Delete(d, c, nullSid); }}},
        {"DeleteSecret: SID of another user",
         {S::kSecret, P::kAccept, [=](auto& d, auto& c) { return Delete(d, c, otherUser); }}},

        {"DoesSecretExist: present", {S::kSecret, P::kAccept, [=](auto& d, auto& c) { return Exists(d, c, none); }}},
        {"DoesSecretExist: written with no bytes",
         {S::kEmptySecret, P::kAccept, [=](auto& d, auto& c) { return Exists(d, c, none); }}},
        {"DoesSecretExist: missing", {S::kNothing, P::kAccept, [=](auto& d, auto& c) { return Exists(d, c, none); }}},
        {"DoesSecretExist: name in other letter case",
         {S::kSecret, P::kAccept, [=](auto& d, auto& c) { return Exists(d, c, otherCase); }}},
        {"DoesSecretExist: null pszSecretName",
         {S::kSecret, P::kAccept, [=](auto& d, auto& c) { return Exists(d, c, nullName); }}},
        {"DoesSecretExist: null pszUserSid",
         {S::kSecret, P::kAccept, [=](auto& d, auto& c) { return Exists(d, c, nullSid); }}},
        {"DoesSecretExist: the caller's secret, SID of another user",
         {S::kSecret, P::kAccept, [=](auto& d, auto& c) { return Exists(d, c, otherUser); }}},

        {"AuthenticateAndGetSecretBunch: a present and a missing name",
         {S::kSecret, P::kAccept, [=](auto& d, auto& c) { return ReadBunch(d, c, none, present.v); }}},
        {"AuthenticateAndGetSecretBunch: cancelled",
         {S::kSecret, P::kCancel, [=](auto& d, auto& c) { return ReadBunch(d, c, none, present.v); }}},
        {"AuthenticateAndGetSecretBunch: names not an array of BSTR",
         {S::kSecret, P::kAccept, [=](auto& d, auto& c) { return ReadBunch(d, c, none, numbers.v); }}},
        {"AuthenticateAndGetSecretBunch: no names",
         {S::kSecret, P::kAccept, [=](auto& d, auto& c) { return ReadBunch(d, c, none, noNames.v); }}},
        {"AuthenticateAndGetSecretBunch: null pvSecretContents",
         {S::kSecret, P::kAccept, [=](auto& d, auto& c) { return ReadBunch(d, c, none, present.v, true); }}},
        {"AuthenticateAndGetSecretBunch: null pdwAuthFlags",
         {S::kSecret, P::kAccept, [=](auto& d, auto& c) { return ReadBunch(d, c, none, present.v, false, true); }}},
        {"AuthenticateAndGetSecretBunch: null pszUserSid, cancelled",
         {S::kSecret, P::kCancel, [=](auto& d, auto& c) { return ReadBunch(d, c, nullSid, present.v); }}},
        {"AuthenticateAndGetSecretBunch: SID of another user, cancelled",
         {S::kSecret, P::kCancel, [=](auto& d, auto& c) { return ReadBunch(d, c, otherUser, present.v); }}},

        {"WriteSecretBunch: two names, two contents",
         {S::kNothing, P::kAccept, [=](auto& d, auto& c) { return WriteBunch(d, c, none, present.v, two.v); }}},
        {"WriteSecretBunch: two names, three contents",
         {S::kNothing, P::kAccept, [=](auto& d, auto& c) { return WriteBunch(d, c, none, present.v, three.v); }}},
        {"WriteSecretBunch: no names",
         {S::kNothing, P::kAccept, [=](auto& d, auto& c) { return WriteBunch(d, c, none, noNames.v, two.v); }}},
        {"WriteSecretBunch: null pszUserSid",
         {S::kNothing, P::kAccept, [=](auto& d, auto& c) { return WriteBunch(d, c, nullSid, present.v, two.v); }}},
        {"WriteSecretBunch: SID of another user",
         {S::kNothing, P::kAccept, [=](auto& d, auto& c) { return WriteBunch(d, c, otherUser, present.v, two.v); }}},

        {"QueryBackEndFlag: flag stored", {S::kNothing, P::kNone, [](ContractDriver& d, const Caller& c) {
                                               DWORD flag = 0xBDBDBDBD;
                                               EXPECT_EQ(S_OK, c([&] { return d.Object()->QueryBackEndFlag(&flag); }));
                                               return flag;
                                           }}},
        {"QueryBackEndFlag: null pdwFlag", {S::kNothing, P::kNone, [](ContractDriver& d, const Caller& c) {
                                                return static_cast<DWORD>(
                                                    c([&] { return d.Object()->QueryBackEndFlag(nullptr); }));
                                            }}},
    };
    return cases;
}

const std::set<std::string>& BackEndColumns() {
    static const std::set<std::string> columns = {kWindowsPasswordColumn, kCredentialManagerColumn,
                                                  kFingerprintColumn, kLegacyFingerprintColumn};
    return columns;
}

// Walks the rows of the page's tables that have a column of kinds: each row's key
// ("<first header cell>: <first cell>", backticks left out) and its cell in column go to
// run, which says whether it knows the key. The keys the page names are left in documented.
void WalkRows(const std::set<std::string>& kinds, const std::string& column,
              const std::function<bool(const std::string&, const std::string&, const Cell&)>& run,
              std::set<std::string>& documented) {
    const std::wstring path = ExeFolder() + L"\\testdata\\api.md";
    const auto page = ReadBytes(path);
    ASSERT_TRUE(page) << "cannot read " << Narrow(path);
    for (const qvdocs::MarkdownTable& table : qvdocs::MarkdownTables(*page)) {
        size_t index = 0;
        bool ofTheKind = false;
        for (size_t i = 0; i < table.header.size(); ++i) {
            if (kinds.count(table.header[i])) ofTheKind = true;
            if (table.header[i] == column) index = i;
        }
        if (!ofTheKind) continue;  // a table of another kind
        const std::string subject = WithoutBackticks(table.header[0]);
        if (index == 0) {
            ADD_FAILURE() << "the table of " << subject << " has no column \"" << column << "\"";
            continue;
        }
        for (size_t r = 0; r < table.rows.size(); ++r) {
            const std::vector<std::string>& row = table.rows[r];
            const std::string key = subject + ": " + WithoutBackticks(row[0]);
            SCOPED_TRACE("api.md line " + std::to_string(table.lines[r]) + ": " + key + " (" + column + ")");
            if (index >= row.size()) {
                ADD_FAILURE() << "the row has no cell for the column";
                continue;
            }
            const Cell cell = ParseCell(row[index]);
            if (!cell.ok) {
                ADD_FAILURE() << "cell \"" << row[index] << "\": " << cell.error;
                continue;
            }
            if (!run(key, row[index], cell)) {
                ADD_FAILURE() << "the page documents a case the tests do not know";
                continue;
            }
            documented.insert(key);
        }
    }
}

template <class Map>
void ExpectEveryCaseDocumented(const Map& cases, const std::set<std::string>& documented) {
    for (const auto& c : cases) EXPECT_TRUE(documented.count(c.first)) << "the page leaves out the case " << c.first;
}

// The exports' cases: their results do not depend on the back-end.
using ExportCase = std::function<DWORD(const Component&)>;
template <class F>
F ExportOf(const Component& component, const char* name) {
    F f = component.Export<F>(name);
    EXPECT_NE(nullptr, f) << name;
    return f;
}
DWORD Create(const Component& component, bool nullOut) {
    using Fn = HRESULT(WINAPI*)(ISecretMan**);
    const Fn create = ExportOf<Fn>(component, "CreateSecretManager");
    if (!create) return 0xFFFFFFFF;
    ISecretMan* object = nullptr;
    const HRESULT hr = create(nullOut ? nullptr : &object);
    if (object) object->Release();
    return static_cast<DWORD>(hr);
}
DWORD Convert(const Component& component, const char* name, const wchar_t* in, bool nullOut) {
    using Fn = HRESULT(WINAPI*)(LPCWSTR, BSTR*);
    const Fn convert = ExportOf<Fn>(component, name);
    if (!convert) return 0xFFFFFFFF;
    BSTR out = nullptr;
    const HRESULT hr = convert(in, nullOut ? nullptr : &out);
    ::SysFreeString(out);
    return static_cast<DWORD>(hr);
}
DWORD Registration(const Component& component, const char* name) {
    using Fn = HRESULT(WINAPI*)();
    const Fn fn = ExportOf<Fn>(component, name);
    return fn ? static_cast<DWORD>(fn()) : 0xFFFFFFFF;
}

const std::map<std::string, ExportCase>& ExportCases() {
    static const std::wstring user = CurrentUserName();
    static const std::map<std::string, ExportCase> cases = {
        {"CreateSecretManager: an object", [](auto& m) { return Create(m, false); }},
        {"CreateSecretManager: null ppSecretMan", [](auto& m) { return Create(m, true); }},
        {"StringSidFromUserName: the current user's name",
         [](auto& m) { return Convert(m, "StringSidFromUserName", user.c_str(), false); }},
        {"StringSidFromUserName: a name of no account",
         [](auto& m) { return Convert(m, "StringSidFromUserName", L"nobody-here-qv", false); }},
        {"StringSidFromUserName: null pszUserName",
         [](auto& m) { return Convert(m, "StringSidFromUserName", nullptr, false); }},
        {"StringSidFromUserName: null pbstrSid",
         [](auto& m) { return Convert(m, "StringSidFromUserName", user.c_str(), true); }},
        {"UserNameFromStringSid: the SID of an account",
         [](auto& m) { return Convert(m, "UserNameFromStringSid", L"S-1-5-18", false); }},
        {"UserNameFromStringSid: a malformed SID",
         [](auto& m) { return Convert(m, "UserNameFromStringSid", L"S-1-x", false); }},
        {"UserNameFromStringSid: a SID of no account",
         [](auto& m) { return Convert(m, "UserNameFromStringSid", kOtherUser, false); }},
        {"UserNameFromStringSid: null pszUserSid",
         [](auto& m) { return Convert(m, "UserNameFromStringSid", nullptr, false); }},
        {"UserNameFromStringSid: null pbstrUserName",
         [](auto& m) { return Convert(m, "UserNameFromStringSid", L"S-1-5-18", true); }},
        {"DllRegisterServer: any machine", [](auto& m) { return Registration(m, "DllRegisterServer"); }},
        {"DllUnregisterServer: no installation folder registered",
         [](auto& m) { return Registration(m, "DllUnregisterServer"); }},
    };
    return cases;
}

}  // namespace

void DocumentedRows(ContractDriver& d, const std::string& column) {
    std::set<std::string> documented;
    WalkRows(BackEndColumns(), column, [&](const std::string& key, const std::string& text, const Cell& cell) {
        const auto found = Cases().find(key);
        if (found == Cases().end()) return false;
        const Case& c = found->second;
        Arrange(d, c.stored);
        const long before = d.ProofsAsked();
        const DWORD got = c.run(d, ProofCaller(d, cell.asks ? c.whenAsked : Proof::kNone));
        EXPECT_EQ(Hex(cell.value), Hex(got)) << "the page says \"" << text << "\"";
        if (cell.asks && before >= 0) {
            EXPECT_LT(before, d.ProofsAsked()) << "the page says the user is asked; nobody was";
        }
        return true;
    }, documented);
    ExpectEveryCaseDocumented(Cases(), documented);
    d.Clear();
}

void DocumentedExportRows(const Component& component) {
    std::set<std::string> documented;
    WalkRows({kExportColumn}, kExportColumn, [&](const std::string& key, const std::string& text, const Cell& cell) {
        const auto found = ExportCases().find(key);
        if (found == ExportCases().end()) return false;
        EXPECT_FALSE(cell.asks) << "an export asks nobody";
        EXPECT_EQ(Hex(cell.value), Hex(found->second(component))) << "the page says \"" << text << "\"";
        return true;
    }, documented);
    ExpectEveryCaseDocumented(ExportCases(), documented);
}

}  // namespace qvtest
