// qvsecret: a console host of QVStoreMan.dll, linked like any application through the
// public header and the import library.
#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include <QVStoreMan.h>

#include "common/handle.h"
#include "secret_io.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The first line of the usage, also what a usage error ends with; then the rest.
const char kUsageLine[] = "usage: qvsecret [options] <command> [arguments]\n";
const char kUsageBody[] =
    "\n"
    "commands:\n"
    "  backend                      print the back-end flag (1: local, 0: credential manager)\n"
    "  auth                         ask the user to authenticate; print the flags\n"
    "  write NAME                   store a secret read from standard input (no dialog):\n"
    "                               typed without echo at a console, else the bytes as given\n"
    "  write NAME --file FILE       store the bytes of FILE under NAME (--file -: standard input)\n"
    "  write NAME --value TEXT      store TEXT under NAME; the command line is visible to\n"
    "                               other processes and kept in shell histories\n"
    "  read NAME [--out FILE]       authenticate, then print the secret NAME (text, or\n"
    "                               hexadecimal when it is not printable), or write its bytes\n"
    "                               to FILE\n"
    "  exists NAME                  print 1 when NAME exists, else 0\n"
    "  delete NAME                  delete the secret NAME\n"
    "  read-bunch NAME...           authenticate once, print NAME=VALUE for each name\n"
    "  write-bunch NAME=VALUE...    store several secrets\n"
    "  register | unregister        run the installer entry points\n"
    "  sid NAME                     print the string SID of an account name\n"
    "  user SID                     print domain\\name of a string SID\n"
    "  help                         this text\n"
    "\n"
    "options:\n"
    "  --sid SID        the user to authenticate (default: the current user)\n"
    "  --caption TEXT   dialog title (default: the component's own)\n"
    "  --text TEXT      dialog prompt (default: the component's own)\n"
    "  --hex            print secrets in hexadecimal\n"
    "  --flags          read, read-bunch: then print how the user was verified (flags 0xNN)\n"
    "  --out FILE       read: write the secret's bytes to FILE instead of printing them\n"
    "  --strip-newline  write: drop one line end at the end of the input\n"
    "  --then           run the next command in the same process, with the same secret\n"
    "                   manager object; stops at the first failure\n"
    "  --help           this text\n"
    "\n"
    "Exit code 0 on success; 2 for a command line that cannot run (nothing is done, no\n"
    "dialog shown); 1 for a failure, printed with its HRESULT and the system's message.\n";

// Converts by explicit length, so n counts no terminator and the string has exactly the converted
// size. Empty text returns early because the API fails on a length of 0. The result is an ordinary
// string that is not zeroed; Run converts secret values with AppendUtf8 into a SecretBuffer
// instead.
std::string Utf8(const std::wstring& text) {
    if (text.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Every line goes out through the one writer of secrets, so that a pipe gets the same
// "\n" line ends from every command (the C runtime's text mode would make them "\r\n")
// and a console shows the text as it is.
void Put(DWORD handle, const std::string& text) {
    qvsecret::WriteSecretOutput(::GetStdHandle(handle), reinterpret_cast<const BYTE*>(text.data()), text.size());
}
void Out(const std::string& text) { Put(STD_OUTPUT_HANDLE, text); }
void Err(const std::string& text) { Put(STD_ERROR_HANDLE, text); }

using qv::unique_bstr;

struct Releaser {
    // Gives back the single reference that sm.reset takes over in Run.
    void operator()(ISecretMan* p) const { p->Release(); }
};
using secret_man_ptr = std::unique_ptr<ISecretMan, Releaser>;

// A VARIANT holder for the bunch calls.
struct Variant {
    Variant() { ::VariantInit(&v); }
    // Frees the array with its elements, whether it came from NameArray, from Run or from the
    // component. It does not zero them, so WipeContents has to run before this.
    ~Variant() { ::VariantClear(&v); }
    VARIANT v;
};

// Zeroes the byte arrays of a VT_ARRAY|VT_VARIANT of secrets before it is cleared.
void WipeContents(const VARIANT& contents) {
    // Anything but an array of variants with data is left alone, so this may be called on a result
    // that stayed empty after a failed call.
    if (contents.vt != (VT_ARRAY | VT_VARIANT) || !contents.parray || !contents.parray->pvData) return;
    const VARIANT* items = static_cast<const VARIANT*>(contents.parray->pvData);
    // Elements that hold no byte array, such as those of names that were not found, are skipped.
    // The arrays are one-dimensional, so rgsabound[0] gives the whole length.
    for (ULONG i = 0; i < contents.parray->rgsabound[0].cElements; ++i)
        if (items[i].vt == (VT_ARRAY | VT_UI1) && items[i].parray && items[i].parray->pvData)
            ::SecureZeroMemory(items[i].parray->pvData, items[i].parray->rgsabound[0].cElements);
}

// Prints the failure and returns exit code 1, so that callers can write "return Fail(...)". Win32
// errors are wrapped with HRESULT_FROM_WIN32 first: error 2 while reading a file shows as
// 0x80070002, followed by the system's text for it.
int Fail(HRESULT hr, const char* what) {
    qv::unique_local_text message;
    ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(message.put()), 0, nullptr);
    // A code the system has no text for leaves message empty, and the line then ends after the
    // number. System texts end with a line break, which is trimmed below so that the output stays
    // on one line.
    std::wstring text = message ? message.get() : L"";
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    // "0x", eight digits and the terminator take 11 of the 16 characters.
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(hr));
    Err(std::string("qvsecret: ") + what + " failed: " + code + (text.empty() ? "" : " " + Utf8(text)) + "\n");
    return 1;
}

