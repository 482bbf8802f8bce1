// The workflow DAG document and the step metadata document: the graph's order and cycle texts, the
// fixed DAG layout read back by parse_dag, the step metadata writer and the strict reader's texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/unicode.h"
#include "core/workflow/dag.h"
#include "core/workflow/records.h"
#include "core/workflow/step_metadata.h"

namespace korvel::workflow {
namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// parse_dag's steps as "name<-pred,pred" texts, or the error's text.
std::vector<std::string> parsed(std::string_view doc) {
  // A refusal comes back as a one-element list holding the error's text, so one table can hold
  // both good and bad documents and compare them the same way.
  auto r = parse_dag(bytes(doc));
  if (!r.ok()) return {r.error().to_string()};
  std::vector<std::string> out;
  for (const DagStep& s : *r) {
    std::string t = s.name + "<-";
    for (size_t i = 0; i < s.predecessors.size(); ++i) t += (i ? "," : "") + s.predecessors[i];
    out.push_back(t);
  }
  return out;
}

// Builds a compact JSON array, so nodes({"a", "b"}) gives [{"name":"a"},{"name":"b"}]. Names are
// pasted in without escaping, so callers must pass names that need none.
std::string nodes(std::initializer_list<const char*> names) {
  std::string out;
  for (const char* n : names) out += std::string(out.empty() ? "" : ",") + R"({"name":")" + n + R"("})";
  return "[" + out + "]";
}

std::string edge(const char* from, const char* to) {
  return std::string(R"({"from":")") + from + R"(","to":")" + to + R"(","weight":1.0})";
}

TEST(WorkflowGraph, OrdersByKahnWithByteOrderTies) {
  WorkflowGraph g;
  for (const char* n : {"a", "b", "e", "c", "d"}) ASSERT_FALSE(g.add_node(n));
  ASSERT_FALSE(g.add_edge("a", "c"));
  ASSERT_FALSE(g.add_edge("b", "c"));
  ASSERT_FALSE(g.add_edge("c", "d"));
  std::vector<std::string> order;
  ASSERT_FALSE(g.topological_order(order));
  // Nodes that are ready together come out by name, but a node that becomes ready later waits
  // behind them. Here a, b and e start ready, and c is freed only once a and b are out, so e
  // precedes c. Always taking the smallest ready name would give a, b, c, d, e instead.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "e", "c", "d"}));

  // A name that is a prefix of another sorts first; bytes above 0x7f sort after ASCII.
  WorkflowGraph h;
  for (const char* n : {"\xc3\xa9", "ab", "a", "B"}) ASSERT_FALSE(h.add_node(n));
  // The vector still holds the five names of the first graph, so the comparison below also
  // requires the call to replace its contents rather than append to them.
  ASSERT_FALSE(h.topological_order(order));
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "ab", "\xc3\xa9"}));
}

TEST(WorkflowGraph, RefusalsLeaveTheGraphUnchanged) {
  WorkflowGraph g;
  ASSERT_FALSE(g.add_node("a"));
  ASSERT_FALSE(g.add_node("b"));
  ASSERT_FALSE(g.add_node("c"));
  ASSERT_FALSE(g.add_edge("a", "b"));
  ASSERT_FALSE(g.add_edge("b", "c"));
  struct Case {
    const char* from;
    const char* to;
    std::string text;
  };
  // The cycle text lists the existing path from the new edge's target back to its source: for c ->
  // a that is a -> b -> c. A self edge has the one-node path a. When both ends are unknown, as in
  // x -> y, the source is the one named.
  const std::vector<Case> cases = {
      {"b", "a", "Cycle detected: Edge b -> a would create a cycle: a -> b"},
      {"c", "a", "Cycle detected: Edge c -> a would create a cycle: a -> b -> c"},
      {"a", "a", "Cycle detected: Edge a -> a would create a cycle: a"},
      {"x", "y", "Node not found: x"},
      {"a", "y", "Node not found: y"},
  };
  for (const Case& c : cases) {
    auto e = g.add_edge(c.from, c.to);
    ASSERT_TRUE(e) << c.from << "->" << c.to;
    EXPECT_EQ(e->text(), c.text);
  }
  auto dup = g.add_node("a");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->text(), "Duplicate node: a");
  EXPECT_EQ(g.node_count(), 3u);
  // The whole document is compared, so a refused edge or node that left any trace behind would
  // show up here; only a -> b and b -> c may appear.
  EXPECT_EQ(g.write_document(),
            "{\n  \"nodes\": [\n    {\n      \"name\": \"a\"\n    },\n    {\n      \"name\": \"b\"\n    },\n"
            "    {\n      \"name\": \"c\"\n    }\n  ],\n  \"edges\": [\n    {\n      \"from\": \"a\",\n"
            "      \"to\": \"b\",\n      \"weight\": 1.0\n    },\n    {\n      \"from\": \"b\",\n"
            "      \"to\": \"c\",\n      \"weight\": 1.0\n    }\n  ]\n}");
}

