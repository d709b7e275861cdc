#pragma once
// A tiny zip writer for test workbooks (zlib deflate + crc32), with knobs to damage the result
// the ways real broken files are broken.

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace xlsx_test {

struct Member {
  Member(std::string n, std::string c, bool deflated = true)
      : name(std::move(n)), content(std::move(c)), deflate(deflated) {}
  // Damage: a declared size or CRC other than the true one, the encryption flag, compressed bytes
  // replaced (truncated or corrupt streams).
  Member& declare(std::uint64_t size) { declared_size = size; return *this; }
  Member& with_crc(std::uint32_t value) { crc = value; return *this; }
  Member& encrypt() { encrypted = true; return *this; }
  Member& raw(std::string data) { raw_data = std::move(data); return *this; }

  std::string name;
  std::string content;
  bool deflate = true;
  std::optional<std::uint64_t> declared_size;
  std::optional<std::uint32_t> crc;
  bool encrypted = false;
  std::optional<std::string> raw_data;
};

inline void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

inline void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

inline std::string raw_deflate(const std::string& data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  return out;
}

// The zip archive of `members`, in order. With `zip64` the directory keeps its sizes and offsets
// in Zip64 extra fields and the archive ends with the Zip64 end records, as streaming writers do.
inline std::string zip(const std::vector<Member>& members, bool zip64 = false) {
  std::string out;
  std::string directory;
  for (const Member& m : members) {
    const std::uint32_t crc = m.crc.value_or(
        static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(m.content.data()),
                                         static_cast<uInt>(m.content.size()))));
    const std::string data = m.raw_data ? *m.raw_data : (m.deflate ? raw_deflate(m.content) : m.content);
    const auto usize = static_cast<std::uint32_t>(m.declared_size.value_or(m.content.size()));
    const std::uint16_t flags = m.encrypted ? 1 : 0;
    const std::uint16_t method = m.deflate ? 8 : 0;
    const auto offset = static_cast<std::uint32_t>(out.size());

    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, flags);
    put16(out, method);
    put32(out, 0);  // time and date
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(data.size()));
    put32(out, usize);
    put16(out, static_cast<std::uint32_t>(m.name.size()));
    put16(out, 0);
    out += m.name;
    out += data;

    put32(directory, 0x02014b50);
    put16(directory, 20);
    put16(directory, 20);
    put16(directory, flags);
    put16(directory, method);
    put32(directory, 0);
    put32(directory, crc);
    put32(directory, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(data.size()));
    put32(directory, zip64 ? 0xFFFFFFFFu : usize);
    put16(directory, static_cast<std::uint32_t>(m.name.size()));
    put16(directory, zip64 ? 28 : 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0);
    put32(directory, zip64 ? 0xFFFFFFFFu : offset);
    directory += m.name;
    if (zip64) {
      put16(directory, 0x0001);
      put16(directory, 24);
      put64(directory, m.declared_size.value_or(m.content.size()));
      put64(directory, data.size());
      put64(directory, offset);
    }
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  if (zip64) {
    const std::uint64_t record = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, members.size());
    put64(out, members.size());
    put64(out, directory.size());
    put64(out, cd_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, record);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, zip64 ? 0xFFFF : static_cast<std::uint32_t>(members.size()));
  put16(out, zip64 ? 0xFFFF : static_cast<std::uint32_t>(members.size()));
  put32(out, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(directory.size()));
  put32(out, zip64 ? 0xFFFFFFFFu : cd_offset);
  put16(out, 0);
  return out;
}

inline const char* const kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// A worksheet part around `sheet_data_inner` (the rows), in the transitional namespace.
inline std::string sheet_xml(const std::string& sheet_data_inner) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"") + kMainNs +
         "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
         "<dimension ref=\"A1\"/><sheetData>" +
         sheet_data_inner + "</sheetData><pageMargins left=\"0.7\"/></worksheet>";
}

// A shared-string part with one <si><t>..</t></si> per text (texts must be XML-safe).
inline std::string shared_strings_xml(const std::vector<std::string>& texts) {
  std::string out = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst xmlns=\"") + kMainNs + "\" count=\"" +
                    std::to_string(texts.size()) + "\">";
  for (const auto& t : texts) out += "<si><t xml:space=\"preserve\">" + t + "</t></si>";
  return out + "</sst>";
}

// A workbook with the usual package members around the given worksheet (and shared strings,
// when given), plus a second worksheet that must never be read.
inline std::string workbook(const std::string& sheet1, const std::optional<std::string>& shared = std::nullopt) {
  std::vector<Member> members = {
      {"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>"},
      {"_rels/.rels", "<?xml version=\"1.0\"?><Relationships/>"},
      {"xl/workbook.xml", std::string("<workbook xmlns=\"") + kMainNs + "\"><sheets/></workbook>"},
      {"xl/worksheets/sheet1.xml", sheet1},
      {"xl/worksheets/sheet2.xml",
       sheet_xml("<row r=\"5\"><c r=\"B5\" t=\"inlineStr\"><is><t>never read</t></is></c></row>")},
  };
  if (shared) members.push_back({"xl/sharedStrings.xml", *shared});
  return zip(members);
}

}  // namespace xlsx_test
