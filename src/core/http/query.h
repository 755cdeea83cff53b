// Reading values from the query of a request target, by the usual rules of
// URL query strings (the application/x-www-form-urlencoded form).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velunara::http {

// `component` with every "%XY" replaced by the byte 0xXY and every '+' by a
// blank; nullopt when a '%' is not followed by two hexadecimal digits. The
// bytes are not checked for UTF-8.
std::optional<std::string> unescapeQueryComponent(std::string_view component);

// The first value of `key` in `rawQuery` (the text after '?', undecoded),
// decoded; nullopt when no pair has that key. Pairs are separated by '&'; a
// pair without '=' has the empty value. A pair that cannot be read is
// skipped as if absent, so a later pair with the same key can still give the
// value: one whose key or value holds a malformed escape, and one holding a
// ';' (once a separator too, now refused, so "a=1;nome=x" names no "nome").
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key);

}  // namespace velunara::http
