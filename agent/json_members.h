#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The member rule of the Agent's reply bodies: one reader per kind. Each
// answers whether the member was read; a member that is absent, of an object
// that is not an object, or of a type the kind does not take is not read and
// leaves the target as it was. The text, flag, text-list and real-list kinds
// raise the JSON library's type error 302 for a primitive of the wrong type,
// as the JSON library's own conversion does.
namespace Agent::Member {

using json = nlohmann::json;

// The member `name` of `object`, or null when the object is not an object or has no such member.
const json* Find(const json& object, const char* name);

bool Text(const json& object, const char* name, std::string* out);
bool StrictText(const json& object, const char* name, std::string* out);
bool Flag(const json& object, const char* name, bool* out);
// Integers keep their low 32 bits; a real is truncated toward zero and not
// read when it lies outside the 32-bit range.
bool Number32(const json& object, const char* name, uint32_t* out);
// Integers as they are; a real is truncated toward zero and not read when it
// lies outside the 64-bit range.
bool Number64(const json& object, const char* name, int64_t* out);
bool Real(const json& object, const char* name, double* out);
bool TextList(const json& object, const char* name, std::vector<std::string>* out);
bool RealList(const json& object, const char* name, std::vector<double>* out);
bool Number64List(const json& object, const char* name, std::vector<int64_t>* out);
bool TextMap(const json& object, const char* name, std::map<std::string, std::string>* out);

}  // namespace Agent::Member
