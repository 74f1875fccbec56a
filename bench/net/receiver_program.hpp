#pragma once
// The receiving installation of the transfer road as a program of its own: the benchmark starts
// itself again with RECEIVER_OPTION, so that each side's CPU time and peak memory are its own
// process's. The receiver accepts every offer as soon as it shows, as its user would.
//
// It talks with the benchmark in lines over fd 3 (a socket). From the receiver:
//   bound ID PORT FOLDER   once its endpoint is bound; FOLDER holds data/ and downloads/
//   offer JOB              it accepted the offer JOB
//   paused JOB 1|0         JOB was paused, or goes on again
//   done JOB PATH          JOB ended done; PATH is what it saved
//   failed JOB WHY         JOB ended otherwise
//   refused JOB WHY        the offer JOB could not be accepted
//   online                 it shows the sender online, after watch-online
//   marked | usage CPU PEAK | about WHAT   the answers to mark, usage and describe
// From the benchmark:
//   peer PORT              the sender listens at 127.0.0.1:PORT
//   watch-online           say online once the sender shows online
//   mark                   from now on: reset the peak memory and note the CPU seconds so far
//   usage                  the CPU seconds since the mark and the peak MiB since
//   describe JOB           what the receiver says of JOB
// The receiver ends when the benchmark closes its end, or dies with the benchmark.

#include <string_view>

namespace ostrel::bench {

inline constexpr std::string_view RECEIVER_OPTION = "--receiver";

// The receiver's program: `sender` is the sender's endpoint id, `home` the folder it keeps its
// installation in (the benchmark removes it). The exit code.
int receiver_main(std::string_view sender, std::string_view home);

}  // namespace ostrel::bench
