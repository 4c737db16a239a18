/*
 * Turns a pipe-separated table into an array of fixed row records, driven by descriptor tables
 * that give each known column a byte offset and a parse function. The base reader walks the text
 * and calls OnHeader once, then OnRowBegin and one OnField per column for each row, and OnEnd
 * last. OnHeader ties columns to descriptors by name, and OnField uses that tie to write into the
 * newest row. Texts are kept as pointers into the reader's own buffer, and only the pointer arrays
 * of list fields are allocated separately.
 */
#include "quon/src/psv/psv_manifest.h"

#include <new>

#include "core/zc/zc_log.h"
#include "core/zc/zc_number.h"
#include "quon/src/log.h"

namespace {

// Stores the pointer and copies nothing, so the text must already be terminated and must live as
// long as the row. The length is not needed for that reason.
bool ParseText(const char* text, size_t, void* destination) {
    *static_cast<const char**>(destination) = text;
    return true;
}

// Parses into a local key first, so a text that is refused leaves the row field at its default.
bool ParseKey(const char* text, size_t length, void* destination) {
    quonKey key;
    if (!quonParseKeyText(text, length, &key)) return false;
    *static_cast<quonKey*>(destination) = key;
    return true;
}

bool ParseDecimal32(const char* text, size_t length, void* destination) {
    uint32_t value = 0;
    bool overflow = false;
    // Keeps the cast below from cutting a longer length down to one that looks valid.
    if (length > UINT32_MAX) return false;
    uint32_t consumed = zcParseInt32(&value, &overflow, text, static_cast<uint32_t>(length));
    // The whole field has to be a number. "12a" consumes 2 of 3 characters and is refused, and
    // "4294967296" is refused because it overflows 32 bits.
    if (consumed == 0 || consumed != length || overflow) return false;
    *static_cast<uint32_t*>(destination) = value;
    return true;
}

constexpr uint32_t kOptional = quonPsvFieldDescriptor::kOptional;
constexpr uint32_t kArray = quonPsvFieldDescriptor::kArray;

}  // namespace

// Takes size, alignment and offset from the member itself, so a descriptor follows the struct when
// its layout changes. The parse function is not checked against the member's type: it writes
// through a void pointer and must match it by hand.
#define QUON_PSV_FIELD(Entry, name, member, parse, flags, type, width)                             \
    {                                                                                              \
        name, sizeof(Entry::member), alignof(decltype(Entry::member)), offsetof(Entry, member), 0, \
            parse, flags, type, width                                                              \
    }
// Here size and alignment describe one element, a text pointer, and not the row field. The count
// member must be a uint32_t, because ParseArray copies four bytes into it.
#define QUON_PSV_ARRAY(Entry, name, member, count, flags)                                \
    {                                                                                    \
        name, sizeof(const char*), alignof(const char*), offsetof(Entry, member),        \
            offsetof(Entry, count), ParseText, (flags) | kArray, QUON_PSV_TYPE_STRING, 0 \
    }

// A column's descriptorIndex is a position in this table. Optional entries may be absent from the
// header, and a non-text one may also be empty in a row; the field then keeps the default from the
// entry struct.
const quonPsvFieldDescriptor quonPsvVersionsFieldsTraits::kFields[] = {
    QUON_PSV_FIELD(quonPsvVersionsEntry, "Region", region, ParseText, 0, QUON_PSV_TYPE_STRING, 0),
    QUON_PSV_FIELD(quonPsvVersionsEntry, "BuildConfig", buildConfig, ParseKey, 0, QUON_PSV_TYPE_HEX,
                   16),
    QUON_PSV_FIELD(quonPsvVersionsEntry, "CDNConfig", cdnConfig, ParseKey, 0, QUON_PSV_TYPE_HEX,
                   16),
    QUON_PSV_FIELD(quonPsvVersionsEntry, "KeyRing", keyRing, ParseKey, kOptional, QUON_PSV_TYPE_HEX,
                   16),
    QUON_PSV_FIELD(quonPsvVersionsEntry, "BuildId", buildId, ParseDecimal32, 0, QUON_PSV_TYPE_DEC,
                   4),
    QUON_PSV_FIELD(quonPsvVersionsEntry, "VersionsName", versionsName, ParseText, kOptional,
                   QUON_PSV_TYPE_STRING, 0),
    QUON_PSV_FIELD(quonPsvVersionsEntry, "ProductConfig", productConfig, ParseKey, kOptional,
                   QUON_PSV_TYPE_HEX, 16),
};
const uint32_t quonPsvVersionsFieldsTraits::kFieldCount = sizeof(kFields) / sizeof(kFields[0]);

