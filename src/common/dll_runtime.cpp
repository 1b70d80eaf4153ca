// What the statically linked C++ runtime of our DLLs holds, given back when a DLL is
// unloaded: the POSIX thread functions it calls (unwinder frame registration, exception
// globals in emulated TLS, static-local guards, the emergency exception pool) on Win32
// primitives, and the DLL entry that releases what they and the runtime hold.
//
// The MinGW threads library would otherwise be linked in for them. It takes a TLS slot,
// an event, a duplicate of the loading thread's handle and heap blocks on first use (the
// unwinder registers its frames while the DLL loads) and never frees them, so each
// load/unload of a DLL lost a TLS slot and two handles, and a host that loads and unloads
// the DLL ran out of slots after about a thousand cycles.
//
// Here locks and condition variables live in a pool inside the image (nothing to free),
// one-time initialisation is the system's, and each key is a TLS slot of ours: its
// per-thread values are kept in nodes the DLL frees when a thread ends, and at unload
// (after the C runtime's own detach, which still unregisters frames and runs static
// destructors) with every remaining node, their destructors and the slots.
//
// The runtime's emergency exception pool (19 KB) is not freed by its static destructor
// either; the entry frees it too.
//
// Linked into the DLLs only: executables keep the threads library (std::thread).
#include <windows.h>
#include <pthread.h>

#include <cerrno>
#include <cstdint>

namespace __gnu_cxx {
// libstdc++: frees the emergency exception pool (meant for leak checkers at exit).
void __freeres() noexcept;  // NOLINT(bugprone-reserved-identifier): libstdc++'s own name
}  // namespace __gnu_cxx

namespace {

// Keeps the caller's last error across a call: the runtime calls these on error paths
// (a thrown exception reads its globals), where GetLastError() is the operation's.
class LastErrorKept {
public:
    LastErrorKept() noexcept : m_error(::GetLastError()) {}
    ~LastErrorKept() { ::SetLastError(m_error); }
    LastErrorKept(const LastErrorKept&) = delete;
    LastErrorKept& operator=(const LastErrorKept&) = delete;

private:
    DWORD m_error;
};

// A mutex (recursive when it was initialised so) and a condition variable; neither needs
// releasing. A pthread_mutex_t or pthread_cond_t holds the address of one, or a static
// initialiser until its first use.
struct SyncObject {
    SRWLOCK srw;
    CONDITION_VARIABLE cv;
    DWORD owner;
    LONG depth;
    bool recursive;
    SyncObject* nextExtra;
};

// The runtime makes a handful (frame registration, emulated TLS, static guards, the
// exception pool); more than the pool holds come from the heap and go at unload.
constexpr LONG kPoolSize = 32;
SyncObject g_pool[kPoolSize];
LONG g_poolUsed = 0;
SRWLOCK g_extraLock = SRWLOCK_INIT;
SyncObject* g_extra = nullptr;

bool IsInitialiser(intptr_t value) noexcept {
    return value == 0 || value == GENERIC_INITIALIZER || value == GENERIC_ERRORCHECK_INITIALIZER ||
           value == GENERIC_RECURSIVE_INITIALIZER;
}

SyncObject* NewSyncObject(bool bRecursive) noexcept {
    SyncObject* object = nullptr;
    const LONG index = ::InterlockedIncrement(&g_poolUsed) - 1;
    if (index < kPoolSize) {
        object = &g_pool[index];
    } else {
        object = static_cast<SyncObject*>(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(SyncObject)));
        if (!object) return nullptr;
        ::AcquireSRWLockExclusive(&g_extraLock);
        object->nextExtra = g_extra;
        g_extra = object;
        ::ReleaseSRWLockExclusive(&g_extraLock);
    }
    ::InitializeSRWLock(&object->srw);
    ::InitializeConditionVariable(&object->cv);
    object->owner = 0;
    object->depth = 0;
    object->recursive = bRecursive;
    return object;
}

// The object behind a word, made on first use; null when none can be made. A thread
// that loses the race to make it takes the winner's (the loser's pool entry stays unused).
SyncObject* ObjectOf(intptr_t* pWord, bool bRecursiveByDefault) noexcept {
    const intptr_t value = *static_cast<volatile intptr_t*>(pWord);
    if (!IsInitialiser(value)) return reinterpret_cast<SyncObject*>(value);
    SyncObject* object = NewSyncObject(bRecursiveByDefault || value == GENERIC_RECURSIVE_INITIALIZER);
    if (!object) return nullptr;
    static_assert(sizeof(intptr_t) == sizeof(LONG), "32-bit words");
    const LONG previous = ::InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(pWord),
                                                       static_cast<LONG>(reinterpret_cast<intptr_t>(object)),
                                                       static_cast<LONG>(value));
    return previous == static_cast<LONG>(value) ? object : reinterpret_cast<SyncObject*>(previous);
}

