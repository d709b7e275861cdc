/*
 * Reads zip members out of an archive that is already in memory. The constructor finds the end
 * record at the back, takes the Zip64 values where present, and walks the central directory into a
 * member list with a name index. Reading a member then goes through member_data(), which checks
 * the local header and locates the packed bytes, and read_chunks(), which expands them piece by
 * piece into a sink while checking size and CRC-32. Offsets and lengths from the archive are
 * tested against the buffer before the bytes they point to are used.
 */
#include "ledger_backend/excel_importer/zip_archive.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>

namespace excel_importer {
namespace {

// Signatures as le32() reads them: the bytes 50 4B 05 06 in the archive give 0x06054b50.
constexpr std::uint32_t kEndOfDirectorySig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kDirectoryEntrySig = 0x02014b50;
constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
// Sizes of the fixed parts only; names, extra fields and comments follow them with lengths of
// their own.
constexpr std::size_t kEndOfDirectorySize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kDirectoryEntrySize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kMaxCommentSize = 0xFFFF;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
// Upper bound of one piece handed to a sink, and the size of the inflate output buffer.
constexpr std::size_t kPieceSize = 256 * 1024;

// Little-endian read: the bytes 34 12 give 0x1234. The unsigned casts keep bytes from 0x80 up from
// being sign-extended into the result. The caller must have checked that the bytes exist, as
// nothing is checked here or in the wider readers built on it.
std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(le16(b, at)) | (static_cast<std::uint32_t>(le16(b, at + 2)) << 16);
}

std::uint64_t le64(std::string_view b, std::size_t at) {
  return static_cast<std::uint64_t>(le32(b, at)) | (static_cast<std::uint64_t>(le32(b, at + 4)) << 32);
}

// True when [offset, offset + length) lies inside a buffer of `size` bytes, without overflow.
bool within(std::uint64_t size, std::uint64_t offset, std::uint64_t length) {
  // The first test keeps size - offset from wrapping, and offset + length is never formed. With
  // size 100, offset 90 and length 20, the second test compares 20 with 10 and fails.
  return offset <= size && length <= size - offset;
}

std::string single_quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

// Position of the end-of-central-directory record: the last signature whose comment length
// reaches exactly to the end of the data, else the last signature at all.
std::size_t find_end_of_directory(std::string_view b) {
  if (b.size() < kEndOfDirectorySize) throw ZipError("File is not a zip archive");
  const std::size_t last = b.size() - kEndOfDirectorySize;
  // A comment has at most 65535 bytes, so the record cannot start earlier. For 100000 bytes, last
  // is 99978 and first is 34443.
  const std::size_t first = last > kMaxCommentSize ? last - kMaxCommentSize : 0;
  std::size_t fallback = std::string_view::npos;
  // Testing before decrementing visits last down to first inclusive, and ends properly even when
  // first is 0 although pos is unsigned.
  for (std::size_t pos = last + 1; pos-- > first;) {
    if (le32(b, pos) != kEndOfDirectorySig) continue;
    // The signature may also occur by chance inside the comment; the length test tells the real
    // record from such a match.
    if (pos + kEndOfDirectorySize + le16(b, pos + 20) == b.size()) return pos;
    // The search runs backwards, so the first match kept here is the last one in the data.
    if (fallback == std::string_view::npos) fallback = pos;
  }
  if (fallback == std::string_view::npos) throw ZipError("File is not a zip archive");
  return fallback;
}

// Replaces the 32-bit fields that hold 0xFFFFFFFF by their values from the Zip64 extra field.
void apply_zip64_extra(std::string_view extra, ZipMember& m, bool need_usize, bool need_csize,
                       bool need_offset) {
  std::size_t pos = 0;
  while (pos + 4 <= extra.size()) {
    const std::uint16_t id = le16(extra, pos);
    const std::uint16_t len = le16(extra, pos + 2);
    // A record that runs past the extra field ends the walk, which then reports the Zip64 values
    // as missing.
    if (pos + 4 + len > extra.size()) break;
    if (id == 0x0001) {
      std::string_view data = extra.substr(pos + 4, len);
      std::size_t at = 0;
      // The Zip64 record holds values only for the fields that need one, in a fixed order, so the
      // position moves only when a value is taken. If just the compressed size and the offset are
      // needed, they are at bytes 0 and 8. The order of the three calls below must stay.
      auto take = [&](std::uint64_t& field) {
        if (at + 8 > data.size()) throw ZipError("Corrupt Zip64 extra field of " + single_quoted(m.name));
        field = le64(data, at);
        at += 8;
      };
      if (need_usize) take(m.uncompressed_size);
      if (need_csize) take(m.compressed_size);
      if (need_offset) take(m.local_header_offset);
      return;
    }
    pos += 4 + static_cast<std::size_t>(len);
  }
  throw ZipError("Missing Zip64 extra field of " + single_quoted(m.name));
}

// Frees the inflate state on every path.
struct InflateStream {
  z_stream zs{};
  InflateStream() {
    // Negative window bits select raw deflate data without a zlib header, which is how zip stores
    // it. If this throws, the destructor does not run, so inflateEnd() is never called on a state
    // that was not set up.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) throw ZipError("Cannot initialise inflate");
  }
  ~InflateStream() { inflateEnd(&zs); }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;
};

}  // namespace

