/*
 * Runs a random mix of secret operations on several threads and checks each result against a model
 * of the thread's own. RunLoad creates the objects, starts one Worker per thread and polls their
 * Activity entries until all are done or one stalls. The models need no lock: each Worker touches
 * only its own names, and RunLoad reads a model only after joining the threads. A closing bunch
 * read then compares the store with all the models together.
 */
#include "tests/reliability/load.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "testing/wait.h"

namespace qvrel {
namespace {

constexpr int kNamesPerThread = 3;
// Caps the texts only; errorCount goes on counting past it.
constexpr size_t kErrorsKept = 10;
constexpr HRESULT kNotFound = QV_E_SECRET_NOT_FOUND;

// What a thread is doing, for the report of a stuck one.
struct Activity {
    // Points only at string literals, so the polling thread can print it at any moment.
    std::atomic<const char*> what{"starting"};
    std::atomic<int> operation{0};
    // Tick count at the start of the current operation; zero until the thread has begun its first.
    std::atomic<ULONGLONG> lastProgress{0};
    std::atomic<bool> done{false};
};

class Worker {
public:
    // The rig, plan and activity are kept by reference and must outlive the thread. The seed
    // depends on the index alone, so thread 5 draws the same sequence from 1005 in every run.
    Worker(const Rig& rig, ISecretMan* object, const LoadPlan& plan, int index, Activity& activity)
        : m_rig(rig), m_object(object), m_plan(plan), m_index(index), m_activity(activity), m_random(1000u + index) {
        for (int k = 0; k < kNamesPerThread; ++k)
            m_names.push_back(plan.namePrefix + L"-T" + std::to_wstring(index) + L"-" + std::to_wstring(k));
        // An empty entry means the secret must not exist, which is how every name is expected to
        // start.
        m_model.assign(kNamesPerThread, std::nullopt);
    }

    void Run() {
        for (int op = 0; op < m_plan.operationsPerThread; ++op) {
            m_activity.operation = op;
            // Stamped before the step, so the stall limit applies to a single operation and not to
            // the whole run.
            m_activity.lastProgress = ::GetTickCount64();
            Step(op);
        }
        m_activity.what = "finished";
        m_activity.done = true;
    }

    const std::vector<std::wstring>& names() const { return m_names; }
    const std::vector<std::optional<std::string>>& model() const { return m_model; }
    long operations = 0, verified = 0, errorCount = 0;
    std::vector<std::string> errors;

private:
    // The tag lets a search for leftovers recognise the content; the index and operation tell
    // writes apart. Thread 3 in operation 7 gives the tag, "-3-7-" and then 0 to 199 random bytes.
    std::string NewContent(int op) {
        std::string content = kSecretTag;
        content += "-" + std::to_string(m_index) + "-" + std::to_string(op) + "-";
        const int extra = static_cast<int>(m_random() % 200);
        for (int i = 0; i < extra; ++i) content += static_cast<char>(m_random() % 256);  // zeros among them
        return content;
    }

    void Unexpected(const char* what, size_t name, HRESULT hr, const std::string& detail = "") {
        ++errorCount;
        if (errors.size() >= kErrorsKept) return;
        char text[200];
        std::snprintf(text, sizeof(text), "thread %d operation %d: %s of name %u: 0x%08lX %s", m_index,
                      m_activity.operation.load(), what, static_cast<unsigned>(name), static_cast<unsigned long>(hr),
                      detail.c_str());
        errors.push_back(text);
    }

