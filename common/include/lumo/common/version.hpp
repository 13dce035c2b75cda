#pragma once
// The versions this client states on the wire and to Python, each written once. The module
// version is also the project() version in the top CMakeLists.txt.

#include <string_view>

namespace lumo::version {

// lumo_voice.__version__.
inline constexpr std::string_view kModule = "2.0.0";
// The platform identifier every room hello carries first: "kilup-" and the module version.
inline constexpr std::string_view kPlatformIdentifier = "kilup-2.0.0";
// The client library version sent with every CONNECT ("version=" in the path).
inline constexpr std::string_view kClientLibrary = "2.1.0";
// The user agent of the gateway's HTTPS requests: "weft-client-lib/" and the library version.
inline constexpr std::string_view kUserAgent = "weft-client-lib/2.1.0";

static_assert(kPlatformIdentifier.substr(0, 6) == "kilup-" && kPlatformIdentifier.substr(6) == kModule);
static_assert(kUserAgent.substr(0, 16) == "weft-client-lib/" && kUserAgent.substr(16) == kClientLibrary);

}  // namespace lumo::version
