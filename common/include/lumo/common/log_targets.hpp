#pragma once
// The log targets of the library, each written once: the module names that log events carry
// (lumo/common/log.hpp) and that programs and tests filter on.

#include <string_view>

namespace lumo::log::target {

// Audio engine.
inline constexpr std::string_view kAudioApm = "kilu::audio::apm";
inline constexpr std::string_view kAudioResampler = "kilu::audio::resampler";
inline constexpr std::string_view kAudioVad = "kilu::audio::vad";
inline constexpr std::string_view kAudioVoiceIsolation = "kilu::audio::voice_isolation";

// Transport and HTTP/3.
inline constexpr std::string_view kQuicConnect = "weft_common::quic::connect";
inline constexpr std::string_view kH3Frame = "weft_common::h3::frame";
inline constexpr std::string_view kH3Request = "weft_common::h3::request";
inline constexpr std::string_view kH3UniStreams = "weft_common::h3::uni_streams";
inline constexpr std::string_view kStreams = "weft_common::streams";

// Client library.
inline constexpr std::string_view kConnect = "weft_client_lib::connect";
inline constexpr std::string_view kGateway = "weft_client_lib::gateway";
inline constexpr std::string_view kRoom = "weft_client_lib::room";
inline constexpr std::string_view kRoomFilter = "weft_client_lib::room::filter";
inline constexpr std::string_view kRoomWorker = "weft_client_lib::room::worker";

}  // namespace lumo::log::target