// A missing name is an expected outcome of read and delete, so it gets a plain sentence instead of
// an HRESULT, but still exit code 1.
int NoSecret(const std::wstring& name) {
    Err("qvsecret: no secret named " + Utf8(name) + "\n");
    return 1;
}

// A command line that cannot run: what is wrong, then the usage of the command (or of
// the tool). Nothing has been done.
int UsageError(const std::string& problem, const char* synopsis = nullptr) {
    // With a synopsis only the usage of that command is shown, otherwise the general usage line.
    // The exit code 2 is what tells this apart from a command that ran and failed.
    Err("qvsecret: " + problem + "\n" +
        (synopsis ? std::string("usage: qvsecret [options] ") + synopsis + "\n" : std::string(kUsageLine)) +
        "(qvsecret --help lists the commands and options)\n");
    return 2;
}

// The commands, with the number of arguments each takes after its name.
constexpr size_t kAny = static_cast<size_t>(-1);
// One row per command. FindCommand and ArgumentProblem check the line against it before anything
// runs, while Run picks its branch by comparing the same names. A new command therefore needs both
// a row here and a branch there; without the row it is refused as unknown.
struct CommandForm {
    const wchar_t* name;
    const char* synopsis;
    size_t least, most;
    bool namesSecrets;  // its arguments are secret names (write-bunch: before the "=")
};
// The counts follow what main puts into a command's list. "--out FILE" is taken as an option and
// does not count, so read has at most 1. "--file FILE" and "--value TEXT" stay in the list, so
// write has at most 3.
const CommandForm kCommands[] = {
    {L"backend", "backend", 0, 0, false},
    {L"auth", "auth", 0, 0, false},
    {L"write", "write NAME [--file FILE | --value TEXT]", 1, 3, true},
    {L"read", "read NAME [--out FILE]", 1, 1, true},
    {L"exists", "exists NAME", 1, 1, true},
    {L"delete", "delete NAME", 1, 1, true},
    {L"read-bunch", "read-bunch NAME...", 1, kAny, true},
    {L"write-bunch", "write-bunch NAME=VALUE...", 1, kAny, true},
    {L"register", "register", 0, 0, false},
    {L"unregister", "unregister", 0, 0, false},
    {L"sid", "sid NAME", 1, 1, false},
    {L"user", "user SID", 1, 1, false},
    {L"help", "help", 0, kAny, false},
};

const CommandForm* FindCommand(const std::wstring& name) {
    // The comparison is exact, including case. The pointer returned is into the static table and
    // stays valid for the whole run.
    for (const CommandForm& form : kCommands)
        if (name == form.name) return &form;
    return nullptr;
}

