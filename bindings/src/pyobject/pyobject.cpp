/*
 * Glue between the module's native code and the CPython C API: raising errors, converting
 * arguments to and from Python objects, matching call arguments to a Signature, borrow flags on
 * native objects, and heap types built from ClassDef tables. A failure always sets the
 * interpreter's error first and then throws PythonError, so the C++ unwind carries no message of
 * its own. Types made by type_object are recorded in a process-wide map keyed by the type pointer,
 * which deallocation and the enumeration helpers read back. Releases of references after the exit
 * has begun go through release_during_exit, which skips threads the finalising interpreter may
 * end.
 */
#include "pyobject/pyobject.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "pyobject/declarations.hpp"

namespace lumo::py {

// ---------------------------------------------------------------------------------------
// Errors

void raise(PyObject* type, const std::string& message) {
  // The message is set on the interpreter before the throw, so whoever catches PythonError finds
  // the error already pending.
  PyErr_SetString(type, message.c_str());
  throw PythonError{};
}

void raise_lumo(const std::string& message) { raise(lumo_error_type(), message); }

// For calls whose return value cannot show failure: a pending error becomes a PythonError.
void throw_if_error() {
  if (PyErr_Occurred()) throw PythonError{};
}

PyObject* lumo_error_type() {
  // Made once, on the first call (a function-local static), and never released. If making it
  // throws, the static stays uninitialised and the next call tries again.
  static PyObject* type = [] {
    PyObject* t = PyErr_NewExceptionWithDoc("lumo_voice.PyLumoError", "", PyExc_Exception, nullptr);
    if (t == nullptr) throw Panic{"Failed to initialize new exception type."};
    return t;
  }();
  return type;
}

namespace {

// The exception type is made by the interpreter, not from a class table.
constinit const decl::Class lumo_error_decl{
    .name = "LumoError",
    .doc = "The error of every failure of the library; its message says what failed.",
    .base = "builtins.Exception",
    .final = false,
};
const decl::Listed lumo_error_listed(lumo_error_decl);

}  // namespace

PyObject* panic_type() {
  static PyObject* type = [] {
    // Derived from BaseException, unlike lumo_error_type, which derives from Exception.
    PyObject* t = PyErr_NewExceptionWithDoc(
        "lumo_voice.PanicException",
        "Raised when native code of lumo_voice hits a broken invariant.\n\n"
        "It derives from BaseException, so `except Exception` does not catch it.",
        PyExc_BaseException, nullptr);
    if (t == nullptr) throw Panic{"Failed to initialize new exception type."};
    return t;
  }();
  return type;
}

// Unlike raise, this only sets the error and throws nothing; the caller must return its failure
// value itself. An empty message is replaced by a fixed text.
void raise_panic(const std::string& message) {
  PyObject* type = panic_type();
  PyErr_SetString(type, message.empty() ? "native code panicked" : message.c_str());
}

// Writes to stderr and aborts with no unwinding, and touches no Python state.
void abort_uncaught() {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::abort();
}

// ---------------------------------------------------------------------------------------
// Releasing references once the exit has begun

namespace detail {
std::atomic<bool> g_exit_begun{false};
}  // namespace detail

namespace {
// The thread that ran the exit hook, which finalises the interpreter.
std::atomic<pthread_t> g_exit_thread{};
}  // namespace

void note_exit_begun() noexcept {
  // The thread is stored before the flag, and the flag is stored with release, so a reader that
  // sees the flag with acquire also sees this thread id.
  g_exit_thread.store(pthread_self(), std::memory_order_relaxed);
  detail::g_exit_begun.store(true, std::memory_order_release);
}

namespace {

// Whether this thread may release a reference once the exit has begun. Until the interpreter
// sets its finalising state, it ends no thread, and a thread that runs the module's code holds
// the interpreter lock. From then on only the finalising thread can hold it: the interpreter
// ends any other that asks. A thread that the interpreter ended read that state before it began
// to unwind, so it reads it here too.
bool may_touch_python() noexcept {
  // Before finalising begins, any thread running the module's code holds the interpreter lock, so
  // it may release.
  if (!interpreter_finalizing()) return true;
  return pthread_equal(g_exit_thread.load(std::memory_order_relaxed), pthread_self()) != 0;
}

}  // namespace

void detail::release_during_exit(PyObject* p) noexcept {
  // (The flag was read set, with the exit thread stored before it.)
  std::atomic_thread_fence(std::memory_order_acquire);
  if (!may_touch_python()) return;  // kept: it ends with the process
  // Py_DECREF can run arbitrary destructors. An unwind coming out of them cannot leave this
  // noexcept function, so the thread is parked instead.
  try {
    Py_DECREF(p);
  } catch (...) {
    rt::park_for_good();
  }
}

// ---------------------------------------------------------------------------------------
// The interpreter lock

// The interpreter's C code throws nothing but that forced unwind, so whatever comes out here is
// it (caught with `...`: the unwind has no object for a reference to bind to).
void retake_gil(PyThreadState* state) noexcept {
  // The function is noexcept, so an unwind escaping would call std::terminate; catching it and
  // parking the thread avoids that.
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    rt::park_for_good();
  }
}

