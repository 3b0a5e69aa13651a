#pragma once
// Memory of one tree-sitter parse. The runtime allocates every node of a tree, and much scratch
// besides, with its own malloc and frees them one by one when the tree goes; a parse here keeps
// its tree only until the symbols are taken. So while a scope is open on a thread, the runtime's
// allocations on that thread come from the thread's arena by bumping a pointer, its frees cost
// nothing (the latest block is given back, so stack-like use stays compact), and everything is
// dropped at once when the scope closes. Blocks that did not come from the arena (the grammars'
// scanners use the C library's allocator) are passed to the C library. Outside a scope the
// runtime allocates with the C library as by default.

namespace korvel::parse_arena {

// One parse's arena on this thread, open from the parser's creation to the end of the walk.
// Everything the runtime allocated inside is gone when it closes: a tree, parser or cursor made
// inside must not be used after, nor deleted after (deleting the parser inside is fine). Scopes
// do not nest. The first scope points the runtime's allocator at the arena's hooks, for the
// whole process.
class ParseArenaScope {
 public:
  ParseArenaScope();
  ~ParseArenaScope();
  ParseArenaScope(const ParseArenaScope&) = delete;
  ParseArenaScope& operator=(const ParseArenaScope&) = delete;
};

}  // namespace korvel::parse_arena
