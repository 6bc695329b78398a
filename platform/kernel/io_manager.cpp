/*
 * Keeps one process-wide registry of the loaded driver, the started devices (nodes) and their
 * device interfaces, all guarded by a single recursive mutex. The PnP functions drive each device
 * through the driver's add, prepare-hardware, D0 entry/exit and release callbacks and record its
 * node state, while the I/O functions resolve a symbolic link to an enabled interface, open a file
 * on its device and send buffered control requests through it. Open files and requests in flight
 * are counted under the same mutex: a removed device is deleted only when its last file closes,
 * and a close waits until no control call is still running.
 */
#include "platform/kernel/io_manager.h"

#include "platform/kernel/exception.h"
#include "platform/kernel/fault.h"
#include "platform/kernel/level.h"
#include "platform/kernel/process_notify.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

namespace kplat {

namespace {

// One registered interface; it is found by its lower-cased key, and only an enabled entry is
// listed or opened.
struct InterfaceEntry {
    std::u16string link;
    std::u16string key; // lower case, for matching
    Guid interfaceClass;
    Device* device = nullptr;
    bool enabled = false;
};

enum class NodeState : uint8_t { Working, LowPower, Removed };

// A started device; openFiles holds a Removed node in the map until the last file on it is closed.
struct Node {
    std::shared_ptr<BusDevice> bus;
    Device* device = nullptr;
    NodeState state = NodeState::Working;
    size_t openFiles = 0;
};

// The mutex is recursive because functions holding it call others that take it again on the same
// thread, as deviceArrived does with setDeviceInterfacesEnabled.
struct Manager {
    std::recursive_mutex mutex;
    std::condition_variable_any changed;
    std::unique_ptr<DriverObject> driverObject;
    std::vector<InterfaceEntry> interfaces;
    std::map<pnp::NodeId, Node> nodes;
    // Starts at 1 because deviceArrived returns 0 for a device that did not start.
    pnp::NodeId nextNode = 1;
    Status lastStart = status::kSuccess;
};

Manager& manager()
{
    static Manager instance;
    return instance;
}

// Lowers ASCII A-Z only; any other character is kept as it is.
std::u16string lowered(const std::u16string& text)
{
    std::u16string out = text;
    for (auto& c : out)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

std::u16string guidText(const Guid& g)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.data1, g.data2,
                  g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                  g.data4[7]);
    // The pattern yields exactly 38 characters: braces, 8+4+4+4+12 hex digits and four dashes, so
    // the terminator is left out.
    return std::u16string(text, text + 38);
}

// Linear search by device pointer; it also finds nodes in the Removed state.
Node* nodeOfDevice(Manager& m, Device& device)
{
    for (auto& [id, node] : m.nodes)
        if (node.device == &device)
            return &node;
    return nullptr;
}

// Under the manager's lock: the node of a device not yet removed, or null.
Node* liveNode(Manager& m, pnp::NodeId id)
{
    auto it = m.nodes.find(id);
    return it == m.nodes.end() || it->second.state == NodeState::Removed ? nullptr : &it->second;
}

// Tears the device down after its hardware is released, once no file is open.
void destroyIfUnused(Manager& m, pnp::NodeId id)
{
    auto it = m.nodes.find(id);
    if (it == m.nodes.end() || it->second.state != NodeState::Removed || it->second.openFiles > 0)
        return;
    Device* device = it->second.device;
    // The node is erased before the device is deleted, so nodeOfDevice and deviceOf stop returning
    // the device being deleted.
    m.nodes.erase(it);
    device->deleteObject();
}

// Used on the start failure paths in deviceArrived: release hardware, if set, runs before the
// device and its children are deleted.
void releaseAndDelete(Device& device)
{
    if (auto release = device.pnpCallbacks().releaseHardware)
        release(device);
    device.deleteObject();
}

} // namespace

