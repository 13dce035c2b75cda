#pragma once
// Enumeration classes: one object per member and process, compared with == and != against
// their own members and ints, unhashable, with a repr such as "LumoSocketType.Reliable".
#include "pyobject/declarations.hpp"

namespace lumo::py {

class Enumeration {
 public:
  // The class of the declaration `declared`: its name, docstring and members.
  explicit Enumeration(const decl::Class& declared);
  PyTypeObject* type();
  // The member object for `value` (a new reference to the one object of that member).
  Ref member(int8_t value);
  // The value of `o` if it is a member of this class; a TypeError naming the parameter
  // otherwise.
  int8_t value_of(PyObject* o, const char* param);
  // The class table (for the stub generator).
  const ClassDef& def() const { return def_; }

 private:
  ClassDef def_;
  PyTypeObject* cache_ = nullptr;
};

// The one Enumeration of the declaration `C`, made on first use. Its address is also what the
// declaration is listed with: `decl::Listed listed(C, enumeration<C>)`.
template <const decl::Class& C>
Enumeration& enumeration() {
  static Enumeration e(C);
  return e;
}

}  // namespace lumo::py
