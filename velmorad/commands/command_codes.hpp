#pragma once
// Command codes of the chip. All lie in the sealed band of the transfer protocol, so every command travels
// sealed.

#include <cstdint>

namespace velmorad {

inline constexpr std::uint32_t TestCmdCode = 3;
inline constexpr std::uint32_t ResetTpcmCode = 64;
inline constexpr std::uint32_t ResetUserPasswdCode = 65;
inline constexpr std::uint32_t SetBasisCode = 66;
inline constexpr std::uint32_t ConfigVerifyCode = 67;
inline constexpr std::uint32_t HeartBeatCode = 100;
inline constexpr std::uint32_t ChipInfoCode = 101;
inline constexpr std::uint32_t GetLatestVerifyCode = 102;
inline constexpr std::uint32_t GetVerifyLogCode = 103;

}  // namespace velmorad
