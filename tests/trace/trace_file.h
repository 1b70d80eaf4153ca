// Test support: the trace settings in the registry, the trace file as qvtrace reads it,
// and a fixture whose component traces into a file of its own.
#pragma once
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "common/regkey.h"
#include "reader.h"
#include "testing/files.h"
#include "testing/registry_sandbox.h"
#include "trace/codec.h"
#include "trace/settings.h"

namespace qvtest {

struct TraceFile {
    bool exists = false;
    std::string bytes;
    std::vector<std::string> header;
    std::vector<qvtrace::Record> records;
    std::vector<qvtrace::Damage> damage;

    // Records of one kind, in file order.
    std::vector<std::string> Texts(char kind) const {
        std::vector<std::string> out;
        for (const auto& r : records)
            if (r.kind == kind) out.push_back(r.text);
        return out;
    }
    // The kinds of all records, e.g. "tT>U<".
    std::string Kinds() const {
        std::string out;
        for (const auto& r : records) out += r.kind;
        return out;
    }
};

inline TraceFile ReadTraceFile(const std::wstring& path, const QVTraceNS::TraceKey& key = QVTraceNS::kDefaultTraceKey) {
    struct Sink final : qvtrace::ITraceSink {
        TraceFile* file;
        void HeaderLine(const std::string& line) override { file->header.push_back(line); }
        void OnRecord(const qvtrace::Record& r) override { file->records.push_back(r); }
        void OnDamage(const qvtrace::Damage& d) override { file->damage.push_back(d); }
    };
    TraceFile file;
    // Open to writers: a process that still traces keeps the file open.
    auto bytes = ReadBytes(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (!bytes) return file;
    file.exists = true;
    file.bytes = std::move(*bytes);
    Sink sink;
    sink.file = &file;
    qvtrace::CTraceParser parser(key, sink);
    parser.Feed(reinterpret_cast<const uint8_t*>(file.bytes.data()), file.bytes.size());
    parser.Finish();
    return file;
}

// HKLM\SOFTWARE\Quorvant\Tracing in the view this 32-bit process reads by default.
// Created on first use, so a fixture member outlives the sandbox's clearing.
class TraceSettingsKey {
public:
    explicit TraceSettingsKey(REGSAM view = 0) : m_view(view) {}
    TraceSettingsKey& Dword(LPCWSTR name, DWORD value) {
        Key().SetDWORDValue(name, value);
        return *this;
    }
    TraceSettingsKey& String(LPCWSTR name, const std::wstring& value) {
        SetTextValue(Key(), name, value);
        return *this;
    }
    TraceSettingsKey& Binary(LPCWSTR name, const void* data, ULONG size) {
        Key().SetBinaryValue(name, data, size);
        return *this;
    }
    // A value name in the Components or ComponentsNOT list.
    TraceSettingsKey& Listed(LPCWSTR list, LPCWSTR name) {
        qv::CRegKey sub;
        sub.Create(Key(), list, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE | m_view);
        sub.SetDWORDValue(name, 0);
        return *this;
    }
    void ClearList(LPCWSTR list) { ::RegDeleteTreeW(Key(), list); }

private:
    qv::CRegKey& Key() {
        if (!m_key.Get())
            m_key.Create(HKEY_LOCAL_MACHINE, QVTraceNS::kSettingsKey, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_READ | KEY_WRITE | m_view);
        return m_key;
    }
    REGSAM m_view;
    qv::CRegKey m_key;
};

// A test whose component traces into a file of the test's own. The settings are in place
// before the DLL loads: its first scope reads them.
class TraceFileTest : public RegistrySandbox {
protected:
    void SetUp() override {
        RegistrySandbox::SetUp();
        settings.Dword(L"DoTrace", 1).String(L"FileName", file);
    }
    const ScratchFolder scratch{L"qv-trace-"};
    const std::wstring file = scratch.File(L"trace.trc3");
    TraceSettingsKey settings;
};

}  // namespace qvtest
