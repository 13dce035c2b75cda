#pragma once
// The HTTP/3 layer reports the frame, SETTINGS and header errors of the networking library.

#include "lumo/common/net_errors.hpp"

namespace lumo::h3 {

using net::FrameError;
using net::HeaderError;
using net::SettingsError;

}  // namespace lumo::h3