// Returns the state that must later be passed to PyGILState_Release; the unwind is handled as in
// retake_gil.
PyGILState_STATE ensure_gil() noexcept {
  try {
    return PyGILState_Ensure();
  } catch (...) {
    rt::park_for_good();
  }
}

// ---------------------------------------------------------------------------------------
// Argument parsing

// The name of the object's type as Python's __name__ shows it ("LumoPosition", not the
// "builtins.LumoPosition" that heap types carry in tp_name).
std::string type_name(PyObject* o) {
  const char* full = Py_TYPE(o)->tp_name;
  // Takes the text after the last dot: "builtins.LumoPosition" gives "LumoPosition"; a name with
  // no dot is returned whole.
  const char* dot = std::strrchr(full, '.');
  return dot != nullptr ? dot + 1 : full;
}

namespace {

// Joins names as Python's messages do: one gives 'a'; two give 'a' and 'b'; three give 'a', 'b',
// and 'c'. An empty list gives "".
std::string quote_list(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // With 3 names, at i=2 (the last) the separator is ", and "; with 2 names, at i=1 it is " and
    // "; any other separator is ", ".
    if (i > 0) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

}  // namespace

std::string Signature::callable() const {
  // Without a function name the owner alone is shown; otherwise "Owner.func()".
  if (function_ == nullptr) return owner_;
  return std::string(owner_) + "." + function_ + "()";
}

// Takes the vectorcall layout: args holds nargs positional values, then one value per name in
// kwnames, in that order. values_ gets one slot per parameter and holds nullptr where nothing was
// given. The checks run in this order: too many positional arguments, then unknown or repeated
// keywords, then missing required parameters.
Args Signature::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
  Args out;
  out.values_.assign(params_.size(), nullptr);
  out.params_ = params_;
  size_t required = 0;
  for (const auto& p : params_)
    if (p.default_value == nullptr) ++required;
  const size_t npos = static_cast<size_t>(nargs);
  // Example: with 2 parameters, 1 of them without a default, and 3 positional arguments given, the
  // message is "... takes from 1 to 2 positional arguments but 3 were given".
  if (npos > params_.size()) {
    const std::string name = callable();
    std::string msg;
    // When every parameter is required, the count is given alone, without a range.
    if (required == params_.size()) {
      msg = name + " takes " + std::to_string(params_.size()) + " positional arguments but " +
            std::to_string(npos) + (npos == 1 ? " was" : " were") + " given";
    } else {
      msg = name + " takes from " + std::to_string(required) + " to " + std::to_string(params_.size()) +
            " positional arguments but " + std::to_string(npos) + (npos == 1 ? " was" : " were") + " given";
    }
    raise(PyExc_TypeError, msg);
  }
  // Positional values are placed first, so a keyword naming an already-filled parameter is
  // reported as "multiple values".
  for (size_t i = 0; i < npos; ++i) out.values_[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      // PyUnicode_AsUTF8 returns null with an error already set, hence the bare PythonError.
      const char* kname = PyUnicode_AsUTF8(key);
      if (kname == nullptr) throw PythonError{};
      size_t idx = params_.size();
      // A linear search with an exact byte match on the parameter names.
      for (size_t i = 0; i < params_.size(); ++i) {
        if (std::strcmp(params_[i].name, kname) == 0) {
          idx = i;
          break;
        }
      }
      if (idx == params_.size()) {
        raise(PyExc_TypeError, callable() + " got an unexpected keyword argument '" + kname + "'");
      }
      if (out.values_[idx] != nullptr) {
        raise(PyExc_TypeError, callable() + " got multiple values for argument '" + kname + "'");
      }
      // The keyword values follow the positional ones, so value k sits at args[nargs + k].
      out.values_[idx] = args[nargs + k];
    }
  }
  std::vector<std::string> missing_pos, missing_kw;
  // Only parameters without a default count as missing. All of them are named in one message, e.g.
  // "f() missing 2 required positional arguments: 'a' and 'b'".
  for (size_t i = 0; i < params_.size(); ++i) {
    if (params_[i].default_value == nullptr && out.values_[i] == nullptr) missing_pos.emplace_back(params_[i].name);
  }
  if (!missing_pos.empty()) {
    raise(PyExc_TypeError, callable() + " missing " + std::to_string(missing_pos.size()) + " required positional " +
                               (missing_pos.size() == 1 ? "argument" : "arguments") + ": " + quote_list(missing_pos));
  }
  return out;
}

