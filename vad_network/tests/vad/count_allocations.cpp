// The estimator's tests count allocations: this binary's operator new counts
// (lumo/testing/allocation_counter.hpp).
#define LUMO_TESTING_COUNT_ALLOCATIONS
#include "lumo/testing/allocation_counter.hpp"
