// chipsim_testbed: presents simulated chips as emulated USB devices and runs a command that sees them
// through the real libusb. Usage and the control interface: tests/chipsim/README.md.
//
// The kernel side of each device is answered here, on umockdev's worker thread: descriptors come from the
// emulated sysfs, string descriptors from control URBs, and bulk/interrupt URBs on 0x01/0x81 carry the
// frames to and from the chip.

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <umockdev.h>

#include "chip_side.hpp"
#include "reply_queue.hpp"
#include "scripted_chip.hpp"
#include "sim_chip.hpp"

// The parent's environment, which childEnvironment copies and adjusts for the command.
extern char** environ;

namespace chipsim {
namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------------------
// Device descriptions

struct DeviceDesc {
    // Written into the device descriptor's idVendor; parsed from hex by parseDeviceDesc, so
    // "vid=1234" gives 0x1234.
    std::uint16_t vid = 0x1a2b;
    std::uint16_t pid = 0x3c4d;
    std::string manufacturer = "Simulated Chip Works";
    // When false, iManufacturer is 0 in the device descriptor and string index 1 stalls.
    bool hasManufacturer = true;
    // The descriptor still names string 1, but the request for it stalls, as for a device whose
    // string read fails.
    bool manufacturerFails = false;
    // wMaxPacketSize of endpoint 0x81; inType and outType go into the endpoints' bmAttributes.
    int inMax = 512;
    int outMax = 512;
    int inType = 2;  // descriptor transfer type: 2 bulk, 3 interrupt
    int outType = 2;
    bool hasIn = true;
    bool hasOut = true;
    // Number of alternate settings; each repeats the same endpoints on interface 0.
    int altSettings = 1;
    // Gets no ioctl handler and no device node line, so the device shows in sysfs but cannot be
    // opened.
    bool unopenable = false;
    // Makes USBDEVFS_CLAIMINTERFACE fail with EBUSY.
    bool busy = false;
    // OUT URBs are accepted but neither handed to the chip nor completed; they stay pending until
    // discarded or the device is gone.
    bool noWrite = false;
    // Chooses the ChipSide built in run: "sim", "script" or "socket"; reply= and socket= keys also
    // set it, and the last such key wins.
    std::string chip = "sim";
    // Scripted replies in order; "reply=none" stores an empty optional.
    std::vector<std::optional<Bytes>> replies;
    std::string socketPath;
    // Each entry is sent to a SimChip as "set <entry>" at startup; other chip kinds ignore these.
    std::vector<std::string> chipSettings;
};

// Maps a name to the USB endpoint transfer type value; an unknown name throws, which main reports
// with exit code 125.
int transferTypeOf(const std::string& name) {
    if (name == "bulk") return 2;
    if (name == "interrupt") return 3;
    if (name == "isochronous") return 1;
    throw std::invalid_argument("unknown transfer type " + name);
}

// Reads comma-separated key or key=value items; e.g. "vid=1234,in=64,no-out" gives vid 0x1234,
// inMax 64 and no OUT endpoint. An unknown key throws, and numeric keys given without a value
// throw from stoul/stoi.
DeviceDesc parseDeviceDesc(const std::string& text) {
    DeviceDesc d;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        auto eq = item.find('=');
        std::string key = item.substr(0, eq);
        // A key without '=' gets an empty value; flag keys ignore it.
        std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        // The cast keeps the low 16 bits, so "12345" becomes 0x2345.
        if (key == "vid") d.vid = static_cast<std::uint16_t>(std::stoul(value, nullptr, 16));
        else if (key == "pid") d.pid = static_cast<std::uint16_t>(std::stoul(value, nullptr, 16));
        else if (key == "manufacturer") d.manufacturer = value;
        else if (key == "no-manufacturer") d.hasManufacturer = false;
        else if (key == "manufacturer-fails") d.manufacturerFails = true;
        else if (key == "in") d.inMax = std::stoi(value);
        else if (key == "out") d.outMax = std::stoi(value);
        else if (key == "in-type") d.inType = transferTypeOf(value);
        else if (key == "out-type") d.outType = transferTypeOf(value);
        else if (key == "no-in") d.hasIn = false;
        else if (key == "no-out") d.hasOut = false;
        else if (key == "altsettings") d.altSettings = std::stoi(value);
        else if (key == "unopenable") d.unopenable = true;
        else if (key == "busy") d.busy = true;
        else if (key == "no-write") d.noWrite = true;
        else if (key == "chip") d.chip = value;
        else if (key == "reply") {
            // Every reply item appends in order and switches the device to a scripted chip.
            d.chip = "script";
            if (value == "none") d.replies.emplace_back(std::nullopt);
            else d.replies.emplace_back(fromHex(value));
        } else if (key == "socket") {
            d.chip = "socket";
            d.socketPath = value;
        } else if (key == "set") d.chipSettings.push_back(value);
        else throw std::invalid_argument("unknown device key " + key);
    }
    return d;
}

