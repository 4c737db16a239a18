#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Resources embedded in the program. The build compiles the files under
// resources/ (and the tables generated from their text sources) into one table
// of entries, each with a type ("JSON", "PNG", "STRINGS", "FONT", "ICON") and a
// name. Types and names are compared without regard to ASCII case, as module
// resources are, so "btn_primary_normal.png" finds BTN_PRIMARY_NORMAL.PNG.
//
// A program without the generated table (it links the `embedded_resources`
// object library to get it) sees no resources at all.
namespace platform {

struct EmbeddedResource {
    const char* type;
    const char* name;
    const unsigned char* data;
    size_t size;
};

// The bytes of the resource of that type and name, or an empty span (with a
// null data pointer) when there is none. The bytes stay valid for the life of
// the process, except those of a test entry, which stay valid until that entry
// is replaced, removed or the test entries are reset.
std::span<const unsigned char> FindResource(std::string_view type, std::string_view name);

// Test hooks: an added entry hides a compiled-in entry of the same type and
// name; a removed entry makes the lookup answer "none" although the table
// holds it. ResetTestResources drops every added and removed entry.
void AddTestResource(std::string_view type, std::string_view name, std::string_view bytes);
void RemoveTestResource(std::string_view type, std::string_view name);
void ResetTestResources();

namespace detail {
// The compiled-in table. The generated table provides the definition; without
// it a weak definition answers an empty table.
std::span<const EmbeddedResource> EmbeddedResourceTable();
}  // namespace detail

}  // namespace platform
