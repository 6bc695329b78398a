#pragma once
// Closing RtMidi ports on JACK without racing libjack.
//
// libjack's notification thread walks its client's port list, unlocked, for
// every latency notification, while closing a port (jack_port_unregister,
// which RtMidi's closePort and its destructors call) erases from that list
// on the caller's thread: a close during such a walk crashes the process.
// The server sends latency notifications to every client after each change
// of its graph (a port or client that comes or goes, a connection), from
// the cycle after the change. So before a port is closed, the server is
// given time to deliver the notifications for the changes already made
// (ours above all: an output let go of just before, a client of our own
// opened or closed): two cycles for the graph to switch, then two requests,
// which the server's one request thread answers only after the
// notifications it was asked for first. A change made by another program
// during the close can still meet it; no client of libjack can hold that
// thread off.

#include <rtmidi/RtMidi.h>

#include <chrono>
#include <memory>

namespace Orvo {

// Returns once the JACK server has delivered the notifications for graph
// changes made before the call; false when that could not be seen (no
// server, or no cycles within `limit`).
bool settleJackGraph(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

// Closes the port `port` has open, if any, once the graph has settled on JACK
// (virtual ports included: RtMidi does not count those as open). `api` is
// the back end `port` was made on.
void closeRtMidiPort(RtMidi& port, RtMidi::Api api);
void closeRtMidiPort(RtMidiIn& port);
void closeRtMidiPort(RtMidiOut& port);

// An input whose port is closed so before it is destroyed.
struct RtMidiInRelease {
    void operator()(RtMidiIn* in) const;
};
using RtMidiInPtr = std::unique_ptr<RtMidiIn, RtMidiInRelease>;

} // namespace Orvo
