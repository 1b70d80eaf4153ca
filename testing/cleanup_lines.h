// The clean-up list that one DllUnregisterServer appends, known in advance: the
// credential-manager back-end's store (FPA) first, as the chain unregisters it first,
// then the Windows-password back-end's (PWA).
#pragma once
#include <string>

namespace qvtest {

inline constexpr wchar_t kCleanupByteOrderMark = 0xFEFF;

inline const std::wstring kUnregistrationCleanupLines =
    L"HKU\tSOFTWARE\\Quorvant\\Applications\\QVStoreMan\\FPA\t2\r\n"
    L"HKU\tSOFTWARE\\Quorvant\\Applications\\QVStoreMan\t4\r\n"
    L"HKU\tSOFTWARE\\Quorvant\\Applications\t4\r\n"
    L"HKU\tSOFTWARE\\Quorvant\t4\r\n"
    L"HKU\tSOFTWARE\\Quorvant\\Applications\\QVStoreMan\\PWA\t2\r\n"
    L"HKU\tSOFTWARE\\Quorvant\\Applications\\QVStoreMan\t4\r\n"
    L"HKU\tSOFTWARE\\Quorvant\\Applications\t4\r\n"
    L"HKU\tSOFTWARE\\Quorvant\t4\r\n";

}  // namespace qvtest
