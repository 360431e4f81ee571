/*
 * Lists the PulseAudio server's sources over a connection made for one call and closed before it
 * returns. pulse_enum_sources() steps a main loop until the context is ready, requests the list,
 * then steps on while on_source() hands each entry to the visitor on the calling thread. One
 * deadline covers both waits. pulse_source_at() is a visitor on top of this, so each lookup
 * connects anew.
 */
#include "media/pulse_sources.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <time.h>

#include <cstdio>

namespace {

constexpr int64_t kTimeoutMs = 3000;  // a server that does not answer

int64_t mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

struct EnumCtx {
  pulse_source_visitor visit;
  void* user;
  int count;
  bool stopped;
  bool done;
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  EnumCtx* ctx = static_cast<EnumCtx*>(userdata);
  // The closing call carries no entry; it only ends the wait.
  if (eol) {
    ctx->done = true;
    return;
  }
  // After the visitor has stopped, the remaining entries are skipped, but the loop still runs
  // until the closing call.
  if (!info || ctx->stopped) return;
  PULSE_SOURCE s;
  s.index = ctx->count;
  snprintf(s.name, sizeof(s.name), "%s", info->name ? info->name : "");
  snprintf(s.description, sizeof(s.description), "%s", info->description ? info->description : s.name);
  s.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  s.sample_format = info->sample_spec.format;
  s.rate = info->sample_spec.rate;
  s.channels = info->sample_spec.channels;
  // Counted before the visit, so the entry at which the visitor stops is included: stopping at
  // index 2 returns 3.
  ctx->count++;
  if (!ctx->visit(&s, ctx->user)) ctx->stopped = true;
}

// Runs the loop until done() or the deadline; false on time-out or failure.
template <typename Done>
bool iterate_until(pa_mainloop* ml, int64_t deadline, Done done) {
  // The condition is tested before the deadline, so a result that has already arrived is not lost
  // to a late clock.
  while (!done()) {
    if (mono_ms() > deadline) return false;
    if (pa_mainloop_prepare(ml, 50 * 1000) < 0 || pa_mainloop_poll(ml) < 0 || pa_mainloop_dispatch(ml) < 0)
      return false;
  }
  return true;
}

// Also true for a failed context, which ends the wait at once instead of at the deadline. The
// caller must therefore check the state again.
bool context_ready(pa_context* c, int* error) {
  pa_context_state_t st = pa_context_get_state(c);
  if (!PA_CONTEXT_IS_GOOD(st)) *error = pa_context_errno(c) ? pa_context_errno(c) : PA_ERR_CONNECTIONREFUSED;
  return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
}

}  // namespace

int pulse_enum_sources(pulse_source_visitor visit, void* user, int* error) {
  int err = 0;
  if (!error) error = &err;
  *error = 0;
  pa_mainloop* ml = pa_mainloop_new();
  if (!ml) {
    *error = PA_ERR_INTERNAL;
    return -1;
  }
  pa_context* c = pa_context_new(pa_mainloop_get_api(ml), "velocast");
  int result = -1;
  int64_t deadline = mono_ms() + kTimeoutMs;
  if (!c) {
    *error = PA_ERR_INTERNAL;
  } else if (pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    *error = pa_context_errno(c);
  } else if (!iterate_until(ml, deadline, [&] { return context_ready(c, error); }) ||
             pa_context_get_state(c) != PA_CONTEXT_READY) {
    if (!*error) *error = PA_ERR_TIMEOUT;
  } else {
    EnumCtx ctx = {visit, user, 0, false, false};
    pa_operation* op = pa_context_get_source_info_list(c, on_source, &ctx);
    if (!op) {
      *error = pa_context_errno(c);
    } else {
      if (iterate_until(ml, deadline, [&] { return ctx.done; }))
        result = ctx.count;
      else
        *error = PA_ERR_TIMEOUT;
      // After a time-out the operation still refers to ctx on this stack frame; cancelling it
      // keeps on_source() from being called with it later.
      if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
      pa_operation_unref(op);
    }
  }
  if (c) {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
  pa_mainloop_free(ml);
  return result;
}

namespace {

struct AtCtx {
  int index;
  PULSE_SOURCE* out;
  bool found;
};

bool take_at(const PULSE_SOURCE* s, void* user) {
  AtCtx* ctx = static_cast<AtCtx*>(user);
  if (s->index != ctx->index) return true;
  *ctx->out = *s;
  ctx->found = true;
  return false;
}

}  // namespace

// When the list ends before index, the result is false with *error 0, unlike a failed connection.
// *out is written only when the source is found.
bool pulse_source_at(int index, PULSE_SOURCE* out, int* error) {
  if (index < 0 || !out) return false;
  AtCtx ctx = {index, out, false};
  pulse_enum_sources(take_at, &ctx, error);
  return ctx.found;
}