// Turns the tp_call form (a tuple and a dict) into the vectorcall layout, so that parse handles
// both calling conventions.
Args Signature::parse_tuple(PyObject* args, PyObject* kwargs) const {
  std::vector<PyObject*> flat;
  // A null args tuple is read as no positional arguments.
  const Py_ssize_t npos = args ? PyTuple_GET_SIZE(args) : 0;
  for (Py_ssize_t i = 0; i < npos; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
  Ref kwnames;
  // A null or empty dict leaves kwnames null, and parse then sees no keywords.
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = Ref::check(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // PyTuple_SET_ITEM steals a reference and PyDict_Next lends the key, so the key's count is
      // raised first. The values are pushed as the dict lends them.
      Py_INCREF(key);
      PyTuple_SET_ITEM(kwnames.get(), i++, key);
      flat.push_back(value);
    }
  }
  // The positional count passed is npos, so the dict's values, appended after the positional ones,
  // are read as keyword values.
  return parse(flat.data(), npos, kwnames.get());
}

// Always throws. The pending error is fetched and normalised so that value is an exception
// instance, and the note "while processing 'name'" is added through add_note. If adding the note
// fails, that failure is cleared so the original error is the one raised.
void rethrow_with_note(const char* name) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr) {
    std::string note = std::string("while processing '") + name + "'";
    PyObject* r = PyObject_CallMethod(value, "add_note", "s", note.c_str());
    if (r == nullptr) PyErr_Clear();
    Py_XDECREF(r);
    // The traceback is attached to the exception object before the triple is restored.
    if (tb != nullptr) PyException_SetTraceback(value, tb);
  }
  PyErr_Restore(type, value, tb);
  throw PythonError{};
}

namespace {

// Sets a new error and then adds the parameter note to it through rethrow_with_note.
[[noreturn]] void raise_with_note(PyObject* type, const std::string& message, const char* name) {
  PyErr_SetString(type, message.c_str());
  rethrow_with_note(name);
}


// Reads an integer through the integer protocol into a signed 64-bit value, reporting
// values outside [lo, hi] with the out-of-range message.
int64_t int_in_range(PyObject* o, const char* name, long long lo, unsigned long long hi) {
  // PyNumber_Index accepts int and any object with __index__, and refuses float with a TypeError.
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) rethrow_with_note(name);
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is also a valid result, so only a pending error marks a failure.
  if (v == -1 && PyErr_Occurred()) rethrow_with_note(name);
  // hi is unsigned so that limits up to 0xFFFFFFFF compare exactly, and the v >= 0 test keeps a
  // negative value from being cast to a huge unsigned one. Example for to_u8: 256 fails on 256 >
  // 0xFF, and -1 fails on v < 0.
  if (overflow != 0 || v < lo || (v >= 0 && static_cast<unsigned long long>(v) > hi)) {
    raise_with_note(PyExc_OverflowError, "out of range integral type conversion attempted", name);
  }
  return v;
}

}  // namespace

