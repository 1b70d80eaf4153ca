// qvsecret: a console host of QVStoreMan.dll, linked like any application through the
// public header and the import library.
#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include <QVStoreMan.h>

#include "common/handle.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "usage: qvsecret [options] <command> [arguments]\n"
    "\n"
    "commands:\n"
    "  backend                      print the back-end flag (1: local, 0: credential manager)\n"
    "  auth                         ask the user to authenticate; print the flags\n"
    "  write NAME --value TEXT      store TEXT under NAME (no dialog)\n"
    "  write NAME --file FILE       store the bytes of FILE under NAME\n"
    "  read NAME                    authenticate, then print the secret NAME\n"
    "  exists NAME                  print 1 when NAME exists, else 0\n"
    "  delete NAME                  delete the secret NAME\n"
    "  read-bunch NAME...           authenticate once, print NAME=VALUE for each name\n"
    "  write-bunch NAME=VALUE...    store several secrets\n"
    "  register | unregister        run the installer entry points\n"
    "  sid NAME                     print the string SID of an account name\n"
    "  user SID                     print domain\\name of a string SID\n"
    "\n"
    "options:\n"
    "  --sid SID        the user to authenticate (default: the current user)\n"
    "  --caption TEXT   dialog title (default: the component's own)\n"
    "  --text TEXT      dialog prompt (default: the component's own)\n"
    "  --hex            print secrets in hexadecimal\n"
    "  --then           run the next command in the same process, with the same secret\n"
    "                   manager object; stops at the first failure\n"
    "  --help           this text\n"
    "\n"
    "Exit code 0 on success; otherwise the HRESULT is printed with the system's message.\n";

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

void Out(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

using qv::unique_bstr;

struct Releaser {
    void operator()(ISecretMan* p) const { p->Release(); }
};
using secret_man_ptr = std::unique_ptr<ISecretMan, Releaser>;

// A VARIANT holder for the bunch calls.
struct Variant {
    Variant() { ::VariantInit(&v); }
    ~Variant() { ::VariantClear(&v); }
    VARIANT v;
};

int Fail(HRESULT hr, const char* what) {
    qv::unique_local_text message;
    ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(message.put()), 0, nullptr);
    std::wstring text = message ? message.get() : L"";
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    std::fprintf(stderr, "qvsecret: %s failed: 0x%08lX%s%s\n", what, static_cast<unsigned long>(hr),
                 text.empty() ? "" : " ", Utf8(text).c_str());
    return 1;
}

std::wstring CurrentUserSid() {
    qv::unique_handle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return L"";
    BYTE buffer[256];
    DWORD size = sizeof(buffer);
    qv::unique_local_text text;
    if (!::GetTokenInformation(token.get(), TokenUser, buffer, size, &size) ||
        !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, text.put()))
        return L"";
    return text.get();
}

std::string Printable(const BYTE* pb, DWORD cb, bool hex) {
    if (!hex) return std::string(reinterpret_cast<const char*>(pb), cb);
    std::string out;
    char two[3];
    for (DWORD i = 0; i < cb; ++i) {
        std::snprintf(two, sizeof(two), "%02x", pb[i]);
        out += two;
    }
    return out;
}

bool ReadFileBytes(const std::wstring& path, std::vector<BYTE>& out) {
    qv::unique_handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return false;
    LARGE_INTEGER size{};
    bool ok = ::GetFileSizeEx(file.get(), &size) && size.QuadPart < 64 * 1024 * 1024;
    if (ok) {
        out.resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        ok = out.empty() ||
             (::ReadFile(file.get(), out.data(), static_cast<DWORD>(out.size()), &got, nullptr) && got == out.size());
    }
    return ok;
}

// A VT_ARRAY|VT_BSTR of the names.
SAFEARRAY* NameArray(const std::vector<std::wstring>& names) {
    SAFEARRAY* psa = ::SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(names.size()));
    if (!psa) return nullptr;
    for (LONG i = 0; i < static_cast<LONG>(names.size()); ++i) {
        unique_bstr b(::SysAllocString(names[static_cast<size_t>(i)].c_str()));
        ::SafeArrayPutElement(psa, &i, b.get());  // copies the string
    }
    return psa;
}

struct Options {
    std::wstring sid, caption, text;
    bool hex = false;
    std::vector<std::wstring> args;
};

