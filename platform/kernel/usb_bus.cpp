/*
 * Simulates a USB host controller and its ports. HostController owns one shared Port per plugged
 * DeviceBackend and drives them from a kernel clock entry that fires at each 1 ms frame end. A
 * function driver's isochronous URB requests reach a Port through its StackTarget, are checked,
 * and are kept on a per-port schedule list sorted by start frame. Each tick runs processFrame for
 * every elapsed frame, which moves packets through the backend, and then deliver, which completes
 * finished requests and hands continuous-reader data to drivers. deliveryMutex_ is always taken
 * before mutex_, and readers_ changes only while both are held. A detached backend is flagged in
 * processFrame and unplugged later from a separate clock entry.
 */
#include "platform/kernel/usb_bus.h"

#include "platform/kernel/fault.h"
#include "platform/kernel/level.h"
#include "platform/kernel/usb_descriptors.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kplat::usb {

namespace {

// Any value outside the four listed cases falls back to kXactError.
int32_t usbdFromDevice(DeviceStatus s)
{
    switch (s) {
    case DeviceStatus::Ok: return usbd::kSuccess;
    case DeviceStatus::Stall: return usbd::kStallPid;
    case DeviceStatus::NoResponse: return usbd::kDeviceNotResponding;
    case DeviceStatus::Error: return usbd::kCrc;
    }
    return usbd::kXactError;
}

} // namespace

// The device's stack as its function driver's lower target.
class Port::StackTarget final : public IoTarget {
public:
    // Forwards submitted and withdrawn requests straight to the owning port, so the port itself
    // acts as the function driver's lower target.
    explicit StackTarget(Port& port) : port_(port) {}

protected:
    Status submit(Request& request) override { return port_.submit(request); }
    bool withdraw(Request& request) override { return port_.withdraw(request); }

private:
    Port& port_;
};

Port::Port(HostController& controller, uint32_t number, DeviceBackend& backend)
    : controller_(controller),
      number_(number),
      backend_(&backend),
      deviceDescriptor_(DeviceDescriptor::parse(backend.deviceDescriptor())),
      highSpeed_(backend.highSpeed()),
      stackTarget_(std::make_unique<StackTarget>(*this))
{
    // Keeps the backend's configuration blob but trims it to its wTotalLength field (bytes 2 and
    // 3, little-endian) when that is shorter. For example, a 64-byte blob claiming 39 bytes is cut
    // to 39, while a blob shorter than its claim is kept as is.
    auto config = backend.configurationDescriptor();
    configuration_.assign(config.begin(), config.end());
    if (configuration_.size() >= 4) {
        size_t total = static_cast<size_t>(configuration_[2] | configuration_[3] << 8);
        if (total < configuration_.size())
            configuration_.resize(total);
    }
}

IoTarget& Port::lowerTarget() { return *stackTarget_; }

bool Port::drives(const DeviceBackend& backend) const
{
    // Taken under mutex_ because unplugged clears backend_, after which the port drives no
    // backend.
    std::lock_guard lock(mutex_);
    return backend_ == &backend;
}

std::u16string Port::instancePath() const
{
    // Gives, for example, VID_1234&PID_ABCD#2. The text is ASCII, so widening each byte to
    // char16_t is enough.
    char text[48];
    std::snprintf(text, sizeof text, "VID_%04X&PID_%04X#%u", deviceDescriptor_.idVendor, deviceDescriptor_.idProduct,
                  number_);
    return std::u16string(text, text + std::strlen(text));
}

// Caller holds mutex_. The walk goes backward from the tail past every entry with a larger key.
// For example, with keys 5, 7, 7, 9 a new 7 lands between the second 7 and the 9.
void Port::scheduleLocked(Request& request)
{
    // Sorted by start frame; equal frames keep their order. New transfers
    // usually go last.
    Request* after = scheduleTail_;
    while (after && after->scheduleKey > request.scheduleKey)
        after = after->schedulePrev;
    request.schedulePrev = after;
    request.scheduleNext = after ? after->scheduleNext : scheduleHead_;
    if (request.scheduleNext)
        request.scheduleNext->schedulePrev = &request;
    else
        scheduleTail_ = &request;
    if (after)
        after->scheduleNext = &request;
    else
        scheduleHead_ = &request;
    request.onSchedule = true;
}

