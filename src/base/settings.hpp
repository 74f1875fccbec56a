#pragma once
// The settings the program does not ask the user for: fixed addresses, each a constant with an
// environment override ("OSTREL_...") that tests and self-hosters use. There is no configuration
// file. (The update site and its verification key will join these.)

#include <string>
#include <string_view>

namespace ostrel::base {

// The record relay that stores the small signed records of emoji invites (and endpoint address
// records): an "https://" address without a trailing "/". An empty value means no relay at all.
inline constexpr std::string_view DEFAULT_RECORD_RELAY = "https://relay.ostrel.app";
inline constexpr std::string_view RECORD_RELAY_ENV = "OSTREL_RECORD_RELAY";

// The download site named in the invitation text: an "https://" address ending in "/".
inline constexpr std::string_view DEFAULT_DOWNLOAD_SITE = "https://ostrel.app/";
inline constexpr std::string_view DOWNLOAD_SITE_ENV = "OSTREL_DOWNLOAD_SITE";

// The value of the environment variable when it is set (even to the empty text), else the
// default. Read on each call, so a test may change the variable between calls.
std::string setting(std::string_view env_name, std::string_view fallback);

inline std::string record_relay_address() { return setting(RECORD_RELAY_ENV, DEFAULT_RECORD_RELAY); }
inline std::string download_site() { return setting(DOWNLOAD_SITE_ENV, DEFAULT_DOWNLOAD_SITE); }

}  // namespace ostrel::base