// sm: the secret manager of the run, created by the first command that needs it and kept
// for the commands after it.
int Run(const Options& o, secret_man_ptr& sm) {
    const std::wstring& command = o.args[0];
    auto need = [&](size_t n) { return o.args.size() >= n + 1; };
    const wchar_t* caption = o.caption.empty() ? nullptr : o.caption.c_str();
    const wchar_t* text = o.text.empty() ? nullptr : o.text.c_str();
    const wchar_t* sid = o.sid.c_str();

    if (command == L"sid" || command == L"user") {
        if (!need(1)) return Fail(E_INVALIDARG, "missing argument:");
        unique_bstr result;
        HRESULT hr = command == L"sid" ? StringSidFromUserName(o.args[1].c_str(), result.put())
                                       : UserNameFromStringSid(o.args[1].c_str(), result.put());
        if (FAILED(hr)) return Fail(hr, command == L"sid" ? "StringSidFromUserName" : "UserNameFromStringSid");
        Out(Utf8(result.get()) + "\n");
        return 0;
    }
    if (command == L"register" || command == L"unregister") {
        HRESULT hr = command == L"register" ? DllRegisterServer() : DllUnregisterServer();
        if (FAILED(hr)) return Fail(hr, "registration");
        Out("ok\n");
        return 0;
    }

    HRESULT hr = S_OK;
    if (!sm) {
        ISecretMan* raw = nullptr;
        hr = CreateSecretManager(&raw);
        if (FAILED(hr)) return Fail(hr, "CreateSecretManager");
        sm.reset(raw);
    }
    HWND owner = ::GetConsoleWindow();
    DWORD flags = 0;

    if (command == L"backend") {
        DWORD flag = 0;
        hr = sm->QueryBackEndFlag(&flag);
        if (FAILED(hr)) return Fail(hr, "QueryBackEndFlag");
        Out(std::to_string(flag) + "\n");
        return 0;
    }
    if (command == L"auth") {
        hr = sm->Authenticate(owner, caption, text, sid, 0, &flags);
        if (FAILED(hr)) return Fail(hr, "Authenticate");
        char line[32];
        std::snprintf(line, sizeof(line), "flags 0x%02lx\n", static_cast<unsigned long>(flags));
        Out(line);
        return 0;
    }
    if (command == L"write") {
        if (o.args.size() != 4 || (o.args[2] != L"--value" && o.args[2] != L"--file"))
            return Fail(E_INVALIDARG, "write NAME --value TEXT | --file FILE:");
        std::vector<BYTE> bytes;
        if (o.args[2] == L"--value") {
            const std::string value = Utf8(o.args[3]);
            bytes.assign(value.begin(), value.end());
        } else if (!ReadFileBytes(o.args[3], bytes)) {
            return Fail(HRESULT_FROM_WIN32(::GetLastError() ? ::GetLastError() : ERROR_READ_FAULT), "reading the file");
        }
        hr = sm->WriteSecretContent(owner, caption, text, sid, o.args[1].c_str(), static_cast<DWORD>(bytes.size()),
                                    bytes.data());
        ::SecureZeroMemory(bytes.data(), bytes.size());
        if (FAILED(hr)) return Fail(hr, "WriteSecretContent");
        return 0;
    }
    if (command == L"read") {
        if (!need(1)) return Fail(E_INVALIDARG, "read NAME:");
        DWORD cb = 0;
        BYTE* pb = nullptr;
        hr = sm->AuthenticateAndGetSecretContent(owner, caption, text, sid, 0, o.args[1].c_str(), &cb, &pb, &flags);
        if (FAILED(hr)) return Fail(hr, "AuthenticateAndGetSecretContent");
        Out(Printable(pb, cb, o.hex) + "\n");
        ::SecureZeroMemory(pb, cb);
        sm->FreeSecretContent(pb);
        return 0;
    }
    if (command == L"exists") {
        if (!need(1)) return Fail(E_INVALIDARG, "exists NAME:");
        hr = sm->DoesSecretExist(sid, o.args[1].c_str());
        if (FAILED(hr)) return Fail(hr, "DoesSecretExist");
        Out(hr == 1 ? "1\n" : "0\n");
        return 0;
    }
    if (command == L"delete") {
        if (!need(1)) return Fail(E_INVALIDARG, "delete NAME:");
        hr = sm->DeleteSecret(owner, caption, text, sid, o.args[1].c_str());
        if (FAILED(hr)) return Fail(hr, "DeleteSecret");
        return 0;
    }
    if (command == L"read-bunch") {
        if (!need(1)) return Fail(E_INVALIDARG, "read-bunch NAME...:");
        std::vector<std::wstring> names(o.args.begin() + 1, o.args.end());
        Variant vNames, vContents;
        vNames.v.vt = VT_ARRAY | VT_BSTR;
        vNames.v.parray = NameArray(names);
        hr = sm->AuthenticateAndGetSecretBunch(owner, caption, text, sid, 0, vNames.v, &vContents.v, &flags);
        if (FAILED(hr)) return Fail(hr, "AuthenticateAndGetSecretBunch");
        const VARIANT* items = static_cast<const VARIANT*>(vContents.v.parray->pvData);
        for (size_t i = 0; i < names.size(); ++i) {
            std::string line = Utf8(names[i]);
            if (items[i].vt == (VT_ARRAY | VT_UI1))
                line += "=" + Printable(static_cast<const BYTE*>(items[i].parray->pvData),
                                        items[i].parray->rgsabound[0].cElements, o.hex);
            else
                line += " (not found)";
            Out(line + "\n");
        }
        return 0;
    }
    if (command == L"write-bunch") {
        if (!need(1)) return Fail(E_INVALIDARG, "write-bunch NAME=VALUE...:");
        std::vector<std::wstring> names;
        Variant vNames, vContents;
        SAFEARRAY* contents = ::SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(o.args.size() - 1));
        vContents.v.vt = VT_ARRAY | VT_VARIANT;
        vContents.v.parray = contents;
        for (size_t i = 1; i < o.args.size(); ++i) {
            size_t eq = o.args[i].find(L'=');
            if (eq == std::wstring::npos || eq == 0) return Fail(E_INVALIDARG, "write-bunch NAME=VALUE:");
            names.push_back(o.args[i].substr(0, eq));
            const std::string value = Utf8(o.args[i].substr(eq + 1));
            VARIANT& item = static_cast<VARIANT*>(contents->pvData)[i - 1];
            item.vt = VT_ARRAY | VT_UI1;
            item.parray = ::SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(value.size()));
            if (!value.empty()) std::memcpy(item.parray->pvData, value.data(), value.size());
        }
        vNames.v.vt = VT_ARRAY | VT_BSTR;
        vNames.v.parray = NameArray(names);
        hr = sm->WriteSecretBunch(owner, caption, text, sid, vNames.v, vContents.v);
        if (FAILED(hr)) return Fail(hr, "WriteSecretBunch");
        return 0;
    }
    std::fprintf(stderr, "qvsecret: unknown command '%s'\n%s", Utf8(command).c_str(), kUsage);
    return 2;
}

}  // namespace