ZipArchive::ZipArchive(std::string_view bytes) : bytes_(bytes) {
  const std::size_t eocd = find_end_of_directory(bytes_);
  std::uint64_t disk = le16(bytes_, eocd + 4);
  std::uint64_t cd_disk = le16(bytes_, eocd + 6);
  std::uint64_t entries = le16(bytes_, eocd + 10);
  std::uint64_t cd_size = le32(bytes_, eocd + 12);
  std::uint64_t cd_offset = le32(bytes_, eocd + 16);

  // The Zip64 locator stands directly before the end record; the size test keeps the subtraction
  // from wrapping in a short file.
  if (eocd >= kZip64LocatorSize && le32(bytes_, eocd - kZip64LocatorSize) == kZip64LocatorSig) {
    const std::size_t loc = eocd - kZip64LocatorSize;
    const std::uint64_t z64 = le64(bytes_, loc + 8);
    if (le32(bytes_, loc + 16) > 1) throw ZipError("Zip archives spanning several disks are not supported");
    if (!within(bytes_.size(), z64, kZip64EndSize) || le32(bytes_, z64) != kZip64EndSig) {
      throw ZipError("Corrupt Zip64 end of central directory");
    }
    // Once a Zip64 record is found, all five values come from it, including those that would have
    // fitted the short fields.
    disk = le32(bytes_, z64 + 16);
    cd_disk = le32(bytes_, z64 + 20);
    entries = le64(bytes_, z64 + 32);
    cd_size = le64(bytes_, z64 + 40);
    cd_offset = le64(bytes_, z64 + 48);
  }
  if (disk != 0 || cd_disk != 0) throw ZipError("Zip archives spanning several disks are not supported");
  // This also guarantees that cd_offset + cd_size below cannot overflow and that end lies inside
  // the buffer.
  if (!within(bytes_.size(), cd_offset, cd_size)) throw ZipError("Corrupt central directory: out of bounds");
  // Each entry takes at least 46 bytes, so a bogus count cannot make us reserve much.
  if (entries > cd_size / kDirectoryEntrySize) throw ZipError("Corrupt central directory: bad entry count");

  members_.reserve(static_cast<std::size_t>(entries));
  std::size_t pos = static_cast<std::size_t>(cd_offset);
  const std::size_t end = static_cast<std::size_t>(cd_offset + cd_size);
  for (std::uint64_t i = 0; i < entries; ++i) {
    // The limit is the end of the directory, not of the file, so an entry cannot run on into the
    // bytes behind it.
    if (!within(end, pos, kDirectoryEntrySize) || le32(bytes_, pos) != kDirectoryEntrySig) {
      throw ZipError("Corrupt central directory: bad entry signature");
    }
    const std::size_t name_len = le16(bytes_, pos + 28);
    const std::size_t extra_len = le16(bytes_, pos + 30);
    const std::size_t comment_len = le16(bytes_, pos + 32);
    // Checked before the name and extra field are cut out; it also keeps pos at or below end for
    // the next round.
    if (!within(end, pos + kDirectoryEntrySize, name_len + extra_len + comment_len)) {
      throw ZipError("Corrupt central directory: entry out of bounds");
    }
    ZipMember m;
    m.flags = le16(bytes_, pos + 8);
    m.method = le16(bytes_, pos + 10);
    m.crc32 = le32(bytes_, pos + 16);
    m.compressed_size = le32(bytes_, pos + 20);
    m.uncompressed_size = le32(bytes_, pos + 24);
    const std::uint32_t start_disk = le16(bytes_, pos + 34);
    m.local_header_offset = le32(bytes_, pos + 42);
    m.name = std::string(bytes_.substr(pos + kDirectoryEntrySize, name_len));
    // All three flags are taken before any field is replaced, since 0xFFFFFFFF marks a value that
    // was moved to the extra field.
    const bool need_usize = m.uncompressed_size == 0xFFFFFFFFu;
    const bool need_csize = m.compressed_size == 0xFFFFFFFFu;
    const bool need_offset = m.local_header_offset == 0xFFFFFFFFu;
    if (need_usize || need_csize || need_offset) {
      apply_zip64_extra(bytes_.substr(pos + kDirectoryEntrySize + name_len, extra_len), m, need_usize,
                        need_csize, need_offset);
    } else if (start_disk != 0) {
      throw ZipError("Zip archives spanning several disks are not supported");
    }
    // The index is set before the push, while size() is still the new member's position and m
    // still has its name. With duplicate names the later entry wins the lookup, though names()
    // lists both.
    index_[m.name] = members_.size();
    members_.push_back(std::move(m));
    pos += kDirectoryEntrySize + name_len + extra_len + comment_len;
  }
}

