#pragma once
// The profile: the own name, the download folder, the unused invites and every known contact;
// the content of "friends.json". Pure data and its file form; the edits live in friends.hpp.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "model/endpoint_id.hpp"

namespace ostrel::model {

inline constexpr std::string_view FRIENDS_FILE = "friends.json";

// In this order; the JSON form is the lower-case word.
enum class ContactStatus : std::uint8_t { Incoming, Outgoing, Friend };

std::string_view status_name(ContactStatus status);
std::optional<ContactStatus> parse_status(std::string_view word);

struct Contact {
  std::string name;
  ContactStatus status = ContactStatus::Incoming;
  // The secret of the invite we used to ask this person; present while our request is outgoing.
  std::optional<std::string> ticket;
  bool operator==(const Contact&) const = default;
};

struct Profile {
  std::string name;  // empty until the user chooses one; stored trimmed
  std::filesystem::path downloads;
  bool downloads_migrated = false;
  // Invite secret (22 characters of URL-safe base64) -> expiry in Unix seconds, sorted by key.
  std::map<std::string, std::uint64_t> invites;
  // Sorted by id, which is also the order of the ids' text forms.
  std::map<EndpointId, Contact> contacts;
  bool operator==(const Profile&) const = default;
};

// The bytes of "friends.json": pretty JSON, members in the order above, "ticket" always written.
// Fails when the download folder's path is not valid UTF-8.
Result<std::string> write_profile(const Profile& profile);

// Reads "friends.json". Unknown members are ignored; a member given twice, an unknown status, a
// malformed endpoint id or any other JSON error refuses the whole file.
Result<Profile> read_profile(std::string_view text);

}  // namespace ostrel::model