// What keeps the command from running, or an empty text. Never shows an argument that
// may be a secret (the values of --value and write-bunch).
std::string ArgumentProblem(const CommandForm& form, const std::vector<std::wstring>& args) {
    const std::string name = Utf8(form.name);
    // args[0] is the command itself. CheckBeforeRunning refuses empty lists before it calls this,
    // so the subtraction cannot wrap around.
    const size_t given = args.size() - 1;
    if (given < form.least) return name + ": missing argument";
    if (form.most != kAny && given > form.most) return name + ": too many arguments";
    // The table allows write 1 to 3 arguments, but 2 makes no sense: "write N --file" with nothing
    // after it gives 2 and is refused here. Run relies on this when it reads args[2] and args[3].
    if (name == "write" && given != 1 && (given != 3 || (args[2] != L"--file" && args[2] != L"--value")))
        return "write: after NAME only --file FILE or --value TEXT";
    if (!form.namesSecrets) return {};
    // Only the first argument of write is a name. The rest is not looked at, so an empty TEXT
    // after --value is accepted.
    const size_t names = name == "write" ? 1 : given;
    for (size_t i = 1; i <= names; ++i) {
        // The length of the name: the whole argument, or for write-bunch what stands before the
        // first "=". "=x" gives 0 and is refused; "a=" gives 1 and passes, with an empty value.
        size_t end = args[i].size();
        if (name == "write-bunch") {
            end = args[i].find(L'=');
            if (end == std::wstring::npos) return "write-bunch: an argument without NAME=";
        }
        if (end == 0) return name + ": an empty secret name";
    }
    return {};
}

// Returns an empty string when the token or its SID cannot be read. main uses it only when --sid
// gave nothing.
std::wstring CurrentUserSid() {
    qv::unique_handle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return L"";
    // Larger than a TOKEN_USER because the SID itself is stored behind the structure, which points
    // to it. A SID takes at most 68 bytes, so 256 is ample.
    BYTE buffer[256];
    DWORD size = sizeof(buffer);
    qv::unique_local_text text;
    // The order matters: the SID is converted only once the buffer has been filled, and while the
    // buffer still exists.
    if (!::GetTokenInformation(token.get(), TokenUser, buffer, size, &size) ||
        !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, text.put()))
        return L"";
    return text.get();
}

// Appends a secret as it may be shown: text as it stands, anything else in hexadecimal
// (with a note on the error output), so that no terminal receives raw bytes.
bool AppendShown(const std::wstring& name, const BYTE* pb, DWORD cb, bool hex, qvsecret::SecretBuffer& out) {
    // False means that the buffer could not take the text, which callers report as out of memory.
    // With --hex the choice was the user's, so no note is printed.
    if (!hex && qvsecret::IsPrintableText(pb, cb)) return out.Append(pb, cb);
    if (!hex)
        Err("qvsecret: " + Utf8(name) + " is not printable text; shown in hexadecimal (--out FILE writes its bytes)\n");
    return qvsecret::AppendHex(pb, cb, out);
}

// Returns an exit code, not an error: 0, or 1 after Fail has reported the write. A closed pipe
// thus fails the command and stops a --then chain.
int Show(const qvsecret::SecretBuffer& text) {
    const DWORD error = qvsecret::WriteSecretOutput(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), text.size());
    return error ? Fail(HRESULT_FROM_WIN32(error), "writing the output") : 0;
}

// The authentication flags after the secrets of --flags, with their line end.
int ShowFlags(DWORD flags) {
    // The longest line, with eight digits, takes 18 characters with its terminator. At least two
    // digits are printed, so 1 gives "flags 0x01".
    char line[32];
    const int n = std::snprintf(line, sizeof(line), "flags 0x%02lx\n", static_cast<unsigned long>(flags));
    qvsecret::SecretBuffer text;
    if (n <= 0 || !text.Append(line, static_cast<size_t>(n))) return Fail(E_OUTOFMEMORY, "formatting the flags");
    return Show(text);
}

