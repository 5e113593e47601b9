/*
 * Hands USB devices to other processes through object calls, within the limits of a configured
 * policy. A peer is admitted by user or group, a device by its vendor or interface classes, and
 * each object leads to the next: the service exports a device, the device exports its interfaces.
 * Every handleCall selects the work by method name and answers with an array whose positions the
 * client relies on. Device and interface objects each serialize their calls with their own lock,
 * and once freed or closed they answer further calls with a no-device error. USB failures are
 * translated into restore status codes on the way out.
 */
#include "tools/usbsupport/VKPrivilegedUSBSupport.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "platform/Data.hpp"
#include "platform/InstallLocation.hpp"
#include "platform/log/Logger.hpp"

namespace tandrel {

namespace {

const Logger& log() {
    static const Logger l("com.quorvel.VKPrivilegedUSBSupport", "service");
    return l;
}

// Stands for a pipe the interface doesn't have. USB allows far fewer endpoints than 255, so it
// can't clash with a real pipe number.
constexpr std::uint8_t kNoPipe = 0xFF;
constexpr std::uint8_t kDFUFunctionalDescriptorType = 0x21;
constexpr std::size_t kDFUDescriptorBytesRead = 7;  // up to the transfer size
// Limits both the hex dump in the log and the data sent back with a failed device request.
constexpr std::size_t kMaxLoggedData = 512;

// Cuts the text at 1023 characters. The arguments go through C varargs, so only numbers and plain
// pointers may be passed, never a std::string.
std::string format(const char* fmt, auto... args) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// An argument that is not an unsigned number, such as a string or null, reads as 0. Callers can't
// tell that from a 0 that was sent.
std::uint64_t uintArg(const ObjectCall& call, std::size_t i) {
    const auto& v = call.arg(i);
    return v.is_number_unsigned() ? v.get<std::uint64_t>() : 0;
}

// An argument that is not binary reads as no bytes, so a write or OUT request that names a
// positive length is then refused for lack of data.
Bytes bytesArg(const ObjectCall& call, std::size_t i) {
    const auto& v = call.arg(i);
    if (!v.is_binary()) return {};
    return Bytes(v.get_binary().begin(), v.get_binary().end());
}

Value errorOrNull(const std::optional<Value>& e) { return e ? *e : Value(); }

// Clients read the reply by position, so the order and number of the values given here must not
// change for a method.
ObjectReply values(std::initializer_list<Value> v) {
    Value array = Value::array();
    for (const auto& x : v) array.push_back(x);
    return ObjectReply{std::move(array), {}};
}

// Base 0 takes decimal, hex and octal: "16", "0x10" and "020" all give 16. Empty text, trailing
// characters and overflow give nothing. strtoull accepts a minus sign and wraps, so "-1" becomes
// the largest 64-bit value, which the range checks in parse turn away.
std::optional<std::uint64_t> number(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    auto v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0') return std::nullopt;
    return v;
}

}  // namespace

// Builds the first byte of a USB setup packet: direction in bit 7, type in bits 5 and 6, recipient
// in the low five. Direction 1, type 2, recipient 1 gives 0x80 | 0x40 | 0x01 = 0xC1. The masks
// keep an oversized argument out of its neighbours' bits.
std::uint8_t requestTypeByte(std::uint8_t direction, std::uint8_t requestType, std::uint8_t recipient) {
    return static_cast<std::uint8_t>(((direction & 1) << 7) | ((requestType << 5) & 0x60) | (recipient & 0x1F));
}

// Logs the message and returns the same text inside an error value, so the client receives what
// the log shows. The code is the raw IOReturn, not the restore status sent beside it.
Value createAndLogUSBError(IOReturn code, const std::string& message) {
    log().error("%{public}s", message);
    return Value{{"domain", kQXRestoreErrorDomain}, {"code", code}, {"userInfo", {{"Error message", message}}}};
}

// ---------------------------------------------------------------------------------------------

USBSupportPolicy USBSupportPolicy::parse(const std::string& text) {
    // Each line is a key and a value; words after those are ignored, as are unknown keys and lines
    // with fewer than two words. Vendor and class lines add up, while a later group or
    // transfer-timeout replaces an earlier one. Without a group line only root is admitted.
    USBSupportPolicy p;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // A comment may also follow a value: "class 0xFE # note" is cut to "class 0xFE ".
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string key, value;
        if (!(words >> key >> value)) continue;
        if (key == "group") {
            // An unknown name leaves the group as it was, so a misspelled only group line admits
            // nobody beyond root.
            if (auto* g = ::getgrnam(value.c_str())) p.group = g->gr_gid;
            else log().error("Unknown group %{public}s in the USB support configuration", value);
        } else if (key == "vendor") {
            // The range is checked before narrowing, since 0x10001 would otherwise be stored as
            // vendor 0x0001.
            if (auto n = number(value); n && *n <= 0xFFFF) p.vendorIDs.insert(static_cast<std::uint16_t>(*n));
        } else if (key == "class") {
            if (auto n = number(value); n && *n <= 0xFF) p.interfaceClasses.insert(static_cast<std::uint8_t>(*n));
        } else if (key == "transfer-timeout") {
            // 0 would mean no deadline at all; an hour is already far beyond any transfer.
            if (auto n = number(value); n && *n >= 1 && *n <= 3600000)
                p.transferTimeout = std::chrono::milliseconds(*n);
            else
                log().error("Ignoring transfer-timeout %{public}s in the USB support configuration", value);
        }
    }
    return p;
}

