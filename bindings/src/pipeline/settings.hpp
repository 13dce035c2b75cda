#pragma once
// The effect settings classes as the pipeline reads them: each call checks the class of the
// argument, takes a shared borrow on it and copies its fields.
#include "lumo/media/audio/apm.hpp"
#include "lumo/media/audio/vad.hpp"
#include "lumo/media/audio/voice_isolation.hpp"
#include "pyobject/pyobject.hpp"

namespace lumo::py {


audio::VadProcessorConfig vad_config_arg(PyObject* o, const char* param);
audio::ApmSettings apm_config_arg(PyObject* o, const char* param);
audio::ViConfig vi_config_arg(PyObject* o, const char* param);

}  // namespace lumo::py
