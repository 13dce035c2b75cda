#pragma once
// The functions that a C library calls back (libcurl's write and header functions, ngtcp2's
// callbacks, GnuTLS's certificate check) run their bodies through `callback_guard`. An
// exception cannot pass through the library's frames: the process would end there (a
// `std::bad_alloc` from growing a buffer is enough). The guard turns whatever the body throws
// into the value by which that library learns that its callback failed (a short count for
// libcurl, NGTCP2_ERR_CALLBACK_FAILURE, a GnuTLS error code), so that the failure ends the one
// operation under way and the library's own error path reports it.
//
//   static int recv_datagram(ngtcp2_conn*, ..., void* user_data) {
//     return callback_guard(NGTCP2_ERR_CALLBACK_FAILURE, [&] { ...; return 0; });
//   }
//
// These callbacks run on threads that never run Python code (the network threads, the HTTP
// client's blocking workers), so no forced unwind of a thread ending at the interpreter's exit
// can reach them; the Python bindings have their own guard for the entries Python calls.

namespace lumo {

template <typename R, typename F>
R callback_guard(R failure, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

}  // namespace lumo
