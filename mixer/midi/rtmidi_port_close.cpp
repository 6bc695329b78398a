#include "mixer/midi/rtmidi_port_close.h"

#include <jack/jack.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace Orvo {

namespace {

// One client per process, opened at the first close and never activated:
// opening or closing a client is itself a change of the graph, so a client
// made for each close would bring on the very notifications it waits out.
class SettleClient {
public:
    ~SettleClient()
    {
        if (client_ && !gone_.load() && owner_ == getpid())
            jack_client_close(client_);
    }

    bool settle(std::chrono::milliseconds limit)
    {
        std::lock_guard lock(mutex_);
        jack_client_t* client = current();
        if (!client)
            return false;
        // A cycle begins with a new frame time; the graph switches, and the
        // notifications are asked for, at the start of the cycle after a
        // change, so by the second cycle seen they have been asked for.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        jack_nframes_t last = jack_last_frame_time(client);
        int begun = 0;
        while (begun < 2) {
            if (std::chrono::steady_clock::now() >= deadline || gone_.load())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const jack_nframes_t now = jack_last_frame_time(client);
            if (now != last) {
                last = now;
                ++begun;
            }
        }
        // The request thread takes what is waiting one socket after another
        // in each pass: the second answer comes after the first pass is done.
        for (int i = 0; i < 2; ++i) {
            char* uuid = jack_get_uuid_for_client_name(client, jack_get_client_name(client));
            if (!uuid)
                return false;
            jack_free(uuid);
        }
        return true;
    }

private:
    // The client on the server named now (a test may switch servers), of
    // this process (a child made by fork has its parent's connection, which
    // is not its own to use or close).
    jack_client_t* current()
    {
        const char* env = std::getenv("JACK_DEFAULT_SERVER");
        const std::string server = env ? env : "";
        if (client_ && (gone_.load() || server != server_ || owner_ != getpid())) {
            if (!gone_.load() && owner_ == getpid())
                jack_client_close(client_);
            client_ = nullptr; // a client whose server went is left as it is
        }
        if (!client_) {
            gone_ = false;
            jack_status_t status;
            client_ = jack_client_open("Orvo Graph Settle", JackNoStartServer, &status);
            if (client_)
                jack_on_shutdown(client_, &SettleClient::onShutdown, this);
            server_ = server;
            owner_ = getpid();
        }
        return client_;
    }

    static void onShutdown(void* self) { static_cast<SettleClient*>(self)->gone_ = true; }

    std::mutex mutex_;
    jack_client_t* client_ = nullptr;
    std::string server_;
    pid_t owner_ = 0;
    std::atomic<bool> gone_{false};
};

} // namespace

bool settleJackGraph(std::chrono::milliseconds limit)
{
    static SettleClient client;
    return client.settle(limit);
}

void closeRtMidiPort(RtMidi& port, RtMidi::Api api)
{
    if (api == RtMidi::UNIX_JACK)
        settleJackGraph();
    port.closePort();
}

void closeRtMidiPort(RtMidiIn& port) { closeRtMidiPort(port, port.getCurrentApi()); }
void closeRtMidiPort(RtMidiOut& port) { closeRtMidiPort(port, port.getCurrentApi()); }

void RtMidiInRelease::operator()(RtMidiIn* in) const
{
    if (!in)
        return;
    try {
        closeRtMidiPort(*in);
    } catch (...) {
    }
    delete in;
}

} // namespace Orvo