namespace io {

namespace {
// Fills in the current process when the caller gave none, and takes the id from that process when
// the id is 0.
Caller withProcess(const Caller& caller)
{
    Caller out = caller;
    if (!out.process)
        out.process = ob::Process::currentRef();
    if (out.processId == 0)
        out.processId = out.process->id();
    return out;
}
} // namespace

// Shared by every FileRef to one open; closed stops new control calls, and inFlight counts those
// still running so closeFile can wait for them.
class OpenFile {
public:
    FileObject* file = nullptr;
    Device* device = nullptr;
    pnp::NodeId node = 0;
    bool closed = false;
    size_t inFlight = 0;
};

std::u16string registerDeviceInterface(Device& device, const Guid& interfaceClass, const char16_t* referenceString)
{
    Manager& m = manager();
    std::lock_guard lock(m.mutex);
    // Appended piece by piece: GCC 12 at -O3 misreads chained u16 concatenation.
    std::u16string link(u"\\\\?\\usb#");
    link.append(lowered(device.busDevice().instancePath()));
    link.push_back(u'#');
    link.append(guidText(interfaceClass));
    if (referenceString) {
        link.push_back(u'\\');
        link.append(referenceString);
    }
    // Registered disabled: it cannot be listed or opened until setDeviceInterfacesEnabled turns it
    // on, which deviceArrived does after D0 entry.
    m.interfaces.push_back({link, lowered(link), interfaceClass, &device, false});
    return link;
}

void unregisterDeviceInterface(const std::u16string& symbolicLink)
{
    Manager& m = manager();
    std::lock_guard lock(m.mutex);
    // Matches the link exactly, case included, unlike openDeviceInterface, which compares
    // lower-cased keys.
    std::erase_if(m.interfaces, [&](const InterfaceEntry& e) { return e.link == symbolicLink; });
}

void setDeviceInterfacesEnabled(Device& device, bool enabled)
{
    Manager& m = manager();
    std::lock_guard lock(m.mutex);
    for (auto& e : m.interfaces)
        if (e.device == &device)
            e.enabled = enabled;
}

std::vector<std::u16string> deviceInterfaces(const Guid& interfaceClass)
{
    Manager& m = manager();
    std::lock_guard lock(m.mutex);
    std::vector<std::u16string> out;
    for (const auto& e : m.interfaces)
        if (e.enabled && e.interfaceClass == interfaceClass)
            out.push_back(e.link);
    return out;
}

Status openDeviceInterface(const std::u16string& symbolicLink, const Caller& given, FileRef& out)
{
    const Caller caller = withProcess(given);
    requirePassive("opening a device");
    out.reset();
    Manager& m = manager();
    auto open = std::make_shared<OpenFile>();
    {
        std::lock_guard lock(m.mutex);
        // Case-insensitive lookup: the link is lowered the same way as the stored key.
        std::u16string key = lowered(symbolicLink);
        auto it = std::find_if(m.interfaces.begin(), m.interfaces.end(),
                               [&](const InterfaceEntry& e) { return e.key == key; });
        if (it == m.interfaces.end() || !it->enabled)
            return status::kObjectNameNotFound;
        Node* node = nodeOfDevice(m, *it->device);
        if (!node || node->state == NodeState::Removed)
            return status::kNoSuchDevice;
        if (consumeFault(FaultKind::Allocation))
            return status::kInsufficientResources;
        open->device = it->device;
        // Recovers the node's id from its address, since nodeOfDevice returns only the node.
        for (auto& [id, n] : m.nodes)
            if (&n == node)
                open->node = id;
        ++node->openFiles; // keeps the device while the driver runs its create callback
    }
    Device& device = *open->device;
    open->file = FileObject::create(device, caller);
    // A null file object counts as an allocation failure; the create callback, if any, then
    // decides the status through the request it completes.
    Status s = open->file ? status::kSuccess : status::kInsufficientResources;
    if (open->file && device.fileConfig().fileCreate) {
        Request* request = Request::createIo({RequestKind::Create, 0, 0, 0}, nullptr, open->file, caller);
        runDriverCallback("the file create callback",
                          [&] { device.fileConfig().fileCreate(device, *request, *open->file); });
        request->waitIoCompleted();
        s = request->status();
        request->deleteObject();
    }
    // Any failure deletes the file object and gives back the open count taken above, which may
    // delete a device removed meanwhile.
    if (failed(s)) {
        if (open->file)
            open->file->deleteObject();
        std::lock_guard lock(m.mutex);
        --m.nodes[open->node].openFiles;
        destroyIfUnused(m, open->node);
        return s;
    }
    out = open;
    return status::kSuccess;
}

Status deviceIoControl(const FileRef& file, uint32_t ioControlCode, const void* input, uint32_t inputLength,
                       void* output, uint32_t outputLength, uint32_t* bytesReturned, const Caller& given)
{
    const Caller caller = withProcess(given);
    requirePassive("device I/O control");
    // Zeroed first, so every failure path reports no bytes.
    if (bytesReturned)
        *bytesReturned = 0;
    Manager& m = manager();
    {
        std::lock_guard lock(m.mutex);
        if (!file || file->closed)
            return status::kInvalidHandle;
        // Counted under the lock after the closed check, so a close that has already marked the
        // file never waits on this call.
        ++file->inFlight;
    }
    // Uncounted also when a violation is thrown through here, so that the
    // close of the file does not wait for it.
    struct InFlight {
        Manager& m;
        OpenFile& file;
        ~InFlight()
        {
            std::lock_guard lock(m.mutex);
            --file.inFlight;
            m.changed.notify_all();
        }
    } inFlight{m, *file};
    Status s;
    uint64_t information = 0;
    // The low two bits of the code are the transfer method; for example controlCode(0x22, 0x800,
    // kMethodBuffered, kFileAnyAccess) is 0x222000, whose low bits are 0.
    if ((ioControlCode & 3) != kMethodBuffered) {
        s = status::kNotImplemented;
    } else if ((inputLength && !input) || (outputLength && !output)) {
        s = status::kInvalidParameter;
    } else {
        // One buffer serves both directions, sized for the larger one: input 8 and output 64 give
        // 64 bytes, the first 8 holding the input.
        std::vector<uint8_t> systemBuffer(std::max(inputLength, outputLength));
        if (inputLength)
            std::memcpy(systemBuffer.data(), input, inputLength);
        Request* request =
            Request::createIo({RequestKind::DeviceControl, ioControlCode, inputLength, outputLength},
                              systemBuffer.empty() ? nullptr : systemBuffer.data(), file->file, caller);
        Device& device = *file->device;
        if (auto hook = device.inCallerContextCallback()) {
            runDriverCallback("the in-caller-context callback", [&] { hook(device, *request); });
        } else {
            // A request the queue refuses is completed here with the refusal, so the wait below
            // still returns.
            Status queued = device.enqueueRequest(*request);
            if (failed(queued))
                request->complete(queued);
        }
        request->waitIoCompleted();
        s = request->status();
        information = request->information();
        request->deleteObject();
        if (!failed(s)) {
            // Copies no more than the caller's output length: information 100 with outputLength 64
            // copies 64 bytes and reports 64.
            uint64_t copy = std::min<uint64_t>(information, outputLength);
            if (copy)
                std::memcpy(output, systemBuffer.data(), copy);
            if (bytesReturned)
                *bytesReturned = static_cast<uint32_t>(copy);
        }
    }
    return s;
}

Status closeFile(const FileRef& file)
{
    requirePassive("closing a file");
    Manager& m = manager();
    {
        std::lock_guard lock(m.mutex);
        if (!file || file->closed)
            return status::kInvalidHandle;
        // Set before the cleanup callback, so control calls started from here on fail with
        // kInvalidHandle.
        file->closed = true;
    }
    Device& device = *file->device;
    if (auto cleanup = device.fileConfig().fileCleanup)
        runDriverCallback("the file cleanup callback", [&] { cleanup(*file->file); });
    {
        std::unique_lock lock(m.mutex);
        // Woken by each finishing control call; close callback and deletion of the file object
        // wait until none is in flight.
        m.changed.wait(lock, [&] { return file->inFlight == 0; });
    }
    if (auto close = device.fileConfig().fileClose)
        close(*file->file);
    file->file->deleteObject();
    file->file = nullptr;
    std::lock_guard lock(m.mutex);
    // Dropping the open count lets a device already removed be deleted now.
    --m.nodes[file->node].openFiles;
    destroyIfUnused(m, file->node);
    return status::kSuccess;
}

} // namespace io

