#pragma once
// The tool table: one row per tool, in the order of `tools/list`, each with its argument record
// and its body. The handler of mcp.hpp lists and calls them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "agent/mcp.hpp"
#include "base/json.hpp"

namespace korvel::mcp_tools {

// A tool's text answer with the values its audit entry records. The handler redacts `text`
// (sanitize::redact) before it answers it, for every tool, so a body never answers in clear.
struct ToolText {
  std::string text;
  json::Value audit_params;
  // None: the bytes of the answered (redacted) text.
  std::optional<std::uint64_t> audit_bytes;
  // Set only by a body that built `text` from parts it redacted itself, where one pass over the
  // finished text would be a second pass for nothing (get_file_content redacts a file whole and
  // then cuts it, so that a secret across the cut goes too).
  bool redacted = false;
};

// A text, or the error answer: -32602 for missing, undecodable or unusable arguments, -32603
// for a failure of the tool itself. The handler redacts an error's message as it does a text.
using ToolOutcome = std::variant<ToolText, mcp::JsonRpcError>;

struct ToolProperty {
  std::string_view name;
  std::string_view type;
  std::string_view description;
};

struct Tool {
  std::string_view name;
  std::string_view description;
  std::span<const ToolProperty> properties;
  std::span<const std::string_view> required;  // empty: the schema has no `required` member
  // Decodes `arguments` (a copy; none when absent or null) into the tool's record and runs the
  // tool on the workspace. Never throws.
  ToolOutcome (*call)(const std::optional<json::Value>& arguments, const mcp::Workspace& workspace);
};

// The eight tools, in the order of `tools/list`. Static data; any thread.
std::span<const Tool> tools();

// The `tools/list` element of a tool: {description, inputSchema, name}, the schema being
// {properties, required (when any), type "object"}. Pure.
json::Value describe_tool(const Tool& tool);

}  // namespace korvel::mcp_tools