// Appends v little-endian, as USB descriptors store 16-bit fields; 0x0200 gives 00 02.
void put16(Bytes& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Device descriptor followed by the whole configuration descriptor, as the sysfs "descriptors" file holds.
Bytes descriptors(const DeviceDesc& d) {
    // bLength 18 and descriptor type 1 (device), followed by bcdUSB 2.00.
    Bytes dev{18, 1};
    put16(dev, 0x0200);
    // Vendor-specific class with subclass and protocol 0, and a 64-byte maximum packet for
    // endpoint 0.
    dev.insert(dev.end(), {0xff, 0, 0, 64});
    put16(dev, d.vid);
    put16(dev, d.pid);
    put16(dev, 0x0100);
    // iManufacturer is 1 only when a manufacturer string exists; no product or serial string; one
    // configuration. The device part totals 18 bytes.
    dev.insert(dev.end(), {static_cast<std::uint8_t>(d.hasManufacturer ? 1 : 0), 0, 0, 1});

    Bytes iface;
    for (int alt = 0; alt < d.altSettings; ++alt) {
        Bytes eps;
        // Appends one 7-byte endpoint descriptor (type 5); bInterval is 1 for interrupt endpoints
        // and 0 for the others.
        auto endpoint = [&](std::uint8_t addr, int type, int maxPacket) {
            eps.insert(eps.end(), {7, 5, addr, static_cast<std::uint8_t>(type)});
            put16(eps, static_cast<unsigned>(maxPacket));
            eps.push_back(type == 3 ? 1 : 0);
        };
        if (d.hasIn) endpoint(0x81, d.inType, d.inMax);
        if (d.hasOut) endpoint(0x01, d.outType, d.outMax);
        // bNumEndpoints is the byte count divided by 7, so 0, 1 or 2; all alternate settings use
        // interface number 0.
        iface.insert(iface.end(), {9, 4, 0, static_cast<std::uint8_t>(alt), static_cast<std::uint8_t>(eps.size() / 7),
                                   0xff, 0, 0, 0});
        iface.insert(iface.end(), eps.begin(), eps.end());
    }
    Bytes config{9, 2};
    // wTotalLength counts the 9-byte configuration header and all interface data; one setting with
    // both endpoints gives 9 + 9 + 14 = 32.
    put16(config, static_cast<unsigned>(9 + iface.size()));
    // One interface, configuration value 1, no string, bus powered, bMaxPower 50 (100 mA in 2 mA
    // units).
    config.insert(config.end(), {1, 1, 0, 0x80, 50});
    config.insert(config.end(), iface.begin(), iface.end());

    dev.insert(dev.end(), config.begin(), config.end());
    return dev;
}

// ---------------------------------------------------------------------------------------------------------
// Emulated devices and their URBs

struct Urb {
    // The client that submitted the URB; reaps, discards and the cleanup in onClientGone match on
    // it.
    UMockdevIoctlClient* owner;
    // The usbdevfs_urb resolved in the client's memory; status and actual_length are written back
    // into it on reap, and its client address identifies it to DISCARDURB.
    UMockdevIoctlData* urb;
    UMockdevIoctlData* buffer;  // null for a URB without data (no buffer or a length of 0)
    // Direction from bit 7 of the endpoint address.
    bool in;
    // Completed and waiting to be reaped; status is a negative errno or 0, actual the bytes moved.
    bool done;
    int status;
    int actual;

    std::uint8_t* data() const { return buffer != nullptr ? buffer->data : nullptr; }
    std::size_t length() const { return buffer != nullptr ? static_cast<std::size_t>(buffer->data_len) : 0; }
};

struct EmuDevice;

// Heap pairing handed to the weak reference; onClientGone frees it.
struct ClientTag {
    EmuDevice* device;
    UMockdevIoctlClient* client;
};

// One lock for all devices: the ioctl handler, the control channel and the socket reader all touch them.
std::mutex g_mu;
// Every event line since start, returned whole by the "events" control command; callers of event
// hold g_mu.
std::vector<std::string> g_events;
std::ofstream g_eventFile;

// Flushes each line so a test can read the events file while the command still runs.
void event(const std::string& line) {
    g_events.push_back(line);
    if (g_eventFile.is_open()) {
        g_eventFile << line << '\n';
        g_eventFile.flush();
    }
}

struct EmuDevice {
    int number = 0;  // 1-based, as the control channel and the event log name it
    DeviceDesc desc;
    std::string syspath;
    std::string devnode;
    // Stays null for an unopenable device.
    UMockdevIoctlBase* handler = nullptr;
    // Null for socket devices, whose replies come from socketReader instead.
    std::unique_ptr<ChipSide> chip;
    int socketFd = -1;
    std::thread socketReader;
    // Replies waiting for an IN URB, one reply per URB; filled by the chip on each OUT transfer or
    // by the socket reader.
    ReplyQueue replies;
    // Submitted, not yet reaped URBs of every client of this device.
    std::vector<Urb> urbs;
    // Set and cleared by the plug and unplug control commands.
    bool unplugged = false;

    // Socket devices have no chip, so only an unplug makes them gone.
    bool gone() const { return unplugged || (chip && !chip->present()); }
};

// Device n is at index n - 1; the unique_ptr keeps each EmuDevice at a fixed address for the
// signal handlers and reader threads.
std::vector<std::unique_ptr<EmuDevice>> g_devices;

// g_clear_object also nulls the pointers, so dropping the same URB twice is harmless.
void dropUrb(Urb& u) {
    g_clear_object(&u.buffer);
    g_clear_object(&u.urb);
}

// Runs when the client object is finalized: removes that client's queued URBs, whether completed
// or not, and logs the close.
void onClientGone(gpointer data, GObject*) {
    auto* tag = static_cast<ClientTag*>(data);
    std::lock_guard lock(g_mu);
    auto& urbs = tag->device->urbs;
    for (auto it = urbs.begin(); it != urbs.end();) {
        if (it->owner == tag->client) {
            dropUrb(*it);
            it = urbs.erase(it);
        } else {
            ++it;
        }
    }
    event("close " + std::to_string(tag->device->number));
    delete tag;
}

// Logs each open; the matching close comes from onClientGone.
void onClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto* dev = static_cast<EmuDevice*>(data);
    std::lock_guard lock(g_mu);
    // umockdev never reports a vanished client; the client object's end is the only sign of a close.
    g_object_weak_ref(G_OBJECT(client), onClientGone, new ClientTag{dev, client});
    event("open " + std::to_string(dev->number));
}

