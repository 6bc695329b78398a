/*
 * Decodes USB descriptors from raw little-endian bytes: a fixed 18-byte device descriptor, a
 * 9-byte interface descriptor, and a search through a configuration descriptor's chain of
 * length-prefixed descriptors for a matching interface.
 */
#include "platform/kernel/usb_descriptors.h"

#include <algorithm>
#include <cstring>

namespace kplat::usb {

namespace {

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

} // namespace

DeviceDescriptor DeviceDescriptor::parse(std::span<const uint8_t> bytes)
{
    DeviceDescriptor d;
    // Input shorter than 18 bytes yields a default descriptor, and bytes past 18 are ignored.
    if (bytes.size() < 18)
        return d;
    const uint8_t* p = bytes.data();
    std::memcpy(d.raw.data(), p, 18);
    d.bLength = p[0];
    d.bDescriptorType = p[1];
    d.bcdUSB = le16(p + 2);
    d.bDeviceClass = p[4];
    d.bDeviceSubClass = p[5];
    d.bDeviceProtocol = p[6];
    d.bMaxPacketSize0 = p[7];
    d.idVendor = le16(p + 8);
    d.idProduct = le16(p + 10);
    d.bcdDevice = le16(p + 12);
    d.iManufacturer = p[14];
    d.iProduct = p[15];
    d.iSerialNumber = p[16];
    d.bNumConfigurations = p[17];
    return d;
}

// Reads nine bytes at p without a length check, so the caller must supply them.
InterfaceDescriptor InterfaceDescriptor::parse(const uint8_t* p)
{
    InterfaceDescriptor d;
    d.bLength = p[0];
    d.bDescriptorType = p[1];
    d.bInterfaceNumber = p[2];
    d.bAlternateSetting = p[3];
    d.bNumEndpoints = p[4];
    d.bInterfaceClass = p[5];
    d.bInterfaceSubClass = p[6];
    d.bInterfaceProtocol = p[7];
    d.iInterface = p[8];
    return d;
}

// Walks from the start, bounded by the smaller of length and wTotalLength, and returns the first
// interface descriptor at or after start whose fields match; -1 matches any value. Passing start
// just past a previous result finds the next match.
const uint8_t* parseConfigurationDescriptor(const uint8_t* configuration, size_t length, const uint8_t* start,
                                            int interfaceNumber, int alternateSetting, int interfaceClass,
                                            int interfaceSubClass, int interfaceProtocol)
{
    if (!configuration || length < 4)
        return nullptr;
    size_t total = std::min<size_t>(length, le16(configuration + 2));
    const uint8_t* end = configuration + total;
    const uint8_t* p = configuration;
    while (p + 2 <= end) {
        uint8_t len = p[0];
        // A length below 2, or a descriptor running past the end, stops the walk with null.
        if (len < 2 || p + len > end)
            return nullptr;
        if (p >= start && p[1] == kDescriptorInterface && len >= 9) {
            auto matches = [](int want, uint8_t have) { return want == -1 || want == have; };
            if (matches(interfaceNumber, p[2]) && matches(alternateSetting, p[3]) && matches(interfaceClass, p[5]) &&
                matches(interfaceSubClass, p[6]) && matches(interfaceProtocol, p[7]))
                return p;
        }
        p += len;
    }
    return nullptr;
}

} // namespace kplat::usb
