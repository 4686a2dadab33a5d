/*
 * Turns libusb error codes and transfer statuses into fixed English texts. usbError wraps a code's
 * description, together with the numeric code itself, into an Error. transferStatusText only
 * returns the text for a status.
 */
#include "velmorad/device/usb_error.hpp"

#include <libusb.h>

namespace velmorad {
namespace {

// Any code not listed here, including zero and positive values, maps to "unknown error".
std::string_view describe(int code) {
    switch (code) {
        case LIBUSB_ERROR_IO: return "i/o error";
        case LIBUSB_ERROR_INVALID_PARAM: return "invalid param";
        case LIBUSB_ERROR_ACCESS: return "bad access";
        case LIBUSB_ERROR_NO_DEVICE: return "no device";
        case LIBUSB_ERROR_NOT_FOUND: return "not found";
        case LIBUSB_ERROR_BUSY: return "device or resource busy";
        case LIBUSB_ERROR_TIMEOUT: return "timeout";
        case LIBUSB_ERROR_OVERFLOW: return "overflow";
        case LIBUSB_ERROR_PIPE: return "pipe error";
        case LIBUSB_ERROR_INTERRUPTED: return "interrupted";
        case LIBUSB_ERROR_NO_MEM: return "out of memory";
        case LIBUSB_ERROR_NOT_SUPPORTED: return "not supported";
        default: return "unknown error";
    }
}

}  // namespace

// The numeric code follows the text, so two codes that both fall to "unknown error" can still be
// told apart in a log.
Error usbError(int code) { return errorf("libusb: {} [code {}]", describe(code), code); }

std::string_view transferStatusText(int status) {
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED: return "transfer completed without error";
        case LIBUSB_TRANSFER_ERROR: return "transfer failed";
        case LIBUSB_TRANSFER_TIMED_OUT: return "transfer timed out";
        case LIBUSB_TRANSFER_CANCELLED: return "transfer was cancelled";
        case LIBUSB_TRANSFER_STALL:
            return "halt condition detected (endpoint stalled) or control request not supported";
        case LIBUSB_TRANSFER_NO_DEVICE: return "device was disconnected";
        case LIBUSB_TRANSFER_OVERFLOW: return "device sent more data than requested";
        // An unlisted status gets the same text as LIBUSB_TRANSFER_ERROR, so the message alone
        // cannot tell the two apart.
        default: return "transfer failed";
    }
}

}  // namespace velmorad
