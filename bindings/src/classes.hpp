#pragma once
// The classes of the module, each defined in its family's source.
#include <memory>

#include "pyobject/enumeration.hpp"

namespace lumo::audio {
class Pipeline;
}
namespace lumo::wire {
struct Position;
}

namespace lumo::py {

PyTypeObject* connection_pool_type();    // LumoConnectionPool
// Stops every pool's network thread once the interpreter has finished, before the process
// tears down what those threads use (registered once, when the module is imported).
void install_pool_exit_hook();
PyTypeObject* room_type();               // LumoRoom
PyTypeObject* connection_stats_type();   // LumoConnectionStats
PyTypeObject* datagram_type();           // LumoDatagram
PyTypeObject* datagram_stream_type();    // LumoDatagramStream
PyTypeObject* rpc_stream_type();         // LumoRpcStream
PyTypeObject* socket_class_type();       // LumoSocket
PyTypeObject* socket_info_type();        // LumoSocketInfo
PyTypeObject* socket_message_type();     // LumoSocketMessage
PyTypeObject* socket_stream_type();      // LumoSocketStream
Enumeration& socket_type_enum();         // LumoSocketType
PyTypeObject* encoder_type();            // LumoEncoder
PyTypeObject* decoder_type();            // LumoDecoder
PyTypeObject* encoder_config_type();     // LumoAudioEncoderConfig
PyTypeObject* decoder_config_type();     // LumoAudioDecoderConfig
PyTypeObject* position_type();           // LumoPosition
PyTypeObject* pipeline_type();           // LumoPipeline
PyTypeObject* vad_config_type();         // LumoVadConfig
PyTypeObject* vad_sensitivity_type();    // LumoVadSensitivity
PyTypeObject* apm_config_type();         // LumoApmConfig
Enumeration& noise_suppression_enum();   // LumoNoiseSuppressionLevel
Enumeration& gain_controller_enum();     // LumoGainControllerVersion
PyTypeObject* vi_config_type();          // LumoViConfig
Enumeration& effect_type_enum();         // LumoEffectType
PyTypeObject* token_generator_type();    // LumoTokenGenerator
Enumeration& crypto_peer_status_enum();  // LumoCryptoPeerStatus

// A new LumoPipeline on a shared pipeline.
Ref make_pipeline(std::shared_ptr<audio::Pipeline> pipeline);
// A new LumoPosition with the channel and the coordinates of `position`.
Ref make_position(const wire::Position& position);
PyTypeObject* cipher_type();             // LumoCipher

}  // namespace lumo::py
