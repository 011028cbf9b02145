#pragma once
// Small text readers for JSON documents written by hand or by other programs: sidecars, manifests
// and catalogs hold texts where numbers are expected and the other way round, so every reader
// goes through these instead of get<std::string>().
#include "support/json_io.h"
#include "support/text.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace orvenmark::json_text {

using support::Json;

// The value as text: a text as it is, null as "", true/false as "True"/"False", integers in
// decimal, floats in their shortest round-trip form, containers as compact JSON.
std::string text_of(const Json& value);

using text::contains;
using text::contains_any;
using text::lower;
using text::trim;
using text::upper;

// The member, or nothing when value is not an object or lacks the key.
const Json* member(const Json& value, std::string_view key);
// text_of(member), trimmed; "" when absent.
std::string member_text(const Json& value, std::string_view key);
// True when the member exists and is not null.
bool has_value(const Json& value, std::string_view key);

}  // namespace orvenmark::json_text