// The secret of a write without --value or --file FILE: typed at a console without echo,
// or the bytes of a pipe or redirected file as they come.
DWORD ReadStandardInput(const std::wstring& name, qvsecret::SecretBuffer& out) {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    // A process without standard input gets a null handle, and a failed lookup gives
    // INVALID_HANDLE_VALUE; neither may be read from.
    if (!input || input == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    // GetConsoleMode succeeds only for a console, so its failure marks a pipe or a file. The mode
    // itself is not used here.
    if (!::GetConsoleMode(input, &mode)) return qvsecret::ReadToEnd(input, out);
    // The prompt goes to the console even when the output is redirected.
    qv::unique_handle console(::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!console) return ::GetLastError();
    return qvsecret::ReadConsoleSecret(input, console.get(), L"Secret for " + name + L": ", out);
}

// A VT_ARRAY|VT_BSTR of the names.
SAFEARRAY* NameArray(const std::vector<std::wstring>& names) {
    // Element i holds names[i], counted from 0. read-bunch and write-bunch rely on that order to
    // pair names with contents.
    SAFEARRAY* psa = ::SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(names.size()));
    if (!psa) return nullptr;
    for (LONG i = 0; i < static_cast<LONG>(names.size()); ++i) {
        unique_bstr b(::SysAllocString(names[static_cast<size_t>(i)].c_str()));
        ::SafeArrayPutElement(psa, &i, b.get());  // copies the string
    }
    // The caller owns the array. Both callers put it into a Variant, whose destructor destroys it
    // along with its strings.
    return psa;
}

// One set for the whole command line: an option applies to every command that uses it, on either
// side of a --then. "read A --then read B --hex" shows both secrets in hexadecimal.
struct Options {
    std::wstring sid, caption, text, out;
    bool hex = false, stripNewline = false, flags = false;
};

// The commands of the line, split at --then. Their arguments may hold secrets (--value,
// write-bunch): zeroed at the end, and every list is reserved up front, since growing
// would leave copies behind.
class CCommands {
public:
    explicit CCommands(size_t capacity) : m_capacity(capacity) {
        // A line of argc arguments holds at most argc - 1 --then and so at most argc lists, which
        // fits in capacity + 1. If the vector had to grow, the strings would move, and short ones
        // keep their characters inside the string object, so the old block would still contain
        // them.
        m_list.reserve(capacity + 1);
        Next();
    }
    ~CCommands() {
        // SecureZeroMemory is used because an ordinary memset just before the memory is freed may
        // be optimized away. Run only borrows these strings, so the object must outlive the last
        // command; as a local of main it also wipes on the early returns.
        for (auto& command : m_list)
            for (auto& a : command) ::SecureZeroMemory(a.data(), a.size() * sizeof(wchar_t));
    }
    CCommands(const CCommands&) = delete;
    CCommands& operator=(const CCommands&) = delete;

    // Opens the list that Add fills from now on. A --then at the start or the end, or two in a
    // row, leaves a list empty, which CheckBeforeRunning reports.
    void Next() {
        m_list.emplace_back();
        m_list.back().reserve(m_capacity);
    }
    // Builds the string in place from the view, so no temporary string with the argument is left
    // behind.
    void Add(std::wstring_view arg) { m_list.back().emplace_back(arg); }
    const std::vector<std::vector<std::wstring>>& List() const { return m_list; }

private:
    size_t m_capacity;
    std::vector<std::vector<std::wstring>> m_list;
};