    // Draws a name and a kind from 0 to 9: 0-2 write, 3-5 read, 6 exists, 7 delete, 8 bunch write,
    // 9 bunch read. The model changes only after the call gave the expected result, so after a
    // failed write or delete later reads still expect the earlier state.
    void Step(int op) {
        ++operations;
        const size_t n = m_random() % kNamesPerThread;
        const std::wstring& name = m_names[n];
        const unsigned kind = m_random() % 10;
        if (kind < 3) {
            m_activity.what = "WriteSecretContent";
            std::string content = NewContent(op);
            const HRESULT hr = m_rig.Write(m_object, name, content);
            if (hr != S_OK) return Unexpected("write", n, hr);
            m_model[n] = std::move(content);
        } else if (kind < 6) {
            m_activity.what = "AuthenticateAndGetSecretContent";
            std::string content;
            const HRESULT hr = m_rig.Read(m_object, name, content);
            if (!m_model[n]) {
                if (hr != kNotFound) Unexpected("read of a missing secret", n, hr);
                return;
            }
            if (hr != S_OK) return Unexpected("read", n, hr);
            if (content != *m_model[n]) return Unexpected("read", n, hr, "content differs");
            ++verified;
        } else if (kind < 7) {
            m_activity.what = "DoesSecretExist";
            const HRESULT hr = m_rig.Exists(m_object, name);
            // Both answers are success codes, so they are compared exactly; SUCCEEDED could not
            // tell present from absent.
            if (hr != (m_model[n] ? QV_S_SECRET_EXISTS : S_OK)) Unexpected("exists", n, hr);
        } else if (kind < 8) {
            m_activity.what = "DeleteSecret";
            const HRESULT hr = m_rig.Delete(m_object, name);
            // Deleting a name the model holds as absent must report not found.
            if (hr != (m_model[n] ? S_OK : kNotFound)) return Unexpected("delete", n, hr);
            m_model[n].reset();
        } else if (kind < 9) {
            m_activity.what = "WriteSecretBunch";
            std::vector<std::string> contents;
            for (int k = 0; k < kNamesPerThread; ++k) contents.push_back(NewContent(op));
            const HRESULT hr = m_rig.WriteBunch(m_object, m_names, contents);
            if (hr != S_OK) return Unexpected("bunch write", 0, hr);
            for (int k = 0; k < kNamesPerThread; ++k) m_model[k] = contents[k];
        } else {
            m_activity.what = "AuthenticateAndGetSecretBunch";
            std::vector<std::string> contents;
            std::vector<bool> present;
            const HRESULT hr = m_rig.ReadBunch(m_object, m_names, contents, present);
            if (hr != S_OK) return Unexpected("bunch read", 0, hr);
            for (int k = 0; k < kNamesPerThread; ++k) {
                // A bunch read succeeds as a whole even when names are absent, so presence is
                // checked name by name before the content.
                if (present[k] != m_model[k].has_value()) {
                    Unexpected("bunch read", k, hr, present[k] ? "present, but deleted" : "missing");
                } else if (present[k]) {
                    if (contents[k] != *m_model[k])
                        Unexpected("bunch read", k, hr, "content differs");
                    else
                        ++verified;
                }
            }
        }
    }

    const Rig& m_rig;
    ISecretMan* m_object;
    const LoadPlan& m_plan;
    int m_index;
    Activity& m_activity;
    std::minstd_rand m_random;
    std::vector<std::wstring> m_names;
    std::vector<std::optional<std::string>> m_model;
};

struct ObjectRef {
    void operator()(ISecretMan* p) const {
        if (p) p->Release();
    }
};
using ObjectPtr = std::unique_ptr<ISecretMan, ObjectRef>;

}  // namespace

LoadOutcome RunLoad(const Rig& rig, const LoadPlan& plan) {
    LoadOutcome outcome;
    std::vector<ObjectPtr> objects;
    for (int i = 0; i < (plan.objectPerThread ? plan.threads : 1); ++i) {
        HRESULT hr = S_OK;
        // Each pointer owns one reference, released when RunLoad returns normally or a later
        // creation fails; no thread is running yet at that point.
        objects.emplace_back(rig.Create(&hr));
        if (!objects.back()) {
            outcome.errors.push_back("CreateSecretManager failed");
            ++outcome.errorCount;
            return outcome;
        }
    }
    // On the heap so that it can be left behind for stuck threads. It gets its full size here
    // because atomics cannot be moved and the workers hold references to the elements.
    auto activityTable = std::make_unique<std::vector<Activity>>(static_cast<size_t>(plan.threads));
    std::vector<Activity>& activities = *activityTable;
    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < plan.threads; ++t)
        workers.push_back(std::make_unique<Worker>(rig, objects[plan.objectPerThread ? t : 0].get(), plan, t,
                                                   activities[static_cast<size_t>(t)]));
    std::vector<std::thread> threads;
    // The lambda refers to the element of workers, which therefore must not grow once threads
    // start.
    for (auto& w : workers) threads.emplace_back([&w] { w->Run(); });

