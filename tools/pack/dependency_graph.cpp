/*
 * Stores the dependency graph as a map from child to its parents, each parent mapped to how the
 * child was found, with "" standing for a root. chain() walks parents breadth-first to the nearest
 * root, only() cuts the graph down to a kept set, and text()/parse() turn it into the
 * tab-separated "*DEPGRAPH" entry and back. exclude_modules() matches -X patterns against module
 * entries, finds what the roots still reach without passing through an excluded module, and writes
 * a reason for each module an excluded one pulls in that stays anyway.
 */
#include "dependency_graph.h"

#include <deque>

#include "dependency_discovery.h"
#include "module_patterns.h"

namespace ferrule::pack {
namespace {

constexpr std::string_view header = "ferrule dependency graph 1";

// A tab or newline inside a name would split a field or a line of text(), so such names are left
// out instead of escaped.
bool writable(const std::string& name) { return name.find_first_of("\t\n") == std::string::npos; }

// Always returns at least one field, so parse() can read fields[0] even on an empty line;
// "E\tFoo.pm\t\tscript" gives four fields, the empty third one being a root's parent.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    while (true) {
        const std::size_t tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return fields;
        line.remove_prefix(tab + 1);
    }
}

bool is_module(const std::string& entry) { return entry.ends_with(".pm"); }

// How a message names an entry: Foo::Bar for a module, else the entry's name.
std::string shown(const std::string& entry) {
    return is_module(entry) ? file_module(entry) : entry;
}

}  // namespace

void DependencyGraph::add(const std::string& parent, const std::string& child,
                          const std::string& how, bool prefer) {
    // Empty children and self-edges are dropped, so a node is never its own parent.
    if (child.empty() || parent == child) return;
    // operator[] overwrites an earlier `how`, while emplace keeps the first one recorded.
    if (prefer) parents_[child][parent] = how;
    else parents_[child].emplace(parent, how);
}

// The first node reached that has a "" parent is a root nearest to `entry`, so the chain is a
// shortest one. Example: C<-B, B<-A, A<-"" visits C, B, A; the path [A,B,C] is reversed into steps
// C(B), B(A), A("").
std::vector<DependencyGraph::Step> DependencyGraph::chain(const std::string& entry) const {
    // An entry that no root reaches, such as one only on a cycle, falls through to the empty
    // result at the end.
    if (!parents_.contains(entry)) return {};
    std::map<std::string, std::string> toward_entry;  // node -> the node it was reached from
    std::deque<std::string> queue{entry};
    toward_entry.emplace(entry, std::string());
    while (!queue.empty()) {
        const std::string node = queue.front();
        queue.pop_front();
        const auto found = parents_.find(node);
        if (found == parents_.end()) continue;
        if (found->second.contains("")) {
            std::vector<std::string> path{node};  // the root end first
            while (path.back() != entry) path.push_back(toward_entry.at(path.back()));
            std::vector<Step> steps;
            for (auto it = path.rbegin(); it != path.rend(); ++it) {
                const auto next = std::next(it);
                const std::string parent = next == path.rend() ? std::string() : *next;
                // At the root end `parent` is "", which this node has, so at() finds it; every
                // other pair was recorded as an edge when it was queued.
                steps.push_back({*it, parent, parents_.at(*it).at(parent)});
            }
            return steps;
        }
        for (const auto& [parent, how] : found->second) {
            if (toward_entry.emplace(parent, node).second) queue.push_back(parent);
        }
    }
    return {};
}

// Root edges of kept children stay, so the restricted graph keeps its roots; `excluded` is copied
// as it is.
DependencyGraph DependencyGraph::only(const std::set<std::string>& kept) const {
    DependencyGraph graph;
    for (const auto& [child, parents] : parents_) {
        if (!kept.contains(child)) continue;
        for (const auto& [parent, how] : parents) {
            if (parent.empty() || kept.contains(parent)) graph.add(parent, child, how);
        }
    }
    graph.excluded = excluded;
    return graph;
}

std::string DependencyGraph::text() const {
    std::string text(header);
    text += '\n';
    for (const auto& [child, parents] : parents_) {
        if (!writable(child)) continue;
        for (const auto& [parent, how] : parents) {
            if (writable(parent) && writable(how))
                text += "E\t" + child + '\t' + parent + '\t' + how + '\n';
        }
    }
    for (const auto& [entry, pattern] : excluded) {
        if (writable(entry) && writable(pattern)) text += "X\t" + entry + '\t' + pattern + '\n';
    }
    return text;
}