const quonPsvFieldDescriptor quonPsvCdnsFieldsTraits::kFields[] = {
    QUON_PSV_FIELD(quonPsvCdnsEntry, "Name", name, ParseText, 0, QUON_PSV_TYPE_STRING, 0),
    QUON_PSV_FIELD(quonPsvCdnsEntry, "Path", path, ParseText, 0, QUON_PSV_TYPE_STRING, 0),
    QUON_PSV_ARRAY(quonPsvCdnsEntry, "Hosts", hosts, hostCount, kOptional),
    QUON_PSV_ARRAY(quonPsvCdnsEntry, "Servers", servers, serverCount, kOptional),
    QUON_PSV_FIELD(quonPsvCdnsEntry, "ConfigPath", configPath, ParseText, 0, QUON_PSV_TYPE_STRING,
                   0),
};
const uint32_t quonPsvCdnsFieldsTraits::kFieldCount = sizeof(kFields) / sizeof(kFields[0]);

template <class Traits>
quonPsvManifestReader<Traits>::quonPsvManifestReader(zcMemoryAllocator* allocator)
    : quonPsvReader(allocator), rows_(allocator), elementArrays_(allocator) {}

template <class Traits>
quonPsvManifestReader<Traits>::~quonPsvManifestReader() {
    // Frees only the pointer arrays. The texts they point to belong to text_ in the base class,
    // which is destroyed after this body has run.
    for (void* array : elementArrays_) allocator_->Free(array);
}

template <class Traits>
bool quonPsvManifestReader<Traits>::OnHeader() {
    for (quonPsvColumn& column : columns_) {
        column.descriptorIndex = -1;
        for (uint32_t i = 0; i < Traits::kFieldCount; ++i) {
            // Names match without regard to case, so "buildid" finds "BuildId". If two columns
            // carry the same name, both get the same descriptor and the later one in a row
            // overwrites the earlier.
            if (zcStrEqualNoCase(column.name, Traits::kFields[i].name)) {
                column.descriptorIndex = static_cast<int32_t>(i);
                break;
            }
        }
    }
    // Checked once here so that rows need no check for absent columns. A text without a header
    // line never gets to this point and is accepted as an empty table.
    for (uint32_t i = 0; i < Traits::kFieldCount; ++i) {
        const quonPsvFieldDescriptor& descriptor = Traits::kFields[i];
        if (descriptor.flags & quonPsvFieldDescriptor::kOptional) continue;
        bool matched = false;
        for (const quonPsvColumn& column : columns_) {
            matched = matched || column.descriptorIndex == static_cast<int32_t>(i);
        }
        if (!matched) {
            QUON_LOG(4, "Required column is missing: %s", descriptor.name);
            return false;
        }
    }
    return true;
}

template <class Traits>
bool quonPsvManifestReader<Traits>::OnRowBegin() {
    // Starts from the defaults of the entry, which is what skipped columns and empty optional
    // fields leave in place.
    return rows_.PushBack(Entry{});
}

