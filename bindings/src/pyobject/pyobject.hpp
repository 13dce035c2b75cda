#pragma once
// The Python object framework of the bindings: one way to define a Python class over a
// native value, its methods, properties and enumeration members, with one argument parser,
// per-object borrow counters, thread binding and a call guard that turns C++ failures into
// Python exceptions. Every bindings file reads as a declaration of what Python sees
// (pyobject/declarations.hpp).
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>

// The module relies on the interpreter lock throughout (the borrow counters, the references its
// native threads hand back under the lock): a free-threaded interpreter is no target of it.
#ifdef Py_GIL_DISABLED
#error "lumo_voice needs an interpreter with its global lock; the free-threaded build is not supported"
#endif

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "lumo/common/runtime/park.hpp"

namespace lumo::py {

// ---------------------------------------------------------------------------------------
// Errors crossing the boundary.

// Thrown by a body when a Python exception is already set.
struct PythonError {};

// A broken invariant: becomes the panic exception (derived from BaseException).
struct Panic {
  std::string message;
};

// Sets `type` with `message` and throws PythonError.
[[noreturn]] void raise(PyObject* type, const std::string& message);
// Raises the module's LumoError with `message`.
[[noreturn]] void raise_lumo(const std::string& message);
// Throws PythonError if a Python exception is set, else returns.
void throw_if_error();

// The exception types of the module, created once per process.
PyObject* lumo_error_type();  // "lumo_voice.PyLumoError", base Exception (borrowed)
PyObject* panic_type();       // "lumo_voice.PanicException", base BaseException (borrowed)

// ---------------------------------------------------------------------------------------
// Releasing references.
//
// A Python object is released only by a thread that holds the interpreter lock. Once the
// interpreter has begun to finalise, it ends every other thread that asks for the lock back,
// by a forced unwind (pthread_exit) through the frames above: Python code that a call runs for
// its caller (a sample's __float__, a sequence's __getitem__, a __del__ that a release runs)
// can be where that happens, and the frames it unwinds hold references that they would
// release without the lock. So, from the module's exit hook on, a release first makes sure that
// this thread may still touch Python, and otherwise keeps the object (it ends with the
// process). Before that, the check is one relaxed load. A release whose __del__ is where the
// interpreter ends the thread parks the thread there, at its first frame of ours: a destructor
// can neither pass the unwind on nor come back.

namespace detail {
// Set by `note_exit_begun`; never cleared.
extern std::atomic<bool> g_exit_begun;
// The release once the exit has begun (out of line: never on the usual path).
void release_during_exit(PyObject* p) noexcept;
}  // namespace detail

// Called by the module's exit hook, with the interpreter lock held, on the thread that goes on
// to finalise the interpreter (the interpreter runs its atexit handlers there, then sets its
// own finalising state, which is what makes it end the other threads).
void note_exit_begun() noexcept;

// Whether the interpreter has set that finalising state (any thread may ask, with or without
// the interpreter lock). Python 3.13 made the call public under a new name.
inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Drops one reference to `p` (null: nothing), as described above.
inline void release_ref(PyObject* p) noexcept {
  if (p == nullptr) return;
  if (detail::g_exit_begun.load(std::memory_order_relaxed)) [[unlikely]] {
    detail::release_during_exit(p);
    return;
  }
  try {
    Py_DECREF(p);
  } catch (...) {  // the interpreter's forced unwind, from a __del__: see above
    rt::park_for_good();
  }
}

// ---------------------------------------------------------------------------------------
// Owned references.

class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) { return Ref(p); }
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  // Steals `p`, throwing PythonError when it is null (the Python error is already set).
  static Ref check(PyObject* p) {
    if (p == nullptr) throw PythonError{};
    return Ref(p);
  }
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { release_ref(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// The call guard. Every entry from Python runs its body through one of these.

void raise_panic(const std::string& message);
[[noreturn]] void abort_uncaught();

// (The handler of abi::__forced_unwind binds a reference to its object, which a forced unwind
// does not have: the undefined-behaviour sanitizer's checks are off in this frame; the body is
// a function of its own and keeps them.)
template <typename R, typename F>
__attribute__((no_sanitize("undefined"))) R guarded(R failure, F&& body) noexcept {
  try {
    try {
      return body();
    } catch (abi::__forced_unwind&) {
      // The interpreter ended this thread where Python code run by the body asked for the
      // interpreter lock during finalisation: it must neither come back nor unwind further.
      rt::park_for_good();
    } catch (const PythonError&) {
      if (!PyErr_Occurred()) raise_panic("error raised without an exception set");
    } catch (const Panic& p) {
      raise_panic(p.message);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const std::exception& e) {
      raise_panic(e.what());
    } catch (...) {
      raise_panic("native code panicked");
    }
  } catch (...) {
    abort_uncaught();
  }
  return failure;
}

// ---------------------------------------------------------------------------------------
// The interpreter lock, released for a wait and taken back; taken from a native thread.
//
// Once the interpreter has begun to finalise on another thread, a thread that asks for the lock
// is ended by the interpreter there (Python 3.11 to 3.13 call pthread_exit, a forced unwind
// through every frame above). Such a thread would release Python objects without the lock on its
// way out, or be stopped by a noexcept frame: it parks for good at the place it asked instead,
// and never touches Python again. The interpreter abandons its daemon threads at exit the same way.

// Takes the interpreter lock back for this thread; `state` is what releasing it returned.
void retake_gil(PyThreadState* state) noexcept;

// PyGILState_Ensure from a native thread, with the same end during finalisation.
PyGILState_STATE ensure_gil() noexcept;

// Runs `body` with the interpreter lock released (the event loop and the other Python threads
// run meanwhile), then takes it back as `retake_gil` does, also when `body` throws. `body`
// must not touch Python objects.
template <typename F>
decltype(auto) without_gil(F&& body) {
  struct Retake {
    PyThreadState* state = PyEval_SaveThread();
    ~Retake() { retake_gil(state); }
  } retake;
  return body();
}

template <typename F>
PyObject* guard(F&& body) noexcept {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* { return body().release(); });
}

[[noreturn]] void raise_no_deleter();

// The guard of a property setter: deleting the property (a null `value`) raises
// AttributeError "property has no deleter"; otherwise `body` runs and 0 is returned.
template <typename F>
int guard_setter(PyObject* value, F&& body) noexcept {
  return guarded<int>(-1, [&]() -> int {
    if (value == nullptr) raise_no_deleter();
    body();
    return 0;
  });
}

// ---------------------------------------------------------------------------------------
// Argument parsing, with the interpreter's conventions and messages.

// One parameter of a Python method or constructor, declared once: the argument parser, the
// text signature at the head of the docstring and the type stub all read it.
struct Param {
  const char* name;
  const char* type;                     // as the stub writes it: "builtins.int", "LumoVadConfig"
  const char* default_value = nullptr;  // as the text signature shows it ("None", "0", "..."); null: required
  const char* doc = nullptr;            // its line under "Args:" in the docstring; null: none
};

// The parsed raw arguments of one call: one borrowed object (or null) per parameter.
class Args {
 public:
  PyObject* operator[](size_t i) const { return values_[i]; }
  bool has(size_t i) const { return values_[i] != nullptr; }
  size_t size() const { return values_.size(); }
  // The name of parameter `i`, for the notes of conversion errors.
  const char* name(size_t i) const { return params_[i].name; }

 private:
  friend class Signature;
  std::vector<PyObject*> values_;
  std::span<const Param> params_;
};

// The argument parser of one callable: positional and keyword arguments matched against its
// parameters, each required one present, with the interpreter's messages. A view of constant
// data: constructing one allocates nothing.
class Signature {
 public:
  // Messages name the callable "<owner>.<function>()", e.g. "LumoRoom.send_rpc()".
  constexpr Signature(const char* owner, const char* function, std::span<const Param> params)
      : owner_(owner), function_(function), params_(params) {}
  Args parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const;
  Args parse_tuple(PyObject* args, PyObject* kwargs) const;

 private:
  std::string callable() const;

  const char* owner_;
  const char* function_;
  std::span<const Param> params_;
};

// Adds the note "while processing '<name>'" to the current exception and rethrows.
[[noreturn]] void rethrow_with_note(const char* name);

// Conversions of one argument; each raises with the note naming the parameter.
uint8_t to_u8(PyObject* o, const char* name);
uint32_t to_u32(PyObject* o, const char* name);
int32_t to_i32(PyObject* o, const char* name);
uint64_t to_u64(PyObject* o, const char* name);
int64_t to_i64(PyObject* o, const char* name);
bool to_bool(PyObject* o, const char* name);
float to_f32(PyObject* o, const char* name);
double to_f64(PyObject* o, const char* name);
std::string to_str(PyObject* o, const char* name);
std::string to_bytes(PyObject* o, const char* name);
// The contents of a `bytes` object without a copy; valid while `o` is alive.
std::span<const uint8_t> to_bytes_view(PyObject* o, const char* name);
// Any sequence but a str, each item through float().
std::vector<float> to_f32_vec(PyObject* o, const char* name);

// Results.
Ref from_str(std::string_view s);
Ref from_bytes(std::string_view s);
Ref from_u64(uint64_t v);
Ref from_i64(int64_t v);
Ref from_f64(double v);
Ref from_bool(bool v);
Ref none();

// ---------------------------------------------------------------------------------------
// Objects: a Python header, the borrow counter, the creator thread, the native value.

struct ObjectHead {
  PyObject_HEAD
  std::atomic<uintptr_t> borrow;
  std::thread::id creator;
  bool has_value;
};

template <typename T>
struct Object {
  ObjectHead head;
  alignas(T) unsigned char storage[sizeof(T)];
  T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

constexpr uintptr_t kExclusive = ~uintptr_t{0};

class SharedBorrow {
 public:
  explicit SharedBorrow(ObjectHead* head);
  ~SharedBorrow();
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  ObjectHead* head_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(ObjectHead* head);
  ~ExclusiveBorrow();
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  ObjectHead* head_;
};

// ---------------------------------------------------------------------------------------
// Class definitions.

struct EnumMember {
  const char* name;
  int8_t value;
};

// The class table: what the interpreter needs to build the type. The module makes each one
// from its declaration (decl::class_table) and adds the native value and the slots.
struct ClassDef {
  const char* name;               // class name, e.g. "LumoCipher"
  const char* doc = "";           // class docstring (with the constructor's signature first)
  size_t basicsize = 0;           // sizeof(Object<T>)
  void (*destroy)(ObjectHead*) = nullptr;  // releases the native value
  const char* thread_path = nullptr;       // type path of thread-bound classes
  newfunc tp_new = nullptr;
  reprfunc tp_repr = nullptr;
  richcmpfunc tp_richcompare = nullptr;
  unaryfunc nb_int = nullptr;
  unaryfunc am_aiter = nullptr;
  unaryfunc am_anext = nullptr;
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getset;
  std::vector<EnumMember> enum_members;  // enumeration classes only
  bool unhashable = false;
};

// Builds the type object from `def` once and returns it (borrowed) for the process
// lifetime. A failure while the module imports propagates; later it is a panic naming the
// class.
PyTypeObject* type_object(const ClassDef& def, PyTypeObject*& cache);

// Thread check of thread-bound classes: panics when called from another thread.
void check_thread(PyObject* self, const ClassDef& def);

// Creates an instance of `type` holding `value` (moved in).
template <typename T>
Ref make_object(PyTypeObject* type, T&& value) {
  using V = std::decay_t<T>;
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) throw PythonError{};
  auto* o = reinterpret_cast<Object<V>*>(obj);
  new (&o->head.borrow) std::atomic<uintptr_t>(0);
  new (&o->head.creator) std::thread::id(std::this_thread::get_id());
  new (o->storage) V(std::forward<T>(value));
  o->head.has_value = true;
  return Ref::steal(obj);
}

template <typename T>
void destroy_value(ObjectHead* head) {
  auto* o = reinterpret_cast<Object<T>*>(head);
  if (head->has_value) {
    head->has_value = false;
    o->value().~T();
  }
}

// The native value of `self`, which the framework has checked to be of the class.
template <typename T>
T& native(PyObject* self) {
  return reinterpret_cast<Object<T>*>(self)->value();
}

inline ObjectHead* head_of(PyObject* self) { return reinterpret_cast<ObjectHead*>(self); }

// A property getter over the native value: the thread check of thread-bound classes, a
// shared borrow, then `read(value)` gives the result.
template <typename T, typename F>
PyObject* read_property(PyObject* self, const ClassDef& def, F&& read) {
  return guard([&] {
    check_thread(self, def);
    SharedBorrow borrow(head_of(self));
    return read(native<T>(self));
  });
}

// Enumerations: the one member object per value, created with the class.
Ref enum_member(const ClassDef& def, PyTypeObject*& cache, int8_t value);
int8_t enum_value(PyObject* member);
PyObject* enum_repr(PyObject* self);
PyObject* enum_int(PyObject* self);
PyObject* enum_richcompare(PyObject* self, PyObject* other, int op);

// The name of the object's type as its __name__ reads.
std::string type_name(PyObject* o);

// Class-typed arguments: TypeError "'<type>' object is not an instance of '<class>'" (or
// "'None' is not an instance of '<class>'") with the note naming the parameter.
[[noreturn]] void raise_not_instance(PyObject* o, const char* class_name, const char* param);

// The native value of the class-typed argument `o`, after checking that it is an instance
// of the class of `def`. The caller takes the borrow it needs on `head_of(o)`.
template <typename T>
T& instance_arg(PyObject* o, const ClassDef& def, PyTypeObject*& cache, const char* param) {
  if (Py_TYPE(o) != type_object(def, cache)) raise_not_instance(o, def.name, param);
  return native<T>(o);
}

// A tuple that steals the given references.
Ref make_tuple(std::initializer_list<Ref> items);

}  // namespace lumo::py