// Index 0 is the language list with the single ID 0x0409; index 1 is the manufacturer, each byte
// widened to a UTF-16LE unit, so "Ab" gives {6, 3, 'A', 0, 'b', 0}. Any other index sets ok false.
Bytes stringDescriptor(const DeviceDesc& desc, unsigned index, bool& ok) {
    ok = true;
    if (index == 0) return Bytes{4, 3, 0x09, 0x04};
    if (index != 1 || !desc.hasManufacturer || desc.manufacturerFails) {
        ok = false;
        return {};
    }
    Bytes s{static_cast<std::uint8_t>(2 + 2 * desc.manufacturer.size()), 3};
    for (char c : desc.manufacturer) put16(s, static_cast<unsigned char>(c));
    return s;
}

// The URB carries at least its 8-byte setup packet (checked at submission).
void completeControl(EmuDevice& dev, Urb& u) {
    auto* buf = u.data();
    // Setup packet fields, little-endian: bmRequestType, bRequest, wValue, and wLength at bytes 6
    // and 7.
    const unsigned requestType = buf[0];
    const unsigned request = buf[1];
    const unsigned value = buf[2] | buf[3] << 8;
    const unsigned length = buf[6] | buf[7] << 8;
    u.done = true;
    // Only a standard device-to-host GET_DESCRIPTOR for a string (type 3 in the high byte of
    // wValue) is answered.
    if (requestType == 0x80 && request == 6 && (value >> 8) == 3) {
        bool ok = false;
        Bytes s = stringDescriptor(dev.desc, value & 0xff, ok);
        if (ok) {
            // Copies the smallest of descriptor size, wLength and the buffer after the setup
            // packet; wLength 2 for a 6-byte descriptor copies 2.
            std::size_t n = std::min<std::size_t>({s.size(), length, u.length() - 8});
            std::memcpy(buf + 8, s.data(), n);
            u.status = 0;
            u.actual = static_cast<int>(n);
            return;
        }
    }
    u.status = -EPIPE;  // a stalled control request, as a device that does not know it answers
    u.actual = 0;
}