// A key: a TLS slot whose value is this thread's node, and the destructor of its values.
struct KeyValue {
    KeyValue* prev;
    KeyValue* next;
    void* value;
    pthread_key_t key;
};

struct Key {
    DWORD slot;
    void (*destructor)(void*);
};

constexpr pthread_key_t kMaxKeys = 8;
Key g_keys[kMaxKeys];
pthread_key_t g_keyCount = 0;
// Guards the keys and the list of every thread's nodes.
SRWLOCK g_keyLock = SRWLOCK_INIT;
KeyValue g_values = {&g_values, &g_values, nullptr, 0};

void Unlink(KeyValue* node) noexcept {
    node->prev->next = node->next;
    node->next->prev = node->prev;
}

// The calling thread's values, their destructors run as POSIX asks (repeatedly while a
// destructor sets values again), then its nodes freed.
void ReleaseThreadValues() noexcept {
    ::AcquireSRWLockShared(&g_keyLock);
    const pthread_key_t count = g_keyCount;
    ::ReleaseSRWLockShared(&g_keyLock);
    for (int pass = 0; pass < PTHREAD_DESTRUCTOR_ITERATIONS; ++pass) {
        bool called = false;
        for (pthread_key_t k = 0; k < count; ++k) {
            auto* node = static_cast<KeyValue*>(::TlsGetValue(g_keys[k].slot));
            if (!node || !node->value || !g_keys[k].destructor) continue;
            void* value = node->value;
            node->value = nullptr;
            g_keys[k].destructor(value);
            called = true;
        }
        if (!called) break;
    }
    for (pthread_key_t k = 0; k < count; ++k) {
        auto* node = static_cast<KeyValue*>(::TlsGetValue(g_keys[k].slot));
        if (!node) continue;
        ::TlsSetValue(g_keys[k].slot, nullptr);
        ::AcquireSRWLockExclusive(&g_keyLock);
        Unlink(node);
        ::ReleaseSRWLockExclusive(&g_keyLock);
        ::HeapFree(::GetProcessHeap(), 0, node);
    }
}

// At unload, after the C runtime's detach: no code of this DLL runs on any thread any
// more, so the values of threads that are still alive are destroyed here, on the
// unloading thread; then the slots, the extra sync objects and the exception pool go.
bool g_released = false;
void ReleaseAll() noexcept {
    if (g_released) return;
    g_released = true;
    ReleaseThreadValues();
    while (g_values.next != &g_values) {
        KeyValue* node = g_values.next;
        Unlink(node);
        if (node->value && g_keys[node->key].destructor) g_keys[node->key].destructor(node->value);
        ::HeapFree(::GetProcessHeap(), 0, node);
    }
    for (pthread_key_t k = 0; k < g_keyCount; ++k) ::TlsFree(g_keys[k].slot);
    g_keyCount = 0;
    while (SyncObject* object = g_extra) {
        g_extra = object->nextExtra;
        ::HeapFree(::GetProcessHeap(), 0, object);
    }
    __gnu_cxx::__freeres();
}

}  // namespace

extern "C" {

int pthread_once(pthread_once_t* o, void (*func)()) {
    static_assert(sizeof(INIT_ONCE) == sizeof(pthread_once_t) && PTHREAD_ONCE_INIT == 0,
                  "a once flag is a zero-initialised INIT_ONCE");
    if (!o || !func) return EINVAL;
    const LastErrorKept kept;
    auto* once = reinterpret_cast<INIT_ONCE*>(o);
    BOOL bPending = FALSE;
    if (!::InitOnceBeginInitialize(once, 0, &bPending, nullptr)) return EINVAL;
    if (!bPending) return 0;
    // A function that raises leaves the flag unset, so a later call tries again.
    struct Completion {
        INIT_ONCE* once;
        DWORD flags = INIT_ONCE_INIT_FAILED;
        ~Completion() { ::InitOnceComplete(once, flags, nullptr); }
    } completion{once};
    func();
    completion.flags = 0;
    return 0;
}

int pthread_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t* a) {
    if (!m) return EINVAL;
    if (a) return ENOTSUP;  // the runtime passes none
    *m = PTHREAD_MUTEX_INITIALIZER;
    return 0;
}

int pthread_mutex_destroy(pthread_mutex_t* m) {
    if (!m) return EINVAL;
    // A pool entry is not reused within one load; an extra object goes at unload.
    *m = PTHREAD_MUTEX_INITIALIZER;
    return 0;
}

int pthread_mutex_lock(pthread_mutex_t* m) {
    if (!m) return EINVAL;
    const LastErrorKept kept;
    SyncObject* object = ObjectOf(m, false);
    if (!object) return ENOMEM;
    const DWORD self = ::GetCurrentThreadId();
    if (object->owner == self) {
        if (!object->recursive) return EDEADLK;
        ++object->depth;
        return 0;
    }
    ::AcquireSRWLockExclusive(&object->srw);
    object->owner = self;
    object->depth = 1;
    return 0;
}