// sm: the secret manager of the run, created by the first command that needs it and kept
// for the commands after it.
int Run(const Options& o, const std::vector<std::wstring>& args, secret_man_ptr& sm) {
    // CheckBeforeRunning has already refused empty lists and wrong argument counts, so the
    // branches below index args without testing its size.
    const std::wstring& command = args[0];
    // Null stands for "not given" and leaves the component its own caption; the prompt below works
    // alike. An empty --caption therefore counts as not given.
    const wchar_t* caption = o.caption.empty() ? nullptr : o.caption.c_str();
    const wchar_t* text = o.text.empty() ? nullptr : o.text.c_str();
    const wchar_t* sid = o.sid.c_str();

    // These commands and the registration ones below come before the secret manager is created, so
    // they work even where creating it fails.
    if (command == L"sid" || command == L"user") {
        unique_bstr result;
        HRESULT hr = command == L"sid" ? StringSidFromUserName(args[1].c_str(), result.put())
                                       : UserNameFromStringSid(args[1].c_str(), result.put());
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
    // Reused when an earlier command of the --then chain has created it. On failure sm stays null.
    if (!sm) {
        ISecretMan* raw = nullptr;
        hr = CreateSecretManager(&raw);
        if (FAILED(hr)) return Fail(hr, "CreateSecretManager");
        sm.reset(raw);
    }
    // The parent for the component's dialogs; null when the process has no console.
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
        // True for "write N" (2 entries) and "write N --file -" (4 entries). In the other cases
        // there are 4 entries, so args[3] exists in the branches below.
        const bool fromInput = args.size() == 2 || (args.size() == 4 && args[2] == L"--file" && args[3] == L"-");
        qvsecret::SecretBuffer bytes;
        DWORD error = 0;
        if (fromInput) {
            error = ReadStandardInput(args[1], bytes);
        } else if (args[2] == L"--value") {
            if (!qvsecret::AppendUtf8(args[3].data(), args[3].size(), bytes)) error = ERROR_NO_UNICODE_TRANSLATION;
        } else {
            error = qvsecret::ReadFileBytes(args[3], bytes);
        }
        if (error) return Fail(HRESULT_FROM_WIN32(error), fromInput ? "reading the secret" : "reading the file");
        // Applies to all three sources, and has to come before the size is passed on below.
        if (o.stripNewline) qvsecret::StripNewline(bytes);
        hr = sm->WriteSecretContent(owner, caption, text, sid, args[1].c_str(), static_cast<DWORD>(bytes.size()),
                                    bytes.data());
        if (FAILED(hr)) return Fail(hr, "WriteSecretContent");
        return 0;
    }
    if (command == L"read") {
        DWORD cb = 0;
        BYTE* pb = nullptr;
        hr = sm->AuthenticateAndGetSecretContent(owner, caption, text, sid, 0, args[1].c_str(), &cb, &pb, &flags);
        // Tested before FAILED so that a missing name gets its own message instead of a bare code.
        if (hr == QV_E_SECRET_NOT_FOUND) return NoSecret(args[1]);
        if (FAILED(hr)) return Fail(hr, "AuthenticateAndGetSecretContent");
        // The component's buffer, zeroed here before it goes back.
        struct Content {
            ISecretMan* sm;
            BYTE* pb;
            DWORD cb;
            // Runs on every way out of this branch, including a failed file write or failed
            // formatting. pb may be null, in which case there is nothing to zero. The local object
            // goes before the manager held by main, so its pointer is still valid here.
            ~Content() {
                if (pb) ::SecureZeroMemory(pb, cb);
                sm->FreeSecretContent(pb);
            }
        } content{sm.get(), pb, cb};
        // The file gets the exact bytes: --hex has no effect and no line end is added.
        if (!o.out.empty()) {
            const DWORD error = qvsecret::WriteFileBytes(o.out, pb, cb);
            return error ? Fail(HRESULT_FROM_WIN32(error), "writing the file") : 0;
        }
        qvsecret::SecretBuffer shown;
        // The whole output is built before anything is written, so a formatting failure prints no
        // part of the secret.
        if (!AppendShown(args[1], pb, cb, o.hex, shown) || !shown.Append("\n", 1))
            return Fail(E_OUTOFMEMORY, "formatting the secret");
        const int shownResult = Show(shown);
        return shownResult == 0 && o.flags ? ShowFlags(flags) : shownResult;
    }
    if (command == L"exists") {
        hr = sm->DoesSecretExist(sid, args[1].c_str());
        if (FAILED(hr)) return Fail(hr, "DoesSecretExist");
        // The answer is carried by the success code: 1 means that the secret exists, and any other
        // success prints 0. FAILED and SUCCEEDED cannot tell the two apart, as 1 also counts as
        // success.
        Out(hr == 1 ? "1\n" : "0\n");
        return 0;
    }
    if (command == L"delete") {
        hr = sm->DeleteSecret(owner, caption, text, sid, args[1].c_str());
        if (hr == QV_E_SECRET_NOT_FOUND) return NoSecret(args[1]);
        if (FAILED(hr)) return Fail(hr, "DeleteSecret");
        return 0;
    }
    if (command == L"read-bunch") {
        std::vector<std::wstring> names(args.begin() + 1, args.end());
        Variant vNames, vContents;
        vNames.v.vt = VT_ARRAY | VT_BSTR;
        vNames.v.parray = NameArray(names);
        // One call, and so one authentication, for all names. The loop below expects element i of
        // the contents to belong to names[i].
        hr = sm->AuthenticateAndGetSecretBunch(owner, caption, text, sid, 0, vNames.v, &vContents.v, &flags);
        if (FAILED(hr)) return Fail(hr, "AuthenticateAndGetSecretBunch");
        const VARIANT* items = static_cast<const VARIANT*>(vContents.v.parray->pvData);
        qvsecret::SecretBuffer shown;
        // Once an append fails, ok stays false and the loop ends. The failure is returned only
        // after the contents have been wiped.
        bool ok = true;
        for (size_t i = 0; i < names.size() && ok; ++i) {
            ok = shown.Append(Utf8(names[i]));
            // An element that is not a byte array counts as not found. That does not fail the
            // command: the line reads "B (not found)", the loop goes on and the exit code stays 0.
            if (items[i].vt == (VT_ARRAY | VT_UI1))
                ok = ok && shown.Append("=", 1) &&
                     AppendShown(names[i], static_cast<const BYTE*>(items[i].parray->pvData),
                                 items[i].parray->rgsabound[0].cElements, o.hex, shown);
            else
                ok = ok && shown.Append(" (not found)");
            ok = ok && shown.Append("\n", 1);
        }
        // The secrets now exist in shown as well, so the component's copies can be zeroed before
        // the output is written.
        WipeContents(vContents.v);
        if (!ok) return Fail(E_OUTOFMEMORY, "formatting the secrets");
        const int shownResult = Show(shown);
        return shownResult == 0 && o.flags ? ShowFlags(flags) : shownResult;
    }
    if (command == L"write-bunch") {
        std::vector<std::wstring> names;
        Variant vNames, vContents;
        SAFEARRAY* contents = ::SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(args.size() - 1));
        vContents.v.vt = VT_ARRAY | VT_VARIANT;
        // From here vContents owns the array, so the returns inside the loop free it too.
        vContents.v.parray = contents;
        for (size_t i = 1; i < args.size(); ++i) {
            // The first "=" splits, so "a=b=c" stores "b=c" under "a". ArgumentProblem has made
            // sure that there is one.
            const size_t eq = args[i].find(L'=');
            names.push_back(args[i].substr(0, eq));
            qvsecret::SecretBuffer value;
            if (!qvsecret::AppendUtf8(args[i].data() + eq + 1, args[i].size() - eq - 1, value))
                return Fail(E_INVALIDARG, "write-bunch NAME=VALUE:");
            // args starts with the command name, so argument i goes to element i - 1, the same
            // index its name gets in names. The element is filled in place, because
            // SafeArrayPutElement would make another copy of the value.
            VARIANT& item = static_cast<VARIANT*>(contents->pvData)[i - 1];
            item.vt = VT_ARRAY | VT_UI1;
            item.parray = ::SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(value.size()));
            if (!item.parray) return Fail(E_OUTOFMEMORY, "write-bunch");
            // An empty value stays a byte array of length 0. It is skipped because memcpy must not
            // be given a null pointer, even for 0 bytes.
            if (!value.empty()) std::memcpy(item.parray->pvData, value.data(), value.size());
        }
        vNames.v.vt = VT_ARRAY | VT_BSTR;
        vNames.v.parray = NameArray(names);
        hr = sm->WriteSecretBunch(owner, caption, text, sid, vNames.v, vContents.v);
        // Done before hr is looked at, so the values are zeroed after a failed write as well.
        WipeContents(vContents.v);
        if (FAILED(hr)) return Fail(hr, "WriteSecretBunch");
        return 0;
    }
    // CheckBeforeRunning has already refused names that are not in kCommands, so this is reached
    // only for a row there without a branch above.
    return UsageError("unknown command '" + Utf8(command) + "'");
}