// Completes an OUT URB at once with all its bytes reported sent; any reply is queued for a later
// IN URB.
void deliverOut(EmuDevice& dev, Urb& u) {
    std::span<const std::uint8_t> bytes(u.data(), u.length());
    auto* raw = reinterpret_cast<usbdevfs_urb*>(u.urb->data);
    event("out " + std::to_string(dev.number) + " " + std::to_string(bytes.size()) +
          ((raw->flags & USBDEVFS_URB_ZERO_PACKET) ? " zlp" : ""));
    if (dev.socketFd >= 0) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the testbed; a failed send is
        // only reported, and the URB still completes.
        if (::send(dev.socketFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
            std::perror("chipsim_testbed: send to chip socket");
        }
    } else if (auto reply = dev.chip->onTransfer(bytes)) {
        dev.replies.push(std::move(*reply));
    }
    u.done = true;
    u.status = 0;
    u.actual = static_cast<int>(bytes.size());
}

// The URB the client may reap now, if any; IN URBs are filled here once the chip's reply is due.
Urb* reapable(EmuDevice& dev, UMockdevIoctlClient* client) {
    for (auto& u : dev.urbs) {
        if (u.owner == client && u.done) return &u;
    }
    for (auto& u : dev.urbs) {
        if (u.owner != client) continue;
        if (dev.gone()) {
            u.done = true;
            u.status = -ENODEV;
            u.actual = 0;
            return &u;
        }
        if (!u.in) continue;
        auto bytes = dev.replies.tryTake();
        // No reply is due yet, so the reap answers EAGAIN.
        if (!bytes) return nullptr;
        const std::size_t room = u.length();
        std::size_t n = std::min(room, bytes->size());
        if (n > 0) std::memcpy(u.data(), bytes->data(), n);
        u.done = true;
        // A reply longer than the buffer is cut to fit and the rest dropped: a 600-byte reply into
        // a 512-byte URB copies 512 and reports -EOVERFLOW.
        u.status = bytes->size() > room ? -EOVERFLOW : 0;
        u.actual = static_cast<int>(n);
        event("in " + std::to_string(dev.number) + " " + std::to_string(n));
        return &u;
    }
    return nullptr;
}

// The client's memory behind an ioctl argument could not be read: the client went away between sending the
// ioctl and our handling of it (its process ended or it closed the device), or it passed a bad pointer.
gboolean unreachable(UMockdevIoctlClient* client) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return TRUE;
}

