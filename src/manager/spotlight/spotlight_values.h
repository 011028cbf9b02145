#pragma once
// How the Spotlight feed reads loosely typed values from the service's documents: a value's truth,
// a value as text, and a value as a whole number. Shared by the records, the gates and the rows.
#include "support/json_io.h"

#include <string>

namespace orvenmark::spotlight_values {

using support::Json;

// False for a missing value, null, false, 0, 0.0, the empty text and an empty list or object.
bool truthy(const Json& value);
bool truthy_member(const Json& object, const char* key);

// The value as text, trimmed; a value without truth gives the empty text.
std::string as_text(const Json& value);
// as_text of the member; "" when object is not an object or lacks the key.
std::string member_text(const Json& object, const char* key);
// The first of the two members that has truth, as text ([a, else b]).
std::string member_text_or(const Json& object, const char* first, const char* second);

// The nearest whole number (a half goes to the even neighbour) of a number, or of a text that
// holds one; true and false count as 1 and 0. Null, anything else, a value that is not finite or
// one beyond the range of a long long gives the fallback.
long long coerce_int(const Json& value, long long fallback = 0);
// coerce_int of a member; a missing member gives the fallback.
long long member_int(const Json& object, const char* key, long long fallback = 0);

}  // namespace orvenmark::spotlight_values