std::optional<DependencyGraph> DependencyGraph::parse(std::string_view text) {
    if (!text.starts_with(std::string(header) + "\n")) return std::nullopt;
    text.remove_prefix(header.size() + 1);
    DependencyGraph graph;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        // A last line without a newline is consumed whole, which ends the loop.
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        const std::vector<std::string_view> fields = fields_of(line);
        // The stored order is child then parent, while add() takes parent first.
        if (fields[0] == "E" && fields.size() == 4) {
            graph.add(std::string(fields[2]), std::string(fields[1]), std::string(fields[3]));
        } else if (fields[0] == "X" && fields.size() == 3) {
            graph.excluded.emplace(fields[1], fields[2]);
        }
        // Other lines are for later versions: passed over.
    }
    return graph;
}

Exclusion exclude_modules(const DependencyGraph& graph, const std::set<std::string>& entries,
                          const std::vector<std::string>& patterns) {
    Exclusion result;
    for (const std::string& pattern : patterns) {
        bool matched = false;
        for (const std::string& entry : entries) {
            if (is_module(entry) && module_matches(pattern, file_module(entry))) {
                result.excluded.emplace(entry, pattern);
                matched = true;
            }
        }
        if (!matched) result.unmatched.push_back(pattern);
    }
    if (result.excluded.empty()) return result;

    // Edges are inverted into parent -> children, and every child with a root edge becomes a
    // starting point.
    std::map<std::string, std::vector<std::string>> children;
    std::deque<std::string> queue;
    for (const auto& [child, parents] : graph.parents()) {
        for (const auto& [parent, how] : parents) {
            if (parent.empty()) queue.push_back(child);
            else children[parent].push_back(child);
        }
    }
    // What the roots reach without going through an excluded module.
    std::set<std::string> reached;
    while (!queue.empty()) {
        const std::string node = queue.front();
        queue.pop_front();
        // An excluded module stops the walk, so anything reachable only through it stays
        // unreached.
        if (result.excluded.contains(node) || !reached.insert(node).second) continue;
        for (const std::string& child : children[node]) queue.push_back(child);
    }
    // An entry the graph has no parents for is never dropped, even when it is unreached.
    for (const std::string& entry : entries) {
        if (result.excluded.contains(entry) ||
            (graph.has_parents(entry) && !reached.contains(entry))) {
            result.dropped.insert(entry);
        }
    }

    // Why what an excluded module pulls in stays: a parent outside what it pulls in.
    std::set<std::string> said;
    // For each excluded module, collect everything below it, then report each pulled module or .pl
    // file that is kept through some other parent.
    for (const auto& [excluded, pattern] : result.excluded) {
        std::set<std::string> pulled;
        std::deque<std::string> walk(children[excluded].begin(), children[excluded].end());
        while (!walk.empty()) {
            const std::string node = walk.front();
            walk.pop_front();
            // Skipping the excluded module itself keeps a cycle back to it from counting it as
            // pulled.
            if (node == excluded || !pulled.insert(node).second) continue;
            for (const std::string& child : children[node]) walk.push_back(child);
        }
        for (const std::string& node : pulled) {
            if (result.dropped.contains(node) || !entries.contains(node) ||
                !(is_module(node) || node.ends_with(".pl")))
                continue;
            for (const auto& [parent, how] : graph.parents().at(node)) {
                if (parent == excluded || pulled.contains(parent) ||
                    result.excluded.contains(parent))
                    continue;
                // A parent that is not reached is dropped itself, so it cannot explain why the
                // node stays.
                if (!parent.empty() && !reached.contains(parent)) continue;
                const std::string line =
                    "-X " + pattern + ": kept " + shown(node) +
                    (parent.empty() ? " (" + how + ")"
                                    : ", also required by " + shown(parent) + " (" + how + ")");
                // `said` reports each node once per pattern even when several excluded modules
                // pull it in; the break limits each excluded module to one reason per node.
                if (said.insert(pattern + '\0' + node).second) result.reasons.push_back(line);
                break;
            }
        }
    }
    return result;
}

}  // namespace ferrule::pack