// Runs on umockdev's worker thread for each ioctl on the device node, holding g_mu throughout.
// Each case completes the client exactly once; unknown requests get ENOTTY.
gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto& dev = *static_cast<EmuDevice*>(data);
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard lock(g_mu);

    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            // Resolves the 32-bit word the client points at, so writing to caps reaches the
            // client's memory.
            UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), nullptr);
            if (caps == nullptr) return unreachable(client);
            // Without these libusb splits large transfers, and a frame would no longer be one URB.
            *reinterpret_cast<std::uint32_t*>(caps->data) =
                USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_ZERO_PACKET;
            umockdev_ioctl_client_complete(client, 0, 0);
            g_object_unref(caps);
            return TRUE;
        }
        case USBDEVFS_CLAIMINTERFACE:
            // Claiming keeps no state; only gone and busy make it fail.
            if (dev.gone()) umockdev_ioctl_client_complete(client, -1, ENODEV);
            else if (dev.desc.busy) umockdev_ioctl_client_complete(client, -1, EBUSY);
            else {
                event("claim " + std::to_string(dev.number));
                umockdev_ioctl_client_complete(client, 0, 0);
            }
            return TRUE;
        case USBDEVFS_RELEASEINTERFACE:
            event("release " + std::to_string(dev.number));
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        case USBDEVFS_SETINTERFACE:
            event("setinterface " + std::to_string(dev.number));
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        case USBDEVFS_CLEAR_HALT:
        // Accepted without any effect, as endpoints here never halt.
        case USBDEVFS_RESETEP:
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        case USBDEVFS_RESET:
            event("reset " + std::to_string(dev.number));
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        case USBDEVFS_GETDRIVER:
            // ENODATA reports no kernel driver bound to the interface.
            umockdev_ioctl_client_complete(client, -1, ENODATA);
            return TRUE;
        case USBDEVFS_SUBMITURB: {
            if (dev.gone()) {
                umockdev_ioctl_client_complete(client, -1, ENODEV);
                return TRUE;
            }
            // Copies in the client's usbdevfs_urb; the buffer is then resolved through its buffer
            // field so that writes to it reach the client.
            UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
            if (urbData == nullptr) return unreachable(client);
            auto* raw = reinterpret_cast<usbdevfs_urb*>(urbData->data);
            UMockdevIoctlData* buf = nullptr;
            if (raw->buffer != nullptr && raw->buffer_length > 0) {
                buf = umockdev_ioctl_data_resolve(urbData, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                                  static_cast<gsize>(raw->buffer_length), nullptr);
                if (buf == nullptr) {
                    // Releases the URB struct, which no Urb owns yet.
                    g_object_unref(urbData);
                    return unreachable(client);
                }
            }
            Urb u{client, urbData, buf, (raw->endpoint & 0x80) != 0, false, 0, 0};
            const bool control = raw->type == USBDEVFS_URB_TYPE_CONTROL;
            // Bulk and interrupt URBs must target 0x81 or 0x01; control URBs are accepted on any
            // endpoint but need the 8-byte setup packet.
            const bool ours = raw->endpoint == 0x81 || raw->endpoint == 0x01;
            if ((!control && !ours) || (control && u.length() < 8)) {
                dropUrb(u);
                umockdev_ioctl_client_complete(client, -1, EINVAL);
                return TRUE;
            }
            // Control and OUT URBs complete here; IN URBs, and OUT URBs of a no-write device, stay
            // pending for reapable.
            if (control) completeControl(dev, u);
            else if (!u.in && !dev.desc.noWrite) deliverOut(dev, u);
            // Queued even when complete, since only a reap hands it back to the client.
            dev.urbs.push_back(u);
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            // Both reap variants answer at once; a blocking reap also gets EAGAIN when nothing is
            // ready.
            Urb* u = reapable(dev, client);
            if (u == nullptr) {
                umockdev_ioctl_client_complete(client, -1, EAGAIN);
                return TRUE;
            }
            // Writes the result into the client's URB before handing back its address.
            auto* raw = reinterpret_cast<usbdevfs_urb*>(u->urb->data);
            raw->status = u->status;
            raw->actual_length = u->actual;
            // The argument is a pointer slot in the client; set_ptr stores the URB's client
            // address there.
            UMockdevIoctlData* where = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
            // The URB stays queued: a client that went away has it dropped with its other URBs.
            if (where == nullptr) return unreachable(client);
            umockdev_ioctl_data_set_ptr(where, 0, u->urb);
            umockdev_ioctl_client_complete(client, 0, 0);
            g_object_unref(where);
            // Copied first because erase invalidates u; the references are released after removal.
            Urb done = *u;
            dev.urbs.erase(dev.urbs.begin() + (u - dev.urbs.data()));
            dropUrb(done);
            return TRUE;
        }
        case USBDEVFS_DISCARDURB: {
            if (arg == nullptr || arg->data_len < static_cast<int>(sizeof(void*))) return unreachable(client);
            // The argument value is the URB's address in the client, compared against each URB's
            // client_addr.
            const auto target = reinterpret_cast<gulong>(*reinterpret_cast<void**>(arg->data));
            for (auto& u : dev.urbs) {
                if (u.owner == client && u.urb->client_addr == target && !u.done) {
                    // The discarded URB completes with -ENOENT and is handed back by the next
                    // reap; an already completed or unknown URB gives EINVAL.
                    u.done = true;
                    u.status = -ENOENT;
                    u.actual = 0;
                    umockdev_ioctl_client_complete(client, 0, 0);
                    return TRUE;
                }
            }
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return TRUE;
        }
        default:
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return TRUE;
    }
}