TEST(WorkflowGraph, DocumentLayoutAndRoundTrip) {
  WorkflowGraph empty;
  EXPECT_EQ(empty.write_document(), "{\n  \"nodes\": [],\n  \"edges\": []\n}");

  WorkflowGraph g;
  ASSERT_FALSE(g.add_node("q\"\\\n\x01"));
  ASSERT_FALSE(g.add_node("b"));
  ASSERT_FALSE(g.add_edge("q\"\\\n\x01", "b", 0.5, std::string("lbl")));
  // A second edge between the same two nodes is accepted and kept apart from the first. Its weight
  // is written as 1e20, while a whole weight such as 1.0 keeps its decimal part, and its absent
  // label is left out of the document.
  ASSERT_FALSE(g.add_edge("q\"\\\n\x01", "b", 1e20));
  const std::string doc = g.write_document();
  EXPECT_EQ(doc,
            "{\n  \"nodes\": [\n    {\n      \"name\": \"q\\\"\\\\\\n\\u0001\"\n    },\n    {\n"
            "      \"name\": \"b\"\n    }\n  ],\n  \"edges\": [\n    {\n      \"from\": \"q\\\"\\\\\\n\\u0001\",\n"
            "      \"to\": \"b\",\n      \"weight\": 0.5,\n      \"label\": \"lbl\"\n    },\n    {\n"
            "      \"from\": \"q\\\"\\\\\\n\\u0001\",\n      \"to\": \"b\",\n      \"weight\": 1e20\n    }\n  ]\n}");
  auto read = read_dag_document(doc);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  ASSERT_EQ(read->edges.size(), 2u);
  EXPECT_EQ(read->nodes[0].name, "q\"\\\n\x01");
  EXPECT_EQ(read->edges[0].label, "lbl");
  EXPECT_EQ(read->edges[1].weight, 1e20);
  EXPECT_EQ(read->edges[1].label, std::nullopt);
  // Each edge adds its own predecessor entry, so the two parallel edges make b list the same node
  // twice.
  EXPECT_EQ(parsed(doc), (std::vector<std::string>{"q\"\\\n\x01<-", "b<-q\"\\\n\x01,q\"\\\n\x01"}));
}

