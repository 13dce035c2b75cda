#pragma once
// The process-wide HTTPS client (libcurl): HTTP/1.1 over TLS with the certificate and host
// name checks always on, no proxy, and a fixed user agent. One client serves every caller
// of the process; it lives in a slot behind a reader-writer lock.
//
// Trust: the certificate authorities of SSL_CERT_FILE and SSL_CERT_DIR when either is set,
// else the system store (read once, when the client is built).
//
// Requests block the calling thread until the whole reply has been read: run them on a
// blocking worker, never on a network thread.
//
// A reply is kept only up to kMaxReplySize bytes of body, and as many of head and trailers:
// a server that never ends its reply ends the request instead of taking the memory.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumo/common/error.hpp"
#include "lumo/common/expected.hpp"

namespace lumo::http {

// A failure of the HTTP client: its own text (e.g. "Couldn't connect to server: Failed to
// connect to localhost port 1 after 0 ms: Connection refused").
class HttpError final : public Error {
 public:
  HttpError() = default;
  HttpError(std::string kind, std::string text) : kind_(std::move(kind)), text_(std::move(text)) {}
  // A short name of what failed (the client's own error code name, e.g. "CouldntConnect").
  const std::string& kind() const { return kind_; }
  std::string message() const override { return text_; }
  std::string debug() const override;

 private:
  std::string kind_;
  std::string text_;
};

// The most of a reply's body that a request keeps, and the most of its head (the trailers of
// a chunked body included): far above any honest reply (a gateway's is a token in a few
// kilobytes of JSON). A longer reply fails with an error of kind kReplyTooLarge, whose text
// names the limit: "reply longer than 1048576 bytes".
inline constexpr std::size_t kMaxReplySize = 1024 * 1024;
inline constexpr std::string_view kReplyTooLarge = "TooLarge";

struct HttpResponse {
  long status = 0;
  std::string body;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
 public:
  struct Options {
    // Limit for setting up the connection (TCP and TLS); 0 leaves the library's default.
    long connect_timeout_ms = 0;
  };

  static Expected<std::shared_ptr<HttpClient>, HttpError> build(std::string user_agent);
  static Expected<std::shared_ptr<HttpClient>, HttpError> build(std::string user_agent, Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const std::string& user_agent() const { return user_agent_; }

  // Sends a POST with these headers (names as given; values must be valid header values)
  // and body, and reads the whole reply, whatever its status, up to kMaxReplySize. Only
  // "http" and "https" URLs are followed; redirects are not. Blocks; `cancel`, when given and
  // set while the request runs, ends it with an error of kind "Cancelled".
  Expected<HttpResponse, HttpError> post(const std::string& url, const HeaderList& headers,
                                         std::string_view body,
                                         const std::atomic<bool>* cancel = nullptr) const;

 private:
  HttpClient(std::string user_agent, Options options);
  std::string user_agent_;
  Options options_;
  // Trust settings read when the client was built; empty means "not set".
  std::string ca_file_;
  std::string ca_dir_;
  bool custom_trust_ = false;
};

// The process-wide client, or null while none has been built.
std::shared_ptr<HttpClient> shared_http_client();
// Builds a client with `user_agent` and puts it into the process-wide slot (replacing any
// client there). On failure the slot is left as it was.
Expected<void, HttpError> build_http_client(std::string_view user_agent);

// Around fork() in a program whose other threads may use the slot: the forking thread takes
// its lock before the fork (`hold_for_fork`), so that no other thread is inside it then; the
// parent releases it after the fork, the child makes it anew (a reader-writer lock held for
// writing is released only under its holder's thread id, and the child's thread has another).
void hold_for_fork();
void release_after_fork();
void renew_after_fork();

}  // namespace lumo::http