// Caller holds mutex_. Clearing the links and onSchedule lets withdraw and cancelPipes see that
// the request is off the list.
void Port::unscheduleLocked(Request& request)
{
    if (request.schedulePrev)
        request.schedulePrev->scheduleNext = request.scheduleNext;
    else
        scheduleHead_ = request.scheduleNext;
    if (request.scheduleNext)
        request.scheduleNext->schedulePrev = request.schedulePrev;
    else
        scheduleTail_ = request.schedulePrev;
    request.schedulePrev = request.scheduleNext = nullptr;
    request.onSchedule = false;
}

// Checks an isochronous URB, picks its start frame and queues it. From then on the schedule holds
// the request until processFrame, withdraw, cancelPipes or unplugged takes it off. Bad input
// returns an error at once. A start frame that is out of range or clashes still returns success,
// and the request is queued to complete with kBadStartFrame.
Status Port::submit(Request& request)
{
    auto* urb = static_cast<IsochUrb*>(request.urb());
    if (request.parameters().kind != RequestKind::Urb || !urb)
        return status::kInvalidDeviceRequest;
    if (urb->function != kUrbFunctionIsochTransfer)
        return status::kNotImplemented;
    uint32_t packets = urb->numberOfPackets;
    // Packets must fill whole frames: 8 per frame, at most 1024 packets. Both the URB's own length
    // and the request's URB memory must cover the 96-byte header plus 12 bytes per packet; for
    // example, 16 packets need 288 bytes.
    if (packets == 0 || packets % kPacketsPerFrame != 0 || packets > 1024 ||
        urb->length < isochUrbSize(packets) || isochUrbSize(packets) > request.urbCapacity())
        return status::kInvalidParameter;
    if (!urb->transferBuffer || urb->transferBufferLength == 0)
        return status::kInvalidParameter;
    {
        std::lock_guard lock(mutex_);
        if (!present_)
            return status::kNoSuchDevice;
        Pipe* pipe = urb->pipe;
        // The pipe is accepted only if it is among the pipes last given to setPipes.
        if (std::find(pipes_.begin(), pipes_.end(), pipe) == pipes_.end())
            return status::kInvalidParameter;
        const PipeInformation& info = pipe->information();
        if (info.pipeType != PipeType::Isochronous)
            return status::kInvalidParameter;
        bool in = (urb->transferFlags & kTransferDirectionIn) != 0;
        // The direction flag must agree with the endpoint address's direction bit (0x80 set means
        // IN).
        if (in != ((info.endpointAddress & 0x80) != 0))
            return status::kInvalidParameter;
        // Packet layout: IN packets lie at ascending offsets, OUT packets
        // follow one another without gaps; all inside the buffer.
        const IsochPacket* p = urb->packets();
        // For example, IN offsets 0, 192 and 384 in a 576-byte buffer pass, but an IN offset equal
        // to 576 fails because that packet would have no room. OUT packets (offset 0, length 100)
        // and (100, 50) pass, while a second offset of 120 fails as a gap.
        uint32_t end = 0;
        for (uint32_t i = 0; i < packets; ++i) {
            if (p[i].offset < end || p[i].offset > urb->transferBufferLength ||
                (in && p[i].offset == urb->transferBufferLength))
                return status::kInvalidParameter;
            if (!in) {
                if (i > 0 && p[i].offset != end)
                    return status::kInvalidParameter;
                if (uint64_t(p[i].offset) + p[i].length > urb->transferBufferLength)
                    return status::kInvalidParameter;
                end = p[i].offset + p[i].length;
            } else {
                end = p[i].offset;
            }
        }
        uint64_t frames = packets / kPacketsPerFrame;
        uint64_t current = controller_.currentFrame();
        int64_t delta;
        // ASAP starts at whichever is later: the frame after the current one, or just past the
        // last frame reserved by a pending, unfailed transfer on this pipe.
        if (urb->transferFlags & kStartIsoTransferAsap) {
            uint64_t next = current + 1;
            for (Request* r = scheduleHead_; r; r = r->scheduleNext)
                if (static_cast<IsochUrb*>(r->urb())->pipe == pipe && r->scheduleFailure == 0)
                    next = std::max<uint64_t>(next, r->scheduleKey + r->scheduleFrames);
            urb->startFrame = static_cast<uint32_t>(next);
            delta = static_cast<int64_t>(next - current);
        } else {
            // The driver's 32-bit startFrame is compared with the low 32 bits of the current
            // frame, so wrap-around still yields a small signed distance. For example, current
            // 0x1_00000005 and startFrame 3 give a delta of -2.
            delta = static_cast<int32_t>(urb->startFrame - static_cast<uint32_t>(current));
        }
        uint64_t start = static_cast<uint64_t>(static_cast<int64_t>(current) + delta);
        request.scheduleFailure = 0;
        request.scheduleUsbdFailure = 0;
        request.scheduleFrames = static_cast<uint32_t>(frames);
        // A start in the past, or more than 1024 frames ahead, is rejected, and so is any overlap
        // with a pending transfer on the same pipe. For example, a transfer at frame 100 for 2
        // frames holds frames 100 and 101, so a new start at 101 clashes while one at 102 does
        // not.
        bool bad = delta < 0 || delta > int64_t(kSchedulingWindowFrames);
        // Two transfers of one endpoint cannot share a frame.
        for (Request* r = scheduleHead_; r && !bad; r = r->scheduleNext) {
            if (r->scheduleFailure || static_cast<IsochUrb*>(r->urb())->pipe != pipe)
                continue;
            bad = start < r->scheduleKey + r->scheduleFrames && r->scheduleKey < start + frames;
        }
        if (bad) {
            request.scheduleFailure = status::kUnsuccessful;
            request.scheduleUsbdFailure = usbd::kBadStartFrame;
            // Key 0 sorts the request to the head of the list. processFrame then sees its
            // scheduleFailure and moves it to the done list without touching the backend.
            request.scheduleKey = 0; // completes first, at the next frame
        } else {
            request.scheduleKey = start;
        }
        urb->status = 0;
        urb->errorCount = 0;
        scheduleLocked(request);
    }
    // Called after mutex_ is released. plug takes the controller lock and then this lock through
    // drives, so taking them in the reverse order here could deadlock.
    controller_.ensureTicking();
    return status::kSuccess;
}

