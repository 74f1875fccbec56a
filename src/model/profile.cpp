/*
 * Turns a profile into pretty JSON and back. Writing copies the invites and contacts from their
 * maps into a JSON tree, with ids and statuses in text form. Reading parses strictly, then fills a
 * local Profile member by member and returns at the first error, so a caller gets a complete
 * profile or none. Both directions take the status words from one table.
 */
#include "model/profile.hpp"

#include <array>

#include "base/json.hpp"
#include "base/text.hpp"

namespace ostrel::model {

namespace {

// Indexed by the numeric value of ContactStatus, so the order must match the enum: "outgoing" at
// index 1 is ContactStatus::Outgoing. A new status needs its word at the same position, or
// status_name would index past the end.
constexpr std::array<std::string_view, 3> STATUS_NAMES = {"incoming", "outgoing", "friend"};

Error invalid(std::string text) { return Error(std::move(text), ErrorKind::Invalid); }

// Any error here refuses the contact, and read_profile passes it on, so one bad contact refuses
// the whole file.
Result<Contact> read_contact(const json::Json& value) {
  if (!value.is_object()) return std::unexpected(invalid("contact: expected an object"));
  Contact contact;
  auto name = json::get_string(value, "name");
  if (!name) return std::unexpected(name.error());
  contact.name = std::move(*name);
  auto status_word = json::get_string(value, "status");
  if (!status_word) return std::unexpected(status_word.error());
  auto status = parse_status(*status_word);
  if (!status) return std::unexpected(invalid("\"status\": unknown status"));
  contact.status = *status;
  auto ticket = json::get_optional_string(value, "ticket");
  if (!ticket) return std::unexpected(ticket.error());
  contact.ticket = std::move(*ticket);
  return contact;
}

}  // namespace

std::string_view status_name(ContactStatus status) {
  return STATUS_NAMES[static_cast<std::size_t>(status)];
}

// The match is exact, case included: "friend" gives index 2 and so ContactStatus::Friend, while
// "Friend" gives none.
std::optional<ContactStatus> parse_status(std::string_view word) {
  for (std::size_t i = 0; i < STATUS_NAMES.size(); ++i) {
    if (STATUS_NAMES[i] == word) return static_cast<ContactStatus>(i);
  }
  return std::nullopt;
}

Result<std::string> write_profile(const Profile& profile) {
  const std::string& downloads = profile.downloads.native();
  // A POSIX path may hold any bytes, but JSON text must be UTF-8, so the path is tested before the
  // tree is built.
  if (!base::is_valid_utf8(downloads)) {
    return fail("the download folder's path is not valid UTF-8", ErrorKind::Invalid);
  }
  json::Json invites = json::Json::object();
  for (const auto& [secret, expiry] : profile.invites) invites[secret] = expiry;
  json::Json contacts = json::Json::object();
  for (const auto& [id, contact] : profile.contacts) {
    json::Json row = json::Json::object();
    row["name"] = contact.name;
    row["status"] = status_name(contact.status);
    row["ticket"] = contact.ticket ? json::Json(*contact.ticket) : json::Json(nullptr);
    contacts[id.to_text()] = std::move(row);
  }
  json::Json root = json::Json::object();
  root["name"] = profile.name;
  root["downloads"] = downloads;
  root["downloads_migrated"] = profile.downloads_migrated;
  root["invites"] = std::move(invites);
  root["contacts"] = std::move(contacts);
  return json::dump_pretty(root);
}

Result<Profile> read_profile(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  const json::Json& root = *parsed;
  if (!root.is_object()) return std::unexpected(invalid("expected an object"));

  Profile profile;
  auto name = json::get_string(root, "name");
  if (!name) return std::unexpected(name.error());
  profile.name = std::move(*name);
  auto downloads = json::get_string(root, "downloads");
  if (!downloads) return std::unexpected(downloads.error());
  profile.downloads = std::move(*downloads);
  auto migrated = json::get_optional_bool(root, "downloads_migrated");
  if (!migrated) return std::unexpected(migrated.error());
  // A file without the flag reads as not migrated.
  profile.downloads_migrated = migrated->value_or(false);

  auto invites = json::require_member(root, "invites");
  if (!invites) return std::unexpected(invites.error());
  if (!(*invites)->is_object()) return std::unexpected(invalid("\"invites\": expected an object"));
  for (const auto& [secret, expiry] : (*invites)->items()) {
    // An expiry that isn't an unsigned 64-bit number refuses the file instead of dropping just
    // that invite.
    auto value = json::to_u64(expiry, "invite expiry");
    if (!value) return std::unexpected(value.error());
    profile.invites.emplace(secret, *value);
  }

  auto contacts = json::require_member(root, "contacts");
  if (!contacts) return std::unexpected(contacts.error());
  if (!(*contacts)->is_object()) return std::unexpected(invalid("\"contacts\": expected an object"));
  for (const auto& [key, value] : (*contacts)->items()) {
    // The map is keyed by the parsed id, not the text, which is what lets the emplace below notice
    // a repeated contact.
    auto id = parse_endpoint_id(key);
    if (!id) return std::unexpected(id.error());
    auto contact = read_contact(value);
    if (!contact) return std::unexpected(contact.error());
    // Two spellings of one id would be the same contact twice.
    if (!profile.contacts.emplace(*id, std::move(*contact)).second) {
      return std::unexpected(invalid("a contact is listed twice"));
    }
  }
  return profile;
}

}  // namespace ostrel::model
