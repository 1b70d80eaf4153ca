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

    void Refresh() noexcept override { ++m_refreshes; }
    void Open(const QVTraceNS::CTraceScope& s) noexcept override { Add('>', s.Name(), s.Level(), "", S_OK); }
    void Close(const QVTraceNS::CTraceScope& s) noexcept override { Add('<', s.Name(), s.Level(), "", S_OK); }
    void Message(const QVTraceNS::CTraceScope& s, const char* format, va_list args) noexcept override {
        char buffer[400] = "";
        if (format) vsnprintf(buffer, sizeof(buffer), format, args);
        Add('M', s.Name(), s.Level(), buffer, S_OK);
    }
    void Result(const QVTraceNS::CTraceScope& s, const char* text, HRESULT hr) noexcept override {
        Add('E', s.Name(), s.Level(), text ? text : "", hr);
    }

private:
    // The engine's calls never throw; a recorder out of memory loses the event.
    void Add(const char kind, const char* scope, int level, const char* text, HRESULT hr) noexcept {
        try {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back({kind, scope, level, text, hr});
        } catch (...) {
        }
    }
    mutable std::mutex m_mutex;
    std::vector<TraceEvent> m_events;
    int m_refreshes = 0;
    QVTraceNS::ITraceEngine* m_previous = nullptr;
};

// How often a message with exactly this text was traced.
inline int CountMessages(const std::vector<TraceEvent>& events, const std::string& text) {
    int n = 0;
    for (const auto& e : events) n += e.kind == 'M' && e.text == text ? 1 : 0;
    return n;
}

// Messages whose text begins with prefix.
inline int CountMessagesStartingWith(const std::vector<TraceEvent>& events, const std::string& prefix) {
    int n = 0;
    for (const auto& e : events) n += e.kind == 'M' && e.text.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
}

// The position of the first message with exactly this text, or -1.
inline int IndexOfMessage(const std::vector<TraceEvent>& events, const std::string& text) {
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].kind == 'M' && events[i].text == text) return static_cast<int>(i);
    return -1;
}

}  // namespace qvtest
