#include "pyobject/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>


namespace lumo::py {

namespace {

Ref from_number(const wire::JsonNumber& n) {
  if (n.is_uint()) return from_u64(n.as_uint());
  if (n.is_negative()) return from_i64(n.as_negative());
  return from_f64(n.as_f64());
}

// A str of UTF-8 the reader has already checked, made in place: its kind from its largest
// byte (a lead byte up to 0xc3 starts a character up to U+00FF, up to 0xef one up to U+FFFF),
// its length from the bytes that start a character, its characters decoded without checking
// them again (PyUnicode_FromStringAndSize would check and widen as it goes).
template <typename Char>
void decode_checked_utf8(const std::uint8_t* p, std::size_t n, Char* out) {
  for (std::size_t i = 0; i < n;) {
    const std::uint32_t b = p[i];
    std::uint32_t cp;
    if (b < 0x80) {
      cp = b;
      i += 1;
    } else if (b < 0xe0) {
      cp = ((b & 0x1f) << 6) | (p[i + 1] & 0x3f);
      i += 2;
    } else if (b < 0xf0) {
      cp = ((b & 0x0f) << 12) | ((p[i + 1] & 0x3f) << 6) | (p[i + 2] & 0x3f);
      i += 3;
    } else {
      cp = ((b & 0x07) << 18) | ((p[i + 1] & 0x3f) << 12) | ((p[i + 2] & 0x3f) << 6) | (p[i + 3] & 0x3f);
      i += 4;
    }
    *out++ = static_cast<Char>(cp);
  }
}

Ref str_of_checked_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  std::size_t i = 0;
  for (; n - i >= 8; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if ((w & kHigh) != 0) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  if (i == n) {
    Ref s = Ref::check(PyUnicode_New(static_cast<Py_ssize_t>(n), 0x7f));
    std::memcpy(PyUnicode_DATA(s.get()), p, n);
    return s;
  }
  // Eight bytes at a time: continuation bytes (10xxxxxx) counted; lead bytes 11xxxxxx of a
  // character past U+00FF (any of the bits 5 to 2 set) and 1111xxxx of one past U+FFFF noted.
  std::size_t continuations = 0;
  std::uint64_t past_ff = 0, past_ffff = 0;
  std::size_t k = i;
  for (; n - k >= 8; k += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + k, 8);
    const std::uint64_t lead = w & (w << 1) & kHigh;
    // One bit a continuation byte, at the top of its byte: their sum in the top byte.
    continuations += static_cast<std::size_t>((((w & ~(w << 1) & kHigh) >> 7) * 0x0101010101010101u) >> 56);
    past_ff |= lead & ((w << 2) | (w << 3) | (w << 4) | (w << 5));
    past_ffff |= lead & (w << 2) & (w << 3);
  }
  std::uint8_t top = 0;
  for (; k < n; ++k) {
    top = std::max(top, p[k]);
    continuations += (p[k] & 0xc0) == 0x80;
  }
  const auto length = static_cast<Py_ssize_t>(n - continuations);
  const Py_UCS4 widest = (past_ffff & kHigh) != 0 || top >= 0xf0 ? 0x10ffff
                         : (past_ff & kHigh) != 0 || top >= 0xc4 ? 0xffff
                                                                 : 0xff;
  Ref s = Ref::check(PyUnicode_New(length, widest));
  void* data = PyUnicode_DATA(s.get());
  switch (PyUnicode_KIND(s.get())) {
    case PyUnicode_1BYTE_KIND: decode_checked_utf8(p, n, static_cast<Py_UCS1*>(data)); break;
    case PyUnicode_2BYTE_KIND: decode_checked_utf8(p, n, static_cast<Py_UCS2*>(data)); break;
    default: decode_checked_utf8(p, n, static_cast<Py_UCS4*>(data)); break;
  }
  return s;
}

// An array as it is read: its list, each item appended as it comes.
struct ListInProgress {
  Ref list;
};

void append_item(ListInProgress& a, Ref item) {
  if (!a.list) a.list = Ref::check(PyList_New(0));
  if (PyList_Append(a.list.get(), item.get()) < 0) throw PythonError{};
}

Ref finish_list(ListInProgress& a) { return a.list ? std::move(a.list) : Ref::check(PyList_New(0)); }

// The order of keys by their UTF-8 bytes (for valid UTF-8, all the reader lets through, the
// order of Python's str by code point): "a" before "a\u0000" before "b". A multikey quicksort
// (Bentley and Sedgewick): keys are split three ways by seven bytes of theirs at a time, from
// where the keys of a group first may differ, and only the keys equal in those bytes go on to
// the next seven. A prefix all keys share is read once per key, not once per comparison, so
// that sorting costs about what reading the keys did, whatever they share. A group of a few
// keys is sorted by insertion, compared from where its keys first differ.
class KeyOrder {
 public:
  // How many of the first n bytes at a and b are the same.
  static std::size_t common_length(const char* a, const char* b, std::size_t n) {
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a + k, 8);
      std::memcpy(&y, b + k, 8);
      if (x != y) {
        const std::uint64_t diff = x ^ y;
        return k + static_cast<std::size_t>(std::endian::native == std::endian::little ? std::countr_zero(diff)
                                                                                         : std::countl_zero(diff)) /
                       8;
      }
    }
    while (k < n && a[k] == b[k]) ++k;
    return k;
  }

  // How many bytes from `depth` on, up to `limit`, all keys of `indices` share with each other.
  template <typename KeyOf, typename Index>
  static std::size_t shared_length(const KeyOf& key, const Index* indices, std::size_t count, std::size_t depth,
                                   std::size_t limit) {
    const std::string_view first = tail(key(indices[0]), depth);
    std::size_t shared = std::min(limit, first.size());
    for (std::size_t i = 1; i < count && shared > 0; ++i) {
      const std::string_view other = tail(key(indices[i]), depth);
      shared = common_length(first.data(), other.data(), std::min(shared, other.size()));
    }
    return shared;
  }

  // The keys' bytes, key i at keys[i].
  struct Keys {
    const std::string_view* keys;
    std::string_view key(std::size_t i) const { return keys[i]; }
  };
  static constexpr std::size_t kFew = 16;

  struct Entry {
    std::uint64_t chunk;  // the key's bytes [depth, depth + 7) and how many of them it has
    std::size_t index;
  };
  struct Group {
    std::size_t begin, end;  // entries [begin, end), whose keys agree before `depth`
    std::size_t depth;
    bool chunked;     // whether the entries' chunks are those at `depth`
    unsigned budget;  // splits left at this depth before a plain sort takes over
  };
  // Room the sort works in, kept from one object to the next.
  struct Scratch {
    std::vector<Entry> entries;
    std::vector<Group> todo;
  };

  // The `count` distinct keys in byte order: scratch.entries[i].index is the i-th.
  static void sort(const Keys& keys, std::size_t count, Scratch& scratch) {
    auto& entries = scratch.entries;
    entries.resize(count);
    for (std::size_t i = 0; i < count; ++i) entries[i].index = i;
    auto& todo = scratch.todo;
    todo.clear();
    todo.push_back({0, count, 0, false, budget(count)});
    while (!todo.empty()) {
      const Group g = todo.back();
      todo.pop_back();
      sort_group(keys, entries.data(), g, todo);
    }
  }

  // Sorts indices[0, count) (at most kFew) by the keys they name, from byte `depth` on, where
  // all of them agree before `depth`; equal keys keep their order.
  template <typename KeyOf, typename Index>
  static void sort_few(const KeyOf& key, Index* indices, std::size_t count, std::size_t depth) {
    if (count < 2) return;
    depth += shared_length(key, indices, count, depth, SIZE_MAX);  // what all of them share, read once
    for (std::size_t i = 1; i < count; ++i) {
      const Index moving = indices[i];
      const std::string_view moving_key = tail(key(moving), depth);
      std::size_t j = i;
      for (; j > 0 && moving_key < tail(key(indices[j - 1]), depth); --j) indices[j] = indices[j - 1];
      indices[j] = moving;
    }
  }

 private:
  static constexpr std::size_t kFirstBlock = 64;
  static constexpr std::size_t kLastBlock = 4096;

  static std::string_view tail(std::string_view key, std::size_t depth) {
    return key.substr(std::min(depth, key.size()));
  }
  static unsigned budget(std::size_t count) { return 2 * static_cast<unsigned>(std::bit_width(count)) + 4; }

  // Bytes [depth, depth + 7) of key i, big-endian in the top seven bytes (zeros past the key's
  // end), and in the lowest byte how many of them the key has (7 when it may go on): numbers
  // in the order of the keys' bytes from `depth`, a key that ends first before a longer one.
  static std::uint64_t chunk(const Keys& keys, std::size_t i, std::size_t depth) {
    const std::string_view key = keys.key(i);
    if (depth >= key.size()) return 0;
    const std::size_t left = key.size() - depth;
    std::uint64_t v = 0;
    std::memcpy(&v, key.data() + depth, std::min<std::size_t>(left, 8));  // zeros past the end
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return (v & ~std::uint64_t{0xff}) | std::min<std::size_t>(left, 7);
  }
  static bool has_more(std::uint64_t chunk) { return (chunk & 0xff) == 7; }

  static void sort_group(const Keys& keys, Entry* entries, Group g, std::vector<Group>& todo) {
    Entry* const lo = entries + g.begin;
    Entry* const hi = entries + g.end;
    const std::size_t count = g.end - g.begin;
    if (count < 2) return;
    if (count <= kFew) {
      std::array<std::size_t, kFew> indices;
      for (std::size_t i = 0; i < count; ++i) indices[i] = lo[i].index;
      sort_few([&](std::size_t i) { return keys.key(i); }, indices.data(), count, g.depth);
      for (std::size_t i = 0; i < count; ++i) lo[i].index = indices[i];
      return;
    }
    if (!g.chunked) {
      // A prefix the whole group shares is stepped over first, read once a key, in blocks that
      // grow while they are shared: a block that is not costs at most what the one before did.
      const auto key_of = [&](const Entry& e) { return keys.key(e.index); };
      for (std::size_t block = kFirstBlock;; block = std::min(2 * block, kLastBlock)) {
        const std::size_t shared = shared_length(key_of, lo, count, g.depth, block);
        g.depth += shared;
        if (shared < block) break;
      }
      for (Entry* e = lo; e != hi; ++e) e->chunk = chunk(keys, e->index, g.depth);
    }
    if (g.budget == 0) {
      // Pivots that kept splitting badly: a plain sort of the chunks, then each run of equal
      // chunks from the next seven bytes on.
      std::sort(lo, hi, [](const Entry& a, const Entry& b) { return a.chunk < b.chunk; });
      for (Entry* run = lo; run != hi;) {
        Entry* run_end = run + 1;
        while (run_end != hi && run_end->chunk == run->chunk) ++run_end;
        if (run_end - run > 1 && has_more(run->chunk)) {
          const std::size_t begin = static_cast<std::size_t>(run - entries);
          const std::size_t end = static_cast<std::size_t>(run_end - entries);
          todo.push_back({begin, end, g.depth + 7, false, budget(end - begin)});
        }
        run = run_end;
      }
      return;
    }
    // Three ways around the median of three chunks: below [lo, lt), equal [lt, gt), above [gt, hi).
    std::uint64_t a = lo->chunk, b = lo[count / 2].chunk, c = hi[-1].chunk;
    if (a > b) std::swap(a, b);
    if (b > c) b = std::max(a, c);
    const std::uint64_t pivot = b;
    Entry* lt = lo;
    Entry* gt = hi;
    for (Entry* e = lo; e < gt;) {
      if (e->chunk < pivot) {
        std::swap(*e++, *lt++);
      } else if (e->chunk > pivot) {
        std::swap(*e, *--gt);
      } else {
        ++e;
      }
    }
    const std::size_t b_lt = static_cast<std::size_t>(lt - entries);
    const std::size_t b_gt = static_cast<std::size_t>(gt - entries);
    // The larger groups first onto the stack, so that the smaller ones are done first and the
    // stack stays short.
    std::array<Group, 3> parts = {Group{g.begin, b_lt, g.depth, true, g.budget - 1},
                                  Group{b_gt, g.end, g.depth, true, g.budget - 1},
                                  Group{b_lt, b_gt, g.depth + 7, false, budget(b_gt - b_lt)}};
    if (!has_more(pivot)) parts[2].end = parts[2].begin;  // one key (keys are distinct)
    std::sort(parts.begin(), parts.end(),
              [](const Group& x, const Group& y) { return x.end - x.begin > y.end - y.begin; });
    for (const Group& part : parts) {
      if (part.end - part.begin > 1) todo.push_back(part);
    }
  }
};

