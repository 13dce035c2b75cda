// LumoPosition: a channel and x, y, z as carried in a datagram header.
#include <charconv>

#include "classes.hpp"
#include "lumo/common/position.hpp"
#include "pyobject/declarations.hpp"

namespace lumo::py {
namespace {

// Native payload of each LumoPosition object. make_position fills it from a wire::Position,
// converting each coordinate with to_float, and the getters and repr only read it.
struct PositionValue {
  uint8_t channel = 0;
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
};

// Declared ahead so that get_channel and get_coordinate can pass it to read_property. Its
// definition below in turn refers to those getters through position_decl.
extern ClassDef position_def;
// Starts null and is handed to type_object by position_type.
PyTypeObject* position_cache = nullptr;

// The shortest decimal text that reads back as the same float, without an exponent and
// without a fractional part for whole values (1 for 1.0, 0.0625 for 1/16).
std::string coordinate_text(float v) {
  char buf[64];
  // Fixed format writes no exponent. Without a precision argument, to_chars picks the shortest
  // digits that read back as the same float, so 1/16 gives 0.0625 and 1.0 gives 1.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  // to_chars reports failure through ec rather than by throwing. This check turns a too-small
  // buffer into a Panic rather than building a string from a partial result.
  if (ec != std::errc()) throw Panic{"coordinate does not fit its text buffer"};
  return std::string(buf, end);
}

PyObject* position_repr(PyObject* self) {
  return guard([&] {
    SharedBorrow borrow(head_of(self));
    const auto& p = native<PositionValue>(self);
    // channel is a uint8_t, so std::to_string prints it as a number: channel 5 gives "channel=5",
    // not a character.
    return from_str("LumoPosition(channel=" + std::to_string(p.channel) + ", x=" + coordinate_text(p.x) +
                    ", y=" + coordinate_text(p.y) + ", z=" + coordinate_text(p.z) + ")");
  });
}

PyObject* get_channel(PyObject* self, void*) {
  return read_property<PositionValue>(self, position_def, [](const PositionValue& p) { return from_u64(p.channel); });
}

// One getter per coordinate: the member pointer picks x, y or z at compile time, and the float is
// widened to double for from_f64.
template <float PositionValue::*Member>
PyObject* get_coordinate(PyObject* self, void*) {
  return read_property<PositionValue>(self, position_def,
                                      [](const PositionValue& p) { return from_f64(static_cast<double>(p.*Member)); });
}

constexpr decl::Class position_decl{
    .name = "LumoPosition",
    .doc = "A 3D position on a channel, as carried in a datagram header.\n"
           "\n"
           "Positions are read-only values handed out by `LumoDecoder.position()` and\n"
           "`LumoDecoder.positions`; coordinates are room units with a resolution of 1/16.",
    .properties = {decl::property("channel", "builtins.int", get_channel,
                                  "The channel (0 to 63) this position applies to."),
                   decl::property("x", "builtins.float", get_coordinate<&PositionValue::x>, "X coordinate."),
                   decl::property("y", "builtins.float", get_coordinate<&PositionValue::y>, "Y coordinate."),
                   decl::property("z", "builtins.float", get_coordinate<&PositionValue::z>, "Z coordinate.")},
    .methods = {{"__repr__", {}, "builtins.str"}},
};

// Only tp_repr is given here; the properties and the __repr__ entry are declared in position_decl.
ClassDef position_def = decl::class_table<position_decl, PositionValue>({.tp_repr = position_repr});
const decl::Listed position_listed(position_decl, position_def);

}  // namespace

PyTypeObject* position_type() { return type_object(position_def, position_cache); }

Ref make_position(const wire::Position& position) {
  // The braced values follow PositionValue's field order: channel, then x, y, z.
  return make_object(position_type(), PositionValue{position.channel, position.x.to_float(), position.y.to_float(),
                                                    position.z.to_float()});
}

}  // namespace lumo::py
