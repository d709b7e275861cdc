#pragma once
// A read-only zip archive over bytes held in memory: the central directory is parsed by hand,
// members are inflated with zlib and checked against their CRC-32.
//
// Only what a workbook needs: stored and deflated members, Zip64 sizes and offsets, one disk.
// Encrypted members, other compression methods and split archives are refused.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ledger_backend/common/errors.h"

namespace excel_importer {

// The archive is not a zip file, is damaged, or holds a member this reader cannot expand
// (encrypted, unknown method, wrong size or checksum). Not a value error: the user's input is
// not "wrong", the file is unreadable.
class ZipError : public common::LedgerError {
 public:
  using LedgerError::LedgerError;
};

// A member looked up by name is not in the archive.
class ZipMemberNotFoundError : public ZipError {
 public:
  using ZipError::ZipError;
};

// One entry of the central directory.
struct ZipMember {
  std::string name;  // raw bytes of the stored name, compared exactly
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;  // the declared size
  std::uint64_t local_header_offset = 0;
};

// Receives consecutive pieces of a member's content.
using ZipChunkSink = std::function<void(std::string_view piece)>;

class ZipArchive {
 public:
  // Parses the central directory of `bytes`; the bytes must outlive the archive.
  // Throws ZipError when they are no single-disk zip archive.
  explicit ZipArchive(std::string_view bytes);

  // Member names in directory order.
  std::vector<std::string> names() const;
  bool contains(std::string_view name) const;
  // Throws ZipMemberNotFoundError. When a name occurs twice the later entry answers.
  const ZipMember& member(std::string_view name) const;

  // Expands `member` and hands its content to `sink` in pieces, in order. Expansion stops with
  // a ZipError as soon as the content would exceed the declared size or `max_bytes`, whatever the
  // compressed stream claims; a short stream, damaged data or a CRC mismatch also throw ZipError
  // (the CRC is checked after the last piece). Exceptions thrown by `sink` pass through.
  void read_chunks(const ZipMember& member, const ZipChunkSink& sink, std::uint64_t max_bytes) const;

  // The whole expanded content (same checks).
  std::string read(const ZipMember& member, std::uint64_t max_bytes) const;

 private:
  std::string_view member_data(const ZipMember& member) const;

  std::string_view bytes_;
  std::vector<ZipMember> members_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace excel_importer
