// lumo_stubgen: writes the type stub of lumo_voice (lumo_voice.pyi) from the process-wide
// list of type declarations.
//
//   lumo_stubgen OUTPUT.pyi
//
// Before writing, every declaration is checked against the class table it describes: the same
// methods (and whether each is static), the same argument names and defaults as the text
// signatures, the same properties (and whether each can be set), a constructor exactly when
// the table has one, the special slots, the enumeration members, and a type for everything.
// Every class a type names must be declared. Any mismatch is reported, no stub is written
// and the program fails, so the build stops.
//
// The module's tables are derived from their declarations (decl::class_table), so their
// methods, arguments, defaults, properties and constructors agree by construction; those
// comparisons guard tables made any other way (the generator's own test links such a
// fixture). The checks of the slots, the enumeration members and the types still catch
// mistakes in the module's own declarations.
//
// The program links the module's objects but never starts an interpreter: it reads only the
// declarations and the class tables, which are plain data.
#include <Python.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "pyobject/declarations.hpp"
#include "pyobject/pyobject.hpp"

namespace lumo::py::stubgen {
namespace {

using decl::Class;
using decl::Listed;

struct Entry {
  const Class* decl;
  const ClassDef* table;
};

// ---------------------------------------------------------------------------------------
// Text signatures ("name($self, a, b=None)\n--\n\ndoc")

struct TextParam {
  std::string name;
  std::optional<std::string> default_value;
};

struct TextSignature {
  std::vector<TextParam> params;  // without $self
  std::string doc;            // what follows the "--" line
};

std::string trim(std::string_view s) {
  const auto begin = s.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  const auto end = s.find_last_not_of(' ');
  return std::string(s.substr(begin, end - begin + 1));
}

// The signature at the start of a docstring, or nothing when it has none.
std::optional<TextSignature> parse_text_signature(const char* doc) {
  if (doc == nullptr) return std::nullopt;
  const std::string_view text(doc);
  const auto marker = text.find("\n--\n");
  if (marker == std::string_view::npos) return std::nullopt;
  const std::string_view head = text.substr(0, marker);
  const auto open = head.find('(');
  if (open == std::string_view::npos || head.empty() || head.back() != ')') return std::nullopt;
  TextSignature sig;
  std::string_view rest = text.substr(marker + 4);
  if (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
  sig.doc = std::string(rest);
  std::string_view list = head.substr(open + 1, head.size() - open - 2);
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string item = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (item.empty() || item == "$self") continue;
    TextParam p;
    const auto eq = item.find('=');
    p.name = trim(item.substr(0, eq));
    if (eq != std::string::npos) p.default_value = trim(item.substr(eq + 1));
    sig.params.push_back(std::move(p));
  }
  return sig;
}

// The docstring without its text signature.
std::string plain_doc(const char* doc) {
  if (doc == nullptr) return {};
  if (auto sig = parse_text_signature(doc)) return sig->doc;
  return doc;
}

// The entry of `list` whose `field` is `name`, or null.
template <typename T, typename List>
const T* find_named(const List& list, const char* T::*field, const char* name) {
  for (const T& item : list) {
    if (std::strcmp(item.*field, name) == 0) return &item;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Checks

class Checker {
 public:
  explicit Checker(const std::map<std::string, Entry>& classes) : classes_(classes) {}

  void check(const Entry& e) {
    const Class& r = *e.decl;
    if (e.table != nullptr && std::strcmp(e.table->name, r.name) != 0) {
      fail(std::string(r.name) + ": record listed with the class table of " + e.table->name);
    }
    check_types(r);
    if (e.table == nullptr) {
      if (r.constructor != nullptr || r.properties.size() || r.methods.size() || r.members.size()) {
        fail(std::string(r.name) + ": members recorded for a class without a class table");
      }
      return;
    }
    check_constructor(r, *e.table);
    check_methods(r, *e.table);
    check_properties(r, *e.table);
    check_members(r, *e.table);
  }

  const std::vector<std::string>& errors() const { return errors_; }

 private:
  void fail(std::string message) { errors_.push_back(std::move(message)); }

  void check_args(const std::string& where, std::initializer_list<Param> args,
                  const std::vector<TextParam>& params) {
    std::vector<std::string> recorded, declared;
    // Written with append: g++ 12 at -O3 warns (-Wrestrict, a false alarm) on `"=" + string`.
    auto with_default = [](std::string name, const std::string* default_value) {
      if (default_value != nullptr) name.append("=").append(*default_value);
      return name;
    };
    for (const auto& a : args) {
      const std::string default_value = a.default_value ? a.default_value : "";
      recorded.push_back(with_default(a.name, a.default_value ? &default_value : nullptr));
    }
    for (const auto& p : params) declared.push_back(with_default(p.name, p.default_value ? &*p.default_value : nullptr));
    if (recorded != declared) {
      auto join = [](const std::vector<std::string>& v) {
        std::string out;
        for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
        return out;
      };
      fail(where + ": recorded arguments (" + join(recorded) + ") differ from the text signature (" + join(declared) +
           ")");
    }
  }

  void check_constructor(const Class& r, const ClassDef& t) {
    const std::string name = r.name;
    if ((r.constructor != nullptr) != (t.tp_new != nullptr)) {
      fail(name + (t.tp_new ? ": the class has a constructor without a record"
                            : ": constructor recorded, but the class has none"));
      return;
    }
    if (t.tp_new == nullptr) {
      if (r.constructor_args.size() != 0) fail(name + ": constructor arguments recorded without a constructor");
      return;
    }
    auto sig = parse_text_signature(t.doc);
    if (!sig) {
      fail(name + ": the class docstring has no text signature for its constructor");
      return;
    }
    check_args(name + ".__new__", r.constructor_args, sig->params);
  }

  void check_methods(const Class& r, const ClassDef& t) {
    const std::string name = r.name;
    std::set<std::string> tabled;
    for (const PyMethodDef& m : t.methods) {
      tabled.insert(m.ml_name);
      const decl::Method* rec = find_named(r.methods, &decl::Method::name, m.ml_name);
      const std::string where = name + "." + m.ml_name;
      if (rec == nullptr) {
        fail(where + ": method without a record");
        continue;
      }
      const bool is_static = (m.ml_flags & METH_STATIC) != 0;
      if (rec->is_static != is_static)
        fail(where +
             (is_static ? ": static method recorded as an instance method" : ": instance method recorded as static"));
      auto sig = parse_text_signature(m.ml_doc);
      if (!sig) {
        fail(where + ": the method's docstring has no text signature");
        continue;
      }
      check_args(where, rec->params, sig->params);
    }
    // Special methods that come from slots rather than the method table.
    const std::map<std::string, bool> slots = {
        {"__repr__", t.tp_repr != nullptr && t.enum_members.empty()},
        {"__aiter__", t.am_aiter != nullptr},
        {"__anext__", t.am_anext != nullptr},
    };
    std::set<std::string> recorded;
    for (const auto& m : r.methods) {
      recorded.insert(m.name);
      if (tabled.count(m.name)) continue;
      auto slot = slots.find(m.name);
      if (slot == slots.end()) {
        fail(name + "." + m.name + ": recorded, but the class table has no such method");
      } else if (!slot->second) {
        fail(name + "." + m.name + ": recorded, but the class does not define it");
      } else if (m.params.size() != 0 || m.is_static) {
        fail(name + "." + m.name + ": a slot method takes no arguments besides self");
      }
    }
    for (const auto& [slot, defined] : slots) {
      if (defined && !recorded.count(slot)) fail(name + "." + slot + ": the class defines it, but it has no record");
    }
  }

  void check_properties(const Class& r, const ClassDef& t) {
    const std::string name = r.name;
    for (const PyGetSetDef& g : t.getset) {
      const decl::Property* rec = find_named(r.properties, &decl::Property::name, g.name);
      const std::string where = name + "." + g.name;
      if (rec == nullptr) {
        fail(where + ": property without a record");
      } else if ((rec->set != nullptr) != (g.set != nullptr)) {
        fail(where +
             (g.set ? ": writable property recorded as read-only" : ": read-only property recorded as writable"));
      }
    }
    for (const auto& p : r.properties) {
      if (find_named(t.getset, &PyGetSetDef::name, p.name) == nullptr)
        fail(name + "." + p.name + ": recorded, but the class table has no such property");
    }
  }

  void check_members(const Class& r, const ClassDef& t) {
    std::vector<std::string> tabled, recorded;
    for (const auto& m : t.enum_members) tabled.emplace_back(m.name);
    for (const auto& m : r.members) recorded.emplace_back(m.name);
    if (tabled != recorded) fail(std::string(r.name) + ": recorded enumeration members differ from the class table's");
  }

  // Every type is given, names only builtins, typing and recorded classes, and balances its
  // brackets.
  void check_type(const std::string& where, const char* type) {
    if (type == nullptr || *type == '\0') {
      fail(where + ": no type recorded");
      return;
    }
    const std::string_view t(type);
    int depth = 0;
    for (size_t i = 0; i < t.size();) {
      const char c = t[i];
      if (c == '[') ++depth;
      if (c == ']' && --depth < 0) break;
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        size_t j = i;
        while (j < t.size() && (std::isalnum(static_cast<unsigned char>(t[j])) || t[j] == '_' || t[j] == '.')) ++j;
        const std::string word(t.substr(i, j - i));
        const bool qualified = word.rfind("builtins.", 0) == 0 || word.rfind("typing.", 0) == 0;
        if (!qualified && word != "None" && !classes_.count(word)) {
          fail(where + ": type names '" + word + "', which is neither builtins, typing nor a recorded class");
        }
        i = j;
        continue;
      }
      ++i;
    }
    if (depth != 0) fail(where + ": unbalanced brackets in type '" + std::string(t) + "'");
  }

  void check_types(const Class& r) {
    const std::string name = r.name;
    for (const auto& a : r.constructor_args) check_type(name + ".__new__(" + a.name + ")", a.type);
    for (const auto& p : r.properties) check_type(name + "." + p.name, p.type);
    for (const auto& m : r.methods) {
      for (const auto& a : m.params) check_type(name + "." + m.name + "(" + a.name + ")", a.type);
      check_type(name + "." + m.name + " result", m.returns);
    }
  }

  const std::map<std::string, Entry>& classes_;
  std::vector<std::string> errors_;
};

// ---------------------------------------------------------------------------------------
// Writing

bool is_keyword(std::string_view name) {
  static const std::set<std::string_view> keywords = {
      "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
      "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
      "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
      "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield"};
  return keywords.count(name) != 0;
}

// A docstring literal at the given indentation; continuation lines are indented too.
std::string docstring(std::string doc, const std::string& indent) {
  while (!doc.empty() && doc.back() == '\n') doc.pop_back();
  std::string escaped;
  for (size_t i = 0; i < doc.size(); ++i) {
    const char c = doc[i];
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"' && (i + 1 == doc.size() || doc.compare(i, 3, "\"\"\"") == 0)) {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += '\n';
      if (i + 1 < doc.size() && doc[i + 1] != '\n') escaped += indent;
    } else {
      escaped += c;
    }
  }
  const bool multiline = doc.find('\n') != std::string::npos;
  return indent + "\"\"\"" + escaped + (multiline ? "\n" + indent : "") + "\"\"\"\n";
}