// The str objects of keys met lately, so that a key written again (the same names in every
// object of a list, say) is made once and hashed once. Short keys are looked up in a few slots
// by their bytes; longer ones are made, then kept in a dict of their own and shared as
// json.loads does, for as long as enough of them come again.
class KeyCache {
 public:
  Ref key(const std::string& text) {
    if (text.size() > kLongest) return long_key(text);
    auto& [cached_text, cached] = slots_[std::hash<std::string>{}(text) % kSlots];
    if (!cached || cached_text != text) {
      cached = str_of_checked_utf8(text);
      cached_text = text;
    }
    return cached;
  }

 private:
  Ref long_key(const std::string& text) {
    Ref made = str_of_checked_utf8(text);
    if (long_keys_off_) return made;
    if (!long_keys_) long_keys_ = Ref::check(PyDict_New());
    const Py_ssize_t kept_before = PyDict_GET_SIZE(long_keys_.get());
    PyObject* kept = PyDict_SetDefault(long_keys_.get(), made.get(), made.get());  // borrowed
    if (kept == nullptr) throw PythonError{};
    Ref key = Ref::borrow(kept);
    const Py_ssize_t distinct = PyDict_GET_SIZE(long_keys_.get());
    if (distinct == kept_before) {
      ++long_key_repeats_;
    } else if (distinct > kLongKeysTried && long_key_repeats_ < distinct / 4) {
      // Mostly keys not seen before: keeping them costs more than it saves.
      long_keys_ = Ref();
      long_keys_off_ = true;
    }
    return key;
  }

