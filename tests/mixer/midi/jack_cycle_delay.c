// Preloaded into the tests that run over JACK. It plays a loaded machine at
// the points where letting go of a JACK MIDI output can go wrong:
// - every MIDI output's process callback is held 3 ms between its port check
//   and its reading of the send queue (the buffer clear comes between);
// - a thread unregistering an output port is held (up to 200 ms) until a
//   process cycle of that port has passed its port check, as a preempted
//   thread would be; that cycle is then held until a JACK ring buffer is
//   freed, as a preempted process thread would be: up to 100 ms, or as long
//   as a test sets through orvo_jack_close_hold_ms().
// A teardown that frees what a running cycle still reads then meets that
// cycle every time instead of once in hundreds of runs.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <jack/jack.h>
#include <jack/ringbuffer.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static void* resolve(const char* name)
{
    void* f = dlsym(RTLD_NEXT, name);
    if (!f) {
        fprintf(stderr, "jack_cycle_delay: no %s to wrap\n", name);
        abort();
    }
    return f;
}

// Declares real_<name>, the library's own `name`, of type `name`_fn.
#define REAL(name)                                                            \
    static name##_fn resolved_##name;                                         \
    name##_fn real_##name = __atomic_load_n(&resolved_##name, __ATOMIC_ACQUIRE); \
    if (!real_##name) {                                                       \
        real_##name = (name##_fn)resolve(#name);                              \
        __atomic_store_n(&resolved_##name, real_##name, __ATOMIC_RELEASE);    \
    }

typedef void (*jack_midi_clear_buffer_fn)(void*);
typedef void* (*jack_port_get_buffer_fn)(jack_port_t*, jack_nframes_t);
typedef int (*jack_port_unregister_fn)(jack_client_t*, jack_port_t*);
typedef int (*jack_port_flags_fn)(const jack_port_t*);
typedef void (*jack_ringbuffer_free_fn)(jack_ringbuffer_t*);

static jack_port_t* closing;     // the output port being unregistered, if any
static int closingCycleHeld;     // a cycle of `closing` is past its port check
static unsigned long ringsFreed; // jack_ringbuffer_free calls so far
static int64_t closeHoldMs = 100;

void orvo_jack_close_hold_ms(int64_t ms) { __atomic_store_n(&closeHoldMs, ms, __ATOMIC_RELEASE); }

static int64_t nowNs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void pause200us(void)
{
    const struct timespec t = {0, 200 * 1000};
    nanosleep(&t, NULL);
}

void jack_midi_clear_buffer(void* port_buffer)
{
    REAL(jack_midi_clear_buffer)
    const struct timespec delay = {0, 3 * 1000 * 1000};
    nanosleep(&delay, NULL);
    real_jack_midi_clear_buffer(port_buffer);
}

void* jack_port_get_buffer(jack_port_t* port, jack_nframes_t frames)
{
    REAL(jack_port_get_buffer)
    void* buffer = real_jack_port_get_buffer(port, frames);
    if (port && port == __atomic_load_n(&closing, __ATOMIC_ACQUIRE)) {
        const unsigned long freed = __atomic_load_n(&ringsFreed, __ATOMIC_ACQUIRE);
        __atomic_store_n(&closingCycleHeld, 1, __ATOMIC_RELEASE);
        const int64_t until = nowNs() + __atomic_load_n(&closeHoldMs, __ATOMIC_ACQUIRE) * 1000000LL;
        while (__atomic_load_n(&ringsFreed, __ATOMIC_ACQUIRE) == freed && nowNs() < until)
            pause200us();
        jack_port_t* expected = port;
        __atomic_compare_exchange_n(&closing, &expected, NULL, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    }
    return buffer;
}

int jack_port_unregister(jack_client_t* client, jack_port_t* port)
{
    REAL(jack_port_unregister)
    REAL(jack_port_flags)
    jack_port_t* expected = NULL;
    if (port && (real_jack_port_flags(port) & JackPortIsOutput) &&
        __atomic_compare_exchange_n(&closing, &expected, port, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        __atomic_store_n(&closingCycleHeld, 0, __ATOMIC_RELEASE);
        const int64_t until = nowNs() + 200 * 1000000LL;
        while (!__atomic_load_n(&closingCycleHeld, __ATOMIC_ACQUIRE) && nowNs() < until)
            pause200us();
        if (!__atomic_load_n(&closingCycleHeld, __ATOMIC_ACQUIRE)) {
            expected = port;
            __atomic_compare_exchange_n(&closing, &expected, NULL, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
        }
    }
    return real_jack_port_unregister(client, port);
}

void jack_ringbuffer_free(jack_ringbuffer_t* rb)
{
    REAL(jack_ringbuffer_free)
    real_jack_ringbuffer_free(rb);
    __atomic_add_fetch(&ringsFreed, 1, __ATOMIC_ACQ_REL);
}
