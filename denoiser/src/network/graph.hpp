#pragma once
// The text of graph.nnef as statements: what the network builder reads.
//
// The text is NNEF-shaped: a version line, the extensions it needs (ours: lumo_pulse), then
// `graph name (inputs) -> (outputs) { ... }` whose body is a list of `out = op(args, key = value);`
// statements. Arguments are names or numbers; attribute values are integers, integer lists or
// strings. Checking that the operators and their operands make sense is the builder's job.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/common/expected.hpp"
#include "lumo/denoiser/network.hpp"

namespace lumo::denoiser::graph {

struct Token {
  enum Type { Ident, Number, String, Punct, End } type;
  std::string text;
  size_t line;
};

struct AttrValue {
  enum Type { Int, List, Str } type = Int;
  long long i = 0;
  std::vector<long long> list;
  std::string s;
};

struct Statement {
  std::string out;
  std::string op;
  std::vector<Token> args;  // identifiers or numbers
  std::map<std::string, AttrValue> attrs;
  size_t line = 0;
};

struct GraphText {
  std::string name;
  std::vector<std::string> inputs, outputs;
  std::vector<Statement> body;
};

// Reads graph.nnef. A text that does not parse is a Syntax error naming its line; an unknown
// version or extension is Unsupported.
Expected<GraphText, NetworkError> parse_graph(std::string_view text);

}  // namespace lumo::denoiser::graph
