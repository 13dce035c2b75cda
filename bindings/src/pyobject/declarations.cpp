#include "pyobject/declarations.hpp"

#include "pyobject/enumeration.hpp"

namespace lumo::py::decl {
namespace {

// Both heads are constant-initialised, so entries may link themselves in whatever order the
// loader runs the translation units' initialisers.
constinit const Listed* head = nullptr;
constinit const Module* module_head = nullptr;

}  // namespace

Listed::Listed(const Class& declared, const ClassDef& table) noexcept : declared_(declared), table_(&table) { link(); }

Listed::Listed(const Class& declared, Enumeration& (*enumeration)()) noexcept
    : declared_(declared), enumeration_(enumeration) {
  link();
}

Listed::Listed(const Class& declared) noexcept : declared_(declared) { link(); }

void Listed::link() noexcept {
  next_ = head;
  head = this;
}

const ClassDef* Listed::table() const {
  if (enumeration_ != nullptr) return &enumeration_().def();
  return table_;
}

const Listed* Listed::first() { return head; }

ListedModule::ListedModule(const Module& declared) noexcept { module_head = &declared; }

const Module* ListedModule::declaration() { return module_head; }

}  // namespace lumo::py::decl