uint8_t to_u8(PyObject* o, const char* name) { return static_cast<uint8_t>(int_in_range(o, name, 0, 0xFF)); }
uint32_t to_u32(PyObject* o, const char* name) {
  return static_cast<uint32_t>(int_in_range(o, name, 0, 0xFFFFFFFFull));
}
int32_t to_i32(PyObject* o, const char* name) {
  return static_cast<int32_t>(int_in_range(o, name, INT32_MIN, INT32_MAX));
}

// PyLong_AsUnsignedLongLong itself raises OverflowError for a negative value or one above 64 bits.
// Its error sentinel equals the valid value ULLONG_MAX, hence the PyErr_Occurred test.
uint64_t to_u64(PyObject* o, const char* name) {
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) rethrow_with_note(name);
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_with_note(name);
  return v;
}

// Values beyond 64 bits raise OverflowError from PyLong_AsLongLong. -1 is ambiguous, as in
// int_in_range.
int64_t to_i64(PyObject* o, const char* name) {
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) rethrow_with_note(name);
  long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) rethrow_with_note(name);
  return v;
}

// Only the True and False singletons are accepted; 1 and None raise TypeError rather than being
// read by truth value.
bool to_bool(PyObject* o, const char* name) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  raise_with_note(PyExc_TypeError, "'" + type_name(o) + "' object cannot be converted to 'PyBool'", name);
}

double to_f64(PyObject* o, const char* name) {
  // PyFloat_AsDouble accepts float, objects with __float__, and objects with __index__; -1.0 is a
  // valid result, so only a pending error marks a failure.
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) rethrow_with_note(name);
  return v;
}

float to_f32(PyObject* o, const char* name) { return static_cast<float>(to_f64(o, name)); }

std::string to_str(PyObject* o, const char* name) {
  // Accepts str and its subclasses only; bytes are refused.
  if (!PyUnicode_Check(o)) {
    raise_with_note(PyExc_TypeError, "'" + type_name(o) + "' object cannot be converted to 'PyString'", name);
  }
  Py_ssize_t size = 0;
  // The UTF-8 buffer belongs to the str object, so it is copied. Text that has no UTF-8 form fails
  // here, with the note added.
  const char* data = PyUnicode_AsUTF8AndSize(o, &size);
  if (data == nullptr) rethrow_with_note(name);
  return std::string(data, static_cast<size_t>(size));
}

std::string to_bytes(PyObject* o, const char* name) {
  // Accepts bytes and its subclasses; bytearray and memoryview are refused.
  if (!PyBytes_Check(o)) {
    raise_with_note(PyExc_TypeError, "'" + type_name(o) + "' object cannot be converted to 'PyBytes'", name);
  }
  return std::string(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)));
}

// The span points into the bytes object's own buffer, so it is valid only while the caller keeps
// that object alive.
std::span<const uint8_t> to_bytes_view(PyObject* o, const char* name) {
  if (!PyBytes_Check(o)) {
    raise_with_note(PyExc_TypeError, "'" + type_name(o) + "' object cannot be converted to 'PyBytes'", name);
  }
  return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o)), static_cast<size_t>(PyBytes_GET_SIZE(o))};
}

