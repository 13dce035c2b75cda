#pragma once
// Type declarations: each Python class of the module written once, as constant data. A
// declaration names every method, constructor and property with its parameters (name,
// Python type, default, description), its result type and its docstring; from it come
//
//   - the argument parser of each call (`Signature`, with the interpreter's messages),
//   - the text signature at the head of each docstring ("pop($self, num_samples)\n--\n\n"),
//     and the docstring itself with the parameters' descriptions under "Args:", assembled at
//     compile time,
//   - the class table's methods and get/set entries (`class_table`),
//   - and the type stub, whose generator (bindings/stubgen) walks the declarations.
//
// The way Python sees a parameter and the way the stub describes it therefore cannot
// differ. What a declaration cannot say (the native value's size and release, the thread
// binding, slots such as `__repr__`) the class file adds to the table it derives.
//
// Each declaration sits above its class table, and a `Listed` object beside the table pairs
// the two and links them into one process-wide list while the module loads. Nothing in the
// module reads the list: only the stub generator walks it. Listing costs a pointer swap at
// load time and allocates nothing. Types are written as the stub writes them, fully
// qualified ("builtins.int", "typing.Optional[builtins.str]"); classes of this module by
// their bare name ("LumoRoom").
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "pyobject/pyobject.hpp"

namespace lumo::py {

class Enumeration;

namespace decl {

// The body of a method: the parsed arguments in, the result out. It runs inside the call
// guard; `self` is null for a static method.
using MethodBody = Ref (*)(PyObject* self, const Args& args);
// The body of a constructor: a new instance of `type`.
using ConstructorBody = Ref (*)(PyTypeObject* type, const Args& args);

// A method: its parameters (without `self`), its result type and its docstring, which is
// written as the text before the parameters' descriptions and the text after them
// ("Returns:", "Raises:"). A method without a body is one the class defines through a slot
// (`__repr__`, `__aiter__`, `__anext__`): declared for the stub only.
struct Method {
  const char* name;
  std::initializer_list<Param> params = {};
  const char* returns;
  bool is_static = false;
  const char* doc = nullptr;
  const char* tail = nullptr;
  MethodBody body = nullptr;
};

// A property: writable when it has a setter.
struct Property {
  const char* name;
  const char* type;
  const char* doc = nullptr;
  getter get = nullptr;
  setter set = nullptr;
};

// A read-only property.
constexpr Property property(const char* name, const char* type, getter get, const char* doc) {
  return {name, type, doc, get};
}

// A member of an enumeration class, with the text that documents it in the stub.
struct Member {
  const char* name;
  int8_t value;
  const char* doc;
};

struct Class {
  const char* name;
  // The class docstring: the text before the constructor's argument descriptions and the
  // text after them. The class table's docstring starts with the constructor's text
  // signature, and lists the arguments that have a description under "Args:" unless
  // `doc_words_arguments` says the docstring describes them in its own words.
  const char* doc = nullptr;
  const char* doc_tail = nullptr;
  bool doc_words_arguments = false;
  const char* base = nullptr;  // fully qualified base class; null: object
  bool final = true;           // false only for classes Python may subclass
  // The constructor, declared as `__new__`: its own docstring (null: no constructor), its
  // body and its arguments, whose descriptions the generator adds to that docstring as
  // "Args:". The docstring decides whether the class docstring starts with a text
  // signature; a body without it, or it without a body, fails the stub generator's check.
  const char* constructor = nullptr;
  ConstructorBody construct = nullptr;
  std::initializer_list<Param> constructor_args = {};
  std::initializer_list<Property> properties = {};
  // Methods of the class table, and the special methods the class defines through slots.
  // Enumerations get their protocol (`__int__`, equality, no hash) from the generator.
  std::initializer_list<Method> methods = {};
  std::initializer_list<Member> members = {};
};

// Module-level attributes besides the classes (e.g. `__version__`).
struct Attribute {
  const char* name;
  const char* type;
};

struct Module {
  const char* name;
  const char* doc;
  std::initializer_list<Attribute> attributes;
};

// One entry of the process-wide list: a declaration and the class table it describes.
// Define one at namespace scope beside the declaration; constructing it links it in.
class Listed {
 public:
  Listed(const Class& declared, const ClassDef& table) noexcept;
  Listed(const Class& declared, Enumeration& (*enumeration)()) noexcept;
  // A class without a table of ours (the exception type).
  explicit Listed(const Class& declared) noexcept;
  Listed(const Listed&) = delete;
  Listed& operator=(const Listed&) = delete;

  const Class& declaration() const { return declared_; }
  // The class table, or null for a class without one. Enumerations build theirs here.
  const ClassDef* table() const;
  const Listed* next() const { return next_; }

  // The first entry of the list (the most recently linked one), or null.
  static const Listed* first();

 private:
  void link() noexcept;

