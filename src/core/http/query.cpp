/*
 * Finds one value in an undecoded query by cutting off a pair at a time and decoding it only then,
 * so an escaped '&' or '=' stays part of its name or value.
 */
#include "core/http/query.h"

#include "core/http/syntax.h"

namespace velunara::http {

std::optional<std::string> unescapeQueryComponent(std::string_view component) {
  return percentDecode(component, /*plusIsSpace=*/true);
}

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    const auto amp = rawQuery.find('&');
    const std::string_view pair = rawQuery.substr(0, amp);
    // Shortened before any `continue`, so that a skipped pair cannot repeat the loop forever.
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;

    // Only the first '=' splits: "a=b=c" gives "a" the value "b=c".
    const auto eq = pair.find('=');
    const auto name = unescapeQueryComponent(pair.substr(0, eq));
    if (!name) continue;
    const auto value =
        unescapeQueryComponent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) continue;
    if (*name == key) return value;
  }
  return std::nullopt;
}

}  // namespace velunara::http