  static constexpr std::size_t kSlots = 64;
  static constexpr std::size_t kLongest = 32;
  static constexpr Py_ssize_t kLongKeysTried = 4096;
  std::array<std::pair<std::string, Ref>, kSlots> slots_;
  Ref long_keys_;
  Py_ssize_t long_key_repeats_ = 0;
  bool long_keys_off_ = false;
};

// An object as it is read. Its first members are kept as they come; past kFewMembers they go
// into a dict, a repeated key replacing the value in place, so that what is held grows with the
// distinct keys only, with a note of whether the keys so far came in byte order. The distinct
// keys' UTF-8 bytes are kept beside the dict, in its order, for the sort.
constexpr std::size_t kFewMembers = KeyOrder::kFew;

struct DictInProgress {
  std::vector<std::pair<std::string, Ref>> few;
  Ref dict;
  // The UTF-8 bytes of the dict's keys, in its order: those of an ASCII str are its own
  // characters (the dict holds the str), the others the reader's own bytes, kept here (a
  // deque, made at the first: its strings stay where they are put).
  std::vector<std::string_view> key_bytes;
  std::unique_ptr<std::deque<std::string>> kept;
  bool in_order = true;
};

void put(DictInProgress& o, std::string&& key, Ref value, KeyCache& keys) {
  Ref k = keys.key(key);
  const Py_ssize_t size = PyDict_GET_SIZE(o.dict.get());
  if (PyDict_SetItem(o.dict.get(), k.get(), value.get()) < 0) throw PythonError{};
  if (PyDict_GET_SIZE(o.dict.get()) == size) return;  // a repeated key: its value replaced
  // string_view orders by unsigned bytes.
  if (o.in_order && !o.key_bytes.empty() && !(o.key_bytes.back() < key)) o.in_order = false;
  if (PyUnicode_IS_ASCII(k.get())) {
    o.key_bytes.emplace_back(static_cast<const char*>(PyUnicode_DATA(k.get())), key.size());
  } else {
    if (!o.kept) o.kept = std::make_unique<std::deque<std::string>>();
    o.key_bytes.emplace_back(o.kept->emplace_back(std::move(key)));
  }
}

