#include "host/windows/command_line.h"

namespace plenvar {
namespace {

bool is_blank(char16_t unit) { return unit == u' ' || unit == u'\t'; }

}  // namespace

std::optional<std::u16string> first_argument(std::u16string_view line) {
  // The program's name: quotes only group, and nothing escapes them.
  std::size_t at = 0;
  for (bool quoted = false; at < line.size() && (quoted || !is_blank(line[at])); ++at) {
    if (line[at] == u'"') quoted = !quoted;
  }
  while (at < line.size() && is_blank(line[at])) ++at;
  if (at == line.size()) return std::nullopt;

  std::u16string argument;
  bool quoted = false;
  while (at < line.size() && (quoted || !is_blank(line[at]))) {
    if (line[at] == u'\\') {
      std::size_t backslashes = 0;
      for (; at < line.size() && line[at] == u'\\'; ++at) ++backslashes;
      const bool before_quote = at < line.size() && line[at] == u'"';
      // Before a quote the C runtime keeps half of them and, of an odd run,
      // spends the last on making the quote literal: here it stays a
      // backslash, and the quote delimits.
      argument.append(before_quote ? (backslashes + 1) / 2 : backslashes, u'\\');
      if (before_quote && backslashes % 2 == 1) {
        quoted = !quoted;
        ++at;
      }
      continue;
    }
    if (line[at] == u'"') {
      if (quoted && at + 1 < line.size() && line[at + 1] == u'"') {
        argument.push_back(u'"');  // "" inside quotes: one quote, still quoted
        at += 2;
      } else {
        quoted = !quoted;
        ++at;
      }
      continue;
    }
    argument.push_back(line[at++]);
  }
  return argument;
}

}  // namespace plenvar