std::string USBSupportPolicy::defaultPath() {
    return (InstallLocation::current().configDir / "tandrel" / "VKPrivilegedUSBSupport.conf").string();
}

// Every failure returns a default policy rather than a partial one, so a missing or unreadable
// file narrows access instead of widening it.
USBSupportPolicy USBSupportPolicy::load() {
    const char* over = std::getenv(kPathVariable);
    // An empty variable counts as unset.
    std::string path = over && *over ? over : defaultPath();
    // Opened once and checked as opened, so the file read is the file checked. Only a file
    // that nobody but root can change decides who reaches devices as root.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // O_NONBLOCK keeps the open from hanging on a FIFO, which S_ISREG then rejects. The mask 022
    // covers the write bits of group and others: mode 0644 passes, 0664 does not.
    struct stat st{};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        log().error("No usable USB support configuration at %{public}s: root only, no devices", path);
        return {};
    }
    std::string text;
    char buf[4096];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // The text read so far is dropped, because a file cut off in the middle could yield a
        // policy nobody wrote.
        if (n < 0) {
            log().error("No usable USB support configuration at %{public}s: root only, no devices", path);
            return {};
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return parse(text);
}

// Root passes even without a configured group. Anyone else needs that group, as primary or
// supplementary group.
bool USBSupportPolicy::allowsCaller(const PeerCredentials& peer) const {
    if (peer.uid == 0) return true;
    if (!group) return false;
    if (peer.gid == *group) return true;
    // The supplementary groups the socket vouches for, never a lookup by pid that another
    // process could have taken over by now.
    return std::find(peer.groups.begin(), peer.groups.end(), *group) != peer.groups.end();
}

