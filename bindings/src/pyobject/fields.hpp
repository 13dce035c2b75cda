#pragma once
// Read/write properties over plain fields of a native value, for the settings classes:
//
//   field<&Settings::sample_rate>("sample_rate", "builtins.int", "doc")
//
// The getter takes a shared borrow and converts the field to Python; the setter takes an
// exclusive borrow, converts the new value with the parameter conventions (the property's
// name in the note) and stores it. Deleting the property raises "property has no deleter".
#include "pyobject/declarations.hpp"

namespace lumo::py {

template <typename T>
struct FieldCodec;

template <>
struct FieldCodec<uint32_t> {
  static uint32_t from_python(PyObject* o, const char* name) { return to_u32(o, name); }
  static Ref to_python(uint32_t v) { return from_u64(v); }
};

template <>
struct FieldCodec<uint64_t> {
  static uint64_t from_python(PyObject* o, const char* name) { return to_u64(o, name); }
  static Ref to_python(uint64_t v) { return from_u64(v); }
};

template <>
struct FieldCodec<bool> {
  static bool from_python(PyObject* o, const char* name) { return to_bool(o, name); }
  static Ref to_python(bool v) { return from_bool(v); }
};

template <>
struct FieldCodec<float> {
  static float from_python(PyObject* o, const char* name) { return to_f32(o, name); }
  static Ref to_python(float v) { return from_f64(static_cast<double>(v)); }
};

template <auto Member>
struct MemberOf;

template <typename C, typename F, F C::*M>
struct MemberOf<M> {
  using Class = C;
  using Field = F;
};

// The codec of a field: FieldCodec of its type unless the property names another one
// (with the same two static functions).
template <auto Member>
using DefaultCodec = FieldCodec<typename MemberOf<Member>::Field>;

template <auto Member, typename Codec>
PyObject* field_get(PyObject* self, void*) {
  using M = MemberOf<Member>;
  return guard([&] {
    SharedBorrow borrow(head_of(self));
    return Codec::to_python(native<typename M::Class>(self).*Member);
  });
}

// The property's name travels in the closure, for the conversion note.
template <auto Member, typename Codec>
int field_set(PyObject* self, PyObject* value, void* closure) {
  using M = MemberOf<Member>;
  return guard_setter(value, [&] {
    ExclusiveBorrow borrow(head_of(self));
    auto v = Codec::from_python(value, static_cast<const char*>(closure));
    native<typename M::Class>(self).*Member = std::move(v);
  });
}

// Constructor arguments into fields: argument i, when given, into the i-th member.
template <auto... Members, typename T>
void assign_fields(T& value, const Args& args) {
  size_t i = 0;
  (
      [&] {
        using M = MemberOf<Members>;
        if (args.has(i)) value.*Members = FieldCodec<typename M::Field>::from_python(args[i], args.name(i));
        ++i;
      }(),
      ...);
}

// The constructor of a settings class whose parameters are its fields, in order: a
// default-constructed value with the given arguments assigned.
template <typename T, auto... Members>
Ref fields_new(PyTypeObject* type, const Args& args) {
  T value{};
  assign_fields<Members...>(value, args);
  return make_object(type, value);
}

// The declaration of a read/write property over a field.
template <auto Member, typename Codec = DefaultCodec<Member>>
constexpr decl::Property field(const char* name, const char* type, const char* doc) {
  return {name, type, doc, field_get<Member, Codec>, field_set<Member, Codec>};
}

}  // namespace lumo::py