int main() {
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    const qv::unique_hlocal argvBlock(argv);
    Options o;
    std::vector<std::vector<std::wstring>> commands;
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        auto value = [&](std::wstring& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        if (a == L"--help" || a == L"-h") {
            Out(kUsage);
            return 0;
        } else if (a == L"--hex") {
            o.hex = true;
        } else if (a == L"--sid" || a == L"--caption" || a == L"--text") {
            if (!value(a == L"--sid" ? o.sid : a == L"--caption" ? o.caption : o.text)) {
                std::fprintf(stderr, "qvsecret: %s needs a value\n", Utf8(a).c_str());
                return 2;
            }
        } else if (a == L"--then") {
            commands.push_back(std::move(o.args));
            o.args.clear();
        } else {
            o.args.push_back(a);
        }
    }
    commands.push_back(std::move(o.args));
    for (const auto& command : commands) {
        if (command.empty()) {
            std::fprintf(stderr, "%s", kUsage);
            return 2;
        }
    }
    if (o.sid.empty()) o.sid = CurrentUserSid();
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int rc = 0;
    {
        secret_man_ptr sm;
        for (auto& command : commands) {
            o.args = std::move(command);
            rc = Run(o, sm);
            if (rc != 0) break;
        }
    }
    ::CoUninitialize();
    return rc;
}
