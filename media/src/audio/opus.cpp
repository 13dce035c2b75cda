/*
 * Wraps libopus at 48 kHz stereo. PacketEncoder turns one AudioBlock into one constant-bitrate
 * Opus packet with in-band forward error correction. PacketDecoder takes play decisions from its
 * JitterBuffer and turns each into decoded audio, concealed loss or silence. Each class owns a raw
 * libopus handle that its moves transfer and its destructor frees, and each reports its codec
 * settings as JSON through dump; OpusError pairs the failing call's name with the libopus code.
 */
#include "lumo/media/audio/opus.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <random>
#include <utility>

#include "lumo/common/format.hpp"
#include "lumo/common/random.hpp"
#include "lumo/media/audio/json.hpp"

namespace lumo::audio {
namespace {

// Samples per channel in every frame, passed as the frame size to each opus_encode_float and
// opus_decode_float call.
constexpr int kFrames = 960;

// The thread's generator for the encoders' starting values, seeded from the system source.
std::mt19937& thread_rng() {
  // Eight words of system randomness seed each thread's generator once, on its first use in that
  // thread.
  thread_local std::mt19937 rng = [] {
    std::array<uint32_t, 8> seed{};
    random::fill_random(std::span<uint8_t>(reinterpret_cast<uint8_t*>(seed.data()), sizeof seed));
    std::seed_seq seq(seed.begin(), seed.end());
    return std::mt19937(seq);
  }();
  return rng;
}

std::string bandwidth_name(int32_t value) {
  switch (value) {
    case OPUS_BANDWIDTH_NARROWBAND: return "Narrowband";
    case OPUS_BANDWIDTH_MEDIUMBAND: return "Mediumband";
    case OPUS_BANDWIDTH_WIDEBAND: return "Wideband";
    case OPUS_BANDWIDTH_SUPERWIDEBAND: return "Superwideband";
    case OPUS_BANDWIDTH_FULLBAND: return "Fullband";
    // Any other value, OPUS_AUTO included, reads as Auto.
    default: return "Auto";
  }
}

// Reads one getter; null when libopus refuses it.
template <typename T, typename Ctl, typename Fmt>
std::string get(Ctl&& ctl, Fmt&& fmt) {
  T value{};
  if (ctl(&value) != OPUS_OK) return json::null();
  return fmt(value);
}

}  // namespace

std::string OpusError::message() const { return lumo::format("{}: {}", call, opus_strerror(code)); }

// ---- PacketEncoder ----

Expected<PacketEncoder, OpusError> PacketEncoder::create(int32_t packet_loss_perc, uint32_t bitrate_bps,
                                                          bool application_voip) {
  // Every failure after creation returns early, and enc's destructor then frees the encoder.
  PacketEncoder enc;
  int error = OPUS_OK;
  enc.encoder_ = opus_encoder_create(48000, 2, application_voip ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO, &error);
  if (!enc.encoder_ || error != OPUS_OK) return unexpected(OpusError{"opus_encoder_create", error});
  auto ctl_failed = [&](const char* call, int code) { return unexpected(OpusError{call, code}); };
  // In-band FEC mode 2 is tried first, and mode 1 is used when the library refuses 2; a refusal of
  // both ends creation.
  int r = opus_encoder_ctl(enc.encoder_, OPUS_SET_INBAND_FEC(2));
  if (r != OPUS_OK) r = opus_encoder_ctl(enc.encoder_, OPUS_SET_INBAND_FEC(1));
  if (r != OPUS_OK) return ctl_failed("opus_encoder_ctl(OPUS_SET_INBAND_FEC)", r);
  if ((r = opus_encoder_ctl(enc.encoder_, OPUS_SET_VBR(0))) != OPUS_OK) return ctl_failed("opus_encoder_ctl(OPUS_SET_VBR)", r);
  if ((r = opus_encoder_ctl(enc.encoder_, OPUS_SET_VBR_CONSTRAINT(0))) != OPUS_OK) {
    return ctl_failed("opus_encoder_ctl(OPUS_SET_VBR_CONSTRAINT)", r);
  }
  // The loss percentage is passed through unchecked; libopus rejects values outside 0 to 100, and
  // creation then fails.
  if ((r = opus_encoder_ctl(enc.encoder_, OPUS_SET_PACKET_LOSS_PERC(packet_loss_perc))) != OPUS_OK) {
    return ctl_failed("opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC)", r);
  }
  // Always an explicit bit count: a value past the 32-bit signed range would otherwise read as
  // the automatic or maximum setting.
  auto bitrate = static_cast<opus_int32>(std::min(bitrate_bps, kMaxBitrate));
  if ((r = opus_encoder_ctl(enc.encoder_, OPUS_SET_BITRATE(bitrate))) != OPUS_OK) {
    return ctl_failed("opus_encoder_ctl(OPUS_SET_BITRATE)", r);
  }
  if ((r = opus_encoder_ctl(enc.encoder_, OPUS_SET_SIGNAL(application_voip ? OPUS_SIGNAL_VOICE : OPUS_SIGNAL_MUSIC))) !=
      OPUS_OK) {
    return ctl_failed("opus_encoder_ctl(OPUS_SET_SIGNAL)", r);
  }
  // The ssrc, starting timestamp and starting sequence number are drawn at random for each
  // encoder, and the encoder starts flagged silent.
  auto& rng = thread_rng();
  enc.ssrc_id_ = static_cast<uint32_t>(rng());
  enc.timestamp_ = static_cast<uint32_t>(rng());
  enc.sequence_number_ = static_cast<uint32_t>(rng());
  enc.is_silent_ = true;
  return enc;
}

PacketEncoder::~PacketEncoder() {
  if (encoder_) opus_encoder_destroy(encoder_);
}

// The moved-from encoder keeps a null handle, so its destructor frees nothing; the packet buffer
// is copied.
PacketEncoder::PacketEncoder(PacketEncoder&& other) noexcept
    : encoder_(std::exchange(other.encoder_, nullptr)),
      ssrc_id_(other.ssrc_id_),
      timestamp_(other.timestamp_),
      sequence_number_(other.sequence_number_),
      packet_(other.packet_),
      is_silent_(other.is_silent_) {}

// The current encoder is freed before the other's is taken; self-assignment changes nothing.
PacketEncoder& PacketEncoder::operator=(PacketEncoder&& other) noexcept {
  if (this != &other) {
    if (encoder_) opus_encoder_destroy(encoder_);
    encoder_ = std::exchange(other.encoder_, nullptr);
    ssrc_id_ = other.ssrc_id_;
    timestamp_ = other.timestamp_;
    sequence_number_ = other.sequence_number_;
    packet_ = other.packet_;
    is_silent_ = other.is_silent_;
  }
  return *this;
}

Expected<EncodedPacket, OpusError> PacketEncoder::encode(AudioBlock block, bool is_end_of_spurt) {
  // Encodes kFrames samples per channel into the member buffer, at most kMaxPacket bytes; a
  // negative result is a libopus error code.
  opus_int32 n = opus_encode_float(encoder_, block.samples().data(), kFrames, packet_.data(), kMaxPacket);
  if (n < 0) return unexpected(OpusError{"opus_encode_float", n});
  // The packet views packet_ rather than copying it, so its bytes stay valid only until the next
  // encode, a move or destruction of this encoder. Only the sequence number advances here.
  EncodedPacket packet{std::span<const uint8_t>(packet_.data(), static_cast<size_t>(n)), sequence_number_, timestamp_,
                       ssrc_id_, is_end_of_spurt};
  ++sequence_number_;
  return packet;
}

// A getter that libopus refuses becomes null in the output instead of failing the dump; the
// bitrate prints as Max, Auto or, for example, Bits(64000).
std::string PacketEncoder::dump() const {
  OpusEncoder* e = encoder_;
  auto num = [](auto v) { return json::integer(v); };
  json::Object opus;
  opus.set("bandwidth", get<opus_int32>([&](opus_int32* v) { return opus_encoder_ctl(e, OPUS_GET_BANDWIDTH(v)); },
                                         [](opus_int32 v) { return json::string(bandwidth_name(v)); }))
      .set("bitrate", get<opus_int32>([&](opus_int32* v) { return opus_encoder_ctl(e, OPUS_GET_BITRATE(v)); },
                                       [](opus_int32 v) {
                                         if (v == OPUS_BITRATE_MAX) return json::string("Max");
                                         if (v == OPUS_AUTO) return json::string("Auto");
                                         return json::string(lumo::format("Bits({})", v));
                                       }))
      .set("final_range", get<opus_uint32>([&](opus_uint32* v) { return opus_encoder_ctl(e, OPUS_GET_FINAL_RANGE(v)); },
                                            [](opus_uint32 v) { return json::unsigned_integer(v); }))
      .set("inband_fec", get<opus_int32>([&](opus_int32* v) { return opus_encoder_ctl(e, OPUS_GET_INBAND_FEC(v)); }, num))
      .set("lookahead", get<opus_int32>([&](opus_int32* v) { return opus_encoder_ctl(e, OPUS_GET_LOOKAHEAD(v)); }, num))
      .set("packet_loss_perc",
           get<opus_int32>([&](opus_int32* v) { return opus_encoder_ctl(e, OPUS_GET_PACKET_LOSS_PERC(v)); }, num))
      .set("sample_rate", get<opus_int32>([&](opus_int32* v) { return opus_encoder_ctl(e, OPUS_GET_SAMPLE_RATE(v)); }, num))
      .set("signal", get<opus_int32>([&](opus_int32* v) { return opus_encoder_ctl(e, OPUS_GET_SIGNAL(v)); },
                                      [](opus_int32 v) {
                                        return json::string(v == OPUS_SIGNAL_VOICE   ? "Voice"
                                                            : v == OPUS_SIGNAL_MUSIC ? "Music"
                                                                                     : "Auto");
                                      }))
      .set("vbr", get<opus_int32>([&](opus_int32* v) { return opus_encoder_ctl(e, OPUS_GET_VBR(v)); },
                                   [](opus_int32 v) { return json::boolean(v != 0); }))
      .set("vbr_constraint", get<opus_int32>([&](opus_int32* v) { return opus_encoder_ctl(e, OPUS_GET_VBR_CONSTRAINT(v)); },
                                              [](opus_int32 v) { return json::boolean(v != 0); }));
  return json::Object()
      .set("is_silent", json::boolean(is_silent_))
      .set("opus", opus.str())
      .set("sequence_number", json::integer(static_cast<int32_t>(sequence_number_)))
      .set("timestamp", json::integer(static_cast<int32_t>(timestamp_)))
      .str();
}

// ---- PacketDecoder ----

Expected<PacketDecoder, OpusError> PacketDecoder::create() { return create(JitterBuffer::from_environment()); }

// The decoder runs at 48 kHz stereo to match PacketEncoder. The given JitterBuffer, or one
// configured from LUMO_JITTER_LOG by the overload without arguments, supplies each block's play
// decision.
Expected<PacketDecoder, OpusError> PacketDecoder::create(JitterBuffer jitter) {
  PacketDecoder dec(std::move(jitter));
  int error = OPUS_OK;
  dec.decoder_ = opus_decoder_create(48000, 2, &error);
  if (!dec.decoder_ || error != OPUS_OK) return unexpected(OpusError{"opus_decoder_create", error});
  return dec;
}

PacketDecoder::~PacketDecoder() {
  if (decoder_) opus_decoder_destroy(decoder_);
}

// Moves the handle, the jitter buffer and the scratch block; the moved-from decoder keeps a null
// handle.
PacketDecoder::PacketDecoder(PacketDecoder&& other) noexcept
    : decoder_(std::exchange(other.decoder_, nullptr)), jitter_(std::move(other.jitter_)), scratch_(std::move(other.scratch_)) {}

PacketDecoder& PacketDecoder::operator=(PacketDecoder&& other) noexcept {
  if (this != &other) {
    if (decoder_) opus_decoder_destroy(decoder_);
    decoder_ = std::exchange(other.decoder_, nullptr);
    jitter_ = std::move(other.jitter_);
    scratch_ = std::move(other.scratch_);
  }
  return *this;
}

// A null payload goes to libopus as no data of length 0, which requests loss concealment. With fec
// set, libopus decodes the frame before this packet from the packet's redundancy data. The output
// goes into into, kFrames samples per channel, and a negative count is an error.
Expected<void, OpusError> PacketDecoder::decode(const Payload& payload, AudioBlock& into, bool fec) {
  const unsigned char* data = payload ? payload->data() : nullptr;
  auto len = payload ? static_cast<opus_int32>(payload->size()) : 0;
  int n = opus_decode_float(decoder_, data, len, into.samples().data(), kFrames, fec ? 1 : 0);
  if (n < 0) return unexpected(OpusError{"opus_decode_float", n});
  return {};
}

Expected<AudioBlock, OpusError> PacketDecoder::next_block() {
  AudioBlock block;
  // Each call pops the jitter buffer exactly once, so calling this once per playout frame is what
  // keeps the buffer's clock moving.
  JitterPop answer = jitter_.pop();
  switch (answer.kind) {
    case JitterPop::Kind::Silence:
      // Silence never reaches the decoder; the block is only flagged and keeps its default
      // samples.
      block.is_silent = true;
      return block;
    case JitterPop::Kind::Loss: {
      // With the following packet: its in-band redundancy rebuilds the lost frame (the packet
      // itself stays buffered). Without: the codec's loss concealment.
      auto r = decode(answer.payload, block, true);
      if (!r) return unexpected(std::move(r).error());
      return block;
    }
    case JitterPop::Kind::Packet: {
      if (answer.accelerated) {
        // Let the decoder state pass over the dropped frame; this audio is discarded.
        std::fill(scratch_.samples().begin(), scratch_.samples().end(), 0.0f);
        auto r = decode(answer.payload, scratch_, true);
        if (!r) return unexpected(std::move(r).error());
      }
      auto r = decode(answer.payload, block, false);
      if (!r) return unexpected(std::move(r).error());
      return block;
    }
  }
  return block;
}

// Includes the jitter statistics. is_silent mirrors the buffer's playing flag, and sequence_number
// stays null until a packet has played.
std::string PacketDecoder::dump() const {
  OpusDecoder* d = decoder_;
  auto num = [](auto v) { return json::integer(v); };
  json::Object opus;
  opus.set("bandwidth", get<opus_int32>([&](opus_int32* v) { return opus_decoder_ctl(d, OPUS_GET_BANDWIDTH(v)); },
                                         [](opus_int32 v) { return json::string(bandwidth_name(v)); }))
      .set("final_range", get<opus_uint32>([&](opus_uint32* v) { return opus_decoder_ctl(d, OPUS_GET_FINAL_RANGE(v)); },
                                            [](opus_uint32 v) { return json::unsigned_integer(v); }))
      .set("gain", get<opus_int32>([&](opus_int32* v) { return opus_decoder_ctl(d, OPUS_GET_GAIN(v)); }, num))
      .set("last_packet_duration",
           get<opus_int32>([&](opus_int32* v) { return opus_decoder_ctl(d, OPUS_GET_LAST_PACKET_DURATION(v)); },
                           [](opus_int32 v) { return json::unsigned_integer(static_cast<uint32_t>(v)); }))
      .set("pitch", get<opus_int32>([&](opus_int32* v) { return opus_decoder_ctl(d, OPUS_GET_PITCH(v)); }, num))
      .set("sample_rate", get<opus_int32>([&](opus_int32* v) { return opus_decoder_ctl(d, OPUS_GET_SAMPLE_RATE(v)); }, num));
  auto seq = jitter_.last_sequence_number();
  return json::Object()
      .set("is_silent", json::boolean(!jitter_.playing()))
      .set("jitter_buffer", jitter_.stats().to_json())
      .set("opus", opus.str())
      .set("sequence_number", seq ? json::integer(*seq) : json::null())
      .set("timestamp", json::integer(jitter_.playout_timestamp()))
      .str();
}

}  // namespace lumo::audio