bool Port::withdraw(Request& request)
{
    std::lock_guard lock(mutex_);
    // Returns false once the request has left the schedule, for example after moving to the done
    // list. This method only unlinks the request and does not finish it.
    if (!request.onSchedule)
        return false;
    unscheduleLocked(request);
    return true;
}

// An empty span cancels every scheduled request on the port. Matches are gathered under the lock
// and finished after it is released, each with kCancelled. Requests already on the done list are
// left alone.
void Port::cancelPipes(std::span<Pipe* const> pipes)
{
    Request* head = nullptr;
    {
        std::lock_guard lock(mutex_);
        for (Request* r = scheduleHead_; r;) {
            Request* next = r->scheduleNext;
            Pipe* pipe = static_cast<IsochUrb*>(r->urb())->pipe;
            if (pipes.empty() || std::find(pipes.begin(), pipes.end(), pipe) != pipes.end()) {
                unscheduleLocked(*r);
                r->doneNext = head;
                head = r;
            }
            r = next;
        }
    }
    while (head) {
        Request* r = head;
        head = r->doneNext;
        static_cast<IsochUrb*>(r->urb())->status = usbd::kCancelled;
        r->target()->finish(*r, status::kCancelled, 0, usbd::kCancelled);
    }
}

void Port::setPipes(std::vector<Pipe*> pipes)
{
    // Taking deliveryMutex_ first waits out any deliver loop still calling into the old pipes.
    // Pending reader data is dropped wholesale because it may point at pipes that were removed.
    std::lock_guard delivery(deliveryMutex_);
    std::lock_guard lock(mutex_);
    pipes_ = std::move(pipes);
    std::erase_if(readers_, [&](Pipe* p) { return std::find(pipes_.begin(), pipes_.end(), p) == pipes_.end(); });
    readerData_.clear();
}

