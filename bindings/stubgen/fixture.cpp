// Class tables and type declarations that disagree on purpose, for the generator's own test
// (tests/python/test_stubs_generator.py): linked instead of the module's objects, they make
// lumo_stubgen report each kind of mismatch and write no stub.
#include "pyobject/declarations.hpp"
#include "pyobject/pyobject.hpp"

namespace lumo::py::fixture {
namespace {

PyObject* no_method(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return nullptr; }
PyObject* no_getter(PyObject*, void*) { return nullptr; }
int no_setter(PyObject*, PyObject*, void*) { return -1; }
PyObject* no_new(PyTypeObject*, PyObject*, PyObject*) { return nullptr; }
PyObject* no_repr(PyObject*) { return nullptr; }

// Table entries written by hand, as the module's declarations never give them.
PyMethodDef method(const char* name, const char* signature_doc, int flags = 0) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(no_method)),
          METH_FASTCALL | METH_KEYWORDS | flags, signature_doc};
}

PyGetSetDef property(const char* name, const char* doc, setter set = nullptr) {
  return {name, no_getter, set, doc, nullptr};
}

ClassDef drifted_def = [] {
  ClassDef d;
  d.name = "LumoDrifted";
  d.doc = "LumoDrifted(size=1)\n--\n\nA class whose table moved on without its record.";
  d.tp_new = no_new;
  d.methods = {
      method("poke", "poke($self, strength)\n--\n\nNot recorded."),
      method("make", "make()\n--\n\nRecorded as an instance method.", METH_STATIC),
      method("send", "send($self, data, flags=0)\n--\n\nRecorded with other arguments."),
  };
  d.getset = {property("level", "Writable, recorded as read-only.", no_setter)};
  return d;
}();

constinit const decl::Class drifted_decl{
    .name = "LumoDrifted",
    .constructor = "Create one.",
    .constructor_args = {{"size", "builtins.int", "2"}},
    .properties = {{"level", "builtins.int"}, {"gone", "builtins.int"}},
    .methods = {{"make", {}, "LumoDrifted"},
                {"send", {{"data", "builtins.bytes"}}, "None"},
                {"__repr__", {}, "builtins.str"},
                {"find", {}, "LumoMissing"}},
};
const decl::Listed drifted_listed(drifted_decl, drifted_def);

ClassDef unrecorded_slots_def = [] {
  ClassDef d;
  d.name = "LumoUnrecordedSlots";
  d.tp_repr = no_repr;
  d.getset = {property("untyped", "A property without a type.")};
  return d;
}();

constinit const decl::Class unrecorded_slots_decl{
    .name = "LumoUnrecordedSlots",
    .constructor = "A constructor the class does not have.",
    .properties = {{"untyped", ""}},
};
const decl::Listed unrecorded_slots_listed(unrecorded_slots_decl, unrecorded_slots_def);

}  // namespace
}  // namespace lumo::py::fixture
