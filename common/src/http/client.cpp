/*
 * Sends HTTP POST requests through libcurl and keeps a replaceable process-wide client. post
 * builds a fresh easy handle for each call, validates headers, fixes the transfer options and
 * collects the body under a size limit through ReplySink callbacks. When given a cancel flag, it
 * drives the transfer on a multi handle so the flag is polled. Failures become HttpError values
 * whose kind comes from the libcurl code. The shared client sits behind a shared mutex, with
 * helpers that hold, release or recreate that mutex around fork.
 */
#include "lumo/common/http/client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "lumo/common/c_callback.hpp"
#include "lumo/common/format.hpp"
#include "lumo/common/http/headers.hpp"

namespace lumo::http {

namespace {

// curl_global_init runs once per process and its result is kept, so a failure is reported by every
// later build.
std::once_flag g_curl_init;
CURLcode g_curl_init_result = CURLE_OK;

// The process-wide client. Never destroyed: a network thread may still use it while exit()
// runs static teardown.
struct Slot {
  std::shared_mutex mutex;
  std::shared_ptr<HttpClient> client;
};
Slot& slot() {
  static auto* s = new Slot();
  return *s;
}

// Groups libcurl codes into the error kinds HttpError carries; any code not listed becomes a
// Request error.
const char* kind_name(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return "Url";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "Resolve";
    case CURLE_COULDNT_CONNECT:
      return "Connect";
    case CURLE_OPERATION_TIMEDOUT:
      return "Timeout";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return "Tls";
    case CURLE_ABORTED_BY_CALLBACK:
      return "Cancelled";
    case CURLE_OUT_OF_MEMORY:
      return "OutOfMemory";
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
      return "Io";
    default:
      return "Request";
  }
}

// The message is libcurl's text for the code, followed by the error buffer's detail when that is
// non-empty.
HttpError curl_error(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0') {
    text += ": ";
    text += detail;
  }
  return HttpError(kind_name(code), std::move(text));
}

// What a transfer keeps of its reply: the body, and a count of the head's bytes (the library
// keeps the head and the trailers itself; counting them here bounds what it keeps).
struct ReplySink {
  std::string body;
  size_t head_bytes = 0;
  enum class Fault { None, TooLarge, NotKept } fault = Fault::None;
};

// libcurl's write and header functions: a count other than the one given ends the transfer
// with CURLE_WRITE_ERROR, which `post` reports as the sink's fault.
size_t keep_body(char* data, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<ReplySink*>(user);
  const size_t n = size * count;
  // The check is written as a subtraction so it cannot overflow: with 100 bytes already kept, at
  // most kMaxReplySize - 100 more are accepted.
  if (n > kMaxReplySize - sink.body.size()) {
    sink.fault = ReplySink::Fault::TooLarge;
    return 0;
  }
  // If the guarded append does not complete, callback_guard yields its fallback 0 and the fault is
  // recorded as NotKept.
  const size_t kept = callback_guard<size_t>(0, [&] {
    sink.body.append(data, n);
    return n;
  });
  if (kept != n) sink.fault = ReplySink::Fault::NotKept;
  return kept;
}

// Head and trailer data is only counted, against the same kMaxReplySize limit as the body, and
// never stored.
size_t count_head(char*, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<ReplySink*>(user);
  const size_t n = size * count;
  if (n > kMaxReplySize - sink.head_bytes) {
    sink.fault = ReplySink::Fault::TooLarge;
    return 0;
  }
  sink.head_bytes += n;
  return n;
}

int check_cancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* cancel = static_cast<const std::atomic<bool>*>(user);
  // A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK; with no flag the transfer
  // always continues.
  return (cancel != nullptr && cancel->load()) ? 1 : 0;
}

// Owns a request's easy handle and header list and frees both on every return path; h is null when
// curl_easy_init fails.
struct EasyHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~EasyHandle() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (h != nullptr) curl_easy_cleanup(h);
  }
};

// Runs the transfer, looking at `cancel` at least every 50 ms while it waits.
CURLcode perform(CURL* h, const std::atomic<bool>* cancel) {
  // Without a flag the transfer runs in one blocking call, and the progress callback then sees a
  // null flag.
  if (cancel == nullptr) return curl_easy_perform(h);
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  if (curl_multi_add_handle(multi, h) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      CURLMsg* msg = curl_multi_info_read(multi, &left);
      // Once nothing is running, the done message carries the transfer's own result; a missing
      // message is reported as a failed init.
      result = (msg != nullptr && msg->msg == CURLMSG_DONE) ? msg->data.result : CURLE_FAILED_INIT;
      break;
    }
    // The flag is also checked between polls, not only from the progress callback.
    if (cancel->load()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  // The easy handle is detached before the multi handle is freed; EasyHandle frees the easy handle
  // later.
  curl_multi_remove_handle(multi, h);
  curl_multi_cleanup(multi);
  return result;
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

std::string HttpError::debug() const { return "Http { kind: " + kind_ + ", message: " + debug_quoted(text_) + " }"; }

HttpClient::HttpClient(std::string user_agent, Options options)
    : user_agent_(std::move(user_agent)), options_(options) {}

HttpClient::~HttpClient() = default;

Expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::build(std::string user_agent) {
  return build(std::move(user_agent), Options{});
}

Expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::build(std::string user_agent, Options options) {
  std::call_once(g_curl_init, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init_result != CURLE_OK) return unexpected(curl_error(g_curl_init_result, nullptr));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // A libcurl built without TLS support is refused.
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    return unexpected(HttpError("Tls", "the HTTP library was built without TLS support"));
  }
  if (!HeaderValue::valid({reinterpret_cast<const uint8_t*>(user_agent.data()), user_agent.size()})) {
    return unexpected(HttpError("Builder", "user agent is not a valid header value"));
  }
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(user_agent), options));
  client->ca_file_ = env_or_empty("SSL_CERT_FILE");
  client->ca_dir_ = env_or_empty("SSL_CERT_DIR");
  // SSL_CERT_FILE and SSL_CERT_DIR are read once at build time; if either is set, post passes them
  // as the CA file and CA directory.
  client->custom_trust_ = !client->ca_file_.empty() || !client->ca_dir_.empty();
  return client;
}

