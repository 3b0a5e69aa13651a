#include "core/registry/graph.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "base/console.hpp"
#include "base/error.hpp"
#include "base/style.hpp"
#include "base/text.hpp"
#include "core/registry/registry.hpp"

namespace korvel::graph {

namespace {

constexpr std::chrono::milliseconds kBusyTimeout{1500};
constexpr std::chrono::hours kRecentWindow{48};

std::string age_text(TimeSpan age) {
  using namespace std::chrono;
  if (age < minutes(1)) return "just now";
  if (age < hours(1)) return std::to_string(whole_seconds(age) / 60) + "m ago";
  return std::to_string(whole_seconds(age) / 3600) + "h ago";
}

std::string name_part(const GraphNode& node, TimeSpan age) {
  using style::Color;
  const std::string name = text::printable(node.name);
  if (node.impact == "HIGH") {
    return style::bold_colored(name + " [ACTIVE FOCUS]", Color::Cyan);
  }
  if (node.impact == "MEDIUM") return style::bold_colored(name, Color::Yellow);
  if (age <= kRecentWindow) return style::colored(name, Color::White);
  return style::dimmed(name);
}

void render_node(std::string& out, const GraphNode& node,
                 const std::map<std::string, GraphNode>& nodes,
                 const std::map<std::string, std::vector<std::string>>& children, std::size_t depth,
                 std::set<std::string>& visited, std::vector<bool>& sibling_flags, SystemTime now) {
  if (!visited.insert(node.id).second) return;

  for (std::size_t level = 0; level < depth; ++level) {
    if (level + 1 == depth) {
      out += "├── ";
    } else {
      const bool has_siblings_below = level < sibling_flags.size() && sibling_flags[level];
      out += has_siblings_below ? "│   " : "    ";
    }
  }
  const TimeSpan age = now - node.last_accessed;
  out += name_part(node, age);
  out += " ";
  out += style::dimmed("(" + text::printable(node.language) + " | " + age_text(age) + ")");
  out += "\n";

  const auto found = children.find(node.id);
  if (found == children.end()) return;
  std::vector<const GraphNode*> kids;
  kids.reserve(found->second.size());
  for (const std::string& child_id : found->second) {
    const auto child = nodes.find(child_id);
    if (child != nodes.end()) kids.push_back(&child->second);
  }
  std::stable_sort(kids.begin(), kids.end(), [](const GraphNode* a, const GraphNode* b) {
    return compare_child_nodes_by_name(*a, *b);
  });
  for (std::size_t i = 0; i < kids.size(); ++i) {
    sibling_flags.push_back(i + 1 < kids.size());
    render_node(out, *kids[i], nodes, children, depth + 1, visited, sibling_flags, now);
    sibling_flags.pop_back();
  }
}

}  // namespace

sqlite::Database open_global_database(const platform::UserFolders& folders) {
  return registry::open_read_only(
      folders, {.busy_timeout = kBusyTimeout, .failure_context = [](const std::filesystem::path&) {
                  return std::string("Failed to open global database");
                }});
}

bool compare_child_nodes_by_name(const GraphNode& a, const GraphNode& b) { return a.name < b.name; }

std::string render_tree(const GraphNode& node, const std::map<std::string, GraphNode>& nodes,
                        const std::map<std::string, std::vector<std::string>>& children,
                        std::size_t depth, std::set<std::string>& visited,
                        std::vector<bool>& sibling_flags, SystemTime now) {
  std::string out;
  render_node(out, node, nodes, children, depth, visited, sibling_flags, now);
  return out;
}

void print_tree(console::Output& out, const GraphNode& node,
                const std::map<std::string, GraphNode>& nodes,
                const std::map<std::string, std::vector<std::string>>& children, std::size_t depth,
                std::set<std::string>& visited, std::vector<bool>& sibling_flags,
                const Clock& clock) {
  out.out(render_tree(node, nodes, children, depth, visited, sibling_flags, clock.now()));
}

}  // namespace korvel::graph
