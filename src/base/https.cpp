#include "base/https.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>

#include "base/clock.hpp"

namespace ostrel::base {
namespace {

constexpr int POLL_MS = 50;  // how often a running request looks at its HttpsCancel and the clock

// libcurl's own time limit, twice ours. Ours is measured on monotonic_now() so that tests can move
// it; a test clock that is never moved would then hold a request forever, where libcurl's limit,
// on the real clock, still ends it. Set far enough out that ours always ends the request first.
long backstop_ms(std::chrono::milliseconds limit) {
  return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, LONG_MAX / 2) * 2);
}

// The wait of one round: POLL_MS, or less to wake at the time limit.
int poll_ms(std::chrono::steady_clock::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(ms, 1, POLL_MS));
}

Error deadline_elapsed() { return Error(std::string(DEADLINE_ELAPSED), ErrorKind::Timeout); }

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Sink {
  Bytes body;
  std::size_t received = 0;
  std::size_t cap = 0;
  const std::function<bool(ByteView)>* forward = nullptr;
  bool overflow = false;
  bool stopped = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (n > sink->cap - sink->received) {
    sink->overflow = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  sink->received += n;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  if (sink->forward) {
    if (!(*sink->forward)(ByteView(bytes, n))) {
      sink->stopped = true;
      return 0;
    }
    return n;
  }
  sink->body.insert(sink->body.end(), bytes, bytes + n);
  return n;
}

Error curl_error(CURLcode code, const char* detail) {
  std::string cause = detail && *detail ? detail : curl_easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return deadline_elapsed();
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Error("invalid address", ErrorKind::Invalid).with_cause(std::move(cause));
    default:
      return Error("HTTPS request failed", ErrorKind::System).with_cause(std::move(cause));
  }
}

// Runs the one transfer of `multi` until it ends (libcurl's result), `deadline` passes or `cancel`
// is set.
Result<CURLcode> run_transfer(CURLM* multi, std::chrono::steady_clock::time_point deadline,
                              const HttpsCancel* cancel) {
  while (true) {
    if (cancel && cancel->cancelled()) return fail("HTTPS request cancelled", ErrorKind::Cancelled);
    // One reading of the clock a round, for both the check and the wait: a test that moves the
    // clock knows from the count of readings that a check has seen its time.
    const auto now = monotonic_now();
    if (now >= deadline) return std::unexpected(deadline_elapsed());
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) return msg->data.result;
    }
    if (running == 0) return CURLE_OK;  // finished without a message: treat as done
    curl_multi_poll(multi, nullptr, 0, poll_ms(deadline - now), nullptr);
  }
}

}  // namespace

void https_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<HttpsResponse> https_request(const HttpsRequest& request, const HttpsCancel* cancel) {
  https_global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail("HTTPS client could not be made", ErrorKind::System);

  Sink sink;
  sink.cap = request.max_response;
  if (request.on_body) sink.forward = &request.on_body;
  char detail[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  add_header("Expect:");  // no 100-continue round trip for small bodies

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A name lookup runs on a thread of libcurl's own, which can't be stopped: without this,
  // removing the handle of a request that timed out or was cancelled during a slow lookup waits
  // for the lookup to finish. The lookup then ends on its own and frees what it holds.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, backstop_ms(request.timeout));
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_response));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) {
    // That file alone: no system bundle, no certificate folder.
    curl_easy_setopt(e, CURLOPT_CAINFO, request.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  if (request.method == HttpMethod::Put) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    add_header("Content-Type: " + request.content_type);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    return fail("HTTPS client could not be made", ErrorKind::System);
  }
  const auto transfer = run_transfer(multi.get(), monotonic_now() + request.timeout, cancel);
  curl_multi_remove_handle(multi.get(), e);
  if (!transfer) return std::unexpected(transfer.error());
  const CURLcode result = *transfer;

  if (sink.stopped) return fail("HTTPS request stopped by its reader", ErrorKind::Cancelled);
  if (sink.overflow || result == CURLE_FILESIZE_EXCEEDED) {
    return fail("response too large", ErrorKind::Invalid);
  }
  if (result != CURLE_OK) return std::unexpected(curl_error(result, detail));
  HttpsResponse response;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

}  // namespace ostrel::base