Expected<HttpResponse, HttpError> HttpClient::post(const std::string& url, const HeaderList& headers,
                                                   std::string_view body,
                                                   const std::atomic<bool>* cancel) const {
  EasyHandle easy;
  if (easy.h == nullptr) return unexpected(HttpError("OutOfMemory", "unable to create a request handle"));
  // Every header name and value is validated first; the first bad one fails the whole request with
  // its name in the message.
  for (const auto& [name, value] : headers) {
    auto bytes = [](const std::string& s) {
      return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    if (!HeaderName::from_bytes(bytes(name)) || !HeaderValue::valid(bytes(value))) {
      return unexpected(HttpError("Builder", "invalid header " + name));
    }
    // "name;" sends a header with an empty value; "name:" would remove it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(easy.headers, line.c_str());
    if (next == nullptr) return unexpected(HttpError("OutOfMemory", "unable to add a header"));
    easy.headers = next;
  }
  // No "Expect: 100-continue" round trip before the body.
  if (curl_slist* next = curl_slist_append(easy.headers, "Expect:")) easy.headers = next;

  char errbuf[CURL_ERROR_SIZE] = {0};
  ReplySink reply;
  CURL* h = easy.h;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // NOSIGNAL keeps libcurl from using signals, which is required when transfers run on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty proxy together with a no-proxy list of "*" sends every request directly, whatever the
  // proxy environment variables say.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent_.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl does not copy POSTFIELDS, so body must stay valid until perform returns, which happens
  // within this call.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, count_head);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
  // Progress must be enabled for libcurl to call the xferinfo callback.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_cancel);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel));
  // A zero or negative timeout leaves libcurl's own connect timeout in place.
  if (options_.connect_timeout_ms > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
  if (custom_trust_) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.empty() ? nullptr : ca_file_.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir_.empty() ? nullptr : ca_dir_.c_str());
  }

  // Write errors are told apart by the sink's fault: TooLarge reports kReplyTooLarge and NotKept
  // reports OutOfMemory; any other failure gets libcurl's text plus the error buffer.
  CURLcode rc = perform(h, cancel);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) return unexpected(HttpError("Cancelled", "request cancelled"));
    if (rc == CURLE_WRITE_ERROR && reply.fault == ReplySink::Fault::TooLarge) {
      return unexpected(
          HttpError(std::string(kReplyTooLarge), lumo::format("reply longer than {} bytes", kMaxReplySize)));
    }
    if (rc == CURLE_WRITE_ERROR && reply.fault == ReplySink::Fault::NotKept) {
      return unexpected(HttpError("OutOfMemory", "unable to keep the reply"));
    }
    return unexpected(curl_error(rc, errbuf));
  }
  HttpResponse out;
  // Any HTTP status, error statuses included, counts as success here; the caller reads out.status.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(reply.body);
  return out;
}

// Returns null until build_http_client has succeeded once.
std::shared_ptr<HttpClient> shared_http_client() {
  auto& s = slot();
  std::shared_lock lock(s.mutex);
  return s.client;
}

Expected<void, HttpError> build_http_client(std::string_view user_agent) {
  auto client = HttpClient::build(std::string(user_agent));
  if (!client) return unexpected(std::move(client.error()));
  // The replaced client is moved into previous, so if this held its last reference, it is
  // destroyed only after the lock is released.
  std::shared_ptr<HttpClient> previous;
  {
    auto& s = slot();
    std::unique_lock lock(s.mutex);
    previous = std::exchange(s.client, std::move(client).value());
  }
  return {};
}

// Holding the lock exclusively across a fork means no other thread is inside it when the process
// is copied; release_after_fork unlocks it again.
void hold_for_fork() { slot().mutex.lock(); }

void release_after_fork() { slot().mutex.unlock(); }

// Constructs a fresh unlocked mutex over the held one without destroying it, for a process in
// which the holding thread no longer exists.
void renew_after_fork() { new (&slot().mutex) std::shared_mutex(); }

}  // namespace lumo::http
