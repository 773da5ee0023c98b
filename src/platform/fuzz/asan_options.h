// Sanitizer defaults of the fuzz targets, for speed: shorter allocation stacks in the
// reports, a quarantine that stays in cache and freed memory kept mapped. Included by
// exactly one file of each target.
#pragma once

extern "C" const char* __asan_default_options() {
  return "malloc_context_size=8:quarantine_size_mb=16:allocator_release_to_os_interval_ms=-1";
}
