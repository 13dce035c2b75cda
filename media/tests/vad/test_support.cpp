// The allocation counter shared with the estimator's tests (it replaces operator new for this
// test binary).
#include "../../../vad_network/tests/vad/allocation_counter.cpp"
