/*
 * Reads a DAG document, builds a graph that refuses cycles, and derives the order in which its
 * steps can run. `parse_dag` drives the whole path: bytes are checked as UTF-8, read into a
 * DagDocument, added to a WorkflowGraph nodes first and edges second, then sorted and paired with
 * their predecessors. Inside the graph nodes and edges are indices into vectors that only grow, so
 * an index stays valid for the graph's lifetime. `write_document` goes the other way, from graph
 * to text.
 */
#include "core/workflow/dag.h"

#include <algorithm>
#include <deque>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/json/document.h"
#include "core/json/schema.h"
#include "core/json/write.h"
#include "core/text/unicode.h"

namespace korvel::workflow {
namespace {

// A record may also come as an array of values in field order, so reordering the entries of a
// field table changes how such documents are read.
constexpr json::FieldSpec kNodeFields[] = {
    json::field<&DagDocumentNode::name>("name"),
    json::field<&DagDocumentNode::payload>("payload").optional().any_json(),
};
constexpr json::RecordSpec kNodeSpec{"DagDocumentNode", kNodeFields};

constexpr json::FieldSpec kEdgeFields[] = {
    json::field<&DagDocumentEdge::from>("from"),
    json::field<&DagDocumentEdge::to>("to"),
    json::field<&DagDocumentEdge::weight>("weight"),
    json::field<&DagDocumentEdge::label>("label").or_default(json::absent),
};
constexpr json::RecordSpec kEdgeSpec{"DagDocumentEdge", kEdgeFields};

constexpr json::FieldSpec kDocumentFields[] = {
    json::field<&DagDocument::nodes>("nodes").nested(kNodeSpec),
    json::field<&DagDocument::edges>("edges").nested(kEdgeSpec),
};
constexpr json::RecordSpec kDocumentSpec{"DagDocument", kDocumentFields};

}  // namespace

Result<DagDocument> read_dag_document(std::string_view text) {
  return json::read_document<DagDocument>(kDocumentSpec, text);
}

std::string GraphError::text() const {
  switch (kind) {
    case Kind::Cycle: return fmt::format("Cycle detected: {}", detail);
    case Kind::UnknownNode: return fmt::format("Node not found: {}", detail);
    case Kind::DuplicateNode: return fmt::format("Duplicate node: {}", detail);
    case Kind::Other: break;
  }
  return fmt::format("Graph error: {}", detail);
}

std::optional<size_t> WorkflowGraph::find(std::string_view name) const {
  const auto it = index_.find(std::string(name));
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::optional<GraphError> WorkflowGraph::add_node(std::string name) {
  if (index_.contains(name)) return GraphError{GraphError::Kind::DuplicateNode, std::move(name)};
  // The new node's index is the size of `names_` before the push. `names_`, `index_` and `out_`
  // must grow together, since an index found in one is used unchecked in the others.
  index_.emplace(name, names_.size());
  names_.push_back(std::move(name));
  out_.emplace_back();
  return std::nullopt;
}

std::optional<GraphError> WorkflowGraph::add_edge(std::string_view from, std::string_view to,
                                                  std::optional<double> weight, std::optional<std::string> label) {
  const auto f = find(from);
  if (!f) return GraphError{GraphError::Kind::UnknownNode, std::string(from)};
  const auto t = find(to);
  if (!t) return GraphError{GraphError::Kind::UnknownNode, std::string(to)};

  // Would the edge close a cycle? Search from `to` for `from`, breadth first, newest edges first.
  std::vector<std::string_view> path;
  // A self-edge is handled apart because the search below looks for `from` only among the targets
  // of existing edges. The path is then the single name.
  if (*f == *t) {
    path.push_back(names_[*f]);
  } else {
    std::vector<std::optional<size_t>> reached_from(names_.size());
    std::vector<bool> visited(names_.size(), false);
    std::deque<size_t> queue{*t};
    visited[*t] = true;
    std::optional<size_t> last;  // the node whose edge reaches `from`
    while (!queue.empty() && !last) {
      const size_t u = queue.front();
      queue.pop_front();
      for (auto e = out_[u].rbegin(); e != out_[u].rend(); ++e) {
        const size_t v = edges_[*e].to;
        if (v == *f) {
          last = u;
          break;
        }
        // Marking a node once keeps the search finite in work when branches rejoin or an edge is
        // repeated: each node is queued at most once, and `reached_from` keeps the first way it
        // was reached.
        if (visited[v]) continue;
        visited[v] = true;
        reached_from[v] = u;
        queue.push_back(v);
      }
    }
    if (last) {
      // Walks back from `last` to `to`, the one node on the way without a `reached_from` entry,
      // then reverses. With a -> b and b -> c in place, adding c -> a finds c from b, collects b,
      // a, turns it into a, b and appends c: "a -> b -> c".
      for (std::optional<size_t> n = last; n; n = reached_from[*n]) path.push_back(names_[*n]);
      std::reverse(path.begin(), path.end());
      path.push_back(names_[*f]);
    }
  }
  if (!path.empty()) {
    return GraphError{GraphError::Kind::Cycle,
                      fmt::format("Edge {} -> {} would create a cycle: {}", from, to, fmt::join(path, " -> "))};
  }
  // The edge's index is the size of `edges_` before the push, so this line must stay ahead of the
  // next one.
  out_[*f].push_back(edges_.size());
  edges_.push_back(Edge{*f, *t, weight.value_or(1.0), std::move(label)});
  return std::nullopt;
}

std::optional<GraphError> WorkflowGraph::topological_order(std::vector<std::string>& order) const {
  std::vector<size_t> incoming(names_.size(), 0);
  for (const Edge& e : edges_) ++incoming[e.to];
  // std::string compares bytes as unsigned chars: ascending byte order, a prefix first.
  auto by_name = [&](size_t a, size_t b) { return names_[a] < names_[b]; };

  std::vector<size_t> roots;
  for (size_t i = 0; i < names_.size(); ++i) {
    if (incoming[i] == 0) roots.push_back(i);
  }
  std::sort(roots.begin(), roots.end(), by_name);
  std::deque<size_t> queue(roots.begin(), roots.end());
  std::vector<std::string> out;
  out.reserve(names_.size());
  // First in, first out means the byte order holds among the roots and among one node's
  // successors, not over the whole result: with a -> z and b -> c the order is a, b, z, c.
  while (!queue.empty()) {
    const size_t u = queue.front();
    queue.pop_front();
    out.push_back(names_[u]);
    std::vector<size_t> targets;
    for (size_t e : out_[u]) targets.push_back(edges_[e].to);
    std::stable_sort(targets.begin(), targets.end(), by_name);
    // A repeated edge was counted twice in `incoming` and appears twice in `targets`, so the two
    // cancel out: with a -> b listed twice, b goes from 2 to 0 and is queued once, at the second
    // pass.
    for (size_t v : targets) {
      if (--incoming[v] == 0) queue.push_back(v);
    }
  }
  // Nodes on a cycle never drop to 0 and so are missing from `out`. `order` is assigned only after
  // this check, so a failure leaves the caller's vector as it was.
  if (out.size() != names_.size()) return GraphError{GraphError::Kind::Cycle, "Graph contains a cycle"};
  order = std::move(out);
  return std::nullopt;
}

// The graph holds no payloads, so a node is written with its name alone. Any change to spacing or
// member order here makes new documents differ from stored ones that describe the same graph.
std::string WorkflowGraph::write_document() const {
  std::string out = "{\n  \"nodes\": ";
  if (names_.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (size_t i = 0; i < names_.size(); ++i) {
      out += "    {\n      \"name\": ";
      json::write_string(out, names_[i]);
      out += i + 1 < names_.size() ? "\n    },\n" : "\n    }\n";
    }
    out += "  ]";
  }
  out += ",\n  \"edges\": ";
  if (edges_.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (size_t i = 0; i < edges_.size(); ++i) {
      const Edge& e = edges_[i];
      out += "    {\n      \"from\": ";
      json::write_string(out, names_[e.from]);
      out += ",\n      \"to\": ";
      json::write_string(out, names_[e.to]);
      out += ",\n      \"weight\": ";
      out += json::double_text(e.weight);
      if (e.label) {
        out += ",\n      \"label\": ";
        json::write_string(out, *e.label);
      }
      out += i + 1 < edges_.size() ? "\n    },\n" : "\n    }\n";
    }
    out += "  ]";
  }
  out += "\n}";
  return out;
}

Result<std::vector<DagStep>> parse_dag(const Bytes& dag_bytes) {
  const std::string_view text(reinterpret_cast<const char*>(dag_bytes.data()), dag_bytes.size());
  if (auto why = text::utf8_error(text)) {
    return CoreError::serialization(fmt::format("workflow DAG is not valid UTF-8: {}", *why));
  }
  auto doc = read_dag_document(text);
  if (!doc.ok()) {
    const JsonError* e = doc.error().json_error();
    return CoreError::serialization(
        fmt::format("failed to deserialize workflow DAG: {}", e != nullptr ? e->to_string() : doc.error().to_string()));
  }

  // Built before the graph has checked the names. An edge to an unknown node adds a stray entry
  // here, but `add_edge` then rejects the document, so it never reaches a step.
  std::unordered_map<std::string, std::vector<std::string>> predecessors;
  for (const DagDocumentNode& n : doc->nodes) predecessors.try_emplace(n.name);
  for (const DagDocumentEdge& e : doc->edges) predecessors[e.to].push_back(e.from);

  WorkflowGraph graph;
  auto build_failed = [](const GraphError& e) {
    return CoreError::serialization(fmt::format("failed to build DAG: {}", e.text()));
  };
  for (DagDocumentNode& n : doc->nodes) {
    if (auto e = graph.add_node(n.name)) return build_failed(*e);
  }
  for (DagDocumentEdge& e : doc->edges) {
    if (auto err = graph.add_edge(e.from, e.to, e.weight, std::move(e.label))) return build_failed(*err);
  }
  std::vector<std::string> order;
  if (auto e = graph.topological_order(order)) {
    return CoreError::serialization(fmt::format("topological sort failed: {}", e->text()));
  }
  std::vector<DagStep> steps;
  steps.reserve(order.size());
  for (std::string& name : order) {
    // The predecessors are taken out before `name`, their lookup key, is moved away. Names are
    // unique in `order`, so each list is taken once. For edges b -> c and a -> c, step c gets b,
    // a: document order, not sorted.
    std::vector<std::string> preds = std::move(predecessors[name]);
    steps.push_back(DagStep{std::move(name), std::move(preds)});
  }
  return steps;
}

}  // namespace korvel::workflow