  const Class& declared_;
  const ClassDef* table_ = nullptr;
  Enumeration& (*enumeration_)() = nullptr;
  const Listed* next_ = nullptr;
};

// The module's own declaration; one per module, linked like the classes'.
class ListedModule {
 public:
  explicit ListedModule(const Module& declared) noexcept;
  ListedModule(const ListedModule&) = delete;
  ListedModule& operator=(const ListedModule&) = delete;
  static const Module* declaration();
};

// ---------------------------------------------------------------------------------------
// From a declaration to its class table: every text the interpreter shows is derived here,
// at compile time, so the parser, the text signatures, the docstrings and the stub read the
// same parameters.

namespace derive {

// Writes a docstring into `out`, or only counts its characters when `out` is null.
struct DocWriter {
  char* out = nullptr;
  size_t size = 0;
  constexpr void put(char c) {
    if (out != nullptr) out[size] = c;
    ++size;
  }
  constexpr void put(const char* text) {
    for (; *text != '\0'; ++text) put(*text);
  }
};

// "name($self, a, b=None)\n--\n\n": the text signature the interpreter reads back.
constexpr void write_signature(DocWriter& w, const char* name, bool self, std::initializer_list<Param> params) {
  w.put(name);
  w.put('(');
  bool first = true;
  if (self) {
    w.put("$self");
    first = false;
  }
  for (const Param& p : params) {
    if (!first) w.put(", ");
    first = false;
    w.put(p.name);
    if (p.default_value != nullptr) {
      w.put('=');
      w.put(p.default_value);
    }
  }
  w.put(")\n--\n\n");
}

// The body: the text, the described parameters under "Args:" (continuation lines indented
// by four more spaces), then the tail, each apart by a blank line.
constexpr void write_body(DocWriter& w, const char* doc, std::initializer_list<Param> params, bool list_params,
                          const char* tail) {
  if (doc != nullptr) w.put(doc);
  bool any = false;
  for (const Param& p : params) any = any || p.doc != nullptr;
  if (list_params && any) {
    w.put("\n\nArgs:");
    for (const Param& p : params) {
      if (p.doc == nullptr) continue;
      w.put("\n    ");
      w.put(p.name);
      w.put(": ");
      for (const char* c = p.doc; *c != '\0'; ++c) {
        w.put(*c);
        if (*c == '\n') w.put("        ");
      }
    }
  }
  if (tail != nullptr) {
    w.put("\n\n");
    w.put(tail);
  }
}

constexpr void write_method_doc(DocWriter& w, const Method& m) {
  write_signature(w, m.name, !m.is_static, m.params);
  write_body(w, m.doc, m.params, true, m.tail);
}

constexpr void write_class_doc(DocWriter& w, const Class& c) {
  if (c.constructor != nullptr) write_signature(w, c.name, false, c.constructor_args);
  write_body(w, c.doc, c.constructor_args, !c.doc_words_arguments, c.doc_tail);
}

// The docstring of method `I` of `C`, or of the class itself for I = -1: constant data.
template <const Class& C, int I>
struct Docstring {
  static constexpr void write(DocWriter& w) {
    if constexpr (I < 0) {
      write_class_doc(w, C);
    } else {
      write_method_doc(w, C.methods.begin()[I]);
    }
  }
  static constexpr size_t size = [] {
    DocWriter w;
    write(w);
    return w.size;
  }();
  static constexpr std::array<char, size + 1> text = [] {
    std::array<char, size + 1> out{};
    DocWriter w{out.data()};
    write(w);
    return out;
  }();
};

template <const Class& C, size_t I>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const Method& m = C.methods.begin()[I];
  return guard([&] {
    const Args a = Signature(C.name, m.name, m.params).parse(args, nargs, kwnames);
    return m.body(self, a);
  });
}

template <const Class& C>
PyObject* constructor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    const Args a = Signature(C.name, "__new__", C.constructor_args).parse_tuple(args, kwargs);
    return C.construct(type, a);
  });
}

template <const Class& C, size_t... I>
std::vector<PyMethodDef> methods(std::index_sequence<I...>) {
  std::vector<PyMethodDef> out;
  (
      [&] {
        constexpr const Method& m = C.methods.begin()[I];
        if (m.body != nullptr) {
          const int flags = METH_FASTCALL | METH_KEYWORDS | (m.is_static ? METH_STATIC : 0);
          out.push_back({m.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_entry<C, I>)), flags,
                         Docstring<C, static_cast<int>(I)>::text.data()});
        }
      }(),
      ...);
  return out;
}

}  // namespace derive

// What a class table needs besides the declaration: the thread binding of classes whose
// values belong to the creating thread (the type path their messages name), and the slots.
struct Slots {
  const char* thread_path = nullptr;
  reprfunc tp_repr = nullptr;
  unaryfunc am_aiter = nullptr;
  unaryfunc am_anext = nullptr;
};

// The class table of `C` over native values of type T: its name, docstring, constructor,
// methods and properties from the declaration, the value's size and release, and `slots`.
template <const Class& C, typename T>
ClassDef class_table(const Slots& slots = {}) {
  ClassDef d;
  d.basicsize = sizeof(Object<T>);
  d.destroy = destroy_value<T>;
  d.thread_path = slots.thread_path;
  d.tp_repr = slots.tp_repr;
  d.am_aiter = slots.am_aiter;
  d.am_anext = slots.am_anext;
  d.name = C.name;
  d.doc = derive::Docstring<C, -1>::text.data();
  // Bodies are tested when the table is made, not at compile time: the address of a function
  // template's instance is not a constant the sanitizer build can compare.
  if (C.construct != nullptr) d.tp_new = derive::constructor_entry<C>;
  d.methods = derive::methods<C>(std::make_index_sequence<C.methods.size()>{});
  for (const Property& p : C.properties) {
    // The property's name travels in the closure, for the notes of a setter's conversion.
    d.getset.push_back({p.name, p.get, p.set, p.doc, const_cast<char*>(p.name)});
  }
  return d;
}

}  // namespace decl
}  // namespace lumo::py