std::vector<std::string> ZipArchive::names() const {
  std::vector<std::string> out;
  out.reserve(members_.size());
  for (const auto& m : members_) out.push_back(m.name);
  return out;
}

bool ZipArchive::contains(std::string_view name) const { return index_.count(std::string(name)) > 0; }

const ZipMember& ZipArchive::member(std::string_view name) const {
  const auto it = index_.find(std::string(name));
  if (it == index_.end()) throw ZipMemberNotFoundError("There is no member named " + single_quoted(name) + " in the archive");
  return members_[it->second];
}

std::string_view ZipArchive::member_data(const ZipMember& m) const {
  if (m.flags & (kFlagEncrypted | kFlagStrongEncryption)) {
    throw ZipError("Member " + single_quoted(m.name) + " is encrypted and cannot be read");
  }
  if (m.method != kMethodStored && m.method != kMethodDeflated) {
    throw ZipError("Member " + single_quoted(m.name) + " uses unsupported compression method " + std::to_string(m.method));
  }
  const std::uint64_t off = m.local_header_offset;
  if (!within(bytes_.size(), off, kLocalHeaderSize) || le32(bytes_, static_cast<std::size_t>(off)) != kLocalHeaderSig) {
    throw ZipError("Bad local file header of " + single_quoted(m.name));
  }
  const std::size_t at = static_cast<std::size_t>(off);
  // The lengths come from the local header because its extra field may differ from the one in the
  // directory. With a header at 1000, a name of 24 bytes and no extra field, the data starts at
  // 1000 + 30 + 24 = 1054.
  const std::uint64_t name_len = le16(bytes_, at + 26);
  const std::uint64_t extra_len = le16(bytes_, at + 28);
  // Near the end of the buffer substr() returns fewer bytes, so a cut-off name simply fails to
  // match.
  if (bytes_.substr(at + kLocalHeaderSize, static_cast<std::size_t>(name_len)) != m.name) {
    throw ZipError("Local file header of " + single_quoted(m.name) + " names another member");
  }
  const std::uint64_t data = off + kLocalHeaderSize + name_len + extra_len;
  // The size is the directory's, as a local header may leave its own at zero when the sizes follow
  // the data.
  if (!within(bytes_.size(), data, m.compressed_size)) throw ZipError("Truncated data of " + single_quoted(m.name));
  return bytes_.substr(static_cast<std::size_t>(data), static_cast<std::size_t>(m.compressed_size));
}

