#pragma once
// USB descriptor layouts and their parsing: what the host controller reads
// at enumeration and the framework hands to a function driver. Below both
// usb_bus.h and usb.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kplat::usb {

struct DeviceDescriptor {
    uint8_t bLength = 0;
    uint8_t bDescriptorType = 0;
    uint16_t bcdUSB = 0;
    uint8_t bDeviceClass = 0;
    uint8_t bDeviceSubClass = 0;
    uint8_t bDeviceProtocol = 0;
    uint8_t bMaxPacketSize0 = 0;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t bcdDevice = 0;
    uint8_t iManufacturer = 0;
    uint8_t iProduct = 0;
    uint8_t iSerialNumber = 0;
    uint8_t bNumConfigurations = 0;
    std::array<uint8_t, 18> raw{}; // the descriptor as the device sent it

    static DeviceDescriptor parse(std::span<const uint8_t> bytes);
};

struct InterfaceDescriptor {
    uint8_t bLength = 0;
    uint8_t bDescriptorType = 0;
    uint8_t bInterfaceNumber = 0;
    uint8_t bAlternateSetting = 0;
    uint8_t bNumEndpoints = 0;
    uint8_t bInterfaceClass = 0;
    uint8_t bInterfaceSubClass = 0;
    uint8_t bInterfaceProtocol = 0;
    uint8_t iInterface = 0;

    static InterfaceDescriptor parse(const uint8_t* bytes);
};

struct EndpointDescriptor {
    uint8_t bEndpointAddress = 0;
    uint8_t bmAttributes = 0;
    uint16_t wMaxPacketSize = 0;
    uint8_t bInterval = 0;
};

constexpr uint8_t kDescriptorDevice = 1;
constexpr uint8_t kDescriptorConfiguration = 2;
constexpr uint8_t kDescriptorString = 3;
constexpr uint8_t kDescriptorInterface = 4;
constexpr uint8_t kDescriptorEndpoint = 5;

// Finds an interface descriptor in a configuration descriptor set, starting
// at `start` (inside the set); -1 matches anything. Returns its first byte or
// null. Walks only well-formed descriptors inside the set.
const uint8_t* parseConfigurationDescriptor(const uint8_t* configuration, size_t length, const uint8_t* start,
                                            int interfaceNumber, int alternateSetting, int interfaceClass,
                                            int interfaceSubClass, int interfaceProtocol);

} // namespace kplat::usb
