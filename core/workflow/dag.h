// The DAG document of a workflow definition and the in-memory graph behind it.
//
// Document: {"nodes": [{"name": ..., "payload": any}], "edges": [{"from", "to", "weight", "label"}]};
// "payload" and "label" are optional (null reads as absent). Read by the strict document reader
// (core/json/document.h), each record also accepted as an array of its values in field order.
// Written by WorkflowGraph::write_document in one fixed layout, byte for byte: definition reuse
// compares stored DAG bytes exactly, so nothing else writes this document.
//
// A WorkflowGraph belongs to one thread at a time; documents are plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/bytes.h"

namespace korvel::workflow {

struct DagDocumentNode {
  std::string name;
  std::optional<std::string> payload;  // any JSON value, as its source text
};

struct DagDocumentEdge {
  std::string from;
  std::string to;
  double weight = 1.0;
  std::optional<std::string> label;
};

struct DagDocument {
  std::vector<DagDocumentNode> nodes;
  std::vector<DagDocumentEdge> edges;
};

// Reads the document text; CoreError::Json ("missing field `edges` at line 4 column 1", ...).
Result<DagDocument> read_dag_document(std::string_view text);

struct GraphError {
  enum class Kind : uint8_t { Cycle, UnknownNode, DuplicateNode, Other };
  Kind kind = Kind::Other;
  std::string detail;

  // "Cycle detected: {}", "Node not found: {}", "Duplicate node: {}", "Graph error: {}".
  std::string text() const;
};

// Nodes named by unique texts, in the order added; directed edges (predecessor to successor) with a
// weight and an optional label, in the order added, repeats allowed. Never holds a cycle.
class WorkflowGraph {
 public:
  // Fails with DuplicateNode when the name is taken. The graph is unchanged on failure.
  std::optional<GraphError> add_node(std::string name);
  // Weight 1.0 when none is given. Fails with UnknownNode (from checked first) or with Cycle
  // "Edge <from> -> <to> would create a cycle: <path>" when the edge would close a cycle, the path
  // running from `to` along existing edges back to `from`. The graph is unchanged on failure.
  std::optional<GraphError> add_edge(std::string_view from, std::string_view to, std::optional<double> weight = {},
                                     std::optional<std::string> label = {});
  // Every node name in dependency order: Kahn's method with a first-in-first-out queue, roots in
  // ascending byte order of their names, each node's successors released in ascending byte order.
  // Fails with Cycle "Graph contains a cycle" when the order cannot cover every node.
  std::optional<GraphError> topological_order(std::vector<std::string>& order) const;
  // The DAG document in its fixed layout: two-space indentation per level, one member or element a
  // line, "key": value, "[]" for an empty array, no newline at the end; absent labels left out, the
  // weight as the shortest round-trip decimal with ".0" after a whole number.
  std::string write_document() const;

  size_t node_count() const { return names_.size(); }

 private:
  struct Edge {
    size_t from;
    size_t to;
    double weight;
    std::optional<std::string> label;
  };

  std::optional<size_t> find(std::string_view name) const;

  std::vector<std::string> names_;
  std::unordered_map<std::string, size_t> index_;
  std::vector<Edge> edges_;
  std::vector<std::vector<size_t>> out_;  // per node, its outgoing edges in the order added
};

// One step of a parsed DAG: its name and its predecessors' names, in the order of the document's
// edges (an edge listed twice gives the predecessor twice).
struct DagStep {
  std::string name;
  std::vector<std::string> predecessors;

  bool operator==(const DagStep&) const = default;
};

// The steps of a DAG document in topological order. Fails with CoreError::serialization holding
// "workflow DAG is not valid UTF-8: ...", "failed to deserialize workflow DAG: ...", "failed to
// build DAG: <graph error>" or "topological sort failed: <graph error>". No side effects.
Result<std::vector<DagStep>> parse_dag(const Bytes& dag_bytes);

}  // namespace korvel::workflow