template <class Traits>
bool quonPsvManifestReader<Traits>::OnField(char* text, uint32_t length, quonPsvColumn* column) {
    if (column->descriptorIndex < 0) return true;
    const quonPsvFieldDescriptor& descriptor = Traits::kFields[column->descriptorIndex];
    // An empty text is a valid value and goes on to its parser, but an empty key or number is not,
    // so it is settled here before a parser sees it.
    if (length == 0 && descriptor.type != QUON_PSV_TYPE_STRING) {
        if (descriptor.flags & quonPsvFieldDescriptor::kOptional) return true;
        QUON_LOG(4, "Missing required field data for field '%s' on line %u", descriptor.name,
                 line_);
        return false;
    }
    if (descriptor.flags & quonPsvFieldDescriptor::kArray) {
        return ParseArray(descriptor, text, length);
    }
    // The row is looked up by index for each field, and no row pointer is kept while rows_ can
    // still grow.
    char* row = reinterpret_cast<char*>(&rows_[rows_.Count() - 1]);
    if (!descriptor.parse(text, length, row + descriptor.fieldOffset)) {
        QUON_LOG(4, "Failed to parse field data '%s' for field '%s' on line %u", text,
                 descriptor.name, line_);
        return false;
    }
    return true;
}

template <class Traits>
bool quonPsvManifestReader<Traits>::ParseArray(const quonPsvFieldDescriptor& descriptor, char* text,
                                               uint32_t length) {
    // Works in two passes: the first counts the tokens so that one allocation is enough, and the
    // second cuts and parses them. The first pass must leave the text unchanged because the second
    // reads it again.
    char* const end = text + length;
    uint32_t tokens = 0;
    for (char* p = text; p < end;) {
        while (p < end && quonPsvIsSpace(*p)) ++p;
        if (p == end) break;
        ++tokens;
        while (p < end && !quonPsvIsSpace(*p)) ++p;
    }
    // An empty or blank list allocates nothing and leaves the null pointer and zero count of the
    // new row.
    if (tokens == 0) return true;

    char* elements = static_cast<char*>(
        allocator_->Allocate(size_t{tokens} * descriptor.elementSize, descriptor.elementAlignment));
    if (!elements) {
        QUON_LOG(4, "Failed to allocate array field data for field '%s' on line %u",
                 descriptor.name, line_);
        return false;
    }
    uint32_t index = 0;
    for (char* p = text; p < end;) {
        while (p < end && quonPsvIsSpace(*p)) ++p;
        if (p == end) break;
        char* token = p;
        while (p < end && !quonPsvIsSpace(*p)) ++p;
        size_t tokenLength = static_cast<size_t>(p - token);
        // The separator becomes the token's terminator. For "a  b", the first space is overwritten
        // and the second is skipped on the next turn. A token that reaches the end already has the
        // terminator written by ParseRow.
        if (p < end) *p++ = 0;
        if (!descriptor.parse(token, tokenLength,
                              elements + size_t{index} * descriptor.elementSize)) {
            QUON_LOG(4,
                     "Failed to parse array field data '%s' for field '%s' (index %u) on line %u",
                     token, descriptor.name, index, line_);
            allocator_->Free(elements);
            return false;
        }
        ++index;
    }
    // From here the destructor owns the array. Until this succeeds, every failing path has to free
    // it itself.
    if (!elementArrays_.PushBack(elements)) {
        allocator_->Free(elements);
        return false;
    }
    char* row = reinterpret_cast<char*>(&rows_[rows_.Count() - 1]);
    // The row is written only after all tokens are parsed and the array is owned, so it never
    // points at freed memory.
    memcpy(row + descriptor.fieldOffset, &elements, sizeof(elements));
    memcpy(row + descriptor.countOffset, &tokens, sizeof(tokens));
    return true;
}

template <class Traits>
bool quonPsvManifestReader<Traits>::OnEnd() {
    // Pointers are taken only now, when no more columns, metadata or rows will be added that could
    // move the arrays.
    manifest_.columns = columns_.Data();
    manifest_.columnCount = columns_.Count();
    manifest_.metadata = metadata_.Data();
    manifest_.metadataCount = metadata_.Count();
    manifest_.rows = rows_.Data();
    manifest_.rowCount = rows_.Count();
    manifest_.owner = this;
    return true;
}

// The member functions are defined here and not in the header, so each new Traits type needs its
// own instantiation line, matched by an extern declaration in the header.
template class quonPsvManifestReader<quonPsvVersionsFieldsTraits>;
template class quonPsvManifestReader<quonPsvCdnsFieldsTraits>;