void insert_member(DictInProgress& o, std::string key, Ref value, KeyCache& keys) {
  if (!o.dict) {
    if (o.few.size() < kFewMembers) {
      if (o.few.empty()) o.few.reserve(kFewMembers);
      o.few.emplace_back(std::move(key), std::move(value));
      return;
    }
    o.dict = Ref::check(PyDict_New());
    o.key_bytes.reserve(2 * kFewMembers);
    for (auto& [k, v] : o.few) put(o, std::move(k), std::move(v), keys);
    o.few.clear();
  }
  put(o, std::move(key), std::move(value), keys);
}

// The dict with its keys in byte order, a repeated key with its last value.
Ref finish_dict(DictInProgress& o, KeyCache& keys, KeyOrder::Scratch& scratch) {
  if (!o.dict) {
    // A few members, sorted by insertion (stable: of a repeated key the last stays last).
    auto& m = o.few;
    std::array<std::uint8_t, kFewMembers> order;
    for (std::size_t i = 0; i < m.size(); ++i) order[i] = static_cast<std::uint8_t>(i);
    KeyOrder::sort_few([&](std::uint8_t i) { return std::string_view(m[i].first); }, order.data(), m.size(), 0);
    Ref dict = Ref::check(PyDict_New());
    for (std::size_t i = 0; i < m.size(); ++i) {
      const auto& [key, value] = m[order[i]];
      if (i + 1 < m.size() && m[order[i + 1]].first == key) continue;
      Ref k = keys.key(key);
      if (PyDict_SetItem(dict.get(), k.get(), value.get()) < 0) throw PythonError{};
    }
    return dict;
  }
  if (o.in_order) return std::move(o.dict);
  // The distinct keys sorted once, and the dict made again in that order.
  const std::size_t count = o.key_bytes.size();
  if (static_cast<std::size_t>(PyDict_GET_SIZE(o.dict.get())) != count) throw Panic{"dict and its keys differ"};
  KeyOrder::sort({o.key_bytes.data()}, count, scratch);
  std::vector<std::pair<PyObject*, PyObject*>> items;  // borrowed from o.dict, in its order
  items.reserve(count);
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(o.dict.get(), &pos, &key, &value)) items.emplace_back(key, value);
  Ref sorted = Ref::check(PyDict_New());
  for (const KeyOrder::Entry& e : scratch.entries) {
    if (PyDict_SetItem(sorted.get(), items[e.index].first, items[e.index].second) < 0) throw PythonError{};
  }
  return sorted;
}