// Everything about the command line that can be known before the component is asked,
// so that nobody types a password for a call that then fails on its arguments. The exit
// code when it cannot run, or -1.
int CheckBeforeRunning(const Options& o, const std::vector<std::vector<std::wstring>>& list) {
    // A pass of its own over all commands, since the later passes read command[0]. Every pass
    // covers the whole chain: "read A --then bogus" is refused before read shows its dialog.
    for (const auto& command : list) {
        if (command.empty())
            return UsageError(list.size() == 1 ? "missing command" : "--then without a command on one side");
    }
    for (const auto& command : list) {
        const CommandForm* form = FindCommand(command[0]);
        if (!form) return UsageError("unknown command '" + Utf8(command[0]) + "'");
        const std::string problem = ArgumentProblem(*form, command);
        if (!problem.empty()) return UsageError(problem, form->synopsis);
    }
    // Files are looked at last, once all commands are known to be well formed. A file that cannot
    // be used is a failure with exit code 1, not a usage error with 2. "-" means standard input,
    // so there is no file to check.
    for (const auto& command : list) {
        if (command[0] == L"read" && !o.out.empty()) {
            const DWORD error = qvsecret::CheckFileWritable(o.out);
            if (error) return Fail(HRESULT_FROM_WIN32(error), "writing the file");
        }
        if (command[0] == L"write" && command.size() == 4 && command[2] == L"--file" && command[3] != L"-") {
            const DWORD error = qvsecret::CheckFileReadable(command[3]);
            if (error) return Fail(HRESULT_FROM_WIN32(error), "reading the file");
        }
    }
    return -1;
}

}  // namespace

