/*
 * Turns an enumeration declaration into a class table with repr, comparison, int conversion and no
 * hash; `type()` and `member()` then make the type and its member objects from that table, sharing
 * `cache_` between them.
 */
#include "pyobject/enumeration.hpp"

namespace lumo::py {

Enumeration::Enumeration(const decl::Class& declared) {
  def_.name = declared.name;
  def_.doc = declared.doc;
  def_.basicsize = sizeof(Object<int8_t>);
  def_.tp_repr = enum_repr;
  def_.tp_richcompare = enum_richcompare;
  def_.nb_int = enum_int;
  for (const auto& m : declared.members) def_.enum_members.push_back({m.name, m.value});
  def_.unhashable = true;
}

PyTypeObject* Enumeration::type() { return type_object(def_, cache_); }

Ref Enumeration::member(int8_t value) { return enum_member(def_, cache_, value); }

int8_t Enumeration::value_of(PyObject* o, const char* param) {
  PyTypeObject* t = type();
  // The type is compared exactly, so any object of another class raises here before its value is
  // read.
  if (Py_TYPE(o) != t) raise_not_instance(o, def_.name, param);
  return enum_value(o);
}

}  // namespace lumo::py
