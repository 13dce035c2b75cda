#pragma once
// The classes of the module, each defined in its family's source.
#include "frame/enumeration.hpp"

namespace lumo::py {

Enumeration& socket_type_enum();         // LumoSocketType
Enumeration& noise_suppression_enum();   // LumoNoiseSuppressionLevel
Enumeration& gain_controller_enum();     // LumoGainControllerVersion
Enumeration& effect_type_enum();         // LumoEffectType
Enumeration& crypto_peer_status_enum();  // LumoCryptoPeerStatus
PyTypeObject* token_generator_type();    // LumoTokenGenerator

}  // namespace lumo::py