// The constructor's docstring: its own text, then the argument descriptions under "Args:"
// (continuation lines of a description indented by four more spaces).
std::string constructor_doc(const Class& r) {
  std::string doc = r.constructor;
  bool any = false;
  for (const auto& a : r.constructor_args) any = any || a.doc != nullptr;
  if (!any) return doc;
  doc += "\n\nArgs:";
  for (const auto& a : r.constructor_args) {
    if (a.doc == nullptr) continue;
    doc += std::string("\n    ") + a.name + ": ";
    for (const char* c = a.doc; *c != '\0'; ++c) {
      doc += *c;
      if (*c == '\n') doc += "        ";
    }
  }
  return doc;
}

// The parameter list after `first` ("self", "cls", or nothing for a static method).
std::string parameters(const char* first, std::initializer_list<Param> args) {
  std::string out = first;
  for (const auto& a : args) {
    if (!out.empty()) out += ", ";
    out += std::string(a.name) + ": " + a.type;
    if (a.default_value) out += std::string(" = ") + a.default_value;
  }
  return out;
}

void write_function(std::ostream& out, const std::string& head, const std::string& doc) {
  if (doc.empty()) {
    out << head << " ...\n";
  } else {
    out << head << "\n" << docstring(doc, "        ");
  }
}

void write_class(std::ostream& out, const Entry& e) {
  const Class& r = *e.decl;
  const ClassDef* t = e.table;
  const bool enumeration = r.members.size() != 0;
  out << "\n";
  if (r.final) out << "@typing.final\n";
  out << "class " << r.name;
  if (r.base) out << "(" << r.base << ")";
  out << ":\n";
  const std::string doc = t ? plain_doc(t->doc) : std::string(r.doc ? r.doc : "");
  bool empty = true;
  if (!doc.empty()) {
    out << docstring(doc, "    ");
    empty = false;
  }
  for (size_t i = 0; i < r.members.size(); ++i) {
    const auto& m = r.members.begin()[i];
    const int value = t != nullptr ? t->enum_members[i].value : 0;
    if (is_keyword(m.name)) {
      // Not a valid attribute name in Python source: reachable only through getattr.
      out << "    # " << m.name << " (" << value << "): " << m.doc << "; use getattr(" << r.name << ", \"" << m.name
          << "\")\n";
      continue;
    }
    out << "    " << m.name << ": typing.ClassVar[" << r.name << "]\n";
    out << docstring(m.doc, "    ");
    empty = false;
  }
  if (r.constructor != nullptr) {
    write_function(out, "    def __new__(" + parameters("cls", r.constructor_args) + ") -> " + r.name + ":",
                   constructor_doc(r));
    empty = false;
  }
  for (const auto& p : r.properties) {
    const PyGetSetDef* g = t ? find_named(t->getset, &PyGetSetDef::name, p.name) : nullptr;
    const std::string pdoc = p.doc ? p.doc : (g && g->doc ? g->doc : "");
    out << "    @property\n";
    write_function(out, std::string("    def ") + p.name + "(self) -> " + p.type + ":", pdoc);
    if (p.set != nullptr) {
      out << "    @" << p.name << ".setter\n";
      out << "    def " << p.name << "(self, value: " << p.type << ") -> None: ...\n";
    }
    empty = false;
  }
  for (const auto& m : r.methods) {
    const PyMethodDef* tm = t ? find_named(t->methods, &PyMethodDef::ml_name, m.name) : nullptr;
    const std::string mdoc = tm ? plain_doc(tm->ml_doc) : std::string(m.doc ? m.doc : "");
    if (m.is_static) out << "    @staticmethod\n";
    write_function(out,
                   std::string("    def ") + m.name + "(" + parameters(m.is_static ? "" : "self", m.params) + ") -> " +
                       m.returns + ":",
                   mdoc);
    empty = false;
  }
  if (enumeration) {
    out << "    def __repr__(self) -> builtins.str: ...\n";
    out << "    def __int__(self) -> builtins.int: ...\n";
    out << "    def __eq__(self, other: builtins.object, /) -> builtins.bool: ...\n";
    out << "    def __ne__(self, other: builtins.object, /) -> builtins.bool: ...\n";
    out << "    __hash__: typing.ClassVar[None]  # type: ignore[assignment]\n";
    empty = false;
  }
  if (empty) out << "    ...\n";
}