namespace pnp {

Status loadDriver(DriverEntry entry, const std::u16string& serviceName)
{
    requirePassive("loading a driver");
    Manager& m = manager();
    std::lock_guard lock(m.mutex);
    if (m.driverObject)
        violation("a driver is already loaded");
    auto object = std::make_unique<DriverObject>(serviceName);
    // The driver entry receives this path with the service name appended.
    std::u16string registryPath(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\");
    registryPath.append(serviceName);
    Status s = entry(*object, registryPath);
    // On failure any framework driver the entry created is deleted, and the driver object is freed
    // when the unique_ptr goes out of scope.
    if (failed(s)) {
        if (object->driver())
            object->driver()->deleteObject();
        return s;
    }
    if (!object->driver())
        violation("a driver entry succeeded without creating its framework driver");
    m.driverObject = std::move(object);
    return status::kSuccess;
}

void unloadDriver()
{
    Manager& m = manager();
    std::lock_guard lock(m.mutex);
    if (!m.driverObject)
        return;
    // Every node, including Removed ones still waiting for files to close, must be gone first.
    if (!m.nodes.empty())
        violation("unloading a driver that still has devices");
    Driver* driver = m.driverObject->driver();
    if (driver) {
        if (auto unload = driver->config().unload)
            unload(*driver);
        // The routine's code goes with the driver; a later process would call into nothing.
        if (processNotifyRoutineCount() != 0)
            violation("unloading a driver that left a process notify routine registered");
        driver->deleteObject();
    }
    m.driverObject.reset();
}

bool driverLoaded()
{
    Manager& m = manager();
    std::lock_guard lock(m.mutex);
    return m.driverObject != nullptr;
}

NodeId deviceArrived(std::shared_ptr<BusDevice> bus)
{
    requirePassive("starting a device");
    Manager& m = manager();
    std::lock_guard lock(m.mutex);
    if (!m.driverObject || !m.driverObject->driver()) {
        m.lastStart = status::kNoSuchDevice;
        return 0;
    }
    Driver& driver = *m.driverObject->driver();
    DeviceInit init(driver, std::move(bus));
    // Runs under the manager lock, so interfaces the callback registers take the lock recursively;
    // no device-add callback counts as kNotImplemented.
    Status s = driver.config().deviceAdd ? driver.config().deviceAdd(driver, init) : status::kNotImplemented;
    Device* device = init.createdDevice();
    if (succeeded(s) && !device)
        violation("device add succeeded without creating a device");
    if (failed(s)) {
        if (device)
            device->deleteObject();
        m.lastStart = s;
        return 0;
    }
    const PnpPowerCallbacks& cb = device->pnpCallbacks();
    // Start order is prepare hardware, then D0 entry from D3Final; a failure at either step runs
    // release hardware and deletes the device, and its status goes to lastStart.
    if (cb.prepareHardware) {
        s = cb.prepareHardware(*device);
        if (failed(s)) {
            releaseAndDelete(*device);
            m.lastStart = s;
            return 0;
        }
    }
    if (cb.d0Entry) {
        s = cb.d0Entry(*device, PowerState::D3Final);
        if (failed(s)) {
            releaseAndDelete(*device);
            m.lastStart = s;
            return 0;
        }
    }
    // The node exists only once the device is in D0, and only then are its interfaces enabled for
    // opening.
    NodeId id = m.nextNode++;
    m.nodes[id] = Node{nullptr, device, NodeState::Working, 0};
    io::setDeviceInterfacesEnabled(*device, true);
    m.lastStart = status::kSuccess;
    return id;
}

Status lastStartStatus()
{
    Manager& m = manager();
    std::lock_guard lock(m.mutex);
    return m.lastStart;
}

// A node already removed or unknown is ignored, so a repeated call does nothing.
void surpriseRemoved(NodeId id)
{
    requirePassive("removing a device");
    Manager& m = manager();
    std::lock_guard lock(m.mutex);
    Node* live = liveNode(m, id);
    if (!live)
        return;
    Node& node = *live;
    Device& device = *node.device;
    io::setDeviceInterfacesEnabled(device, false);
    // Queued requests are purged before the device leaves D0.
    device.purgeQueues();
    const PnpPowerCallbacks& cb = device.pnpCallbacks();
    // A device in LowPower already ran D0 exit when it went there, so it is not run again.
    if (node.state == NodeState::Working && cb.d0Exit)
        cb.d0Exit(device, PowerState::D3Final);
    if (cb.surpriseRemoval)
        cb.surpriseRemoval(device);
    if (cb.releaseHardware)
        cb.releaseHardware(device);
    // Removed nodes fail liveNode from now on; the device itself goes now, or when its last file
    // closes.
    node.state = NodeState::Removed;
    destroyIfUnused(m, id);
}

Status setLowPower(NodeId id, bool lowPower)
{
    requirePassive("a power change");
    Manager& m = manager();
    std::lock_guard lock(m.mutex);
    Node* live = liveNode(m, id);
    if (!live)
        return status::kNoSuchDevice;
    Node& node = *live;
    Device& device = *node.device;
    const PnpPowerCallbacks& cb = device.pnpCallbacks();
    // Requests that do not match the current state, such as low power for a device already in
    // LowPower, change nothing and succeed.
    if (lowPower && node.state == NodeState::Working) {
        // Power-managed queues stop (and their running handlers return) before D0 exit.
        device.powerDownQueues();
        if (cb.d0Exit)
            cb.d0Exit(device, PowerState::D3);
        node.state = NodeState::LowPower;
    } else if (!lowPower && node.state == NodeState::LowPower) {
        Status s = cb.d0Entry ? cb.d0Entry(device, PowerState::D3) : status::kSuccess;
        // A failed D0 entry leaves the node in LowPower with its queues still stopped.
        if (failed(s))
            return s;
        node.state = NodeState::Working;
        // They start again after D0 entry, with what they held.
        device.powerUpQueues();
    }
    return status::kSuccess;
}

Status stopAndStart(NodeId id)
{
    requirePassive("stopping and starting a device");
    Manager& m = manager();
    std::lock_guard lock(m.mutex);
    Node* live = liveNode(m, id);
    if (!live)
        return status::kNoSuchDevice;
    Node& node = *live;
    Device& device = *node.device;
    const PnpPowerCallbacks& cb = device.pnpCallbacks();
    // Stop: requests wait in the power-managed queues meanwhile; the device
    // object, its files and its interfaces stay.
    if (node.state == NodeState::Working) {
        device.powerDownQueues();
        if (cb.d0Exit)
            cb.d0Exit(device, PowerState::D3Final);
    }
    // Release hardware runs for a LowPower device too, although it skipped the queue stop and D0
    // exit above.
    if (cb.releaseHardware)
        cb.releaseHardware(device);
    // Start, as at arrival.
    Status s = cb.prepareHardware ? cb.prepareHardware(device) : status::kSuccess;
    if (succeeded(s) && cb.d0Entry)
        s = cb.d0Entry(device, PowerState::D3Final);
    // A failed restart is handled as a removal: interfaces off, queues purged, hardware released,
    // and the device deleted unless files are open.
    if (failed(s)) {
        // A device that does not start again is removed.
        io::setDeviceInterfacesEnabled(device, false);
        device.purgeQueues();
        if (cb.releaseHardware)
            cb.releaseHardware(device);
        node.state = NodeState::Removed;
        destroyIfUnused(m, id);
        return s;
    }
    node.state = NodeState::Working;
    device.powerUpQueues();
    return status::kSuccess;
}

// Unlike liveNode, this also returns the device of a Removed node while its files are open.
Device* deviceOf(NodeId id)
{
    Manager& m = manager();
    std::lock_guard lock(m.mutex);
    auto it = m.nodes.find(id);
    return it == m.nodes.end() ? nullptr : it->second.device;
}

// Counts Removed nodes too, as they stay in the map until their last file is closed.
size_t liveDeviceCount()
{
    Manager& m = manager();
    std::lock_guard lock(m.mutex);
    return m.nodes.size();
}

} // namespace pnp

} // namespace kplat