int pthread_mutex_unlock(pthread_mutex_t* m) {
    if (!m || IsInitialiser(*m)) return EPERM;
    const LastErrorKept kept;
    auto* object = reinterpret_cast<SyncObject*>(*m);
    if (object->owner != ::GetCurrentThreadId()) return EPERM;
    if (--object->depth == 0) {
        object->owner = 0;
        ::ReleaseSRWLockExclusive(&object->srw);
    }
    return 0;
}

int pthread_cond_wait(pthread_cond_t* cv, pthread_mutex_t* external_mutex) {
    if (!cv || !external_mutex || IsInitialiser(*external_mutex)) return EINVAL;
    const LastErrorKept kept;
    auto* mutex = reinterpret_cast<SyncObject*>(*external_mutex);
    const DWORD self = ::GetCurrentThreadId();
    if (mutex->owner != self) return EPERM;
    SyncObject* cond = ObjectOf(cv, false);
    if (!cond) return ENOMEM;
    // Every level of a recursive hold is given up while waiting, and taken back after.
    const LONG depth = mutex->depth;
    mutex->owner = 0;
    mutex->depth = 0;
    ::SleepConditionVariableSRW(&cond->cv, &mutex->srw, INFINITE, 0);
    mutex->owner = self;
    mutex->depth = depth;
    return 0;
}

int pthread_cond_broadcast(pthread_cond_t* cv) {
    if (!cv) return EINVAL;
    const LastErrorKept kept;
    SyncObject* cond = ObjectOf(cv, false);
    if (!cond) return ENOMEM;
    ::WakeAllConditionVariable(&cond->cv);
    return 0;
}

int pthread_key_create(pthread_key_t* key, void (*dest)(void*)) {
    if (!key) return EINVAL;
    const LastErrorKept kept;
    ::AcquireSRWLockExclusive(&g_keyLock);
    int result = EAGAIN;
    if (g_keyCount < kMaxKeys) {
        const DWORD slot = ::TlsAlloc();
        if (slot != TLS_OUT_OF_INDEXES) {
            g_keys[g_keyCount] = Key{slot, dest};
            *key = g_keyCount++;
            result = 0;
        }
    }
    ::ReleaseSRWLockExclusive(&g_keyLock);
    return result;
}

void* pthread_getspecific(pthread_key_t key) {
    if (key >= g_keyCount) return nullptr;
    const LastErrorKept kept;
    const auto* node = static_cast<const KeyValue*>(::TlsGetValue(g_keys[key].slot));
    return node ? node->value : nullptr;
}

int pthread_setspecific(pthread_key_t key, const void* value) {
    if (key >= g_keyCount) return EINVAL;
    const LastErrorKept kept;
    auto* node = static_cast<KeyValue*>(::TlsGetValue(g_keys[key].slot));
    if (!node) {
        if (!value) return 0;
        node = static_cast<KeyValue*>(::HeapAlloc(::GetProcessHeap(), 0, sizeof(KeyValue)));
        if (!node) return ENOMEM;
        node->key = key;
        ::AcquireSRWLockExclusive(&g_keyLock);
        node->prev = &g_values;
        node->next = g_values.next;
        g_values.next->prev = node;
        g_values.next = node;
        ::ReleaseSRWLockExclusive(&g_keyLock);
        if (!::TlsSetValue(g_keys[key].slot, node)) {
            ::AcquireSRWLockExclusive(&g_keyLock);
            Unlink(node);
            ::ReleaseSRWLockExclusive(&g_keyLock);
            ::HeapFree(::GetProcessHeap(), 0, node);
            return ENOMEM;
        }
    }
    node->value = const_cast<void*>(value);
    return 0;
}

// The C runtime's entry, which runs the DLL's own DllMain.
BOOL WINAPI DllMainCRTStartup(HANDLE hDllHandle, DWORD dwReason, LPVOID lpReserved);

// The DLL's entry point (linked with -e): the C runtime's entry first, so frames are
// unregistered and static objects destroyed with these functions still working; then what
// they hold goes. At process exit (lpReserved set) nothing is released: the other threads
// are gone and the process's memory goes with it.
BOOL WINAPI QvDllEntry(HANDLE hDllHandle, DWORD dwReason, LPVOID lpReserved) {
    const BOOL bResult = DllMainCRTStartup(hDllHandle, dwReason, lpReserved);
    if (dwReason == DLL_THREAD_DETACH) {
        ReleaseThreadValues();
    } else if (dwReason == DLL_PROCESS_DETACH && !lpReserved) {
        // Also after a failed attach: the loader then detaches the DLL.
        ReleaseAll();
    }
    return bResult;
}

}  // extern "C"