// Adds or removes a pipe among the readers polled each frame. Each processFrame appends at most
// one entry per reader, and deliver swaps the two vectors, so reserving both to the reader count
// lets those appends usually avoid allocating.
void Port::activateReader(Pipe& pipe, bool active)
{
    {
        std::lock_guard delivery(deliveryMutex_);
        std::lock_guard lock(mutex_);
        auto it = std::find(readers_.begin(), readers_.end(), &pipe);
        if (active && it == readers_.end()) {
            readers_.push_back(&pipe);
            readerData_.reserve(readers_.size());
            delivering_.reserve(readers_.size());
        } else if (!active && it != readers_.end()) {
            readers_.erase(it);
            std::erase_if(readerData_, [&](const ReaderData& d) { return d.pipe == &pipe; });
        }
    }
    // Started after the locks are released, for the same lock-order reason as in submit.
    if (active)
        controller_.ensureTicking();
}

ControlResult Port::control(const SetupPacket& setup, std::span<uint8_t> data, bool& gone)
{
    // Holding mutex_ across the backend call keeps unplugged from clearing backend_ mid-transfer.
    // gone is written only when the device has left; otherwise the caller's value is untouched.
    std::lock_guard lock(mutex_);
    if (!present_ || !backend_->attached()) {
        gone = true;
        return {DeviceStatus::NoResponse, 0};
    }
    return backend_->controlTransfer(setup, data);
}

std::optional<std::u16string> Port::string(uint8_t index, uint16_t langId, bool& gone)
{
    std::lock_guard lock(mutex_);
    if (!present_ || !backend_->attached()) {
        gone = true;
        return std::nullopt;
    }
    return backend_->stringDescriptor(index, langId);
}

// Returns false only when the port is no longer present; the backend's own outcome is not
// reported.
bool Port::setConfiguration(uint8_t value)
{
    std::lock_guard lock(mutex_);
    if (!present_)
        return false;
    backend_->setConfiguration(value);
    return true;
}

bool Port::setInterface(uint8_t number, uint8_t alternate)
{
    std::lock_guard lock(mutex_);
    if (!present_)
        return false;
    backend_->setInterface(number, alternate);
    return true;
}

// Reads the atomic without mutex_. tick calls this while holding the controller lock, and taking
// the port lock there would invert the lock order used by plug.
bool Port::busy() const
{
    // A present device keeps the frame clock running: its port is watched.
    return present_.load(std::memory_order_acquire);
}

// Runs one 1 ms frame for this port. A detached backend only sets detachPending_, and later frames
// are skipped until the controller unplugs the port. Scheduled requests are served in key order,
// stopping at the first whose start is still ahead. Frame f of a transfer starting at s covers
// packets (f-s)*8 through (f-s)*8+7, and packet k of that frame uses microframe f*8+k.
void Port::processFrame(uint64_t frame)
{
    std::lock_guard lock(mutex_);
    if (!present_ || detachPending_)
        return;
    if (!backend_->attached()) {
        detachPending_.store(true, std::memory_order_release);
        return;
    }
    for (Request* r = scheduleHead_; r;) {
        Request* next = r->scheduleNext;
        // Requests that failed at submit go to the done list on the first frame processed,
        // whatever their key.
        bool done = r->scheduleFailure != 0;
        if (!done) {
            if (r->scheduleKey > frame)
                break;
            auto* urb = static_cast<IsochUrb*>(r->urb());
            const PipeInformation& info = urb->pipe->information();
            uint8_t endpoint = info.endpointAddress;
            auto* buffer = static_cast<uint8_t*>(urb->transferBuffer);
            IsochPacket* packets = urb->packets();
            uint32_t n = urb->numberOfPackets;
            uint32_t first = static_cast<uint32_t>(frame - r->scheduleKey) * kPacketsPerFrame;
            bool in = (urb->transferFlags & kTransferDirectionIn) != 0;
            for (uint32_t k = 0; k < kPacketsPerFrame && first + k < n; ++k) {
                uint32_t i = first + k;
                IsochPacket& packet = packets[i];
                uint64_t microframe = frame * kPacketsPerFrame + k;
                if (in) {
                    // An IN packet may fill the space up to the next packet's offset, or up to the
                    // buffer end for the last packet, capped at the endpoint's maximum packet
                    // size. For example, offsets 0 and 1024 with a maximum of 512 give room 512.
                    // The reported length is clamped to that room.
                    uint32_t limit = (i + 1 < n ? packets[i + 1].offset : urb->transferBufferLength) - packet.offset;
                    uint32_t room = std::min(limit, info.maximumPacketSize);
                    IsochPacketResult result =
                        backend_->isochIn(endpoint, microframe, std::span<uint8_t>(buffer + packet.offset, room));
                    packet.length = std::min(result.length, room);
                    packet.status = usbdFromDevice(result.status);
                } else if (packet.length > info.maximumPacketSize) {
                    packet.status = usbd::kBabbleDetected;
                } else {
                    IsochPacketResult result = backend_->isochOut(
                        endpoint, microframe, std::span<const uint8_t>(buffer + packet.offset, packet.length));
                    packet.status = usbdFromDevice(result.status);
                }
            }
            // A transfer is done once its last frame has run: start 100 over 2 frames finishes
            // when frame 101 is processed. Done requests are appended, so deliver finishes them in
            // completion order.
            done = frame + 1 >= r->scheduleKey + r->scheduleFrames;
        }
        if (done) {
            unscheduleLocked(*r);
            r->doneNext = nullptr;
            if (doneTail_)
                doneTail_->doneNext = r;
            else
                doneHead_ = r;
            doneTail_ = r;
        }
        r = next;
    }
    // Each active reader is polled once per frame, and its message is copied in after headerLength
    // bytes of the pipe's reader buffer. A message longer than transferLength is truncated in the
    // buffer but recorded with length SIZE_MAX, so deliver reports babble instead of data.
    for (Pipe* pipe : readers_) {
        auto message = backend_->interruptIn(pipe->information().endpointAddress);
        if (!message)
            continue;
        auto& buffer = pipe->readerBuffer();
        const auto& reader = pipe->reader();
        size_t length = std::min(message->size(), reader.transferLength);
        if (length > 0) // an empty message has no bytes (and may have no storage)
            std::memcpy(buffer.data() + reader.headerLength, message->data(), length);
        readerData_.push_back({pipe, message->size() > reader.transferLength ? SIZE_MAX : length});
    }
}