int run(const char* path) {
  std::map<std::string, Entry> classes;
  std::vector<std::string> errors;
  for (const Listed* l = Listed::first(); l != nullptr; l = l->next()) {
    const Entry e{&l->declaration(), l->table()};
    if (!classes.emplace(e.decl->name, e).second) errors.push_back(std::string(e.decl->name) + ": listed twice");
  }
  const decl::Module* module = decl::ListedModule::declaration();
  if (module == nullptr) errors.push_back("no module record is listed");
  Checker checker(classes);
  for (const auto& [name, e] : classes) checker.check(e);
  errors.insert(errors.end(), checker.errors().begin(), checker.errors().end());
  std::remove(path);
  if (!errors.empty()) {
    for (const auto& e : errors) std::fprintf(stderr, "lumo_stubgen: %s\n", e.c_str());
    std::fprintf(stderr, "lumo_stubgen: %zu record error(s); no stub written\n", errors.size());
    return 1;
  }

  std::ostringstream out;
  out << docstring(module->doc, "");
  out << "\n# Generated by lumo_stubgen from the module's type-description records. Do not edit.\n\n";
  out << "import builtins\nimport typing\n\n";
  for (const auto& a : module->attributes) out << a.name << ": " << a.type << "\n";
  // Exception types first, then the classes by name.
  std::vector<const Entry*> order;
  for (const auto& [name, e] : classes) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
    return (a->decl->base != nullptr) > (b->decl->base != nullptr);
  });
  for (const Entry* e : order) write_class(out, *e);

  const std::string temp = std::string(path) + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file.flush()) {
      std::fprintf(stderr, "lumo_stubgen: cannot write %s\n", temp.c_str());
      return 1;
    }
  }
  if (std::rename(temp.c_str(), path) != 0) {
    std::fprintf(stderr, "lumo_stubgen: cannot rename %s to %s\n", temp.c_str(), path);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace lumo::py::stubgen

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.pyi\n", argv[0]);
    return 2;
  }
  return lumo::py::stubgen::run(argv[1]);
}
