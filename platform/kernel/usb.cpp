/*
 * Implements a USB target device over a bus Port. At construction, TargetDevice walks the port's
 * configuration descriptor into interfaces, each with its alternate settings and their endpoint
 * lists. selectConfig picks one setting per interface, sets the configuration and interfaces on
 * the port, builds a Pipe for each endpoint and hands the full pipe list to the port. dropPipes
 * takes the pipes back out of the port before destroying them. Each Pipe owns an IoTarget that
 * submits to the port and switches the port's continuous reader on start and stop. Standard
 * control requests are answered from enumeration data, and all other requests go to the port.
 */
#include "platform/kernel/usb.h"

#include "platform/kernel/device.h"
#include "platform/kernel/fault.h"
#include "platform/kernel/level.h"
#include "platform/kernel/usb_bus.h"

#include <algorithm>
#include <cstring>

namespace kplat::usb {

namespace {

// Little-endian read, for example {0x40, 0x02} gives 0x0240, which is 576.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

constexpr uint8_t kRequestGetStatus = 0;
constexpr uint8_t kRequestGetDescriptor = 6;

// Every status other than Ok collapses to kUnsuccessful. The caller handles NoResponse before
// reaching this point.
Status statusFromDevice(DeviceStatus s)
{
    return s == DeviceStatus::Ok ? status::kSuccess : status::kUnsuccessful;
}

} // namespace

// --- pipes ---------------------------------------------------------------------

class Pipe::Target final : public IoTarget {
public:
    // The target is stopped as soon as it is built, so no I/O reaches the port until the driver
    // starts it.
    explicit Target(Pipe& pipe) : pipe_(pipe) { stopped(); }
    void stopped()
    {
        // Pipe targets start when the driver starts them (its D0 entry).
        stop(StopAction::LeaveSentIoPending);
    }

protected:
    Status submit(Request& request) override { return pipe_.port().submit(request); }
    bool withdraw(Request& request) override { return pipe_.port().withdraw(request); }
    // Starting enables the port's reader only for a pipe with a configured continuous reader.
    // Stopping always disables it.
    void onStarted() override
    {
        if (pipe_.readerConfigured())
            pipe_.port().activateReader(pipe_, true);
    }
    void onStopped() override { pipe_.port().activateReader(pipe_, false); }

private:
    Pipe& pipe_;
};

Pipe::Pipe(Port& port, const EndpointDescriptor& endpoint, uint8_t settingIndex) : port_(port)
{
    info_.endpointAddress = endpoint.bEndpointAddress;
    info_.interval = endpoint.bInterval;
    info_.settingIndex = settingIndex;
    // The low two bits of bmAttributes select the transfer type, and value 3 falls to the default
    // case.
    switch (endpoint.bmAttributes & 3) {
    case 0: info_.pipeType = PipeType::Control; break;
    case 1: info_.pipeType = PipeType::Isochronous; break;
    case 2: info_.pipeType = PipeType::Bulk; break;
    default: info_.pipeType = PipeType::Interrupt; break;
    }
    // Bits 0 to 10 give the packet size and bits 11 to 12 give the extra transactions per
    // interval. For 0x1400, the base is 0x400 (1024), the multiplier field is 2, mult is 3, and
    // the maximum packet is 3072.
    uint32_t base = endpoint.wMaxPacketSize & 0x7FF;
    uint32_t mult = 1 + ((endpoint.wMaxPacketSize >> 11) & 3);
    info_.maximumPacketSize = base * mult;
    // The transfer limit is 1024 packets, so a 64-byte pipe allows 65536 bytes.
    info_.maximumTransferSize = 1024 * info_.maximumPacketSize;
    target_ = std::make_unique<Target>(*this);
}

Pipe::~Pipe() = default;

IoTarget& Pipe::ioTarget() { return *target_; }

// Nothing is sent to the device. The result depends only on the port still being present and on
// the injected control-transfer fault.
Status Pipe::reset()
{
    requirePassive("resetting a pipe");
    if (!port_.present())
        return status::kNoSuchDevice;
    if (consumeFault(FaultKind::ControlTransfer))
        return status::kUnsuccessful;
    return status::kSuccess;
}

Status Pipe::configureContinuousReader(const ContinuousReaderConfig& config)
{
    requirePassive("configuring a continuous reader");
    if (!config.readersComplete || config.transferLength == 0 || config.numPendingReads == 0)
        return status::kInvalidParameter;
    // Bit 7 of the endpoint address marks an IN endpoint. Only IN interrupt or bulk pipes can read
    // continuously.
    if ((info_.endpointAddress & 0x80) == 0 ||
        (info_.pipeType != PipeType::Interrupt && info_.pipeType != PipeType::Bulk))
        return status::kInvalidDeviceRequest;
    // A reader cannot be reconfigured while its target is started, because onStarted has already
    // enabled it on the port.
    if (target_->state() == IoTarget::State::Started)
        return status::kInvalidDeviceState;
    if (consumeFault(FaultKind::Allocation))
        return status::kInsufficientResources;
    reader_ = config;
    // The buffer holds the header, data and trailer back to back. For example, 4 + 64 + 2 gives 70
    // zeroed bytes.
    readerBuffer_.assign(config.headerLength + config.transferLength + config.trailerLength, 0);
    return status::kSuccess;
}

Status Pipe::formatRequestForUrb(Request& request, Memory& urbMemory, size_t offset)
{
    if (request.pending())
        violation("formatting a request that is still pending");
    // The offset must leave room for at least an isochronous URB header. The request is told how
    // many bytes remain after the offset.
    if (offset + kIsochUrbHeaderBytes > urbMemory.size())
        return status::kInvalidParameter;
    auto* urb = static_cast<uint8_t*>(urbMemory.buffer()) + offset;
    if (reinterpret_cast<uintptr_t>(urb) % alignof(IsochUrb) != 0)
        violation("an URB that is not aligned");
    request.setUrb(this, urb, urbMemory.size() - offset);
    return status::kSuccess;
}

// --- interfaces ------------------------------------------------------------------

bool Interface::descriptor(uint8_t settingIndex, InterfaceDescriptor& out) const
{
    // An out-of-range index returns false and leaves out unchanged.
    if (settingIndex >= settings_.size())
        return false;
    out = settings_[settingIndex].descriptor;
    return true;
}

Pipe* Interface::configuredPipe(uint8_t pipeIndex, PipeInformation* info) const
{
    if (pipeIndex >= pipes_.size())
        return nullptr;
    // info is optional and is filled only when the index is valid.
    if (info)
        *info = pipes_[pipeIndex]->information();
    return pipes_[pipeIndex].get();
}

// --- target device ---------------------------------------------------------------

TargetDevice::TargetDevice(Device& device, const ObjectAttributes& attributes, Port* port)
    : Object(attributes, &device), port_(port)
{
    // Interfaces and their settings, in descriptor order.
    const auto& config = port_->configurationDescriptor();
    // Offsets, not pointers: a device may send an empty descriptor.
    Interface::Setting* current = nullptr;
    // Descriptors are walked by their bLength byte. The walk stops when fewer than 2 bytes remain,
    // when a length below 2 would stall the walk, or when a descriptor would run past the end. For
    // example, a 9-byte configuration descriptor at 0 puts an interface at 9 and an endpoint at
    // 18.
    for (size_t at = 0; at + 2 <= config.size() && config[at] >= 2 && at + config[at] <= config.size();
         at += config[at]) {
        const uint8_t* p = config.data() + at;
        // Interface descriptors that share bInterfaceNumber become alternate settings of one
        // Interface, in the order they appear.
        if (p[1] == kDescriptorInterface && p[0] >= 9) {
            InterfaceDescriptor d = InterfaceDescriptor::parse(p);
            auto it = std::find_if(interfaces_.begin(), interfaces_.end(),
                                   [&](const auto& i) { return i->number_ == d.bInterfaceNumber; });
            if (it == interfaces_.end()) {
                interfaces_.push_back(std::unique_ptr<Interface>(new Interface));
                interfaces_.back()->number_ = d.bInterfaceNumber;
                it = interfaces_.end() - 1;
            }
            (*it)->settings_.push_back({d, {}});
            // Endpoints attach to the most recent interface descriptor. An endpoint that comes
            // before any interface descriptor is ignored because current is still null.
            current = &(*it)->settings_.back();
        } else if (p[1] == kDescriptorEndpoint && p[0] >= 7 && current) {
            // The fields are bEndpointAddress, bmAttributes, wMaxPacketSize and bInterval, read
            // from their standard offsets.
            current->endpoints.push_back({p[2], p[3], le16(p + 4), p[6]});
        }
    }
}

Status TargetDevice::create(Device& device, const ObjectAttributes& attributes, TargetDevice** out)
{
    *out = nullptr;
    requirePassive("creating a USB target device");
    // Only a device whose bus device is a USB Port can have a target.
    auto* port = dynamic_cast<Port*>(&device.busDevice());
    if (!port)
        return status::kInvalidDeviceRequest;
    if (!port->present())
        return status::kNoSuchDevice;
    if (consumeFault(FaultKind::Allocation))
        return status::kInsufficientResources;
    auto* target = new TargetDevice(device, attributes, port);
    if (!target->valid()) {
        target->deleteObject();
        return status::kInsufficientResources;
    }
    *out = target;
    return status::kSuccess;
}

void TargetDevice::retrieveDeviceDescriptor(DeviceDescriptor& out) const { out = port_->deviceDescriptor(); }

Status TargetDevice::retrieveInformation(DeviceInformation& out) const
{
    out = DeviceInformation{};
    const auto& config = port_->configurationDescriptor();
    // Byte 7 is the configuration's bmAttributes, where 0x40 means self-powered and 0x20 means
    // remote wake. A descriptor of 7 bytes or fewer yields neither trait.
    uint8_t attributes = config.size() > 7 ? config[7] : 0;
    if (attributes & 0x40)
        out.traits |= kTraitSelfPowered;
    if (attributes & 0x20)
        out.traits |= kTraitRemoteWakeCapable;
    if (port_->highSpeed())
        out.traits |= kTraitAtHighSpeed;
    return status::kSuccess;
}

Status TargetDevice::retrieveConfigDescriptor(void* buffer, uint16_t* length) const
{
    const auto& config = port_->configurationDescriptor();
    auto total = static_cast<uint16_t>(config.size());
    if (!length)
        return status::kInvalidParameter;
    // A null buffer or a short length reports the needed size through *length and returns
    // kBufferTooSmall, so callers can size the buffer and call again.
    if (!buffer || *length < total) {
        *length = total;
        return status::kBufferTooSmall;
    }
    if (total > 0)
        std::memcpy(buffer, config.data(), total);
    *length = total;
    return status::kSuccess;
}

Status TargetDevice::queryString(char16_t* buffer, uint16_t* numCharacters, uint8_t index, uint16_t langId)
{
    requirePassive("reading a string descriptor");
    if (!numCharacters)
        return status::kInvalidParameter;
    if (consumeFault(FaultKind::ControlTransfer))
        return status::kUnsuccessful;
    bool gone = false;
    auto text = port_->string(index, langId, gone);
    if (gone)
        return status::kNoSuchDevice;
    if (!text)
        return status::kUnsuccessful; // the device stalls the request
    // A string descriptor holds at most 126 characters.
    size_t length = std::min<size_t>(text->size(), 126);
    // A null buffer asks only for the length.
    if (!buffer) {
        *numCharacters = static_cast<uint16_t>(length);
        return status::kSuccess;
    }
    // On truncation the full length is still reported. For example, 10 characters into room for 4
    // copies 8 bytes, sets *numCharacters to 10 and returns kBufferOverflow.
    size_t copy = std::min<size_t>(length, *numCharacters);
    std::memcpy(buffer, text->data(), copy * 2);
    *numCharacters = static_cast<uint16_t>(length);
    return copy < length ? status::kBufferOverflow : status::kSuccess;
}

Interface* TargetDevice::interface(uint8_t index) const
{
    return index < interfaces_.size() ? interfaces_[index].get() : nullptr;
}

// The order matters. Readers are disabled first, then the port drops its pipe list and cancels
// their work, then each target cancels its sent I/O. Only after that are the pipes destroyed, so
// the port never points at a freed Pipe.
void TargetDevice::dropPipes()
{
    std::vector<Pipe*> all;
    for (auto& i : interfaces_)
        for (auto& p : i->pipes_)
            all.push_back(p.get());
    // With no pipes, the port is left untouched.
    if (all.empty())
        return;
    for (Pipe* p : all)
        port_->activateReader(*p, false);
    port_->setPipes({});
    port_->cancelPipes(all);
    for (auto& i : interfaces_) {
        for (auto& p : i->pipes_)
            p->ioTarget().stop(IoTarget::StopAction::CancelSentIo);
        i->pipes_.clear();
        i->configuredSetting_ = 0;
    }
}

Status TargetDevice::selectConfig(const SelectConfigParams& params)
{
    requirePassive("selecting a configuration");
    if (!port_->present())
        return status::kNoSuchDevice;
    // Configuration changes are refused while any continuous reader is running, because dropPipes
    // would destroy a pipe whose reader is active.
    for (auto& i : interfaces_)
        for (auto& p : i->pipes_)
            if (p->readerConfigured() && p->ioTarget().state() == IoTarget::State::Started)
                return status::kInvalidDeviceState;
    if (params.type == SelectConfigParams::Type::Deconfigure) {
        if (consumeFault(FaultKind::ControlTransfer))
            return status::kUnsuccessful;
        dropPipes();
        configured_ = false;
        return port_->setConfiguration(0) ? status::kSuccess : status::kNoSuchDevice;
    }
    std::vector<uint8_t> settings(interfaces_.size(), 0);
    // With no pairs, every interface uses setting 0. Otherwise there must be exactly one pair per
    // interface, and each pair must name a known interface and a setting it has.
    if (!params.pairs.empty()) {
        if (params.pairs.size() != interfaces_.size())
            return status::kInvalidParameter;
        for (const SettingPair& pair : params.pairs) {
            auto it = std::find_if(interfaces_.begin(), interfaces_.end(),
                                   [&](const auto& i) { return i.get() == pair.interface; });
            if (it == interfaces_.end() || pair.settingIndex >= (*it)->settings_.size())
                return status::kInvalidParameter;
            settings[static_cast<size_t>(it - interfaces_.begin())] = pair.settingIndex;
        }
    }
    // Injected faults are consumed before dropPipes, so a simulated failure leaves the current
    // pipes in place.
    if (consumeFault(FaultKind::ControlTransfer))
        return status::kUnsuccessful;
    if (consumeFault(FaultKind::Allocation))
        return status::kInsufficientResources;
    dropPipes();
    const auto& config = port_->configurationDescriptor();
    // Byte 5 is bConfigurationValue. A shorter descriptor falls back to 1.
    uint8_t value = config.size() > 5 ? config[5] : 1;
    if (!port_->setConfiguration(value))
        return status::kNoSuchDevice;
    std::vector<Pipe*> all;
    for (size_t k = 0; k < interfaces_.size(); ++k) {
        Interface& i = *interfaces_[k];
        i.configuredSetting_ = settings[k];
        const Interface::Setting& setting = i.settings_[settings[k]];
        if (!port_->setInterface(i.number_, setting.descriptor.bAlternateSetting))
            return status::kNoSuchDevice;
        for (const auto& endpoint : setting.endpoints) {
            i.pipes_.push_back(std::unique_ptr<Pipe>(new Pipe(*port_, endpoint, settings[k])));
            all.push_back(i.pipes_.back().get());
        }
    }
    // The port receives the pipes only after every interface is set, and configured_ is raised
    // after that.
    port_->setPipes(std::move(all));
    configured_ = true;
    return status::kSuccess;
}

Status TargetDevice::sendControlTransferSync(const SetupPacket& setup, std::span<uint8_t> buffer, Ticks timeout,
                                             uint32_t* bytesTransferred)
{
    requirePassive("a synchronous control transfer");
    if (bytesTransferred)
        *bytesTransferred = 0;
    // wLength must fit in the buffer. Only the first wLength bytes are exposed to the transfer.
    if (setup.wLength > buffer.size())
        return status::kInvalidParameter;
    std::span<uint8_t> data = buffer.first(setup.wLength);
    if (consumeFault(FaultKind::ControlTransfer))
        return status::kUnsuccessful;
    if (!port_->present())
        return status::kNoSuchDevice;
    bool in = (setup.bmRequestType & 0x80) != 0;
    // Bits 5 and 6 set to zero mark a standard request. OUT requests and other standard requests
    // are refused here.
    if ((setup.bmRequestType & 0x60) == 0) {
        // Standard requests the bus answers from what it read at enumeration.
        std::vector<uint8_t> reply;
        if (in && setup.bRequest == kRequestGetStatus) {
            reply = {0, 0};
        } else if (in && setup.bRequest == kRequestGetDescriptor) {
            uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
            uint8_t index = static_cast<uint8_t>(setup.wValue);
            if (type == kDescriptorDevice) {
                const auto& raw = port_->deviceDescriptor().raw;
                reply.assign(raw.begin(), raw.end());
            } else if (type == kDescriptorConfiguration) {
                reply = port_->configurationDescriptor();
            } else if (type == kDescriptorString) {
                if (index == 0) {
                    // String index 0 is the language table: a 4-byte descriptor carrying a single
                    // language ID.
                    reply = {4, kDescriptorString, 0x09, 0x04};
                } else {
                    bool gone = false;
                    auto text = port_->string(index, setup.wIndex, gone);
                    if (gone)
                        return status::kNoSuchDevice;
                    if (!text)
                        return status::kUnsuccessful;
                    size_t chars = std::min<size_t>(text->size(), 126);
                    // The length byte is 2 + 2 × chars, followed by each UTF-16 unit, low byte
                    // first.
                    reply.push_back(static_cast<uint8_t>(2 + 2 * chars));
                    reply.push_back(kDescriptorString);
                    for (size_t c = 0; c < chars; ++c) {
                        reply.push_back(static_cast<uint8_t>((*text)[c]));
                        reply.push_back(static_cast<uint8_t>((*text)[c] >> 8));
                    }
                }
            } else {
                return status::kUnsuccessful;
            }
        } else {
            return status::kInvalidDeviceRequest;
        }
        // The reply is cut to wLength. For example, asking for 9 bytes of a 34-byte configuration
        // descriptor returns 9 bytes with success.
        size_t n = std::min(reply.size(), data.size());
        std::memcpy(data.data(), reply.data(), n);
        if (bytesTransferred)
            *bytesTransferred = static_cast<uint32_t>(n);
        return status::kSuccess;
    }
    bool gone = false;
    ControlResult result = port_->control(setup, data, gone);
    if (gone)
        return status::kNoSuchDevice;
    // A device that does not answer uses up the whole timeout on the kernel clock before returning
    // kIoTimeout.
    if (result.status == DeviceStatus::NoResponse) {
        kernelClock().waitUntil(kernelClock().now() + timeout);
        return status::kIoTimeout;
    }
    if (result.status != DeviceStatus::Ok)
        return statusFromDevice(result.status);
    if (bytesTransferred)
        *bytesTransferred = std::min<uint32_t>(result.length, static_cast<uint32_t>(data.size()));
    return status::kSuccess;
}

Status TargetDevice::retrieveCurrentFrameNumber(uint32_t* frame) const
{
    if (!port_->present())
        return status::kNoSuchDevice;
    *frame = static_cast<uint32_t>(port_->controller().currentFrame());
    return status::kSuccess;
}

// This returns the port's lower target, which is shared and is not any pipe's target.
IoTarget& TargetDevice::ioTarget() const { return port_->lowerTarget(); }

// Deleting the target takes all pipes out of the port first.
void TargetDevice::teardown() { dropPipes(); }

} // namespace kplat::usb