// One match is enough, on the vendor or on any interface class. The check applies to every caller,
// root included, so a policy without vendors and classes hands out no device at all.
bool USBSupportPolicy::allowsDevice(UsbDeviceHandle& device) const {
    if (auto vendor = device.vendorID(); vendor && vendorIDs.count(*vendor)) return true;
    for (auto c : device.interfaceClasses())
        if (interfaceClasses.count(c)) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------

QXRLocalUSBInterface::QXRLocalUSBInterface(std::shared_ptr<UsbInterfaceHandle> interface,
                                           std::chrono::milliseconds transferTimeout)
    : transferTimeout_(transferTimeout), interfaceInterface_(std::move(interface)) {}

// closeInterface resets the pointer, hence the test. An object destroyed without that call still
// gives its interface back here.
QXRLocalUSBInterface::~QXRLocalUSBInterface() {
    if (interfaceInterface_) interfaceInterface_->close();
}

// Finds the first bulk OUT pipe and replies with status, pipe, maximum packet size and error.
ObjectReply QXRLocalUSBInterface::getFileTransferPipe() {
    std::uint8_t count = 0;
    if (IOReturn r = interfaceInterface_->numberOfEndpoints(count); r != 0)
        return values({QXRestoreErrorForIOReturn(r, kStatusDeviceQuery), 0, 0,
                       createAndLogUSBError(r, format("error getting number of endpoints: 0x%x", unsigned(r)))});
    for (std::uint8_t pipe = 1; pipe <= count; ++pipe) {
        UsbPipeProperties p;
        if (IOReturn r = interfaceInterface_->pipeProperties(pipe, p); r != 0)
            return values({QXRestoreErrorForIOReturn(r, kStatusDeviceQuery), kNoPipe, 0,
                           createAndLogUSBError(r, format("error getting information for pipe %d: 0x%x", pipe, unsigned(r)))});
        if (p.transferType == 2 && p.direction == 0) return values({0, pipe, p.maxPacketSize, nullptr});
    }
    // Finding no such pipe is not a failure: the status stays 0, and the client has to compare the
    // pipe with 0xFF.
    return values({0, kNoPipe, 0, nullptr});
}

// Sorts the endpoints by type and direction, keeping the first of each kind and also a second bulk
// OUT. Endpoints in the order bulk IN, bulk OUT, bulk OUT, interrupt IN give interruptIn 4,
// interruptOut 0xFF, bulkIn 1, bulkOut 2 and bulkOut2 3.
ObjectReply QXRLocalUSBInterface::getPipes() {
    std::uint8_t interruptIn = kNoPipe, interruptOut = kNoPipe, bulkIn = kNoPipe, bulkOut = kNoPipe, bulkOut2 = kNoPipe;
    // Captures by reference and reads the pipes when called, so an error halfway still reports the
    // ones found before it.
    auto reply = [&](std::int32_t status, Value error) {
        return values({status, interruptIn, interruptOut, bulkIn, bulkOut, bulkOut2, std::move(error)});
    };
    std::uint8_t count = 0;
    if (IOReturn r = interfaceInterface_->numberOfEndpoints(count); r != 0)
        return reply(QXRestoreErrorForIOReturn(r, kStatusDeviceQuery),
                     createAndLogUSBError(r, format("error getting number of endpoints: 0x%x", unsigned(r))));
    for (std::uint8_t pipe = 1; pipe <= count; ++pipe) {
        UsbPipeProperties p;
        if (IOReturn r = interfaceInterface_->pipeProperties(pipe, p); r != 0)
            return reply(QXRestoreErrorForIOReturn(r, kStatusDeviceQuery),
                         createAndLogUSBError(r, format("error getting information for pipe %d: 0x%x", pipe, unsigned(r))));
        // The order of the tests matters: bulkOut2 is reached only once bulkOut is taken. Further
        // pipes of a kind already filled are passed over.
        if (p.transferType == 3 && p.direction == 1 && interruptIn == kNoPipe) interruptIn = pipe;
        else if (p.transferType == 3 && p.direction == 0 && interruptOut == kNoPipe) interruptOut = pipe;
        else if (p.transferType == 2 && p.direction == 1 && bulkIn == kNoPipe) bulkIn = pipe;
        else if (p.transferType == 2 && p.direction == 0 && bulkOut == kNoPipe) bulkOut = pipe;
        else if (p.transferType == 2 && p.direction == 0 && bulkOut2 == kNoPipe) bulkOut2 = pipe;
    }
    return reply(0, nullptr);
}

// Walks the descriptors stored behind the interface descriptor, each starting with its length and
// type, until it meets the DFU functional descriptor. The reply holds status, transfer size, the
// attribute byte, interface number and error.
ObjectReply QXRLocalUSBInterface::getDFUInformation() {
    Bytes extra = interfaceInterface_->extraDescriptors();
    for (std::size_t at = 0; at + 2 <= extra.size();) {
        std::size_t length = extra[at];
        // A length of 0 would keep the walk on the same spot forever, and one reaching past the
        // end would read outside the buffer.
        if (length < 2 || at + length > extra.size()) break;  // a broken list ends the walk
        // Only a descriptor whose own length covers the fields read is believed.
        if (extra[at + 1] == kDFUFunctionalDescriptorType && length >= kDFUDescriptorBytesRead) {
            // The transfer size is little-endian: for the bytes 09 21 0D FF 00 00 08 1A 01,
            // offsets 5 and 6 hold 00 08, which gives 0x0800 = 2048, and offset 2 gives the
            // attributes 0x0D.
            std::uint16_t transferSize = static_cast<std::uint16_t>(extra[at + 5] | (extra[at + 6] << 8));
            return values({0, transferSize, extra[at + 2], interfaceInterface_->interfaceNumber(), nullptr});
        }
        at += length;
    }
    // Here the status alone says that no usable descriptor was found; the error stays null.
    return values({kStatusDeviceQuery, 0, 0, 0, nullptr});
}

std::optional<ObjectReply> QXRLocalUSBInterface::handleCall(const ObjectCall& call) {
    // Held for the whole call, transfers included, so closeInterface waits for a running transfer
    // and can't take the interface away under it.
    std::lock_guard<std::mutex> g(lock_);
    const auto& m = call.method;
    // Handled ahead of the closed test, so closing twice is harmless.
    if (m == "closeInterface") {
        if (interfaceInterface_) interfaceInterface_->close();
        interfaceInterface_.reset();
        return ObjectReply{};
    }
    // Past this point the methods use the pointer without testing it. On a closed interface any
    // other method, even an unknown one, gets this two-value reply.
    if (!interfaceInterface_) {
        IOReturn r = UsbStatus::noDevice;
        return values({QXRestoreErrorForIOReturn(r, kStatusDeviceQuery), createAndLogUSBError(r, "USB interface is closed")});
    }
    if (m == "openInterfaceWithReply:") {
        IOReturn r = interfaceInterface_->open();
        if (r == 0) return values({0, nullptr});
        return values({QXRestoreErrorForIOReturn(r, kStatusInterfaceOpen),
                       createAndLogUSBError(r, format("error opening USB interface: 0x%x", unsigned(r)))});
    }
    if (m == "getFileTransferPipeWithReply:") return getFileTransferPipe();
    if (m == "getPipesWithReply:") return getPipes();
    if (m == "getDFUInformationWithReply:") return getDFUInformation();
    if (m == "writePipe:data:length:withReply:") {
        auto pipe = static_cast<std::uint8_t>(uintArg(call, 0));
        Bytes data = bytesArg(call, 1);
        auto length = uintArg(call, 2);
        // Never send bytes the caller did not give.
        if (length > kMaxUSBTransferLength || data.size() < length) {
            IOReturn r = UsbStatus::badArgument;
            return values({QXRestoreErrorForIOReturn(r, kStatusPipeWrite),
                           createAndLogUSBError(r, format("refusing a write of %llu bytes with %zu bytes of data",
                                                          static_cast<unsigned long long>(length), data.size()))});
        }
        // More data than length is allowed and cut: 10 bytes with length 4 sends the first 4.
        data.resize(length);
        IOReturn r = interfaceInterface_->writePipe(pipe, data, transferTimeout_);
        // A failed transfer shows only in the status; the error value is filled just for the
        // refusal above.
        return values({QXRestoreErrorForIOReturn(r, kStatusPipeWrite), nullptr});
    }
    if (m == "readPipe:length:withReply:") {
        auto pipe = static_cast<std::uint8_t>(uintArg(call, 0));
        // Unlike a write, an oversized read is shortened rather than refused, which bounds the
        // buffer a client can make the service allocate.
        auto length = std::min<std::uint64_t>(uintArg(call, 1), kMaxUSBTransferLength);
        Bytes buffer(length, 0);
        std::size_t transferred = 0;
        IOReturn r = interfaceInterface_->readPipe(pipe, buffer, transferred, transferTimeout_);
        // Only the bytes that arrived go back, also beside a failure status, so a read that times
        // out can still deliver data.
        buffer.resize(std::min(transferred, buffer.size()));
        return values({QXRestoreErrorForIOReturn(r, kStatusPipeRead), bytesValue(buffer), buffer.size(), nullptr});
    }
    // No value tells the caller of handleCall that the method is unknown here.
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

QXRLocalUSBDevice::QXRLocalUSBDevice(std::shared_ptr<UsbDeviceHandle> device, USBSupportOptions options)
    : options_(options), deviceInterface_(std::move(device)) {
    // Both strings are read once and served from these copies, so asking for them later needs no
    // open device. One that can't be read now stays null for the life of this object.
    serialNumber_ = deviceInterface_->serialNumber();
    productString_ = deviceInterface_->productString();
}

QXRLocalUSBDevice::~QXRLocalUSBDevice() {
    if (deviceInterface_) deviceInterface_->close();
}

// Opens the device and selects its first configuration, in that order because selecting needs the
// open handle. The reply's status comes from the last step tried, so a device that opens but can't
// be configured is reported as failed.
ObjectReply QXRLocalUSBDevice::openDevice(const ObjectCall& call) {
    std::optional<Value> error;
    IOReturn r = deviceInterface_->open();
    if (r == UsbStatus::exclusiveAccess) {
        log().error("Opening the USB device failed with 0x%x (exclusive access). Current owner: %@", unsigned(r),
                    deviceInterface_->exclusiveOwner().value_or("**Unknown**"));
        // Waits for the owner to let go, but not forever, and not for a client that left.
        auto deadline = std::chrono::steady_clock::now() + options_.exclusiveWait;
        // Ends when the open succeeds, fails for another reason, runs out of time or loses its
        // client. handleCall's lock stays held meanwhile, so other calls on this device object
        // queue behind the wait.
        while (r == UsbStatus::exclusiveAccess && std::chrono::steady_clock::now() < deadline &&
               !call.connection->wispConnection()->isInvalidated()) {
            std::this_thread::sleep_for(options_.retryInterval);
            r = deviceInterface_->open();
            if (r == UsbStatus::exclusiveAccess)
                log().error("Current owner: %@", deviceInterface_->exclusiveOwner().value_or("**Unknown**"));
        }
        // The two messages tell a different failure met during the retries from an owner that
        // never let go. If a retry succeeded, r is 0, no error is set and the configuration step
        // follows.
        if (r != 0 && r != UsbStatus::exclusiveAccess)
            error = createAndLogUSBError(r, format("error opening USB device in the background: 0x%x", unsigned(r)));
        else if (r == UsbStatus::exclusiveAccess)
            error = createAndLogUSBError(r, format("error opening USB device: 0x%x", unsigned(r)));
    } else if (r != 0) {
        error = createAndLogUSBError(r, format("error opening USB device: 0x%x", unsigned(r)));
    }
    if (!error) {
        std::uint8_t configuration = 0;
        r = deviceInterface_->firstConfigurationValue(configuration);
        if (r == 0) r = deviceInterface_->setConfiguration(configuration);
        if (r != 0) error = createAndLogUSBError(r, format("error setting configuration descriptor: 0x%x", unsigned(r)));
    }
    // Without this a device that opened but refused its configuration would stay held by the
    // service after the client was told that opening failed.
    if (error) deviceInterface_->close();
    return values({QXRestoreErrorForIOReturn(r, kStatusDeviceOpen), errorOrNull(error)});
}

// Turns the ten positional arguments into one control transfer and replies with status, data and
// error.
ObjectReply QXRLocalUSBDevice::sendDeviceRequest(const ObjectCall& call) {
    auto index = static_cast<std::uint16_t>(uintArg(call, 0));
    auto direction = static_cast<std::uint8_t>(uintArg(call, 1));
    auto type = static_cast<std::uint8_t>(uintArg(call, 2));
    auto recipient = static_cast<std::uint8_t>(uintArg(call, 3));
    auto request = static_cast<std::uint8_t>(uintArg(call, 4));
    auto value = static_cast<std::uint16_t>(uintArg(call, 5));
    auto length = static_cast<std::uint16_t>(uintArg(call, 6));
    Bytes data = bytesArg(call, 7);
    auto noDataTO = static_cast<std::uint32_t>(uintArg(call, 8));
    auto completionTO = static_cast<std::uint32_t>(uintArg(call, 9));
    // Used on the failure paths only. It shows the caller's arguments, so a completion time-out of
    // 0 appears as 0 even though the default was used.
    auto describe = [&](IOReturn r) {
        return format("error sending device request: 0x%x (index %u, direction %u, request type %u, recipient %u, "
                      "request %u, value %u, length %u, no-data time-out %u, completion time-out %u)",
                      unsigned(r), index, direction, type, recipient, request, value, length, noDataTO, completionTO);
    };
    // Looks at the same single bit as requestTypeByte, so the buffer handling and the byte on the
    // wire agree: a direction of 2 counts as OUT in both.
    const bool out = (direction & 1) == 0;
    // Besides sending bytes that were never given, the copy below would read past the end of a
    // shorter data.
    if (out && data.size() < length) {
        IOReturn r = UsbStatus::badArgument;
        return values({QXRestoreErrorForIOReturn(r, kStatusControlRequest), bytesValue({}), createAndLogUSBError(r, describe(r))});
    }
    // IN requests start from zeros, so nothing of ours is handed back beyond what arrived.
    Bytes buffer(length, 0);
    if (out) std::copy_n(data.begin(), length, buffer.begin());
    UsbControlRequest rq{requestTypeByte(direction, type, recipient), request, value, index, noDataTO, completionTO};
    // A completion time-out of 0 would wait for a silent device forever.
    if (rq.completionTimeout == 0) rq.completionTimeout = static_cast<std::uint32_t>(options_.transferTimeout.count());
    std::size_t transferred = 0;
    IOReturn r = deviceInterface_->controlRequest(rq, buffer, transferred);
    if (r != 0) {
        auto error = createAndLogUSBError(r, describe(r));
        if (length > 0) {
            std::size_t shown = std::min<std::size_t>(buffer.size(), kMaxLoggedData);
            // As hex: the bytes are binary and may hold NULs.
            log().error("Data was : %{public}s", hexEncodedString(ByteView(buffer.data(), shown)));
        }
        // A failed request also returns its buffer, cut to 512 bytes: for OUT the caller's own
        // data, for IN whatever the transfer left over the zeros.
        buffer.resize(std::min<std::size_t>(buffer.size(), kMaxLoggedData));
        return values({QXRestoreErrorForIOReturn(r, kStatusControlRequest), bytesValue(buffer), error});
    }
    // An IN request for 64 bytes answered with 18 returns 18. A successful OUT request returns the
    // bytes that were sent, at their full length.
    if (!out) buffer.resize(std::min(transferred, buffer.size()));
    return values({0, bytesValue(buffer), nullptr});
}

std::optional<ObjectReply> QXRLocalUSBDevice::handleCall(const ObjectCall& call) {
    std::lock_guard<std::mutex> g(lock_);
    const auto& m = call.method;
    // Final, unlike closeDevice: the handle and the cached strings are dropped, and any later
    // method gets the freed error. Repeating it does nothing.
    if (m == "freeDevice") {
        if (deviceInterface_) deviceInterface_->close();
        deviceInterface_.reset();
        serialNumber_.reset();
        productString_.reset();
        return ObjectReply{};
    }
    if (!deviceInterface_) {
        IOReturn r = UsbStatus::noDevice;
        return values({QXRestoreErrorForIOReturn(r, kStatusDeviceQuery), createAndLogUSBError(r, "USB device is freed")});
    }
    if (m == "openDeviceWithReply:") return openDevice(call);
    if (m == "sendDeviceRequestTO:direction:requestType:recipient:request:value:length:data:noDataTO:completionTO:withReply:")
        return sendDeviceRequest(call);
    if (m == "interfaceWithClass:subclass:withReply:") {
        auto interface = deviceInterface_->findInterface(static_cast<std::uint16_t>(uintArg(call, 0)),
                                                         static_cast<std::uint16_t>(uintArg(call, 1)));
        // No matching interface is an ordinary answer: both object and error are null.
        if (!interface) return values({nullptr, nullptr});
        // The exported interface has its own lock, so a long pipe transfer doesn't hold up calls
        // on the device object.
        return values({call.connection->exportObject(std::make_shared<QXRLocalUSBInterface>(interface, options_.transferTimeout)), nullptr});
    }
    // An unknown location is reported as 0xFFFFFFFF, while an unknown product or release number is
    // reported as 0. The error is null in each case, so the client has to know these values.
    if (m == "getLocationIDWithReply:") return values({deviceInterface_->locationID().value_or(0xFFFFFFFF), nullptr});
    if (m == "getProductIDWithReply:") return values({deviceInterface_->productID().value_or(0), nullptr});
    if (m == "getDeviceReleaseNumberWithReply:") return values({deviceInterface_->releaseNumber().value_or(0), nullptr});
    if (m == "copySerialNumberWithReply:") return values({serialNumber_ ? Value(*serialNumber_) : Value(), nullptr});
    if (m == "copyProductStringWithReply:") return values({productString_ ? Value(*productString_) : Value(), nullptr});
    if (m == "reEnumerateWithReply:") return values({QXRestoreErrorForIOReturn(deviceInterface_->reEnumerate(), kStatusDeviceQuery), nullptr});
    if (m == "getManufacturerStringIndexForIndexWithReply:") {
        std::uint8_t index = 0;
        IOReturn r = deviceInterface_->manufacturerStringIndex(index);
        return values({QXRestoreErrorForIOReturn(r, kStatusDeviceQuery), index, nullptr});
    }
    // Keeps deviceInterface_, so openDevice can be called again on the same object.
    if (m == "closeDevice") {
        deviceInterface_->close();
        return ObjectReply{};
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

VKPrivilegedUSBSupport::VKPrivilegedUSBSupport(std::shared_ptr<UsbRegistry> registry,
                                               std::shared_ptr<const USBSupportPolicy> policy, USBSupportOptions options)
    : registry_(std::move(registry)), policy_(std::move(policy)), options_(options) {}

// Looks the device up and exports it if the policy agrees. A missing device and a refused one both
// give a single null; only the log tells them apart.
std::optional<ObjectReply> VKPrivilegedUSBSupport::handleCall(const ObjectCall& call) {
    if (call.method != "deviceForRegistryEntryID:withReply:") return std::nullopt;
    const auto id = uintArg(call, 0);
    // The registry is null when the USB library could not start, and each lookup then ends as not
    // found.
    auto device = registry_ ? registry_->deviceForRegistryEntryID(id) : nullptr;
    if (!device) {
        log().error("service %d not found, unable to create QXRUSBDevice", id);
        return values({nullptr});
    }
    // Checked before QXRLocalUSBDevice exists, because its constructor already reads strings from
    // the device.
    if (!policy_->allowsDevice(*device)) {
        log().error("USB device 0x%llx is not one this service hands out", static_cast<unsigned long long>(id));
        return values({nullptr});
    }
    return values({call.connection->exportObject(std::make_shared<QXRLocalUSBDevice>(device, options_))});
}

// ---------------------------------------------------------------------------------------------

ServiceDelegate::ServiceDelegate(std::shared_ptr<UsbRegistry> registry, std::shared_ptr<const USBSupportPolicy> policy,
                                 USBSupportOptions options)
    : ObjectProxyService([policy](const PeerCredentials& peer) { return policy->allowsCaller(peer); },
                         [registry = std::move(registry), policy, options] {
                             // Each run makes a new root object, all of them over the same
                             // registry and the same policy that the caller check uses.
                             return std::make_shared<VKPrivilegedUSBSupport>(registry, policy, options);
                         }) {}

}  // namespace tandrel

using tandrel::IOReturn;
using tandrel::Value;

// Translates an IOReturn into a restore status; defaultCode stands for the operation that failed.
// A timeout gives 2013 whatever the operation, while a code without a case, such as badArgument
// (0xE00002C2), comes back as defaultCode.
std::int32_t _QXRestoreErrorForIOReturn(IOReturn value, std::int32_t defaultCode) {
    auto& log = tandrel::log();
    // The codes have the top bit set and are negative as IOReturn, so they are compared unsigned
    // to match the case constants.
    switch (static_cast<std::uint32_t>(value)) {
        case 0: return 0;
        case 0xE00002C0: log.error("USB device not found"); return 2015;
        case 0xE00002C5: log.error("Exclusive access to USB device"); return 2012;
        case 0xE00002CE: log.error("USB not readable"); return 2014;
        case 0xE00002D6: log.error("USB Timeout"); return 2013;
        case 0xE00002ED: return 2006;
        case 0xE000404F: return 2008;
        case 0xE000405D: return 2011;
        default:
            log.error("unhandled error 0x%x returned as %d", static_cast<std::uint32_t>(value), defaultCode);
            return defaultCode;
    }
}

// Formats twice: a first pass measures, a second fills a string of exactly that size, so long
// messages are not cut. If the format can't be processed, the length is negative and the message
// stays empty.
Value createAndLogUSBErrorv(IOReturn code, const char* format, va_list arguments) {
    va_list measure;
    // vsnprintf uses up the list it reads, so the measuring pass works on a copy and leaves the
    // original for the second.
    va_copy(measure, arguments);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string message(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    // The extra 1 makes room for the terminating NUL, which lands on the string's own terminator.
    if (length > 0) std::vsnprintf(message.data(), message.size() + 1, format, arguments);
    return tandrel::createAndLogUSBError(code, message);
}

Value createAndLogUSBError(IOReturn code, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // After this call the list may be used up, so it can only be ended, not read again.
    Value error = createAndLogUSBErrorv(code, format, arguments);
    va_end(arguments);
    return error;
}
