#include "frame/records.hpp"

#include "frame/enumeration.hpp"

namespace lumo::py::records {
namespace {

// Both heads are constant-initialised, so entries may link themselves in whatever order the
// loader runs the translation units' initialisers.
constinit const Listed* head = nullptr;
constinit const Module* module_head = nullptr;

}  // namespace

Listed::Listed(const Class& record, const ClassDef& table) noexcept : record_(record), table_(&table) { link(); }

Listed::Listed(const Class& record, Enumeration& (*enumeration)()) noexcept
    : record_(record), enumeration_(enumeration) {
  link();
}

Listed::Listed(const Class& record) noexcept : record_(record) { link(); }

void Listed::link() noexcept {
  next_ = head;
  head = this;
}

const ClassDef* Listed::table() const {
  if (enumeration_ != nullptr) return &enumeration_().def();
  return table_;
}

const Listed* Listed::first() { return head; }

ListedModule::ListedModule(const Module& record) noexcept { module_head = &record; }

const Module* ListedModule::record() { return module_head; }

}  // namespace lumo::py::records
