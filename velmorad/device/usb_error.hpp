#pragma once
// The texts under which USB failures reach the service's callers (and, behind "发送命令失败: ", its API users).

#include <string_view>

#include "common/error.hpp"

namespace velmorad {

// "libusb: <description> [code <code>]" for a libusb error code.
Error usbError(int code);

// The text of a libusb transfer status ("transfer was cancelled", ...); "transfer completed without error"
// for a completed transfer, which callers do not treat as a failure.
std::string_view transferStatusText(int status);

}  // namespace velmorad
