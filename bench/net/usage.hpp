#pragma once
// What a side of a benchmark used: the CPU time and the peak resident memory of this process, and
// of child programs it waited for.

#include <sys/resource.h>
#include <sys/types.h>

namespace ostrel::bench {

// CPU seconds and peak resident memory (MiB) of one side of a copy.
struct Usage {
  double cpu = 0;
  double peak = 0;  // 0 where not known
};

// CPU seconds of this process so far, every thread.
double cpu_seconds();

// Makes the peak resident memory of this process its current size, so that the next
// peak_memory_mib covers what came after.
void reset_peak_memory();
// The peak resident memory of this process since the last reset_peak_memory, in MiB.
double peak_memory_mib();

// What a waited-for child program used (with the children it waited for), from wait4.
Usage usage_of(const rusage& usage);

// The CPU seconds of `pid` and of the children it has waited for, from /proc.
double process_tree_cpu_seconds(pid_t pid);

// Whether `pid` has children still running (or not yet waited for).
bool has_children(pid_t pid);

}  // namespace ostrel::bench
