#include "common/outside_call.h"

#include "trace/trace.h"

namespace qv {
namespace outside_detail {
namespace {

// A record of the thread's exception chain, and where the handler jumps back to.
struct CFrame {
    EXCEPTION_REGISTRATION_RECORD registration;  // first: the handler is given its address
    void* jump[5];                                // __builtin_setjmp's buffer
    DWORD dwCode;
    void* pvAddress;
};

// The head of this thread's exception chain (fs:0).
EXCEPTION_REGISTRATION_RECORD* ChainHead() noexcept {
    EXCEPTION_REGISTRATION_RECORD* pHead = nullptr;
    __asm__ __volatile__("movl %%fs:0, %0" : "=r"(pHead) : : "memory");
    return pHead;
}
void SetChainHead(EXCEPTION_REGISTRATION_RECORD* pHead) noexcept {
    __asm__ __volatile__("movl %0, %%fs:0" : : "r"(pHead) : "memory");
}

// RtlUnwind to our record: the records above it (the outside code's, the dispatcher's)
// are unwound and unlinked. The x86 system unwinder resumes its caller from a context it
// captured itself, so the callee-saved registers and the frame pointer are kept here.
void UnwindTo(EXCEPTION_REGISTRATION_RECORD* pTarget, EXCEPTION_RECORD* pRecord) noexcept {
    void* pfnUnwind = reinterpret_cast<void*>(&::RtlUnwind);
    __asm__ __volatile__(
        "pushl %%ebp\n\t"
        "pushl %%ebx\n\t"
        "pushl %%esi\n\t"
        "pushl %%edi\n\t"
        "pushl $0\n\t"  // ReturnValue
        "pushl %2\n\t"  // ExceptionRecord
        "pushl $0\n\t"  // TargetIp (unused on x86)
        "pushl %1\n\t"  // TargetFrame
        "call *%0\n\t"  // stdcall: pops its arguments
        "popl %%edi\n\t"
        "popl %%esi\n\t"
        "popl %%ebx\n\t"
        "popl %%ebp\n\t"
        : "+a"(pfnUnwind), "+c"(pTarget), "+d"(pRecord)
        :
        : "memory", "cc");
}

// The handler of our record (cdecl, as the x86 dispatcher calls handlers). It never
// returns for an exception: it unwinds to its own record and jumps back into
// RunFrame. An unwind passing through (a jump out of an older frame) goes on.
extern "C" __attribute__((force_align_arg_pointer)) EXCEPTION_DISPOSITION __cdecl QvContainmentHandler(
    EXCEPTION_RECORD* pRecord, void* pEstablisherFrame, CONTEXT*, void*) {
    if ((pRecord->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0) return ExceptionContinueSearch;
    auto* pFrame = static_cast<CFrame*>(pEstablisherFrame);
    pFrame->dwCode = pRecord->ExceptionCode;
    pFrame->pvAddress = pRecord->ExceptionAddress;
    UnwindTo(&pFrame->registration, pRecord);
    __builtin_longjmp(pFrame->jump, 1);
}

// The call itself. A C++ exception leaves with our record unlinked first: the C++
// unwinder does not know the thread's exception chain.
__attribute__((noinline)) void Invoke(Thunk thunk, void* pContext, CFrame& frame) {
    try {
        thunk(pContext);
    } catch (...) {
        SetChainHead(frame.registration.Next);
        throw;
    }
}

// Links the record, runs the call, unlinks it. True when the call returned, false when
// the handler came back with an exception (its code and address in the frame).
__attribute__((noinline)) bool RunFrame(Thunk thunk, void* pContext, CFrame& frame) {
    frame.registration.Handler = reinterpret_cast<PEXCEPTION_ROUTINE>(reinterpret_cast<void*>(&QvContainmentHandler));
    frame.registration.Next = ChainHead();
    if (__builtin_setjmp(frame.jump) != 0) {
        // The unwind stopped at our record: it is the head of the chain again.
        SetChainHead(frame.registration.Next);
        return false;
    }
    SetChainHead(&frame.registration);
    Invoke(thunk, pContext, frame);
    SetChainHead(frame.registration.Next);
    return true;
}

}  // namespace

void RunContained(const char* pszCallName, Thunk thunk, void* pContext) {
    CFrame frame{};
    if (RunFrame(thunk, pContext, frame)) return;
    const DWORD dwLastError = ::GetLastError();
    {
        QVTraceNS::CTraceScope scope("CallOutside()");
        QVTraceNS::TraceMessage(scope, "%s raised exception 0x%08X at %p", pszCallName ? pszCallName : "????",
                                static_cast<unsigned>(frame.dwCode), frame.pvAddress);
    }
    ::SetLastError(dwLastError);
    _com_issue_error(ContainedExceptionResult(frame.dwCode));
    throw _com_error(ContainedExceptionResult(frame.dwCode));  // not reached; keeps the compiler sure of it
}

}  // namespace outside_detail

namespace close_fn {
void OutsideComRelease(IUnknown* p) noexcept {
    try {
        CallOutside("IUnknown::Release()", [p] { return p->Release(); });
    } catch (...) {
        // Traced where it was contained; a release has no result to give.
    }
}
}  // namespace close_fn

}  // namespace qv