TEST(ParseDag, StepsAndPredecessors) {
  struct Case {
    std::string doc;
    // The expected steps as parsed() prints them, or a single error text for a document that must
    // be refused.
    std::vector<std::string> steps;
  };
  // Steps come back in topological order with ties by name, whatever order the nodes were listed
  // in. In error texts columns count from 1: in the edge without a weight, the closing brace of
  // that edge is byte 42 of the line, which is where the missing field is noticed. The UTF-8 error
  // counts from 0 instead, so a bad byte after 23 good ones is at index 23.
  const std::vector<Case> cases = {
      {R"({"nodes":[],"edges":[]})", {}},
      {"{\"nodes\":" + nodes({"c", "a", "b"}) + ",\"edges\":[]}", {"a<-", "b<-", "c<-"}},
      // Predecessors in document order, the order by name.
      {"{\"nodes\":" + nodes({"a", "b", "c"}) + ",\"edges\":[" + edge("b", "c") + "," + edge("a", "c") + "]}",
       {"a<-", "b<-", "c<-b,a"}},
      {"{\"nodes\":" + nodes({"a", "b"}) + ",\"edges\":[" + edge("a", "b") + "," + edge("a", "b") + "]}",
       {"a<-", "b<-a,a"}},
      // An integer weight, null payload and label, an extra top-level key, the array forms.
      {R"({"version":3,"nodes":[{"name":"a","payload":null},["b",{"x":[1,"y"]}]],)"
       R"("edges":[{"from":"a","to":"b","weight":1,"label":null},["a","b",2]]})",
       {"a<-", "b<-a,a"}},
      {R"([[["a",null]],[]])", {"a<-"}},
      // Failures, each with its fixed text.
      {"{\"nodes\":" + nodes({"a", "b"}) + ",\"edges\":[" + edge("a", "b") + "," + edge("b", "a") + "]}",
       {"serialization error: failed to build DAG: Cycle detected: Edge b -> a would create a cycle: a -> b"}},
      {"{\"nodes\":" + nodes({"a", "a"}) + ",\"edges\":[]}",
       {"serialization error: failed to build DAG: Duplicate node: a"}},
      {"{\"nodes\":" + nodes({"a"}) + ",\"edges\":[" + edge("x", "y") + "]}",
       {"serialization error: failed to build DAG: Node not found: x"}},
      {"{\"nodes\":" + nodes({"a"}) + ",\"edges\":[" + edge("a", "y") + "]}",
       {"serialization error: failed to build DAG: Node not found: y"}},
      {"{\n  \"nodes\": []\n}",
       {"serialization error: failed to deserialize workflow DAG: missing field `edges` at line 3 column 1"}},
      {R"({"nodes":[],"edges":[{"from":"a","to":"b"}]})",
       {"serialization error: failed to deserialize workflow DAG: missing field `weight` at line 1 column 42"}},
      {R"({"nodes":[],"edges":[{"from":"a","from":"b"}]})",
       {"serialization error: failed to deserialize workflow DAG: duplicate field `from` at line 1 column 39"}},
      {R"({"nodes":[],"edges":[["a","b"]]})",
       {"serialization error: failed to deserialize workflow DAG: invalid length 2, expected struct "
        "DagDocumentEdge with 4 elements at line 1 column 30"}},
      {R"({"nodes":[],"edges":[["a","b",1,"l",5]]})",
       {"serialization error: failed to deserialize workflow DAG: trailing characters at line 1 column 37"}},
      {R"({"nodes":[["a"]],"edges":[]})",
       {"serialization error: failed to deserialize workflow DAG: invalid length 1, expected struct "
        "DagDocumentNode with 2 elements at line 1 column 15"}},
      {R"({"nodes":{},"edges":[]})",
       {"serialization error: failed to deserialize workflow DAG: invalid type: map, expected a sequence at line "
        "1 column 9"}},
      {R"({"nodes":[],"edges":[]} x)",
       {"serialization error: failed to deserialize workflow DAG: trailing characters at line 1 column 25"}},
      {"{\"nodes\":[],\"edges\":[]}\xff",
       {"serialization error: workflow DAG is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 23"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.doc), c.steps) << c.doc;
}

// Nesting counts every array and object, a payload's included; 127 levels read, 128 fail.
TEST(ParseDag, NestingLimit) {
  // The payload sits inside three levels of its own: the root object, the nodes array and the node
  // object. A depth of 124 therefore makes 127 levels and is read, while 125 makes 128 and is
  // refused.
  auto doc = [](int payload_depth) {
    return R"({"nodes":[{"name":"a","payload":)" + std::string(payload_depth, '[') +
           std::string(payload_depth, ']') + "}],\"edges\":[]}";
  };
  EXPECT_EQ(parsed(doc(124)), (std::vector<std::string>{"a<-"}));
  const auto deep = parsed(doc(125));
  ASSERT_EQ(deep.size(), 1u);
  EXPECT_NE(deep[0].find("recursion limit exceeded"), std::string::npos) << deep[0];
}

TEST(Utf8Error, Texts) {
  EXPECT_EQ(text::utf8_error("plain \xc3\xa9"), std::nullopt);
  // A sequence that stops at the end of the input is called incomplete, because more bytes could
  // still finish it. The same two bytes followed by x can no longer become a character, so they
  // are reported as an invalid run of 2 bytes.
  EXPECT_EQ(text::utf8_error("ab\xe2\x82"), "incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(text::utf8_error("ab\xe2\x82x"), "invalid utf-8 sequence of 2 bytes from index 2");
  EXPECT_EQ(text::utf8_error("\xed\xa0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");  // a surrogate
  EXPECT_EQ(text::utf8_error("\xc0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");      // overlong
}

TEST(StepMetadataDocument, WriterLeavesAbsentFieldsOut) {
  StepMetadata s;
  s.task_name = "send";
  // Unset fields are left out rather than written as null, so a step with just a task name has a
  // single key.
  EXPECT_EQ(write_step_metadata(s), R"({"task_name":"send"})");
  s.task_name = "a\"b";
  s.max_retries = -1;
  // The largest 64-bit integer must be written digit for digit; a detour through a double would
  // round it.
  s.timeout_ms = 9223372036854775807;
  s.gate = "g";
  EXPECT_EQ(write_step_metadata(s), R"({"task_name":"a\"b","max_retries":-1,"timeout_ms":9223372036854775807,"gate":"g"})");

  EXPECT_EQ(serialize_step_metadata({}), "{}");
  StepMetadataMap m{{"x", s}};
  EXPECT_EQ(serialize_step_metadata(m), R"({"x":{"task_name":"a\"b","max_retries":-1,"timeout_ms":9223372036854775807,"gate":"g"}})");
  // The trip back is checked with same_step_metadata, so it covers the fields' values and not the
  // layout of the text, which is pinned above.
  auto back = read_step_metadata_map(serialize_step_metadata(m));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(same_step_metadata(*back, m));
}

TEST(StepMetadataDocument, ReaderRules) {
  struct Case {
    std::string doc;
    std::string outcome;  // "ok <serialized>" or the error text
  };
  // A null field counts as absent and unknown keys are skipped. A step name given twice keeps its
  // last value, but a field given twice inside one step is an error. The array form is positional:
  // in ["t",null,null,null,4] the fifth slot is max_retries. 2147483648 is one more than an i32
  // can hold.
  const std::vector<Case> cases = {
      {"{}", "ok {}"},
      {R"({"s":{"task_name":"t","queue":null,"other":[1,{"x":2}]}})", R"(ok {"s":{"task_name":"t"}})"},
      {R"({"s":{"task_name":"t"},"s":{"task_name":"u","priority":-3}})", R"(ok {"s":{"task_name":"u","priority":-3}})"},
      {R"({"s":["t",null,null,null,4]})", R"(ok {"s":{"task_name":"t","max_retries":4}})"},
      {R"({"s":{"queue":"q"}})", "json error: missing field `task_name` at line 1 column 18"},
      {R"({"s":{"task_name":"t","max_retries":2147483648}})",
       "json error: invalid value: integer `2147483648`, expected i32 at line 1 column 46"},
      {R"({"s":{"task_name":"t","priority":1.5}})",
       "json error: invalid type: floating point `1.5`, expected i32 at line 1 column 36"},
      {R"({"s":{"task_name":"t","task_name":"u"}})", "json error: duplicate field `task_name` at line 1 column 33"},
      {R"({"s":[]})", "json error: invalid length 0, expected struct StepMetadata with 14 elements at line 1 column 7"},
      {R"([])", "json error: invalid type: sequence, expected a map at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto r = read_step_metadata_map(c.doc);
    // A document that reads is serialized again, so the expected text shows what was kept after
    // nulls, unknown keys and replaced steps are gone.
    EXPECT_EQ(r.ok() ? "ok " + serialize_step_metadata(*r) : r.error().to_string(), c.outcome) << c.doc;
  }
}

TEST(StepMetadataDocument, EqualityIsFieldByFieldWhateverTheOrder) {
  auto a = read_step_metadata_map(R"({"x":{"task_name":"t","queue":"q"},"y":{"task_name":"u"}})");
  auto b = read_step_metadata_map(R"({"y":{"task_name":"u"},"x":{"queue":"q","task_name":"t"}})");
  auto c = read_step_metadata_map(R"({"y":{"task_name":"u"},"x":{"task_name":"t"}})");
  // All three must have been read before they are dereferenced below. The first two differ in the
  // order of steps and fields alone; the third lacks the queue of step x.
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_TRUE(same_step_metadata(*a, *b));
  EXPECT_FALSE(same_step_metadata(*a, *c));
  EXPECT_FALSE(same_step_metadata(*a, {}));
}

TEST(WorkflowRecords, StateTextsAndErrors) {
  // Values 0 to 9 of both enums must survive the trip through their names. Two values sharing a
  // name would parse back to one of them and fail here, as would a value added to the name table
  // but not to the parser.
  for (int i = 0; i < 10; ++i) {
    const auto s = static_cast<WorkflowRunState>(i);
    EXPECT_EQ(parse_run_state(run_state_name(s)), s);
    const auto n = static_cast<WorkflowNodeStatus>(i);
    EXPECT_EQ(parse_node_status(node_status_name(n)), n);
  }
  EXPECT_EQ(run_state_name(WorkflowRunState::CompletedWithFailures), "completed_with_failures");
  EXPECT_EQ(node_status_name(WorkflowNodeStatus::WaitingApproval), "waiting_approval");
  EXPECT_TRUE(parse_run_state("paused"));
  EXPECT_FALSE(parse_node_status("paused"));
  // These three are node statuses and not run states, just as "paused" above is a run state and
  // not a node status. The two parsers must not accept each other's words.
  for (const char* t : {"skipped", "waiting_approval", "cache_hit"}) {
    EXPECT_TRUE(parse_node_status(t));
    EXPECT_FALSE(parse_run_state(t));
  }
  // Parsing is exact: letter case is not folded and surrounding space is not trimmed.
  for (const char* t : {"Pending", " pending", "", "nope"}) EXPECT_FALSE(parse_run_state(t)) << t;

  EXPECT_EQ(error_into_core(NodeNotFound{"r1", "x"}).to_string(), "node 'x' not found in workflow run r1");
  EXPECT_EQ(error_into_core(RunNotFound{"r1"}).to_string(), "workflow run not found: r1");
  EXPECT_EQ(error_into_core(InvalidTransition{WorkflowRunState::Running, WorkflowRunState::Pending}).to_string(),
            "invalid workflow state transition: running \u2192 pending");
  EXPECT_EQ(error_into_core(DefinitionExists{"wf", -2}).to_string(), "workflow definition already exists: wf v-2");
  EXPECT_EQ(error_into_core(InvalidStepMetadata{"invalid JSON: x"}).to_string(),
            "invalid step_metadata: invalid JSON: x");
}

}  // namespace
}  // namespace korvel::workflow