// Python objects made as the reader reads the text.
struct PythonBuilder {
  using Value = Ref;
  using Array = ListInProgress;
  using Object = DictInProgress;
  static Ref null() { return none(); }
  static Ref boolean(bool b) { return from_bool(b); }
  static Ref number(const wire::JsonNumber& n) { return from_number(n); }
  static Ref string(std::string s) { return str_of_checked_utf8(s); }
  static void push(Array& a, Ref v) { append_item(a, std::move(v)); }
  void insert(Object& o, std::string k, Ref v) { insert_member(o, std::move(k), std::move(v), keys); }
  static Ref array(Array a) { return finish_list(a); }
  Ref object(Object o) { return finish_dict(o, keys, sort_scratch); }
  KeyCache keys;
  KeyOrder::Scratch sort_scratch;
};

}  // namespace

Ref from_json(const wire::JsonValue& value) {
  using Kind = wire::JsonValue::Kind;
  switch (value.kind()) {
    case Kind::Null: return none();
    case Kind::Boolean: return from_bool(value.as_bool());
    case Kind::Number: return from_number(value.as_number());
    case Kind::String: return from_str(value.as_string());
    case Kind::Array: {
      const auto& items = value.as_array();
      Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
      for (size_t i = 0; i < items.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), from_json(items[i]).release());
      }
      return list;
    }
    case Kind::Object: {
      Ref dict = Ref::check(PyDict_New());
      for (const auto& [key, member] : value.as_object()) {
        Ref k = from_str(key);
        Ref v = from_json(member);
        if (PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) throw PythonError{};
      }
      return dict;
    }
  }
  throw Panic{"unknown JSON value kind"};
}

Expected<Ref, wire::JsonError> read_json(std::string_view text) {
  PythonBuilder b;
  return wire::read_json_document(text, b);
}

Ref from_json_text(std::string_view text) {
  auto value = read_json(text);
  if (!value) raise_lumo(value.error().message());
  return std::move(*value);
}

}  // namespace lumo::py
