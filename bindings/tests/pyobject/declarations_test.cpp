// Class tables derived from declarations: the docstrings with their text signatures and
// argument lists, the method and property entries, and the constructor. No interpreter is
// started: a table is plain data until a type is made from it.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pyobject/declarations.hpp"

namespace lumo::py {
namespace {

// Stubs that are never called: a table only keeps their addresses, and the property test below
// checks that no_set's address lands in the setter slot.
Ref no_body(PyObject*, const Args&) { return Ref(); }
Ref no_construct(PyTypeObject*, const Args&) { return Ref(); }
PyObject* no_get(PyObject*, void*) { return nullptr; }
int no_set(PyObject*, PyObject*, void*) { return -1; }

// A class with each kind of method: described and undescribed parameters, continuation
// lines, a tail, a static method, a method without any text, and a slot method.
constexpr decl::Class sample_decl{
    .name = "LumoSample",
    .doc = "A sample class.\n\nWith two paragraphs.",
    .doc_tail = "Example:\n    LumoSample(1)",
    .constructor = "Create a sample.",
    .construct = no_construct,
    .constructor_args = {{"size", "builtins.int", nullptr, "How many"},
                         {"label", "typing.Optional[builtins.str]", "None", "A name,\nor None"}},
    .properties = {decl::property("size", "builtins.int", no_get, "The size."),
                   {"level", "builtins.float", "The level.", no_get, no_set}},
    .methods = {{.name = "send",
                 .params = {{"data", "builtins.bytes", nullptr, "The bytes,\nover two lines"},
                            {"flags", "builtins.int", "0"},
                            {"kind", "LumoSocketType", "...", "The kind"}},
                 .returns = "None",
                 .doc = "Send data.",
                 .tail = "Raises:\n    LumoError: If it fails",
                 .body = no_body},
                {.name = "make", .returns = "LumoSample", .is_static = true, .doc = "Make one.", .body = no_body},
                {.name = "__enter__", .returns = "None", .body = no_body},
                {.name = "count",
                 .params = {{"start", "builtins.int"}},
                 .returns = "builtins.int",
                 .doc = "Count.",
                 .tail = "Returns:\n    The count",
                 .body = no_body},
                {"__repr__", {}, "builtins.str"}},
};

// A class that describes its constructor's arguments in its own words, and one without a
// constructor.
constexpr decl::Class worded_decl{
    .name = "LumoWorded",
    .doc = "Worded.\n\nArgs:\n    level: In other words",
    .doc_words_arguments = true,
    .constructor = "Create one.",
    .construct = no_construct,
    .constructor_args = {{"level", "builtins.int", "1", "The level"}},
};
// With no construct function, this table gets no tp_new, and its docstring gets no signature
// header.
constexpr decl::Class plain_decl{.name = "LumoPlain", .doc = "No constructor here."};

const ClassDef sample = decl::class_table<sample_decl, int>();
const ClassDef worded = decl::class_table<worded_decl, int>();
// The thread_path given here is carried into the table as it is and checked at the end of the
// constructor test.
const ClassDef plain = decl::class_table<plain_decl, int>({.thread_path = "lumo_voice::plain::LumoPlain"});

// Linear search by ml_name that returns nullptr when no entry matches; the slot-method test relies
// on that nullptr for __repr__.
const PyMethodDef* method_named(const ClassDef& d, const char* name) {
  for (const auto& m : d.methods)
    if (std::strcmp(m.ml_name, name) == 0) return &m;
  return nullptr;
}

TEST(ClassTable, MethodDocstringsStartWithTheTextSignatureAndListDescribedArguments) {
  struct Case {
    const char* method;
    const char* doc;
  };
  // Each docstring starts with the text signature, then "--" and a blank line. Instance methods
  // get $self and static ones do not. Args lists only parameters that have a description, so flags
  // appears in the signature but not in Args. Continuation lines are indented eight spaces, and
  // the tail follows after a blank line. __enter__ has no text, so its docstring is the header
  // alone.
  const Case cases[] = {
      {"send",
       "send($self, data, flags=0, kind=...)\n--\n\n"
       "Send data.\n"
       "\n"
       "Args:\n"
       "    data: The bytes,\n"
       "        over two lines\n"
       "    kind: The kind\n"
       "\n"
       "Raises:\n"
       "    LumoError: If it fails"},
      {"make", "make()\n--\n\nMake one."},
      {"__enter__", "__enter__($self)\n--\n\n"},
      {"count", "count($self, start)\n--\n\nCount.\n\nReturns:\n    The count"},
  };
  for (const auto& c : cases) {
    const PyMethodDef* m = method_named(sample, c.method);
    ASSERT_NE(m, nullptr) << c.method;
    EXPECT_EQ(std::string(m->ml_doc), c.doc) << c.method;
  }
}

TEST(ClassTable, SlotMethodsAreDeclaredButNotTabled) {
  // Five methods are declared but only four are tabled, because __repr__ is left out of the method
  // list. The static method adds METH_STATIC to the fastcall and keyword flags that every entry
  // carries.
  ASSERT_EQ(sample.methods.size(), 4u);
  EXPECT_EQ(method_named(sample, "__repr__"), nullptr);
  EXPECT_EQ(method_named(sample, "make")->ml_flags, METH_FASTCALL | METH_KEYWORDS | METH_STATIC);
  EXPECT_EQ(method_named(sample, "send")->ml_flags, METH_FASTCALL | METH_KEYWORDS);
}

TEST(ClassTable, ClassDocstringsCarryTheConstructorSignatureWhenThereIsOne) {
  // The constructor_args become both the signature and a generated Args section, placed between
  // the class doc and doc_tail.
  EXPECT_EQ(std::string(sample.doc),
            "LumoSample(size, label=None)\n--\n\n"
            "A sample class.\n"
            "\n"
            "With two paragraphs.\n"
            "\n"
            "Args:\n"
            "    size: How many\n"
            "    label: A name,\n"
            "        or None\n"
            "\n"
            "Example:\n"
            "    LumoSample(1)");
  // Because worded_decl sets doc_words_arguments, no Args section is generated and the class's own
  // Args text stands alone after the signature; the default still shows as level=1.
  EXPECT_EQ(std::string(worded.doc), "LumoWorded(level=1)\n--\n\nWorded.\n\nArgs:\n    level: In other words");
  EXPECT_EQ(std::string(plain.doc), "No constructor here.");
  EXPECT_NE(sample.tp_new, nullptr);
  EXPECT_EQ(plain.tp_new, nullptr);
  EXPECT_EQ(std::string(plain.thread_path), "lumo_voice::plain::LumoPlain");
}

TEST(ClassTable, PropertiesAreWritableWithASetterAndNameThemselvesForTheSettersNote) {
  // Entries follow declaration order. decl::property without a setter leaves set null, while the
  // braced entry supplies no_set. The setter's closure is the property's own name as a C string.
  ASSERT_EQ(sample.getset.size(), 2u);
  const PyGetSetDef& size = sample.getset[0];
  const PyGetSetDef& level = sample.getset[1];
  EXPECT_EQ(std::string(size.name), "size");
  EXPECT_EQ(size.set, nullptr);
  EXPECT_EQ(std::string(size.doc), "The size.");
  EXPECT_EQ(level.set, no_set);
  EXPECT_EQ(std::string(static_cast<const char*>(level.closure)), "level");
}

}  // namespace
}  // namespace lumo::py
