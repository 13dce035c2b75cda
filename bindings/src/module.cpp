// The lumo_voice module. Import builds Python objects only: the exception, the classes in
// their fixed order, then __version__. It starts no thread, builds no runtime, reads no
// environment variable and opens no file.
#include "classes.hpp"
#include "lumo/common/version.hpp"
#include "pyobject/asyncio.hpp"
#include "pyobject/declarations.hpp"
#include "pyobject/process.hpp"
#include "pyobject/pyobject.hpp"

namespace lumo::py {
namespace {

constexpr const char* kModuleDoc =
    "LUMO Python module.\n"
    "\n"
    "Provides:\n"
    "- Room connections and networking\n"
    "- Audio encoding/decoding with Opus codec\n"
    "- Audio processing pipeline (VAD, APM, VI, custom effects)\n"
    "- Token generation for authentication\n"
    "\n"
    "Example:\n"
    "```python\n"
    "import asyncio\n"
    "from lumo_voice import LumoConnectionPool, LumoTokenGenerator, LumoEncoder, LumoDecoder\n"
    "from lumo_voice import LumoAudioEncoderConfig, LumoAudioDecoderConfig\n"
    "\n"
    "generator = LumoTokenGenerator.generate()\n"
    "token = generator.sign('{\"rid\": \"my-room\", \"uid\": \"alice\"}')\n"
    "\n"
    "async def main():\n"
    "    async with LumoConnectionPool() as pool:\n"
    "        room = pool.join_room(\"gateway.example.com\", token)\n"
    "        own_peer_id, room_id, customer = await room.joined()\n"
    "        encoder = LumoEncoder(LumoAudioEncoderConfig.voice_mono(48000))\n"
    "        decoders = {}\n"
    "        async for rpc in room.rpcs():\n"
    "            if \"PeerJoined\" in rpc:\n"
    "                peer_id = rpc[\"PeerJoined\"][\"peer_id\"]\n"
    "                decoders[peer_id] = LumoDecoder(LumoAudioDecoderConfig(48000))\n"
    "            elif \"PeerLeft\" in rpc:\n"
    "                decoders.pop(rpc[\"PeerLeft\"][\"peer_id\"], None)\n"
    "\n"
    "asyncio.run(main())\n"
    "```\n";

constinit const decl::Module module_decl{
    .name = "lumo_voice",
    .doc = kModuleDoc,
    .attributes = {{"__version__", "builtins.str"}},
};
const decl::ListedModule module_listed(module_decl);

// Adds `value` under `name` and appends the name to __all__.
void add_attribute(PyObject* module, const char* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
    PyErr_Clear();
    all = Ref::check(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PythonError{};
  } else if (!PyList_Check(all.get())) {
    raise(PyExc_TypeError, std::string("'") + Py_TYPE(all.get())->tp_name + "' object cannot be converted to 'PyList'");
  }
  Ref pyname = from_str(name);
  if (PyList_Append(all.get(), pyname.get()) < 0) throw PythonError{};
  if (PyObject_SetAttrString(module, name, value) < 0) throw PythonError{};
}

void add_type(PyObject* module, const char* name, PyTypeObject* type) {
  add_attribute(module, name, reinterpret_cast<PyObject*>(type));
}

int module_exec(PyObject* module) {
  return guarded<int>(-1, [&] {
    if (!PyModule_Check(module)) raise(PyExc_TypeError, "expected a module object");
    add_attribute(module, "LumoError", lumo_error_type());
    // The exception's own name too, outside __all__: pickle finds a class by its module and
    // qualified name, so that a LumoError can cross a process boundary (multiprocessing,
    // concurrent.futures) and come back as the same type.
    if (PyObject_SetAttrString(module, "PyLumoError", lumo_error_type()) < 0) throw PythonError{};
    // Registered now, so that it runs after every atexit handler registered after the import.
    asyncio::install_exit_hook();
    install_pool_exit_hook();
    // A child made by fork() gets runtimes and tables of its own (pyobject/process.hpp).
    process::install_fork_handlers();
    // Classes, in their fixed order.
    add_type(module, "LumoConnectionPool", connection_pool_type());
    add_type(module, "LumoRoom", room_type());
    add_type(module, "LumoConnectionStats", connection_stats_type());
    add_type(module, "LumoDatagram", datagram_type());
    add_type(module, "LumoDatagramStream", datagram_stream_type());
    add_type(module, "LumoRpcStream", rpc_stream_type());
    add_type(module, "LumoSocket", socket_class_type());
    add_type(module, "LumoSocketInfo", socket_info_type());
    add_type(module, "LumoSocketMessage", socket_message_type());
    add_type(module, "LumoSocketStream", socket_stream_type());
    add_type(module, "LumoSocketType", socket_type_enum().type());
    add_type(module, "LumoEncoder", encoder_type());
    add_type(module, "LumoDecoder", decoder_type());
    add_type(module, "LumoAudioEncoderConfig", encoder_config_type());
    add_type(module, "LumoAudioDecoderConfig", decoder_config_type());
    add_type(module, "LumoPosition", position_type());
    add_type(module, "LumoPipeline", pipeline_type());
    add_type(module, "LumoVadConfig", vad_config_type());
    add_type(module, "LumoVadSensitivity", vad_sensitivity_type());
    add_type(module, "LumoApmConfig", apm_config_type());
    add_type(module, "LumoNoiseSuppressionLevel", noise_suppression_enum().type());
    add_type(module, "LumoGainControllerVersion", gain_controller_enum().type());
    add_type(module, "LumoViConfig", vi_config_type());
    add_type(module, "LumoEffectType", effect_type_enum().type());
    add_type(module, "LumoTokenGenerator", token_generator_type());
    add_type(module, "LumoCipher", cipher_type());
    add_type(module, "LumoCryptoPeerStatus", crypto_peer_status_enum().type());
    Ref version = from_str(lumo::version::kModule);
    add_attribute(module, "__version__", version.get());
    return 0;
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "lumo_voice", kModuleDoc, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace lumo::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_lumo_voice() {
  return PyModuleDef_Init(&lumo::py::module_def);
}
