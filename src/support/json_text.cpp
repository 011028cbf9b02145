#include "support/json_text.h"

namespace orvenmark::json_text {

std::string text_of(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return value.get<std::string>();
        case Json::value_t::null:
            return {};
        case Json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return value.dump();
        case Json::value_t::number_float:
            return support::python_float_repr(value.get<double>());
        default:
            return value.dump();
    }
}

const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(std::string(key));
    return it == value.end() ? nullptr : &*it;
}

std::string member_text(const Json& value, std::string_view key) {
    const Json* m = member(value, key);
    return m ? trim(text_of(*m)) : std::string();
}

bool has_value(const Json& value, std::string_view key) {
    const Json* m = member(value, key);
    return m && !m->is_null();
}

}  // namespace orvenmark::json_text