// Builds the umockdev device record: P path, N node, E properties, A sysfs attributes and H binary
// attributes. Device 1 gets devnum 002, matching the devnode set in run.
std::string describe(const EmuDevice& d) {
    char devnum[16];
    std::snprintf(devnum, sizeof devnum, "%03d", d.number + 1);
    std::string s;
    // Drops the leading "/sys".
    s += "P: " + d.syspath.substr(4) + "\n";  // the description names the path below /sys
    // An unopenable device gets no node line, so no device node exists for it.
    if (!d.desc.unopenable) s += std::string("N: bus/usb/001/") + devnum + "\n";
    s += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: BUSNUM=001\n";
    s += std::string("E: DEVNUM=") + devnum + "\n";
    s += "E: DEVNAME=" + d.devnode + "\n";
    // The escaped \n ends each attribute value with a newline, as sysfs files end.
    s += "A: busnum=1\\n\n";
    s += "A: devnum=" + std::to_string(d.number + 1) + "\\n\n";
    s += "A: bConfigurationValue=1\\n\nA: speed=480\\n\n";
    // The descriptors attribute holds device and configuration descriptors as hex bytes.
    s += "H: descriptors=" + toHex(descriptors(d.desc)) + "\n";
    return s;
}

// SOCK_SEQPACKET keeps message boundaries, so each OUT transfer is one packet and each packet
// received is one reply.
int connectSeqpacket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Leaves room for the terminating NUL in sun_path.
    if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect " + path + ": " + std::strerror(errno));
    }
    return fd;
}

// One thread per socket device: each received packet becomes one queued reply, up to the 8 MiB
// buffer.
void readSocketReplies(EmuDevice* dev) {
    std::vector<std::uint8_t> buf(8 << 20);
    for (;;) {
        ssize_t n = ::recv(dev->socketFd, buf.data(), buf.size(), 0);
        // The shutdown in run makes recv return 0 so this thread can be joined.
        if (n <= 0) return;  // the other side has gone, or the testbed is shutting down
        dev->replies.push(Reply{Bytes(buf.begin(), buf.begin() + n)});
    }
}

// ---------------------------------------------------------------------------------------------------------
// Control channel

std::string runControl(const std::string& line, std::string& data) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    auto deviceArg = [&]() -> EmuDevice* {
        int n = 1;
        in >> n;
        if (n < 1 || n > static_cast<int>(g_devices.size())) return nullptr;
        return g_devices[n - 1].get();
    };
    std::lock_guard lock(g_mu);
    if (word == "unplug" || word == "plug") {
        EmuDevice* d = deviceArg();
        if (d == nullptr) return "error no such device";
        d->unplugged = word == "unplug";
        // Drops replies still queued so a later plug does not deliver stale ones.
        if (d->unplugged) d->replies.clear();
        event(word + " " + std::to_string(d->number));
        return "ok";
    }
    if (word == "events") {
        for (auto& e : g_events) data += e + "\n";
        return "ok";
    }
    // run always creates at least one device, so front() exists.
    EmuDevice* target = g_devices.front().get();
    std::string rest = line;
    if (!word.empty() && word[0] == '@') {
        int n = std::atoi(word.c_str() + 1);
        if (n < 1 || n > static_cast<int>(g_devices.size())) return "error no such device";
        target = g_devices[n - 1].get();
        // Removes the "@N" word and the spaces after it; "@2 get x" passes "get x" to device 2's
        // chip.
        rest = line.substr(line.find(word) + word.size());
        rest.erase(0, rest.find_first_not_of(' '));
    }
    // Socket devices have no ChipSide to take commands.
    if (!target->chip) return "error device " + std::to_string(target->number) + " has no chip here";
    std::string reply = target->chip->control(rest);
    // Multi-line answers carry their data before the final status line.
    auto nl = reply.rfind('\n');
    // "a\nb\nok" gives data "a\nb\n" and status "ok"; a reply without a newline is only a status.
    if (nl != std::string::npos) {
        data += reply.substr(0, nl + 1);
        reply = reply.substr(nl + 1);
    }
    return reply;
}

// Serves one connection at a time; the 100 ms poll lets the loop see stop. Each complete line is
// answered with its data followed by the status line, and a partial line waits in pending for more
// input.
void serveControl(int listenFd, std::atomic<bool>& stop) {
    while (!stop) {
        pollfd p{listenFd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string pending;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                std::string data;
                std::string status = runControl(line, data);
                std::string out = data + status + "\n";
                if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
            }
        }
        ::close(fd);
    }
}

