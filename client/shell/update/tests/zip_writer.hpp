/*
 * Builds a whole zip archive in memory from a list of named byte strings. Each member goes to the
 * output as local header, name and data, while its central directory record is gathered in a
 * second string; that string and the end record are appended after the last member. Every header
 * number passes through one little-endian writer.
 */
#pragma once
// A small zip writer for tests: stored or deflated members, no data descriptors.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::shell::testing {

struct ZipMember {
  std::string name;
  std::string bytes;
  bool deflate = true;
};

// Appends the low n bytes of v, lowest first: 0x04034b50 with n = 4 gives 50 4b 03 04. n may be at
// most 4, as v has 32 bits.
inline void put(std::string& out, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

inline std::string deflate_raw(const std::string& in) {
  z_stream zs{};
  // Negative window bits give a raw deflate stream without zlib header or checksum, the form zip
  // members use.
  deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case, so a single Z_FINISH call can take all the input.
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline std::string make_zip(const std::vector<ZipMember>& members) {
  std::string out, central;
  for (const auto& m : members) {
    const std::uint32_t crc = crc32(0L, reinterpret_cast<const Bytef*>(m.bytes.data()),
                                    static_cast<uInt>(m.bytes.size()));
    const std::string data = m.deflate ? deflate_raw(m.bytes) : m.bytes;
    // Taken before the local header is written, because the central record must point at that
    // header's first byte.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    put(out, 0x04034b50, 4);
    put(out, 20, 2);
    put(out, 0, 2);
    put(out, m.deflate ? 8 : 0, 2);
    // Four zero bytes cover two 16-bit fields, time and date.
    put(out, 0, 4);
    put(out, crc, 4);
    put(out, static_cast<std::uint32_t>(data.size()), 4);
    put(out, static_cast<std::uint32_t>(m.bytes.size()), 4);
    put(out, static_cast<std::uint32_t>(m.name.size()), 2);
    put(out, 0, 2);
    out += m.name;
    out += data;

    put(central, 0x02014b50, 4);
    put(central, 20, 2);
    put(central, 20, 2);
    put(central, 0, 2);
    put(central, m.deflate ? 8 : 0, 2);
    put(central, 0, 4);
    put(central, crc, 4);
    put(central, static_cast<std::uint32_t>(data.size()), 4);
    put(central, static_cast<std::uint32_t>(m.bytes.size()), 4);
    put(central, static_cast<std::uint32_t>(m.name.size()), 2);
    put(central, 0, 2);
    put(central, 0, 2);
    put(central, 0, 2);
    put(central, 0, 2);
    put(central, 0, 4);
    put(central, offset, 4);
    central += m.name;
  }
  // The directory starts where the last member ended; the end record repeats this offset so that
  // readers can find it.
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put(out, 0x06054b50, 4);
  put(out, 0, 2);
  put(out, 0, 2);
  put(out, static_cast<std::uint32_t>(members.size()), 2);
  put(out, static_cast<std::uint32_t>(members.size()), 2);
  put(out, static_cast<std::uint32_t>(central.size()), 4);
  put(out, cd_offset, 4);
  put(out, 0, 2);
  return out;
}

}  // namespace kivo::shell::testing