// Runs without mutex_. Schedule failures mark every packet not accessed. When consumeFault reports
// an IsochTransfer fault, the whole transfer fails and IN lengths are zeroed. Otherwise only
// error-free packets count toward bytes, and the request fails only when every packet failed; for
// example, 16 packets with 3 errors succeed with errorCount 3.
void Port::finishDone(Request* head)
{
    while (head) {
        Request* r = head;
        head = r->doneNext;
        auto* urb = static_cast<IsochUrb*>(r->urb());
        Status s = status::kSuccess;
        uint64_t bytes = 0;
        if (r->scheduleFailure) {
            s = r->scheduleFailure;
            urb->status = r->scheduleUsbdFailure;
            for (uint32_t i = 0; i < urb->numberOfPackets; ++i)
                urb->packets()[i].status = usbd::kNotAccessed;
        } else if (consumeFault(FaultKind::IsochTransfer)) {
            s = status::kUnsuccessful;
            urb->status = usbd::kIsochRequestFailed;
            for (uint32_t i = 0; i < urb->numberOfPackets; ++i) {
                urb->packets()[i].status = usbd::kXactError;
                if (urb->transferFlags & kTransferDirectionIn)
                    urb->packets()[i].length = 0;
            }
            urb->errorCount = urb->numberOfPackets;
        } else {
            uint32_t errors = 0;
            for (uint32_t i = 0; i < urb->numberOfPackets; ++i) {
                const IsochPacket& packet = urb->packets()[i];
                if (usbd::isError(packet.status))
                    ++errors;
                else
                    bytes += packet.length;
            }
            urb->errorCount = errors;
            if (errors == urb->numberOfPackets) {
                s = status::kUnsuccessful;
                urb->status = usbd::kIsochRequestFailed;
            } else {
                urb->status = usbd::kSuccess;
            }
        }
        r->target()->finish(*r, s, bytes, urb->status);
    }
}

