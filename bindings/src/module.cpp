// The lumo_voice module: import creates the exception and the classes, then __version__.
// Import starts no thread, builds no runtime, reads no environment variable, opens no file.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

constexpr const char* kVersion = "2.0.0";

int module_exec(PyObject* module) {
  PyObject* error = PyErr_NewExceptionWithDoc(
      "lumo_voice.PyLumoError", "Error raised by every failing operation of lumo_voice.", nullptr, nullptr);
  if (error == nullptr) return -1;
  if (PyModule_AddObject(module, "LumoError", error) < 0) {
    Py_DECREF(error);
    return -1;
  }
  if (PyModule_AddStringConstant(module, "__version__", kVersion) < 0) return -1;
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "lumo_voice",
    "Client side of the LUMO voice-chat service for asyncio programs.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_lumo_voice() {
  return PyModuleDef_Init(&module_def);
}
