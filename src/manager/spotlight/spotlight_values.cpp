/*
 * Reads JSON values whose type is not certain, without failing on an unexpected one. Text goes
 * through truthy first, so a value without truth becomes empty text; whole numbers take a separate
 * path through coerce_int, where false and 0 are real values. The member functions add the lookup
 * and treat a missing key like an absent value.
 */
#include "manager/spotlight/spotlight_values.h"

#include "support/json_text.h"
#include "support/number_text.h"
#include "support/text.h"

#include <climits>
#include <cmath>
#include <optional>

namespace orvenmark::spotlight_values {

bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<long long>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<unsigned long long>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
        default:
            return false;
    }
}

bool truthy_member(const Json& object, const char* key) {
    const Json* m = json_text::member(object, key);
    return m && truthy(*m);
}

std::string as_text(const Json& value) {
    // This makes the number 0 and false read as empty text, not as "0" or "false".
    if (!truthy(value)) return {};
    return text::trim(json_text::text_of(value));
}

std::string member_text(const Json& object, const char* key) {
    const Json* m = json_text::member(object, key);
    return m ? as_text(*m) : std::string();
}

std::string member_text_or(const Json& object, const char* first, const char* second) {
    const Json* a = json_text::member(object, first);
    // Truth is tested before trimming: a first member of only blanks has truth, so it gives the
    // empty text and the second is not consulted.
    if (a && truthy(*a)) return as_text(*a);
    return member_text(object, second);
}

namespace {

std::optional<double> number_of(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return value.get<bool>() ? 1.0 : 0.0;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return value.get<double>();
        case Json::value_t::string:
            return support::parse_number(value.get_ref<const std::string&>());
        default:
            return std::nullopt;
    }
}

}  // namespace

long long coerce_int(const Json& value, long long fallback) {
    // Exact integers keep every digit; only other numbers go through rounding.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<long long>();
    // Unsigned values also count as integers, hence their exclusion above. They need this range
    // check before the cast to a signed type.
    if (value.is_number_unsigned()) {
        const auto u = value.get<unsigned long long>();
        return u > static_cast<unsigned long long>(LLONG_MAX) ? fallback : static_cast<long long>(u);
    }
    const std::optional<double> number = number_of(value);
    if (!number || !std::isfinite(*number)) return fallback;
    // nearbyint follows the current rounding mode, to nearest with halves to even by default.
    const double rounded = std::nearbyint(*number);
    // Casting a double outside the range of long long is undefined. The limits lie just inside
    // that range, which ends near 9.22e18.
    if (rounded < -9.2e18 || rounded > 9.2e18) return fallback;
    return static_cast<long long>(rounded);
}

long long member_int(const Json& object, const char* key, long long fallback) {
    const Json* m = json_text::member(object, key);
    return m ? coerce_int(*m, fallback) : fallback;
}

}  // namespace orvenmark::spotlight_values