std::vector<float> to_f32_vec(PyObject* o, const char* name) {
  // A str is a sequence, but it is refused up front rather than read character by character.
  if (PyUnicode_Check(o)) raise_with_note(PyExc_TypeError, "Can't extract `str` to `Vec`", name);
  if (!PySequence_Check(o)) {
    raise_with_note(PyExc_TypeError, "'" + type_name(o) + "' object cannot be converted to 'Sequence'", name);
  }
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) rethrow_with_note(name);
  std::vector<float> out;
  out.reserve(static_cast<size_t>(n));
  // A float of a list or tuple (of those exact types) is read where it is, with no reference
  // taken and released: the usual samples. Any other item is read through the sequence protocol
  // and float(), which may run the caller's code (and so change a list under way: its length is
  // read again for each item).
  const bool list = PyList_CheckExact(o);
  const bool tuple = PyTuple_CheckExact(o);
  for (Py_ssize_t i = 0; i < n; ++i) {
    // For a list the size is read again on each pass. If the list shrank, at is null, and
    // PySequence_GetItem then raises IndexError, which is reported with the note.
    PyObject* at = list ? (i < PyList_GET_SIZE(o) ? PyList_GET_ITEM(o, i) : nullptr)
                        : tuple ? PyTuple_GET_ITEM(o, i) : nullptr;
    // Example: for [0.5, 1], 0.5 is read in place; 1 is an int, so it goes through
    // PySequence_GetItem and PyFloat_AsDouble and becomes 1.0f.
    if (at != nullptr && PyFloat_CheckExact(at)) {
      out.push_back(static_cast<float>(PyFloat_AS_DOUBLE(at)));
      continue;
    }
    // PySequence_GetItem returns a new reference, which the Ref takes over.
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) rethrow_with_note(name);
    double v = PyFloat_AsDouble(item.get());
    if (v == -1.0 && PyErr_Occurred()) rethrow_with_note(name);
    out.push_back(static_cast<float>(v));
  }
  return out;
}

