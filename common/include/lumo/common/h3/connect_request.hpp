#pragma once
// The WebTransport (draft02) extended CONNECT: the request this client sends, what it makes
// of the server's answer, and the verdict on requests the server sends it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumo/common/expected.hpp"
#include "lumo/common/h3/control_rules.hpp"
#include "lumo/common/h3/frame.hpp"
#include "lumo/common/h3/qpack.hpp"
#include "lumo/common/http/uri.hpp"
#include "lumo/common/net_errors.hpp"
#include "lumo/common/version.hpp"

namespace lumo::h3 {

// The client library version sent with every CONNECT.
inline constexpr std::string_view kClientLibraryVersion = version::kClientLibrary;
// The API version offered (no other, no fallback).
inline constexpr std::string_view kApiVersion = "v2";

// The build's processor architecture and operating-system names ("aarch64", "linux").
std::string_view build_arch_name();
std::string_view build_os_name();

// The process-wide connect identifier: made once with random_uuid_string on first use and
// sent with every CONNECT of the process.
const std::string& init_connect_uid();

// "{path}?api-version=v2&version={version}&platform={arch}-{os}&uid={uid}", {path} being the
// URI's path without its query ("/" when empty). A control character in the result refuses it
// (ConnectError::InvalidPath with the URI's path and query).
Expected<std::string, net::ConnectError> build_connect_path(const http::Uri& uri, std::string_view version,
                                                      std::string_view uid);

// The request: :method CONNECT, :scheme https, :authority ".", :path, :protocol webtransport.
HeaderSection connect_request(std::string_view path);

// What the first frame of the answer on the CONNECT stream means.
struct ConnectAnswer {
  enum class Kind {
    Accepted,               // ":status" "200"
    UnsupportedApiVersion,  // ":status" "501"
    Rejected,               // any other status; "444" without one or for another first frame
    Frame,                  // the frame could not be read (or the stream ended inside it)
  };
  Kind kind;
  std::optional<http::HeaderValue> status;  // Rejected: the value
  std::optional<FrameError> error;          // Frame: the reader's error
};

// Maps the first frame of the answer; a clean end before any byte is Incomplete(0).
ConnectAnswer classify_connect_answer(const FrameRead& first);

// The status this client answers a server's extended CONNECT with: "421" for a request that
// is no WebTransport CONNECT, "400" for a bad path or version, else "501".
std::string check_connect_request(const HeaderSection& request);

// True for a semantic version: major.minor.patch, optional "-" pre-release, optional "+" build.
bool is_semantic_version(std::string_view text);

}  // namespace lumo::h3