// Removes a leftover file at the path before binding; backlog 4.
int listenUnix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("control path too long: " + path);
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        throw std::runtime_error("control socket " + path + ": " + std::strerror(errno));
    }
    return fd;
}

// ---------------------------------------------------------------------------------------------------------

pid_t g_child = -1;

// Relays termination signals to the command; run keeps waiting, so its exit status follows the
// command's.
void forwardSignal(int sig) {
    if (g_child > 0) ::kill(g_child, sig);
}

// Copies the environment, putting the umockdev preload library ahead of any existing LD_PRELOAD
// entries: "LD_PRELOAD=libx.so" becomes "libumockdev-preload.so.0:libx.so".
// verify_asan_link_order=0 is appended to any existing ASAN_OPTIONS.
std::vector<std::string> childEnvironment() {
    std::vector<std::string> env;
    std::string preload = "libumockdev-preload.so.0";
    std::string asan = "verify_asan_link_order=0";
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        if (kv.rfind("LD_PRELOAD=", 0) == 0) {
            // 11 is the length of "LD_PRELOAD="; an empty value adds nothing.
            if (kv.size() > 11) preload += ":" + kv.substr(11);
        } else if (kv.rfind("ASAN_OPTIONS=", 0) == 0) {
            // The preload library comes before the sanitizer runtime; the child would refuse to start.
            asan = kv.substr(13) + ":verify_asan_link_order=0";
        } else {
            env.push_back(std::move(kv));
        }
    }
    env.push_back("LD_PRELOAD=" + preload);
    env.push_back("ASAN_OPTIONS=" + asan);
    return env;
}

int usage() {
    std::cerr << "usage: chipsim_testbed [--device DESC]... [--control PATH] [--events PATH] -- COMMAND [ARG]...\n"
                 "see tests/chipsim/README.md\n";
    // Exit code 2 for bad usage, distinct from 125 and 127.
    return 2;
}

