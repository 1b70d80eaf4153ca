// Records the calls that reach the trace engine, for tests of the call surface and of
// the boundary guard. Attached for the recorder's lifetime.
#pragma once
#include <windows.h>
#include <mutex>
#include <string>
#include <vector>

#include "trace/trace.h"

namespace qvtest {

struct TraceEvent {
    char kind;          // '>' open, '<' close, 'M' message, 'E' result
    std::string scope;  // the scope's name
    int level = 0;
    std::string text;   // message (formatted) or result text
    HRESULT hr = S_OK;
};

class TraceRecorder : public QVTraceNS::ITraceEngine {
public:
    TraceRecorder() { m_previous = QVTraceNS::AttachTraceEngine(this); }
    ~TraceRecorder() { QVTraceNS::AttachTraceEngine(m_previous); }
    TraceRecorder(const TraceRecorder&) = delete;
    TraceRecorder& operator=(const TraceRecorder&) = delete;

    std::vector<TraceEvent> Events() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    int refreshes() const { return m_refreshes; }

    void Refresh() override { ++m_refreshes; }
    void Open(const QVTraceNS::CTraceScope& s) override { Add({'>', s.Name(), s.Level(), "", S_OK}); }
    void Close(const QVTraceNS::CTraceScope& s) override { Add({'<', s.Name(), s.Level(), "", S_OK}); }
    void Message(const QVTraceNS::CTraceScope& s, const char* format, va_list args) override {
        char buffer[400] = "";
        if (format) vsnprintf(buffer, sizeof(buffer), format, args);
        Add({'M', s.Name(), s.Level(), buffer, S_OK});
    }
    void Result(const QVTraceNS::CTraceScope& s, const char* text, HRESULT hr) override {
        Add({'E', s.Name(), s.Level(), text ? text : "", hr});
    }

private:
    void Add(TraceEvent e) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(e));
    }
    mutable std::mutex m_mutex;
    std::vector<TraceEvent> m_events;
    int m_refreshes = 0;
    QVTraceNS::ITraceEngine* m_previous = nullptr;
};

}  // namespace qvtest
