// A library that records, as it loads, what its initialiser finds in the environment: WebKit's
// libraries read their settings at that point.
#include <stdio.h>
#include <stdlib.h>

char load_probe_seen[512];

static const char* or_unset(const char* value) {
  return value ? value : "(unset)";
}

__attribute__((constructor)) static void record_at_load(void) {
  snprintf(load_probe_seen, sizeof load_probe_seen, "Malloc=%s GDK_GL=%s JSC_useJIT=%s monitor=%s",
           or_unset(getenv("Malloc")), or_unset(getenv("GDK_GL")), or_unset(getenv("JSC_useJIT")),
           or_unset(getenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR")));
}
