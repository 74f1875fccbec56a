/*
 * Stores false in the caller's flag and returns without blocking.
 */
#include "notifications/sound.hpp"

namespace ostrel::notifications {

void play_incoming_sound(std::atomic<bool>& playing) { playing.store(false); }

}  // namespace ostrel::notifications
