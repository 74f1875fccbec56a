/*
 * Turns a relay address into a checked client and moves signed records through it over HTTP.
 * create() settles the address once, so record_url() can append to it without further checks.
 * publish() and resolve() each build a request and await exchange(), which runs the blocking call
 * on a pool and ties its cancellation to the awaiting task. A status outside 2xx becomes an error,
 * and a fetched body must pass SignedRecord::decode() before it is returned.
 */
#include "p2p/record_relay.hpp"

#include <memory>

#include "base/codecs.hpp"
#include "base/https.hpp"

namespace ostrel::p2p {
namespace {

constexpr std::string_view HTTPS_SCHEME = "https://";
constexpr std::string_view HTTP_SCHEME = "http://";

std::unexpected<Error> bad_address(std::string why) {
  return fail(Error("invalid record relay address", ErrorKind::Invalid).with_cause(std::move(why)));
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

// The host part of an authority "host[:port]", "[v6][:port]".
std::optional<std::string_view> host_of(std::string_view authority) {
  // The brackets are kept, as is_loopback_host() expects: "[::1]:8080" gives "[::1]". The colons
  // inside them are why this form can't be cut at the first colon.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    return authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

// Sets the cancel flag when the awaiting task leaves the wait in any way, so that a request whose
// caller gave up stops on the blocking pool instead of running to its own time limit.
struct CancelOnExit {
  std::shared_ptr<base::HttpsCancel> cancel;
  ~CancelOnExit() { cancel->cancel(); }
};

runtime::Task<Result<base::HttpsResponse>> exchange(std::shared_ptr<const base::HttpsRequest> request) {
  // The guard sits in the coroutine's frame, so its destructor runs on a normal return and on
  // cancellation alike. The job shares ownership of the request and the flag because it may still
  // be running on the pool after this frame is gone.
  CancelOnExit guard{std::make_shared<base::HttpsCancel>()};
  // The job is a named local: GCC 12 destroys a lambda temporary inside a co_await expression
  // twice.
  auto job = [request, cancel = guard.cancel]() { return base::https_request(*request, cancel.get()); };
  auto response = co_await runtime::spawn_blocking(std::move(job));
  co_return response;
}

std::string status_text(long status) { return "HTTP status " + std::to_string(status); }

}  // namespace

Result<RecordRelay> RecordRelay::create(RecordRelayOptions options) {
  std::string& address = options.address;
  while (address.ends_with('/')) address.pop_back();
  bool secure = address.starts_with(HTTPS_SCHEME);
  if (!secure && !address.starts_with(HTTP_SCHEME)) return bad_address("not an https:// address");
  // A view into options.address, as are `authority` and `host` below, so none of them may be used
  // once options is moved into the result.
  const std::string_view rest = std::string_view(address).substr(secure ? HTTPS_SCHEME.size() : HTTP_SCHEME.size());
  for (char c : rest) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '?' || c == '#' || c == '@' || c == '\\') {
      return bad_address("unexpected character in the address");
    }
  }
  const std::string_view authority = rest.substr(0, rest.find('/'));
  const auto host = host_of(authority);
  if (!host || host->empty()) return bad_address("no host");
  if (!secure && !is_loopback_host(*host)) return bad_address("plain http is only for a loopback relay");
  return RecordRelay(std::move(options));
}

std::string RecordRelay::record_url(const crypto::PublicKey& key) const {
  return options_.address + "/" + base::zbase32_encode(key);
}

runtime::Task<Status> RecordRelay::publish(const SignedRecord& record) const {
  base::HttpsRequest request;
  request.method = base::HttpMethod::Put;
  request.url = record_url(record.key);
  request.body = record.encode();
  request.timeout = options_.request_timeout;
  request.max_response = 4096;  // the answer's body is not used
  request.ca_file = options_.ca_file;
  auto response = co_await exchange(std::make_shared<const base::HttpsRequest>(std::move(request)));
  if (!response) co_return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299) {
    co_return fail(Error("the record relay refused the record", ErrorKind::Invalid).with_cause(status_text(response->status)));
  }
  co_return Status{};
}

runtime::Task<Result<SignedRecord>> RecordRelay::resolve(const crypto::PublicKey& key) const {
  base::HttpsRequest request;
  request.url = record_url(key);
  request.timeout = options_.request_timeout;
  request.max_response = MAX_RELAY_ANSWER;
  request.ca_file = options_.ca_file;
  auto response = co_await exchange(std::make_shared<const base::HttpsRequest>(std::move(request)));
  if (!response) co_return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299) {
    co_return fail(Error("the record relay gave no record", ErrorKind::Invalid).with_cause(status_text(response->status)));
  }
  // Decoding against the requested key makes a record signed by another key fail here, even when
  // the status was 2xx.
  co_return SignedRecord::decode(key, response->body);
}

}  // namespace ostrel::p2p