void Port::deliver()
{
    Request* done;
    {
        std::lock_guard lock(mutex_);
        // The done list is detached under the lock, and its requests are finished after the lock
        // is released.
        done = doneHead_;
        doneHead_ = doneTail_ = nullptr;
    }
    finishDone(done);
    std::lock_guard delivery(deliveryMutex_);
    {
        std::lock_guard lock(mutex_);
        if (readerData_.empty())
            return;
        // Swapping lets processFrame keep appending to readerData_ under mutex_ while the
        // callbacks run with only deliveryMutex_ held. Holding deliveryMutex_ keeps setPipes,
        // activateReader and unplugged from changing the readers mid-loop.
        delivering_.swap(readerData_);
    }
    ScopedLevel level(Level::Dispatch);
    for (const ReaderData& d : delivering_) {
        const auto& reader = d.pipe->reader();
        if (d.length == SIZE_MAX) {
            if (reader.readersFailed)
                reader.readersFailed(*d.pipe, status::kUnsuccessful, usbd::kBabbleDetected, reader.context);
            continue;
        }
        // When consumeFault reports a fault and the driver has a failure callback, the read is
        // reported as a transaction error instead of its data. Without a failure callback the data
        // is delivered as usual.
        if (consumeFault(FaultKind::IsochTransfer) && reader.readersFailed) {
            reader.readersFailed(*d.pipe, status::kUnsuccessful, usbd::kXactError, reader.context);
            continue;
        }
        reader.readersComplete(*d.pipe, d.pipe->readerBuffer().data() + reader.headerLength, d.length,
                               reader.context);
    }
    delivering_.clear();
}

// Marks the port gone and joins the done list and the schedule into one chain, done entries first.
// Every request in that chain, including ones whose transfer already ran, is then finished with
// kNoSuchDevice and kDeviceGone. Holding deliveryMutex_ first waits for any running deliver to
// end.
void Port::unplugged()
{
    Request* head = nullptr;
    Request* tail = nullptr;
    {
        std::lock_guard delivery(deliveryMutex_);
        std::lock_guard lock(mutex_);
        present_.store(false, std::memory_order_release);
        backend_ = nullptr;
        readers_.clear();
        readerData_.clear();
        for (Request* r = scheduleHead_; r;) {
            Request* next = r->scheduleNext;
            unscheduleLocked(*r);
            r->doneNext = nullptr;
            (tail ? tail->doneNext : head) = r;
            tail = r;
            r = next;
        }
        if (doneTail_) {
            doneTail_->doneNext = head;
            head = doneHead_;
            doneHead_ = doneTail_ = nullptr;
        }
    }
    stackTarget_->markGone();
    ScopedLevel level(Level::Dispatch);
    while (head) {
        Request* r = head;
        head = r->doneNext;
        static_cast<IsochUrb*>(r->urb())->status = usbd::kDeviceGone;
        r->target()->finish(*r, status::kNoSuchDevice, 0, usbd::kDeviceGone);
    }
}

// --- host controller -------------------------------------------------------------

HostController::HostController(uint32_t firstFrame)
    : startTicks_(kernelClock().now() / kTicksPerMs * kTicksPerMs), firstFrame_(firstFrame)
{
    // startTicks_ is rounded down to a whole millisecond so frame boundaries fall on millisecond
    // ticks. Both clock entries reach this controller through owner.
    tick_.owner = this;
    tick_.setFire(&HostController::onTick);
    removal_.owner = this;
    removal_.setFire(&HostController::onRemoval);
}

HostController::~HostController()
{
    // Port numbers are copied under the lock because unplug takes mutex_ itself. Unplugging first
    // finishes every port's requests before the clock entries are cancelled.
    std::vector<uint32_t> numbers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& slot : ports_)
            numbers.push_back(slot.port->number());
    }
    for (uint32_t n : numbers)
        unplug(n);
    kernelClock().cancelAndWait(removal_);
    kernelClock().cancelAndWait(tick_);
}

// Frames count whole milliseconds since startTicks_, offset by firstFrame_. frameEnd(f) is the
// tick at which frame f is over; for example, with firstFrame 0, frame 3 ends 4 ms after the
// start.
uint64_t HostController::currentFrame() const { return firstFrame_ + (kernelClock().now() - startTicks_) / kTicksPerMs; }

Ticks HostController::frameEnd(uint64_t frame) const { return startTicks_ + (frame - firstFrame_ + 1) * kTicksPerMs; }

