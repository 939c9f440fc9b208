// Which file of a packed program brought in which: the packer records, for every entry, the
// files whose loading required it and how that was found (the compile trace, the static
// scan, a companion rule, ...), and the roots (the script, the -M modules). -X drops
// modules and keeps only what the roots still reach; `ferrule why` reads the graph back
// from the bundle's "*DEPGRAPH" entry and prints a shortest chain from a root.
#ifndef FERRULE_PACK_DEPENDENCY_GRAPH_H
#define FERRULE_PACK_DEPENDENCY_GRAPH_H

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ferrule::pack {

// The bundle entry that holds the graph: read by `ferrule why`, never by the launcher.
inline constexpr std::string_view graph_entry_name = "*DEPGRAPH";

class DependencyGraph {
public:
    // `parent` (an entry name) brought in `child`, found by `how`. An empty parent makes
    // `child` a root, `how` saying why (the script, -M). The first `how` of a pair stays,
    // unless `prefer` (what the compile trace saw happen over what a scan read).
    void add(const std::string& parent, const std::string& child, const std::string& how,
             bool prefer = false);
    bool has_parents(const std::string& entry) const { return parents_.contains(entry); }
    // child -> parent ("" for a root) -> how
    const std::map<std::string, std::map<std::string, std::string>>& parents() const {
        return parents_;
    }

    // A shortest chain from `entry` up to a root: each step the entry a parent brought in,
    // the parent ("" at a root) and how. Empty when `entry` is not in the graph.
    struct Step {
        std::string entry;
        std::string parent;
        std::string how;
    };
    std::vector<Step> chain(const std::string& entry) const;

    // The graph restricted to `kept` entries (edges from or to others go).
    DependencyGraph only(const std::set<std::string>& kept) const;

    // What -X left out: entry -> the pattern that named it (recorded for `why`).
    std::map<std::string, std::string> excluded;

    // The text of the "*DEPGRAPH" entry: a first line "ferrule dependency graph 1", then one
    // line per edge "E<TAB>child<TAB>parent<TAB>how" (parent empty at a root) and one per
    // module -X left out, "X<TAB>entry<TAB>pattern". Names with a tab or newline are left out.
    std::string text() const;
    // Reads text(); nullopt when it is not such a text.
    static std::optional<DependencyGraph> parse(std::string_view text);

private:
    std::map<std::string, std::map<std::string, std::string>> parents_;
};

// -X: what excluding the modules that `patterns` name leaves. Every entry of `entries` that the
// roots of `graph` still reach without going through an excluded module stays; an entry the
// graph does not know stays. `reasons` gets one line per module that an excluded module
// pulls in but that stays ("-X Foo: kept Bar, also required by Baz (static scan)") and per
// pattern that matches no module of the bundle.
struct Exclusion {
    std::set<std::string> dropped;                // entries that go
    std::map<std::string, std::string> excluded;  // module entry -> the pattern naming it
    std::vector<std::string> reasons;
    std::vector<std::string> unmatched;  // patterns that name no module of the bundle
};
Exclusion exclude_modules(const DependencyGraph& graph, const std::set<std::string>& entries,
                          const std::vector<std::string>& patterns);

}  // namespace ferrule::pack

#endif
