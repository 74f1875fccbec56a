#pragma once
// The incoming-message sound.

#include <atomic>

namespace ostrel::notifications {

// Plays the built-in incoming-message sound to its end, then clears `playing`. A blocking job:
// run it on the blocking pool. Until the sound is built in, nothing plays and the flag is
// cleared at once.
void play_incoming_sound(std::atomic<bool>& playing);

}  // namespace ostrel::notifications
