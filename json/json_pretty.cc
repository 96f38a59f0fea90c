/*
 * Copies a compact JSON text in one pass, adding line breaks and spaces around its structure; the
 * nesting depth, kept across the loop, sets the indentation of each new line.
 */
#include "json/json_pretty.h"

namespace kvmd {

std::string indentJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 4);
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    switch (c) {
      case '"': {
        // Copied whole: escapes inside a string are never structure.
        size_t end = i + 1;
        while (end < in.size() && in[end] != '"') end += in[end] == '\\' ? 2 : 1;
        out.append(in.substr(i, end - i + 1));
        // Leaves i on the closing quote, which the loop's own step then passes.
        i = end;
        break;
      }
      case '{':
      case '[': {
        out += c;
        const char close = c == '{' ? '}' : ']';
        // An empty pair is written at once, leaving depth unchanged.
        if (i + 1 < in.size() && in[i + 1] == close) {
          out += close;
          ++i;
          break;
        }
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        // Lowered before the line break, so the bracket lines up with the line that opened it.
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':': out += ": "; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace kvmd