int main() {
    int argc = 0;
    // Taken from the wide command line, because the narrow argv of main would lose characters that
    // the ANSI code page lacks.
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    // The arguments may hold secrets: the block is zeroed before it goes.
    const qv::unique_secret_local argvBlock(reinterpret_cast<BYTE*>(argv));
    Options o;
    // argc also counts the program's name, so no list can get more arguments than were reserved
    // for it.
    CCommands commands(static_cast<size_t>(argc > 0 ? argc : 0));
    for (int i = 1; i < argc; ++i) {
        // A view: a copy would be one more unwiped copy of a secret argument.
        const std::wstring_view a = argv[i];
        // Takes the next argument whatever it looks like and moves i past it, so "--sid --hex"
        // makes "--hex" the SID. False when nothing follows.
        auto value = [&](std::wstring& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        if (a == L"--help" || a == L"-h") {
            Out(std::string(kUsageLine) + kUsageBody);
            return 0;
        } else if (a == L"--value" || a == L"--file") {
            // The command's own, with its value as it stands, whatever that looks like.
            commands.Add(a);
            // With nothing after it, the option is added alone and ArgumentProblem then reports
            // the wrong count.
            if (i + 1 < argc) commands.Add(argv[++i]);
        } else if (a == L"--hex") {
            o.hex = true;
        } else if (a == L"--strip-newline") {
            o.stripNewline = true;
        } else if (a == L"--flags") {
            o.flags = true;
        } else if (a == L"--sid" || a == L"--caption" || a == L"--text" || a == L"--out") {
            if (!value(a == L"--sid" ? o.sid : a == L"--caption" ? o.caption : a == L"--text" ? o.text : o.out))
                return UsageError(Utf8(std::wstring(a)) + " needs a value");
        } else if (a == L"--then") {
            commands.Next();
        } else if (a.size() >= 2 && a.substr(0, 2) == L"--") {
            // Only two dashes make an option: a single "-" or "-x" goes on as an ordinary
            // argument, except -h.
            return UsageError("unknown option '" + Utf8(std::wstring(a)) + "'");
        } else {
            commands.Add(a);
        }
    }
    // Looked for before the checks, so help anywhere in the chain prints the usage and exits with
    // 0, even if another command is wrong.
    for (const auto& command : commands.List()) {
        if (!command.empty() && command[0] == L"help") {
            Out(std::string(kUsageLine) + kUsageBody);
            return 0;
        }
    }
    if (const int unable = CheckBeforeRunning(o, commands.List()); unable >= 0) return unable;
    // Left until the line is known to be able to run, and skipped when --sid was given.
    if (o.sid.empty()) o.sid = CurrentUserSid();
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int rc = 0;
    {
        // The inner block releases the manager before CoUninitialize; releasing a COM object after
        // that could call into code already unloaded.
        secret_man_ptr sm;
        for (const auto& command : commands.List()) {
            rc = Run(o, command, sm);
            // Later commands are not run, and the exit code is that of the command that failed.
            if (rc != 0) break;
        }
    }
    ::CoUninitialize();
    return rc;
}
