#include "agent/json_members.h"

#include <cmath>

namespace Agent::Member {
namespace {

// Raises the JSON library's own type error for a primitive of the wrong type.
template <typename T>
T Convert(const json& value) {
    return value.get<T>();
}

bool IsContainer(const json& v) {
    return v.is_object() || v.is_array();
}

bool Number64Of(const json& v, int64_t* out) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        *out = v.get<int64_t>();
        return true;
    }
    if (v.is_number_unsigned()) {
        *out = static_cast<int64_t>(v.get<uint64_t>());
        return true;
    }
    if (v.is_number_float()) {
        const double d = std::trunc(v.get<double>());
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
        *out = static_cast<int64_t>(d);
        return true;
    }
    return false;
}

}  // namespace

const json* Find(const json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

bool Text(const json& object, const char* name, std::string* out) {
    const json* v = Find(object, name);
    if (!v || IsContainer(*v)) return false;
    *out = Convert<std::string>(*v);
    return true;
}

bool StrictText(const json& object, const char* name, std::string* out) {
    const json* v = Find(object, name);
    if (!v || !v->is_string()) return false;
    *out = v->get<std::string>();
    return true;
}

bool Flag(const json& object, const char* name, bool* out) {
    const json* v = Find(object, name);
    if (!v || IsContainer(*v)) return false;
    *out = Convert<bool>(*v);
    return true;
}

bool Number32(const json& object, const char* name, uint32_t* out) {
    const json* v = Find(object, name);
    if (!v) return false;
    if (v->is_number_float()) {
        const double d = std::trunc(v->get<double>());
        if (!(d > -2147483649.0 && d < 4294967296.0)) return false;
        *out = d < 0 ? static_cast<uint32_t>(static_cast<int32_t>(d)) : static_cast<uint32_t>(d);
        return true;
    }
    int64_t wide = 0;
    if (!v->is_number() || !Number64Of(*v, &wide)) return false;
    *out = static_cast<uint32_t>(static_cast<uint64_t>(wide));
    return true;
}

bool Number64(const json& object, const char* name, int64_t* out) {
    const json* v = Find(object, name);
    return v && Number64Of(*v, out);
}

bool Real(const json& object, const char* name, double* out) {
    const json* v = Find(object, name);
    if (!v || !v->is_number()) return false;
    *out = v->get<double>();
    return true;
}

bool TextList(const json& object, const char* name, std::vector<std::string>* out) {
    const json* v = Find(object, name);
    if (!v || !v->is_array()) return false;
    out->clear();
    for (const json& e : *v)
        if (!IsContainer(e)) out->push_back(Convert<std::string>(e));
    return v->empty() || !out->empty();
}

bool RealList(const json& object, const char* name, std::vector<double>* out) {
    const json* v = Find(object, name);
    if (!v || !v->is_array()) return false;
    out->clear();
    for (const json& e : *v) {
        if (IsContainer(e)) continue;
        // The library would turn a boolean into a number; the rule refuses it.
        if (e.is_boolean())
            throw json::type_error::create(302, "type must be number, but is boolean", &e);
        out->push_back(Convert<double>(e));
    }
    return v->empty() || !out->empty();
}

bool Number64List(const json& object, const char* name, std::vector<int64_t>* out) {
    const json* v = Find(object, name);
    if (!v || !v->is_array()) return false;
    out->clear();
    for (const json& e : *v) {
        int64_t n;
        if (Number64Of(e, &n)) out->push_back(n);
    }
    return v->empty() || !out->empty();
}

bool TextMap(const json& object, const char* name, std::map<std::string, std::string>* out) {
    const json* v = Find(object, name);
    if (!v || !v->is_object()) return false;
    out->clear();
    for (auto it = v->begin(); it != v->end(); ++it) {
        if (!it->is_string()) return false;
        (*out)[it.key()] = it->get<std::string>();
    }
    return true;
}

}  // namespace Agent::Member