Ref from_str(std::string_view s) {
  // PyUnicode_FromStringAndSize fails on bytes that are not valid UTF-8.
  return Ref::check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
Ref from_bytes(std::string_view s) {
  return Ref::check(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
Ref from_u64(uint64_t v) { return Ref::check(PyLong_FromUnsignedLongLong(v)); }
Ref from_i64(int64_t v) { return Ref::check(PyLong_FromLongLong(v)); }
Ref from_f64(double v) { return Ref::check(PyFloat_FromDouble(v)); }
// True, False and None are shared singletons, taken by borrow rather than made.
Ref from_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
Ref none() { return Ref::borrow(Py_None); }

// ---------------------------------------------------------------------------------------
// Borrowing

SharedBorrow::SharedBorrow(ObjectHead* head) : head_(head) {
  // The borrow word is 0 when free, kExclusive while one exclusive borrow is held, and otherwise
  // the number of shared borrows. A failed compare_exchange_weak reloads cur, so the exclusive
  // test is repeated on every retry.
  uintptr_t cur = head_->borrow.load(std::memory_order_relaxed);
  do {
    if (cur == kExclusive) raise(PyExc_RuntimeError, "Already mutably borrowed");
  } while (!head_->borrow.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed));
}

// The release pairs with the acquire taken by the next borrower.
SharedBorrow::~SharedBorrow() { head_->borrow.fetch_sub(1, std::memory_order_release); }

ExclusiveBorrow::ExclusiveBorrow(ObjectHead* head) : head_(head) {
  uintptr_t expected = 0;
  // Taken only when the word is 0: any shared or exclusive borrow already held makes it fail.
  if (!head_->borrow.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
    raise(PyExc_RuntimeError, "Already borrowed");
  }
}

// Storing 0 is exact, because the exclusive borrow was only ever taken from 0.
ExclusiveBorrow::~ExclusiveBorrow() { head_->borrow.store(0, std::memory_order_release); }

// ---------------------------------------------------------------------------------------
// Types

namespace {

struct TypeInfo {
  const ClassDef* def;
  std::vector<PyObject*> members;  // enumeration member objects, by position in def
};

std::map<PyTypeObject*, TypeInfo>& registry() {
  // Filled by type_object and read by object_dealloc, enum_member and enum_repr.
  static std::map<PyTypeObject*, TypeInfo> r;
  return r;
}

const TypeInfo* info_of(PyTypeObject* type) {
  auto& r = registry();
  auto it = r.find(type);
  return it == r.end() ? nullptr : &it->second;
}

void object_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // The object is untracked before its teardown starts, so the collector does not visit it halfway
  // through.
  PyObject_GC_UnTrack(self);
  const TypeInfo* info = info_of(type);
  auto* head = head_of(self);
  // Deallocation may run while an exception is on its way out (an argument released after a
  // failed call): keep it aside so that only failures of this hook are reported here.
  PyObject *pending_type, *pending_value, *pending_tb;
  PyErr_Fetch(&pending_type, &pending_value, &pending_tb);
  if (info != nullptr && head->has_value) {
    const ClassDef& def = *info->def;
    // Both ways report their failure as unraisable; building the message may fail too.
    guarded<int>(0, [&] {
      // When this throws, guarded catches it before def.destroy runs, so the value is left
      // unreleased.
      if (def.thread_path != nullptr && head->creator != std::this_thread::get_id()) {
        // The value belongs to its creator thread: leak it rather than release it here.
        raise(PyExc_RuntimeError,
              std::string(def.thread_path) + " is unsendable, but is being dropped on another thread");
      }
      if (def.destroy != nullptr) def.destroy(head);
      return 0;
    });
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);  // not self: its reference count is already 0
  }
  PyErr_Restore(pending_type, pending_value, pending_tb);
  // The borrow atomic was made in place, so it is destroyed explicitly before the memory is freed.
  head->borrow.~atomic();
  type->tp_free(self);
  // Each heap-type instance holds a reference to its type. It is dropped last, because tp_free is
  // read from the type just before.
  Py_DECREF(type);
}

int object_traverse(PyObject* self, visitproc visit, void* arg) {
  // Only the type is reported to the collector.
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// There is nothing to clear, as traverse reports only the type.
int object_clear(PyObject*) { return 0; }

}  // namespace

PyTypeObject* type_object(const ClassDef& def, PyTypeObject*& cache) {
  // Each cache slot builds its type once; later calls return the cached pointer.
  if (cache != nullptr) return cache;
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(object_dealloc)});
  slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(object_traverse)});
  slots.push_back({Py_tp_clear, reinterpret_cast<void*>(object_clear)});
  if (def.doc != nullptr && def.doc[0] != '\0') slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
  // The method and property tables must outlive the type: keep process-lifetime copies.
  auto* methods = new std::vector<PyMethodDef>(def.methods);
  methods->push_back({nullptr, nullptr, 0, nullptr});
  auto* getset = new std::vector<PyGetSetDef>(def.getset);
  getset->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  slots.push_back({Py_tp_methods, methods->data()});
  slots.push_back({Py_tp_getset, getset->data()});
  if (def.tp_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(def.tp_new)});
  if (def.tp_repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(def.tp_repr)});
  if (def.tp_richcompare) slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(def.tp_richcompare)});
  if (def.nb_int) slots.push_back({Py_nb_int, reinterpret_cast<void*>(def.nb_int)});
  if (def.am_aiter) slots.push_back({Py_am_aiter, reinterpret_cast<void*>(def.am_aiter)});
  if (def.am_anext) slots.push_back({Py_am_anext, reinterpret_cast<void*>(def.am_anext)});
  if (def.unhashable) slots.push_back({Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)});
  slots.push_back({0, nullptr});

  // The name string is allocated and never freed, like the method and property tables.
  auto* name = new std::string(std::string("builtins.") + def.name);
  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  // Without tp_new, calling the class from Python is refused.
  if (!def.tp_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec spec{name->c_str(), static_cast<int>(def.basicsize), 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) throw PythonError{};
  auto* t = reinterpret_cast<PyTypeObject*>(type);
  TypeInfo info{&def, {}};
  // Registered before the members are made, so deallocation code can find the entry for this type.
  registry()[t] = info;
  // Enumeration members: one object per member, class attributes of the type.
  for (const auto& m : def.enum_members) {
    // tp_alloc gives raw memory, so each field of the head and the stored value is built with
    // placement new, following the object layout.
    PyObject* obj = t->tp_alloc(t, 0);
    if (obj == nullptr) throw PythonError{};
    auto* o = reinterpret_cast<Object<int8_t>*>(obj);
    new (&o->head.borrow) std::atomic<uintptr_t>(0);
    new (&o->head.creator) std::thread::id(std::this_thread::get_id());
    new (o->storage) int8_t(m.value);
    o->head.has_value = true;
    // The allocation's reference stays in the registry and is never released; SetAttrString takes
    // a reference of its own.
    registry()[t].members.push_back(obj);  // held for the process lifetime
    if (PyObject_SetAttrString(type, m.name, obj) < 0) throw PythonError{};
  }
  // The cache is set only after everything succeeded; if anything threw, it stays null and the
  // next call builds the type again.
  cache = t;
  return t;
}

