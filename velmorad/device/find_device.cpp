/*
 * Searches the USB bus for the chip and builds a Device from it. FindDevice opens only devices
 * whose identifiers match, reads their manufacturer strings until one matches, then claims
 * interface 0 on that one and looks up its fixed IN and OUT endpoints. Search holds the context
 * and every opened handle, and its destructor releases them on any early return; on success they
 * pass to a LibusbTransport and are cleared from Search.
 */
#include "velmorad/device/find_device.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <libusb.h>

#include "velmorad/device/libusb_transport.hpp"
#include "velmorad/device/usb_error.hpp"
#include "velmorad/support/log.hpp"

namespace velmorad {
namespace {

// By the USB addressing rule, bit 7 set marks the device-to-host direction: 0x81 is IN endpoint 1,
// 0x01 is OUT endpoint 1.
constexpr std::uint8_t inAddress = 0x81;
constexpr std::uint8_t outAddress = 0x01;
constexpr std::size_t manufacturerBufferSize = 200;

// A candidate whose identifiers matched, kept open until its manufacturer is read; handle becomes
// null once it is moved into Search::chosen.
struct Opened {
    libusb_device_handle* handle;
    std::string vid;
    std::string pid;
    std::uint8_t manufacturerIndex;
};

// Everything the search holds until it hands it to a Device; released on every failure.
class Search {
public:
    ~Search() {
        for (auto& o : opened) {
            if (o.handle != nullptr) libusb_close(o.handle);
        }
        if (chosenClaimed) libusb_release_interface(chosen, 0);
        if (chosen != nullptr) libusb_close(chosen);
        if (ctx != nullptr) libusb_exit(ctx);
    }

    libusb_context* ctx = nullptr;
    std::vector<Opened> opened;
    libusb_device_handle* chosen = nullptr;
    bool chosenClaimed = false;
};

// Index 0 means the device declares no manufacturer string; it reads as empty, so it matches only
// an empty expected text.
Result<std::string> readManufacturer(libusb_device_handle* handle, std::uint8_t index) {
    if (index == 0) return std::string();
    std::array<unsigned char, manufacturerBufferSize> buf{};
    int n = libusb_get_string_descriptor_ascii(handle, index, buf.data(), static_cast<int>(buf.size()));
    if (n < 0) return fail(usbError(n));
    return std::string(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
}

// Interface 0, alternate setting 0, of the active configuration, claimed; its endpoints are returned.
Result<const libusb_interface_descriptor*> takeInterface(libusb_device_handle* handle,
                                                         libusb_config_descriptor** config, bool& claimed) {
    // Fetches the active configuration's descriptor into *config, which the caller frees when it
    // is non-null, whether or not this succeeds.
    int value = 0;
    if (int rc = libusb_get_configuration(handle, &value); rc != 0) return fail(usbError(rc));
    if (int rc = libusb_get_config_descriptor_by_value(libusb_get_device(handle), static_cast<std::uint8_t>(value),
                                                       config);
        rc != 0) {
        return fail(usbError(rc));
    }
    const libusb_interface* iface = nullptr;
    for (int i = 0; i < (*config)->bNumInterfaces; ++i) {
        const libusb_interface& candidate = (*config)->interface[i];
        if (candidate.num_altsetting > 0 && candidate.altsetting[0].bInterfaceNumber == 0) iface = &candidate;
    }
    const libusb_interface_descriptor* alt0 = nullptr;
    if (iface != nullptr) {
        for (int a = 0; a < iface->num_altsetting; ++a) {
            if (iface->altsetting[a].bAlternateSetting == 0) alt0 = &iface->altsetting[a];
        }
    }
    if (alt0 == nullptr) {
        return fail(errorf("interface 0 with alternate setting 0 not found in configuration {}", value));
    }
    // claimed is set at once so the caller's Search releases the interface on any later failure;
    // the alternate setting is chosen only when several exist.
    if (int rc = libusb_claim_interface(handle, 0); rc != 0) return fail(usbError(rc));
    claimed = true;
    if (iface->num_altsetting > 1) {
        if (int rc = libusb_set_interface_alt_setting(handle, 0, 0); rc != 0) {
            libusb_release_interface(handle, 0);
            claimed = false;
            return fail(usbError(rc));
        }
    }
    return alt0;
}

Result<Endpoint> findEndpoint(const libusb_interface_descriptor* alt, std::uint8_t address) {
    for (int i = 0; i < alt->bNumEndpoints; ++i) {
        const libusb_endpoint_descriptor& ep = alt->endpoint[i];
        if (ep.bEndpointAddress != address) continue;
        const auto type = static_cast<std::uint8_t>(ep.bmAttributes & 0x3);
        // A whole frame in one transfer needs a bulk or interrupt pipe; the other kinds cannot carry it.
        if (type != LIBUSB_TRANSFER_TYPE_BULK && type != LIBUSB_TRANSFER_TYPE_INTERRUPT) {
            return fail(errorf("endpoint {:#04x} has transfer type {}, neither bulk nor interrupt", address, type));
        }
        if (ep.wMaxPacketSize == 0) return fail(errorf("endpoint {:#04x} declares a packet size of 0", address));
        // Bits 0-10 of wMaxPacketSize are the packet size and bits 11-12 the high-bandwidth
        // multiplier, so 0x1400 gives 1024.
        return Endpoint{address, type, static_cast<std::size_t>(ep.wMaxPacketSize & 0x7ff)};
    }
    return fail(errorf("endpoint {:#04x} not found in interface 0 alternate setting 0", address));
}

}  // namespace

Result<std::shared_ptr<Device>> FindDevice(const std::string& vid, const std::string& pid,
                                           const std::string& manufacturer) {
    Search s;
    // ctx is reset so the Search destructor does not end a context that was never made.
    if (libusb_init(&s.ctx) != 0) {
        s.ctx = nullptr;
        return fail("USB 上下文初始化失败");
    }

    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(s.ctx, &list);
    if (count < 0) return fail(wrap("无法枚举 USB 设备", usbError(static_cast<int>(count))));
    // Remembers the latest descriptor or open failure and keeps scanning; any such failure then
    // fails the whole search, even when another candidate was opened.
    std::optional<Error> enumerationFailure;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor desc{};
        if (int rc = libusb_get_device_descriptor(list[i], &desc); rc != 0) {
            enumerationFailure = usbError(rc);
            continue;
        }
        // Identifiers become four lower-case hex digits, e.g. vendor 0x1A2B gives "1a2b", so a
        // mixed- or upper-case setting never matches.
        std::string devVid = fmt::format("{:04x}", desc.idVendor);
        std::string devPid = fmt::format("{:04x}", desc.idProduct);
        // Only candidates are opened, so access rights on unrelated devices never matter.
        if (devVid != vid || devPid != pid) continue;
        libusb_device_handle* handle = nullptr;
        if (int rc = libusb_open(list[i], &handle); rc != 0) {
            enumerationFailure = usbError(rc);
            continue;
        }
        s.opened.push_back(Opened{handle, std::move(devVid), std::move(devPid), desc.iManufacturer});
    }
    libusb_free_device_list(list, 1);
    if (enumerationFailure) return fail(wrap("无法枚举 USB 设备", std::move(*enumerationFailure)));
    // A bus with devices but none matching falls through to the manufacturer loop and ends as no
    // matching device.
    if (count == 0) return fail("未找到任何 USB 设备");