// Parses options up to "--", builds the devices, starts the control thread, runs the command and
// waits for it, then tears down and returns the command's status.
int run(int argc, char** argv) {
    std::vector<DeviceDesc> descs;
    std::string controlPath;
    std::string eventsPath;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") break;
        // Every option takes a value.
        if (i + 1 >= argc) return usage();
        if (a == "--device") descs.push_back(parseDeviceDesc(argv[++i]));
        else if (a == "--control") controlPath = argv[++i];
        else if (a == "--events") eventsPath = argv[++i];
        else return usage();
    }
    // Also reached when "--" is missing or no command follows it.
    if (i + 1 >= argc) return usage();
    if (descs.empty()) descs.emplace_back();
    if (!eventsPath.empty()) g_eventFile.open(eventsPath, std::ios::trunc);

    UMockdevTestbed* tb = umockdev_testbed_new();
    for (std::size_t k = 0; k < descs.size(); ++k) {
        auto d = std::make_unique<EmuDevice>();
        // Device k gets number k + 1, sysfs path usb1/1-(k+1) and devnum k + 2.
        d->number = static_cast<int>(k) + 1;
        d->desc = descs[k];
        char devnum[16];
        std::snprintf(devnum, sizeof devnum, "%03d", d->number + 1);
        d->syspath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(d->number);
        d->devnode = std::string("/dev/bus/usb/001/") + devnum;
        if (d->desc.chip == "script") {
            d->chip = std::make_unique<ScriptedChip>(
                std::deque<std::optional<Bytes>>(d->desc.replies.begin(), d->desc.replies.end()));
        } else if (d->desc.chip == "sim") {
            auto chip = std::make_unique<SimChip>();
            for (auto& setting : d->desc.chipSettings) {
                // Any answer other than "ok" aborts startup.
                std::string r = chip->control("set " + setting);
                if (r != "ok") throw std::invalid_argument("set " + setting + ": " + r);
            }
            d->chip = std::move(chip);
        } else if (d->desc.chip == "socket") {
            d->socketFd = connectSeqpacket(d->desc.socketPath);
        } else {
            throw std::invalid_argument("unknown chip kind " + d->desc.chip);
        }
        if (!d->desc.unopenable) {
            d->handler = umockdev_ioctl_base_new();
            g_signal_connect(d->handler, "handle-ioctl", G_CALLBACK(onIoctl), d.get());
            g_signal_connect(d->handler, "client-connected", G_CALLBACK(onClientConnected), d.get());
            GError* err = nullptr;
            // The handler must be in place before the device appears.
            if (!umockdev_testbed_attach_ioctl(tb, d->devnode.c_str(), d->handler, &err)) {
                throw std::runtime_error(std::string("attach ioctl: ") + err->message);
            }
        }
        GError* err = nullptr;
        if (!umockdev_testbed_add_from_string(tb, describe(*d).c_str(), &err)) {
            throw std::runtime_error(std::string("add device: ") + err->message);
        }
        // Started only after the device is added; d.get() stays valid after the move into
        // g_devices.
        if (d->socketFd >= 0) d->socketReader = std::thread(readSocketReplies, d.get());
        g_devices.push_back(std::move(d));
    }

    // Shared with the control thread, which checks it between polls.
    std::atomic<bool> stop{false};
    int controlFd = -1;
    std::thread control;
    if (!controlPath.empty()) {
        controlFd = listenUnix(controlPath);
        control = std::thread(serveControl, controlFd, std::ref(stop));
    }

    // A shorter timer slack halves the round trip of a polled reap.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    // envp points into env, which outlives the exec.
    std::vector<std::string> env = childEnvironment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // umockdev runs a worker thread already, so between fork and exec the child makes system calls only. It
    // ends with the testbed, however that ends: a test program killed at its time limit takes the testbed
    // with it, and the command must not serve on alone. A testbed already gone is caught by the check.
    const pid_t self = ::getpid();
    // Both ends close on exec, so the parent's read returns 0 after a successful exec and errno
    // otherwise.
    int startPipe[2];
    if (::pipe2(startPipe, O_CLOEXEC) != 0) {
        std::cerr << "chipsim_testbed: pipe: " << std::strerror(errno) << "\n";
        return 127;
    }
    g_child = ::fork();
    if (g_child == 0) {
        // Checking getppid after prctl covers a parent that ended before the death signal was set.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == self) {
            ::execvpe(argv[i + 1], argv + i + 1, envp.data());
        }
        const int err = errno;
        [[maybe_unused]] ssize_t n = ::write(startPipe[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(startPipe[1]);
    int startErr = 0;
    // Only a full errno value from the child counts as a failed start.
    const bool failed = g_child > 0 && ::read(startPipe[0], &startErr, sizeof startErr) == sizeof startErr;
    ::close(startPipe[0]);
    if (g_child < 0 || failed) {
        std::cerr << "chipsim_testbed: cannot start " << argv[i + 1] << ": "
                  << std::strerror(g_child < 0 ? errno : startErr) << "\n";
        // Reaps the failed child before returning.
        if (failed) ::waitpid(g_child, nullptr, 0);
        return 127;
    }
    ::signal(SIGTERM, forwardSignal);
    ::signal(SIGINT, forwardSignal);
    ::signal(SIGHUP, forwardSignal);
    int status = 0;
    // Forwarded signals can interrupt waitpid, so it retries on EINTR.
    while (::waitpid(g_child, &status, 0) < 0 && errno == EINTR) {
    }

    // Stops the control thread before the sockets and the testbed go away.
    stop = true;
    if (control.joinable()) control.join();
    if (controlFd >= 0) {
        ::close(controlFd);
        ::unlink(controlPath.c_str());
    }
    for (auto& d : g_devices) {
        if (d->socketFd >= 0) {
            ::shutdown(d->socketFd, SHUT_RDWR);
            // Joins after shutdown has woken recv, and closes only afterwards so the descriptor is
            // never reused while being read.
            if (d->socketReader.joinable()) d->socketReader.join();
            ::close(d->socketFd);
        }
    }
    // Frees the testbed before dropping the ioctl handlers attached to it.
    g_object_unref(tb);
    for (auto& d : g_devices) {
        if (d->handler != nullptr) g_object_unref(d->handler);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A command killed by SIGKILL gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

}  // namespace
}  // namespace chipsim

// Errors thrown while setting up give exit code 125, apart from usage errors (2) and a command
// that cannot start (127).
int main(int argc, char** argv) {
    try {
        return chipsim::run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "chipsim_testbed: " << e.what() << "\n";
        return 125;
    }
}