// Applies only to classes with a thread_path. It throws Panic, not a Python error, when the object
// is used from a thread other than its creator.
void check_thread(PyObject* self, const ClassDef& def) {
  if (def.thread_path == nullptr) return;
  if (head_of(self)->creator != std::this_thread::get_id()) {
    throw Panic{std::string(def.thread_path) + " is unsendable, but sent to another thread"};
  }
}

// Members are stored in the order of def.enum_members, so the position found in the definition
// indexes info->members. A value with no member is a Panic.
Ref enum_member(const ClassDef& def, PyTypeObject*& cache, int8_t value) {
  PyTypeObject* t = type_object(def, cache);
  const TypeInfo* info = info_of(t);
  for (size_t i = 0; i < def.enum_members.size(); ++i) {
    if (def.enum_members[i].value == value) return Ref::borrow(info->members[i]);
  }
  throw Panic{std::string("no member of ") + def.name + " has the value " + std::to_string(value)};
}

// There is no type check here: member must be an instance of an enumeration type made by
// type_object.
int8_t enum_value(PyObject* member) { return reinterpret_cast<Object<int8_t>*>(member)->value(); }

PyObject* enum_repr(PyObject* self) {
  return guard([&] {
    SharedBorrow b(head_of(self));
    const TypeInfo* info = info_of(Py_TYPE(self));
    const int8_t v = enum_value(self);
    for (const auto& m : info->def->enum_members) {
      // Gives "Class.Member", e.g. the member with value 2 of a class E, named B, shows as "E.B".
      if (m.value == v) return from_str(std::string(info->def->name) + "." + m.name);
    }
    throw Panic{"enumeration member without a name"};
  });
}

PyObject* enum_int(PyObject* self) {
  return guard([&] {
    SharedBorrow b(head_of(self));
    // Gives the member's stored value as a Python int.
    return from_i64(enum_value(self));
  });
}

PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
  return guard([&]() -> Ref {
    if (op < Py_LT || op > Py_GE) {
      // An unknown operator code: build the error, drop it, leave it to the interpreter.
      Ref err = Ref::steal(PyObject_CallFunction(PyExc_ValueError, "s", "invalid comparison operator"));
      return Ref::borrow(Py_NotImplemented);
    }
    SharedBorrow b(head_of(self));
    const int64_t mine = enum_value(self);
    int64_t theirs = 0;
    // Another member of the same type is compared by its value; anything else is read through
    // __index__, so a member with value 2 == 2 is True.
    if (Py_TYPE(other) == Py_TYPE(self)) {
      theirs = enum_value(other);
    } else {
      Ref index = Ref::steal(PyNumber_Index(other));
      if (!index) {
        PyErr_Clear();
        // A non-integer gives NotImplemented, so Python falls back to its default: identity for ==
        // and !=.
        return Ref::borrow(Py_NotImplemented);
      }
      int overflow = 0;
      theirs = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      if (overflow != 0 || (theirs == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return Ref::borrow(Py_NotImplemented);
      }
    }
    if (op == Py_EQ) return from_bool(mine == theirs);
    if (op == Py_NE) return from_bool(mine != theirs);
    // Orderings (<, <=, >, >=) are not supported: NotImplemented makes Python raise TypeError for
    // them.
    return Ref::borrow(Py_NotImplemented);
  });
}

void raise_not_instance(PyObject* o, const char* class_name, const char* param) {
  // None gets its own wording without "object"; other values are named by their type.
  std::string msg = o == Py_None ? std::string("'None' is not an instance of '") + class_name + "'"
                                 : "'" + type_name(o) + "' object is not an instance of '" +
                                       class_name + "'";
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  rethrow_with_note(param);
}

Ref make_tuple(std::initializer_list<Ref> items) {
  Ref t = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (const Ref& item : items) {
    // The copy's reference is released into the slot, which PyTuple_SET_ITEM takes over; the
    // caller's Ref is left untouched.
    PyTuple_SET_ITEM(t.get(), i++, Ref(item).release());
  }
  return t;
}

// For property setters, which Python calls with a null value when the attribute is deleted.
void raise_no_deleter() { raise(PyExc_AttributeError, "property has no deleter"); }

}  // namespace lumo::py
