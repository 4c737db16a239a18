#pragma once

#include <elf.h>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/file_version.h"

// Small executable images written by test code: an ELF image that carries a
// fixed-version record, and PE images (PE32 or PE32+) with a certificate
// table. Used by the tests and the fuzz targets of the readers.
namespace platform::testing {

inline void PutLe(std::string& out, size_t at, uint64_t value, int bytes) {
    if (out.size() < at + bytes) out.resize(at + bytes, '\0');
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}

template <typename T>
void AppendRaw(std::string& out, const T& value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Header, the record section, the section-name table and the section
// headers (null, record, names) at the end.
inline std::string MakeElfWithRecord(const FixedFileInfo& record,
                                     const char* sectionName = kFixedFileInfoSection) {
    const std::string names = std::string(1, '\0') + sectionName + '\0' + ".shstrtab" + '\0';
    const uint64_t recordAt = sizeof(Elf64_Ehdr);
    const uint64_t namesAt = recordAt + sizeof record;

    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_EXEC;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof header;
    header.e_shoff = namesAt + names.size();
    header.e_shentsize = sizeof(Elf64_Shdr);
    header.e_shnum = 3;
    header.e_shstrndx = 2;

    std::string image;
    AppendRaw(image, header);
    AppendRaw(image, record);
    image += names;
    AppendRaw(image, Elf64_Shdr{});
    Elf64_Shdr section{};
    section.sh_name = 1;
    section.sh_type = SHT_PROGBITS;
    section.sh_flags = SHF_ALLOC;
    section.sh_offset = recordAt;
    section.sh_size = sizeof record;
    AppendRaw(image, section);
    section = Elf64_Shdr{};
    section.sh_name = static_cast<uint32_t>(2 + std::strlen(sectionName));
    section.sh_type = SHT_STRTAB;
    section.sh_offset = namesAt;
    section.sh_size = names.size();
    AppendRaw(image, section);
    return image;
}

// One certificate-table entry: its header (length, revision 0x0200, type)
// and data; the length is the real one unless given.
inline std::string CertificateEntryBytes(uint32_t length, uint16_t type, const std::string& data) {
    std::string entry;
    PutLe(entry, 0, length, 4);
    PutLe(entry, 4, 0x0200, 2);
    PutLe(entry, 6, type, 2);
    return entry + data;
}
inline std::string CertificateEntryBytes(uint16_t type, const std::string& data) {
    return CertificateEntryBytes(static_cast<uint32_t>(8 + data.size()), type, data);
}

// Where a PE image's NT headers begin.
constexpr size_t kPeNtHeadersAt = 0x80;

// DOS header, NT headers of the layout, some code bytes and the certificate
// table at the end; the security entry names the table's offset and
// `declaredSize` (its real size when 0).
inline std::string MakePeWithTable(bool wide, const std::string& table, uint32_t declaredSize = 0) {
    std::string image(64, '\0');
    image[0] = 'M';
    image[1] = 'Z';
    const size_t nt = kPeNtHeadersAt;
    PutLe(image, 0x3C, nt, 4);
    PutLe(image, nt, 0x4550, 4);
    PutLe(image, nt + 4, wide ? 0x8664 : 0x14C, 2);  // machine
    PutLe(image, nt + 20, wide ? 240 : 224, 2);      // optional header size
    const size_t optional = nt + 24;
    PutLe(image, optional, wide ? 0x20B : 0x10B, 2);
    const size_t count = optional + (wide ? 108 : 92);
    PutLe(image, count, 16, 4);
    const size_t directories = count + 4;
    image.resize(directories + 16 * 8, '\0');
    image += std::string(300, '\x90');
    const size_t tableAt = image.size();
    PutLe(image, directories + 4 * 8, tableAt, 4);
    PutLe(image, directories + 4 * 8 + 4, declaredSize ? declaredSize : table.size(), 4);
    return image + table;
}

}  // namespace platform::testing