uint32_t HostController::plug(DeviceBackend& device)
{
    // The port is created and recorded before the pnp arrival call, which runs without the lock.
    // Until its node is stored, node(number) returns 0.
    requirePassive("plugging a device");
    std::shared_ptr<Port> port;
    {
        std::lock_guard lock(mutex_);
        for (const auto& slot : ports_)
            if (slot.port->drives(device))
                violation("plugging a device that is already plugged in");
        port = std::make_shared<Port>(*this, nextPort_++, device);
        ports_.push_back({port, 0});
    }
    pnp::NodeId node = pnp::deviceArrived(port);
    {
        std::lock_guard lock(mutex_);
        for (auto& slot : ports_)
            if (slot.port == port)
                slot.node = node;
    }
    ensureTicking();
    return port->number();
}

void HostController::unplug(uint32_t number)
{
    // An unknown number is ignored. The slot is removed under the lock so that later tick
    // snapshots omit it. The port is then unplugged, and surprise removal is reported only if pnp
    // had given it a node.
    requirePassive("unplugging a device");
    std::shared_ptr<Port> port;
    pnp::NodeId node = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(ports_.begin(), ports_.end(), [&](const Slot& s) { return s.port->number() == number; });
        if (it == ports_.end())
            return;
        port = it->port;
        node = it->node;
        ports_.erase(it);
    }
    port->unplugged();
    if (node)
        pnp::surpriseRemoved(node);
}

pnp::NodeId HostController::node(uint32_t number) const
{
    std::lock_guard lock(mutex_);
    for (const auto& slot : ports_)
        if (slot.port->number() == number)
            return slot.node;
    return 0;
}

Device* HostController::device(uint32_t number) const { return pnp::deviceOf(node(number)); }

void HostController::ensureTicking()
{
    std::lock_guard lock(mutex_);
    if (ticking_)
        return;
    // lastProcessed_ is set to current-1, so the first tick starts at the current frame and skips
    // frames that passed while the clock was idle.
    ticking_ = true;
    uint64_t current = currentFrame();
    lastProcessed_ = current - 1;
    kernelClock().schedule(tick_, frameEnd(current));
}

void HostController::onTick(ClockEntry& entry) { static_cast<Tick&>(entry).owner->tick(); }

void HostController::onRemoval(ClockEntry& entry)
{
    HostController& controller = *static_cast<Tick&>(entry).owner;
    // Numbers are gathered under the lock and unplugged after it is released, because unplug takes
    // mutex_ itself.
    std::vector<uint32_t> pulled;
    {
        std::lock_guard lock(controller.mutex_);
        for (const auto& slot : controller.ports_)
            if (slot.port->detachPending())
                pulled.push_back(slot.port->number());
    }
    for (uint32_t number : pulled)
        controller.unplug(number);
}

void HostController::tick()
{
    uint64_t last;
    uint64_t first;
    // The snapshot holds shared_ptr copies, so ports unplugged mid-tick stay alive until keep is
    // cleared. scratch_ keeps its storage from one tick to the next.
    std::vector<std::shared_ptr<Port>>& keep = scratch_;
    {
        std::lock_guard lock(mutex_);
        for (const auto& slot : ports_)
            keep.push_back(slot.port);
        last = currentFrame() - 1;
        first = lastProcessed_ + 1;
    }
    // A late tick catches up. For example, with lastProcessed_ at 10 and the current frame at 14,
    // frames 11 to 13 run here.
    for (uint64_t frame = first; frame <= last; ++frame) {
        for (const auto& port : keep) {
            port->processFrame(frame);
            port->deliver();
        }
    }
    bool pulled = false;
    for (const auto& port : keep)
        pulled = pulled || port->detachPending();
    keep.clear();
    // Detached ports are unplugged from the removal entry, scheduled for now, rather than from
    // this tick.
    if (pulled)
        kernelClock().schedule(removal_, kernelClock().now());
    std::lock_guard lock(mutex_);
    lastProcessed_ = std::max(lastProcessed_, last);
    bool busy = false;
    for (const auto& slot : ports_)
        busy = busy || slot.port->busy();
    // The tick is rearmed only while some port is present; otherwise ticking_ is cleared so that
    // the next ensureTicking restarts it.
    if (busy)
        kernelClock().schedule(tick_, frameEnd(currentFrame()));
    else
        ticking_ = false;
}

} // namespace kplat::usb
