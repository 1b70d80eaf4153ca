// Flat resources: handles, heap bytes, threads and thread-local slots do not grow over many
// operations of each kind on each back-end row, dialog rounds and creations (loads and
// unloads of the DLL: unload_test.cpp). ./qv soak runs the sizes (10,000
// operations of each kind, 500 dialog rounds, 10,000 creations).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/handle.h"
#include "testing/process_counts.h"
#include "testing/registry_sandbox.h"
#include "tests/reliability/backends.h"
#include "tests/reliability/figures.h"
#include "tests/reliability/resource_counts.h"
#include "tests/reliability/row_tests.h"

namespace {

using qvrel::BackEndRow;
using qvrel::Counts;
using qvrel::Flat;
using qvrel::kWarmUp;
using qvrel::Measure;
using qvrel::MeasureSettled;
using qvrel::ReliabilityResources;
using qvrel::Rig;

struct Kind {
    const char* name;
    bool dialog;  // a dialog round on a back-end that shows one
    std::function<void(const Rig&, ISecretMan*, int)> run;
};

std::vector<Kind> Kinds() {
    auto expect = [](HRESULT hr, HRESULT want, const char* what) {
        EXPECT_EQ(want, hr) << what;
    };
    return {
        {"write", false,
         [=](const Rig& rig, ISecretMan* o, int i) {
             expect(rig.Write(o, L"Flat-" + std::to_wstring(i % 4), std::string(qvrel::kSecretTag) + std::to_string(i)),
                    S_OK, "write");
         }},
        {"exists", false,
         [=](const Rig& rig, ISecretMan* o, int i) {
             expect(rig.Exists(o, L"Flat-" + std::to_wstring(i % 8)), i % 8 < 4 ? QV_S_SECRET_EXISTS : S_OK, "exists");
         }},
        {"read", true,
         [=](const Rig& rig, ISecretMan* o, int i) {
             std::string content;
             expect(rig.Read(o, L"Flat-" + std::to_wstring(i % 4), content), S_OK, "read");
         }},
        {"read of a missing secret", true,
         [=](const Rig& rig, ISecretMan* o, int) {
             std::string content;
             expect(rig.Read(o, L"Flat-never", content), QV_E_SECRET_NOT_FOUND, "read of a missing secret");
         }},
        {"bunch write", false,
         [=](const Rig& rig, ISecretMan* o, int i) {
             expect(rig.WriteBunch(o, {L"Flat-B0", L"Flat-B1"}, {qvrel::kSecretTag, std::to_string(i)}), S_OK,
                    "bunch write");
         }},
        {"bunch read", true,
         [=](const Rig& rig, ISecretMan* o, int) {
             std::vector<std::string> contents;
             std::vector<bool> present;
             expect(rig.ReadBunch(o, {L"Flat-B0", L"Flat-B1", L"Flat-none"}, contents, present), S_OK, "bunch read");
         }},
        {"delete", false,
         [=](const Rig& rig, ISecretMan* o, int i) {
             // A secret written, then deleted; every other round deletes one that is gone.
             if (i % 2 == 0) expect(rig.Write(o, L"Flat-D", "x"), S_OK, "write before delete");
             expect(rig.Delete(o, L"Flat-D"), i % 2 == 0 ? S_OK : QV_E_SECRET_NOT_FOUND, "delete");
         }},
    };
}

TEST_P(ReliabilityResources, OperationsOfEachKindAndDialogRoundsLeaveNothingBehind) {
    const int operations = qvrel::LoopSize(30, 10000);
    const int dialogRounds = qvrel::LoopSize(6, 500);
    const BackEndRow& row = GetParam();
    qvtest::ClearQuorvantKeys();
    Rig rig(row);
    ASSERT_TRUE(rig.Ready());
    ISecretMan* object = rig.Create();
    ASSERT_NE(nullptr, object);
    for (const Kind& kind : Kinds()) {
        SCOPED_TRACE(kind.name);
        const bool dialog = kind.dialog && row.dialogs;
        const int rounds = dialog ? dialogRounds : operations;
        for (int i = 0; i < kWarmUp; ++i) kind.run(rig, object, i);
        const Counts before = Measure(&rig);
        for (int i = 0; i < rounds; ++i) kind.run(rig, object, i);
        const std::string what = std::string(row.name) + " " + kind.name;
        EXPECT_TRUE(Flat(what.c_str(), rounds, before, MeasureSettled(before, &rig), row.serviceHeapPerOperation));
        qvrel::Count(qvrel::kLoadHeld, rounds);
    }
    object->Release();
    qvrel::Count(qvrel::kDialogs, rig.dialogs());
}

TEST_P(ReliabilityResources, CreationsLeaveNothingBehind) {
    const int creations = qvrel::LoopSize(50, 10000);
    const BackEndRow& row = GetParam();
    qvtest::ClearQuorvantKeys();
    Rig rig(row);
    ASSERT_TRUE(rig.Ready());
    for (int i = 0; i < kWarmUp; ++i) rig.Create()->Release();
    const Counts before = Measure(&rig);
    for (int i = 0; i < creations; ++i) {
        ISecretMan* object = rig.Create();
        ASSERT_NE(nullptr, object) << "creation " << i;
        object->Release();
    }
    // Without a credential manager the factory declines before any activation, each of
    // which would leave two handles open under Wine 8: +0 here.
    EXPECT_TRUE(Flat((std::string(row.name) + " creation").c_str(), creations, before, MeasureSettled(before, &rig),
                     row.serviceHeapPerOperation));
}

// The dialog rounds above count the rig's heap too: its faked logon must keep nothing per
// logon (a record of each call kept the password and its entry, about 110 bytes). Patched
// into this executable's own import, which the loop calls.
TEST(ReliabilityRig, TheTypedPasswordLogonKeepsNoHeapPerLogon) {
    const auto logon = qvrel::TypedPasswordLogon(::GetModuleHandleW(nullptr));
    ASSERT_TRUE(logon->applied());
    const std::wstring user = qvtest::CurrentUserName();
    auto logOn = [&] {
        qv::unique_handle token;
        return ::LogonUserW(user.c_str(), L".", qvrel::kTypedPassword, LOGON32_LOGON_INTERACTIVE,
                            LOGON32_PROVIDER_DEFAULT, token.put()) &&
               token;
    };
    for (int i = 0; i < kWarmUp; ++i) ASSERT_TRUE(logOn());
    constexpr int kLogons = 1000;
    const auto before = static_cast<int64_t>(qvtest::BusyHeapBytes());
    for (int i = 0; i < kLogons; ++i) ASSERT_TRUE(logOn()) << "logon " << i;
    const int64_t growth = static_cast<int64_t>(qvtest::BusyHeapBytes()) - before;
    std::printf("[ figures  ] typed-password logon x %d: heap %+lld bytes\n", kLogons, static_cast<long long>(growth));
    EXPECT_LT(growth, kLogons) << "bytes kept by " << kLogons << " logons";
}

}  // namespace
