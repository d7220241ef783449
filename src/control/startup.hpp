#pragma once
// The values start-up makes once, and the texts it prints.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrune::control {

inline constexpr std::size_t controlTokenBytes = 18;
inline constexpr std::string_view startupLine1 = "Kestrune 联机助手 · 请保持此窗口开启，按 Ctrl+C 退出。";
inline constexpr std::string_view startupLine2 = "浏览器未打开时，请在本机访问以下地址（请勿分享此管理链接）：";

// "/" + the token as lowercase hexadecimal, high four bits first + "/".
std::string makeControlPath(std::span<const std::byte, controlTokenBytes> token);

}  // namespace kestrune::control