// Pieces reach the sink before the final size and CRC checks, so a caller may rely on what it
// received only after this returns normally.
void ZipArchive::read_chunks(const ZipMember& m, const ZipChunkSink& sink, std::uint64_t max_bytes) const {
  const std::string_view data = member_data(m);
  if (m.uncompressed_size > max_bytes) {
    throw ZipError("Member " + single_quoted(m.name) + " declares " + std::to_string(m.uncompressed_size) +
                   " bytes, more than the limit of " + std::to_string(max_bytes));
  }
  const std::uint64_t declared = m.uncompressed_size;
  uLong crc = crc32(0L, Z_NULL, 0);

  if (m.method == kMethodStored) {
    if (m.compressed_size != declared) throw ZipError("Stored member " + single_quoted(m.name) + " has inconsistent sizes");
    // Stored data is passed on in slices of the archive's own bytes, without a buffer between.
    for (std::size_t pos = 0; pos < data.size(); pos += kPieceSize) {
      const std::string_view piece = data.substr(pos, kPieceSize);
      crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
      sink(piece);
    }
  } else {
    InflateStream stream;
    z_stream& zs = stream.zs;
    std::vector<unsigned char> out(kPieceSize);
    const unsigned char* next_in = reinterpret_cast<const unsigned char*>(data.data());
    std::uint64_t in_left = data.size();
    std::uint64_t produced = 0;
    bool ended = false;
    while (!ended) {
      // Input is refilled only when zlib has used up the last part, and in parts because avail_in
      // is narrower than the 64-bit size.
      if (zs.avail_in == 0 && in_left > 0) {
        const uInt n = static_cast<uInt>(std::min<std::uint64_t>(in_left, UINT_MAX / 2));
        zs.next_in = const_cast<Bytef*>(next_in);
        zs.avail_in = n;
        next_in += n;
        in_left -= n;
      }
      // Room for the rest of the declared content, or one probe byte past its end: a stream that
      // still yields data there is longer than declared and is refused right away.
      const std::uint64_t room = declared - produced;
      // For 300000 declared bytes the first call gets room for 262144, a later one for at most the
      // remaining 37856. With nothing left, the one byte also lets inflate run on to its end
      // marker.
      const uInt cap = room == 0 ? 1u : static_cast<uInt>(std::min<std::uint64_t>(room, out.size()));
      zs.next_out = out.data();
      zs.avail_out = cap;
      const int rc = inflate(&zs, Z_NO_FLUSH);
      const std::size_t got = cap - zs.avail_out;
      if (got > room) throw ZipError("Member " + single_quoted(m.name) + " expands beyond its declared size");
      if (rc == Z_STREAM_END) {
        ended = true;
      } else if (rc == Z_BUF_ERROR || (rc == Z_OK && got == 0 && zs.avail_in == 0 && in_left == 0)) {
        // Z_BUF_ERROR only means that this call made no progress. It is fatal just when no input
        // is left; otherwise the loop goes on with more input or fresh output space.
        if (zs.avail_in == 0 && in_left == 0) throw ZipError("Truncated compressed data of " + single_quoted(m.name));
      } else if (rc != Z_OK) {
        throw ZipError("Error while decompressing " + single_quoted(m.name) + ": " + (zs.msg ? zs.msg : "invalid data"));
      }
      if (got > 0) {
        produced += got;
        crc = crc32(crc, out.data(), static_cast<uInt>(got));
        sink(std::string_view(reinterpret_cast<const char*>(out.data()), got));
      }
    }
    // A stream may end properly and still yield too little; too much was already refused inside
    // the loop.
    if (produced != declared) throw ZipError("Member " + single_quoted(m.name) + " is shorter than its declared size");
  }
  // The running value is compared with the directory's CRC-32, cut to 32 bits because uLong may be
  // wider.
  if (static_cast<std::uint32_t>(crc) != m.crc32) throw ZipError("Bad CRC-32 for member " + single_quoted(m.name));
}

std::string ZipArchive::read(const ZipMember& m, std::uint64_t max_bytes) const {
  std::string out;
  // The reservation is capped by max_bytes because read_chunks() refuses an oversized declaration
  // only afterwards.
  out.reserve(static_cast<std::size_t>(std::min(m.uncompressed_size, max_bytes)));
  read_chunks(m, [&](std::string_view piece) { out.append(piece); }, max_bytes);
  return out;
}

}  // namespace excel_importer
