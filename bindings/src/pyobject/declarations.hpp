#pragma once
// Type declarations: what a type-stub file needs to know of each class, beyond what the
// class table gives Python at run time: the Python type of every argument, property and
// result, default values as a stub writes them, and the texts Python never sees (the
// constructor's own docstring and argument descriptions, enumeration member docs).
//
// Each class's declaration sits next to its class table (the room and socket classes keep
// theirs in room_declarations.cpp and socket_declarations.cpp of their folders), and a
// `Listed` object beside the table pairs the two and links them into one process-wide list
// while the module loads. Nothing in the module reads the list: only the stub generator
// (bindings/stubgen) walks it, and it checks every declaration against its class table, so a
// method, property, argument or constructor added to a table without its declaration fails
// the build.
//
// Declarations are constant data (constinit): listing one costs a pointer swap at load time
// and allocates nothing. Types are written as the stub writes them, fully qualified
// ("builtins.int", "typing.Optional[builtins.str]"); classes of this module by their bare
// name ("LumoRoom").
#include <cstdint>
#include <initializer_list>

namespace lumo::py {

struct ClassDef;
class Enumeration;

namespace decl {

// One argument of a method or constructor, in signature order (without `self`).
struct Arg {
  const char* name;
  const char* type;
  const char* default_value = nullptr;  // as the text signature shows it ("None", "0", "..."); null: required
  const char* doc = nullptr;            // description, for the "Args:" of a constructor's docstring
};

struct Method {
  const char* name;
  std::initializer_list<Arg> args;
  const char* returns;
  bool is_static = false;
  const char* doc = nullptr;  // null: the docstring of the class table's method
};

struct Property {
  const char* name;
  const char* type;
  bool writable = false;
  const char* doc = nullptr;  // null: the class table's docstring
};

// A member of an enumeration class, with the text that documents it in the stub.
struct Member {
  const char* name;
  const char* doc;
};

struct Class {
  const char* name;
  const char* doc = nullptr;   // null: the class table's docstring, without its text signature
  const char* base = nullptr;  // fully qualified base class; null: object
  bool final = true;           // false only for classes Python may subclass
  // The constructor, recorded as `__new__`: its own docstring (null: no constructor) and
  // its arguments, whose descriptions the generator adds to that docstring as "Args:".
  const char* constructor = nullptr;
  std::initializer_list<Arg> constructor_args = {};
  std::initializer_list<Property> properties = {};
  // Methods of the class table, and the special methods the class defines through slots
  // (`__repr__`, `__aiter__`, `__anext__`). Enumerations get their protocol (`__int__`,
  // equality, no hash) from the generator.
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

}  // namespace decl
}  // namespace lumo::py