    std::string chosenManufacturer;
    std::string chosenVid;
    std::string chosenPid;
    // Candidates are checked in bus order and the loop stops at the first match, so a failed read
    // on an earlier candidate aborts the search.
    for (auto& o : s.opened) {
        auto text = readManufacturer(o.handle, o.manufacturerIndex);
        if (!text) {
            logx::printf("无法获取制造商信息 VID: {}, PID: {}: {}", o.vid, o.pid, text.error().message());
            return fail(wrap("无法获取制造商信息", std::move(text.error())));
        }
        if (*text == manufacturer) {
            // Taking the handle out of opened leaves the Search destructor to close only the
            // non-chosen candidates.
            s.chosen = std::exchange(o.handle, nullptr);
            chosenManufacturer = std::move(*text);
            chosenVid = o.vid;
            chosenPid = o.pid;
            break;
        }
    }
    if (s.chosen == nullptr) return fail("未找到符合条件的设备");

    int active = 0;
    if (int rc = libusb_get_configuration(s.chosen, &active); rc != 0) {
        return fail(wrap("无法获取活动配置", usbError(rc)));
    }

    libusb_config_descriptor* config = nullptr;
    // takeInterface flags chosenClaimed as soon as the claim succeeds, so every return below
    // releases the interface through the destructor.
    auto alt = takeInterface(s.chosen, &config, s.chosenClaimed);
    if (!alt) {
        if (config != nullptr) libusb_free_config_descriptor(config);
        return fail(wrap("无法获取默认接口", std::move(alt.error())));
    }
    // The endpoint descriptors live inside the configuration descriptor: copy them out before freeing it.
    auto in = findEndpoint(*alt, inAddress);
    auto out = findEndpoint(*alt, outAddress);
    libusb_free_config_descriptor(config);
    if (!in) return fail(wrap("无法获取输入端点", std::move(in.error())));
    if (!out) return fail(wrap("无法获取输出端点", std::move(out.error())));

    // The context, handle and claim now belong to the transport; clearing them here keeps the
    // Search destructor from releasing them.
    auto transport = std::make_unique<LibusbTransport>(s.ctx, s.chosen, *in, *out);
    s.ctx = nullptr;
    s.chosen = nullptr;
    s.chosenClaimed = false;
    return std::make_shared<Device>(std::move(transport), std::move(chosenManufacturer), std::move(chosenVid),
                                    std::move(chosenPid));
}

}  // namespace velmorad
