// SPDX-License-Identifier: GPL-2.0-only
/*
 * hk: the frame observer (trace.h).
 */
#include "trace.h"

#include <atomic>

namespace hk {
namespace {
// Passes frame events to at most one observer, held as two separate atomics; with none set,
// trace_frame() returns before building an event.
std::atomic<TraceObserver> observerFn{nullptr};
std::atomic<void *> observerCtx{nullptr};
}  // namespace

void set_trace_observer(TraceObserver observer, void *context)
{
    // Cleared first, so a trace() that loads the function between these stores finds null, not the
    // old function beside the new context.
    observerFn.store(nullptr);
    observerCtx.store(context);
    observerFn.store(observer);
}

namespace detail {

bool tracing() { return observerFn.load(std::memory_order_relaxed) != nullptr; }

void trace(const TraceEvent &event)
{
    // Loaded once, so the pointer tested is the one called even if the observer is cleared
    // meanwhile.
    TraceObserver fn = observerFn.load();
    if (fn)
        fn(event, observerCtx.load());
}

void trace_frame(TraceEvent::Kind kind, Peer peer, int wire, const Bytes &frame, TraceEvent::Reason reason)
{
    if (!tracing())
        return;
    TraceEvent e{kind};
    e.reason = reason;
    e.peer = peer;
    e.wire = wire;
    // Points into the caller's buffer without copying, so an observer that keeps the bytes must
    // copy them.
    e.frame = frame.data();
    e.size = frame.size();
    trace(e);
}

}  // namespace detail
}  // namespace hk