    // Bounded: a thread that has not moved on for the stall limit is stuck.
    for (;;) {
        bool all = true;
        // Read before the threads' stamps, so a stamp may be slightly later than now. Adding the
        // limit to last, instead of subtracting first, keeps the unsigned arithmetic from
        // wrapping: with now 50000, last 50010 and limit 30000, the test is 50000 > 80010, false.
        const ULONGLONG now = ::GetTickCount64();
        for (size_t t = 0; t < activities.size(); ++t) {
            const Activity& a = activities[t];
            if (a.done) continue;
            all = false;
            const ULONGLONG last = a.lastProgress;
            if (last && now > last + plan.stallLimitMs) {
                char text[160];
                std::snprintf(text, sizeof(text), "thread %u stuck for %lu ms in operation %d: %s",
                              static_cast<unsigned>(t), static_cast<unsigned long>(now - last), a.operation.load(),
                              a.what.load());
                outcome.stuck.push_back(text);
            }
        }
        // Tested after the whole table, so one pass lists every thread stuck at that moment.
        if (all || !outcome.stuck.empty()) break;
        ::Sleep(20);
    }
    if (!outcome.stuck.empty()) {
        // What the stuck threads use stays: the caller ends the process.
        for (auto& t : threads) t.detach();
        // Releasing ownership without freeing keeps objects, workers and activities valid for
        // threads still running. The totals stay zero in this outcome.
        for (auto& o : objects) (void)o.release();
        for (auto& w : workers) (void)w.release();
        (void)activityTable.release();
        return outcome;
    }
    // Joining also makes the workers' plain counters, errors and models visible to this thread.
    for (auto& t : threads) t.join();

    for (auto& w : workers) {
        outcome.operations += w->operations;
        outcome.verified += w->verified;
        outcome.errorCount += w->errorCount;
        for (auto& e : w->errors)
            if (outcome.errors.size() < kErrorsKept) outcome.errors.push_back(e);
    }
    // What the model says must be there, read back in one read.
    std::vector<std::wstring> names;
    std::vector<std::optional<std::string>> expected;
    // Appended in the same order as the names, so one index serves both: with 3 names a thread,
    // index 7 is name 1 of thread 2.
    for (auto& w : workers) {
        names.insert(names.end(), w->names().begin(), w->names().end());
        expected.insert(expected.end(), w->model().begin(), w->model().end());
    }
    std::vector<std::string> contents;
    std::vector<bool> present;
    // The first object reads every name, including those written through other objects when each
    // thread had its own.
    const HRESULT hr = rig.ReadBunch(objects[0].get(), names, contents, present);
    if (hr != S_OK) {
        ++outcome.errorCount;
        outcome.errors.push_back("final bunch read: " + std::to_string(hr));
        return outcome;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        // Content is compared only when both sides have the secret; the presence test comes first
        // and guards the dereference.
        if (present[i] != expected[i].has_value() || (present[i] && contents[i] != *expected[i])) {
            ++outcome.errorCount;
            if (outcome.errors.size() < kErrorsKept)
                outcome.errors.push_back("final read of " + std::string(names[i].begin(), names[i].end()) +
                                         (present[i] ? " differs from what was written" : " is missing"));
        } else if (present[i]) {
            ++outcome.verified;
        }
    }
    return outcome;
}

void EndAfterStuckThreads() {
    // TerminateProcess does not flush the C streams, so the report would be lost without this.
    std::fflush(stdout);
    std::fflush(stderr);
    ::TerminateProcess(::GetCurrentProcess(), 3);
    // Never returns, as the declaration promises, even if the termination call comes back.
    for (;;) ::Sleep(1000);
}

}  // namespace qvrel
