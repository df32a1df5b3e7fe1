// qvn_pack [--format 1|2] <folder> <output>
//
// Writes every regular file below <folder> into one web asset pack: the table sorted by name
// (byte order, "/" as the separator), each entry's bytes right after the previous one's, and
// the MIME type chosen by the file's extension. Format 2 (the default) stores the data area as
// one raw DEFLATE stream; format 1 stores it raw after the table. The output is written to a
// temporary file beside it and renamed, so a failed run never leaves a half-written pack.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One file to pack: its path relative to the folder with '/' separators, its MIME type (empty when
// the extension is not in the table) and its whole contents.
struct InputFile {
  std::string name;
  std::string mime;
  std::vector<uint8_t> bytes;
};

std::string MimeFor(const std::string& name) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},       {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},   {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},         {".json", "application/json"},
      {".map", "application/json"},                {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},                   {".png", "image/png"},
      {".jpg", "image/jpeg"},                      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                       {".webp", "image/webp"},
      {".ico", "image/x-icon"},                    {".woff", "font/woff"},
      {".woff2", "font/woff2"},                    {".ttf", "font/ttf"},
      {".otf", "font/otf"},                        {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"}, {".xml", "application/xml"},
      {".mp4", "video/mp4"},                       {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},                      {".wav", "audio/wav"},
  };
  // An extension counts only when the last dot lies in the final name part: for "a.b/c" the dot at
  // 1 comes before the slash at 3, so there is no type; for "img/Logo.PNG" the extension ".PNG" is
  // lowercased to ".png" and gives image/png.
  size_t dot = name.find_last_of('.');
  size_t slash = name.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? std::string() : it->second;
}

// Every number in the pack is little-endian: PutU16 of 0x1234 appends 0x34, then 0x12.
void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reading stops at end of file, and only badbit counts as failure, so hitting the end is not an
// error.
bool ReadFile(const fs::path& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool Collect(const fs::path& root, std::vector<InputFile>& files, std::string& error) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec);
  if (ec) {
    error = "cannot read folder " + root.string() + ": " + ec.message();
    return false;
  }
  // An error while advancing ends the walk and is reported after the loop; an entry whose type
  // cannot be read is skipped like any other entry that is not a regular file.
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec)) continue;
    InputFile f;
    f.name = fs::relative(it->path(), root, ec).generic_string();
    if (ec) break;
    // The table stores each name length in 16 bits, so a longer name is refused rather than cut.
    if (f.name.size() > 0xFFFF) {
      error = "name too long: " + f.name;
      return false;
    }
    f.mime = MimeFor(f.name);
    if (!ReadFile(it->path(), f.bytes)) {
      error = "cannot read " + it->path().string();
      return false;
    }
    files.push_back(std::move(f));
  }
  if (ec) {
    error = "cannot walk folder " + root.string() + ": " + ec.message();
    return false;
  }
  // Names compare as std::string bytes, so "Z.css" sorts before "a.css", and the table order does
  // not depend on the order of the walk.
  std::sort(files.begin(), files.end(), [](const InputFile& a, const InputFile& b) { return a.name < b.name; });
  return true;
}

bool RawDeflate(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  z_stream zs{};
  // A negative window size gives raw DEFLATE with no zlib header or checksum; best compression and
  // memory level 9 favour size over speed.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // The bound is only a first size for the buffer; the loop doubles it whenever it fills.
  out.resize(deflateBound(&zs, in.size()));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.next_out = out.data();
  // Fed in pieces so inputs beyond 4 GiB fit zlib's 32-bit counters.
  size_t fed = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (zs.avail_in == 0) {
      // Up to 1 GiB is handed over each time the input runs dry, and fed counts what has been
      // given, so Z_FINISH is asked for only once the last piece is in.
      size_t chunk = std::min<size_t>(in.size() - fed, 1u << 30);
      zs.avail_in = static_cast<uInt>(chunk);
      fed += chunk;
    }
    size_t done = static_cast<size_t>(zs.next_out - out.data());
    // When the output is full it is doubled and next_out is set again, because resize may move the
    // buffer.
    if (done == out.size()) {
      out.resize(done * 2);
      zs.next_out = out.data() + done;
    }
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - done, 1u << 30));
    // Any return other than Z_OK ends the loop, and only Z_STREAM_END counts as success.
    rc = deflate(&zs, fed == in.size() ? Z_FINISH : Z_NO_FLUSH);
  }
  out.resize(static_cast<size_t>(zs.next_out - out.data()));
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

bool BuildPack(const std::vector<InputFile>& files, int format, std::vector<uint8_t>& pack) {
  // The header is the 8-byte magic, whose last byte is the format digit, then the format, a zero
  // word and the entry count as 32-bit numbers. Format 2 adds the 64-bit total of the uncompressed
  // data, so the header is 20 or 28 bytes.
  pack = {'Q', 'V', 'N', 'P', 'A', 'C', 'K', static_cast<uint8_t>('0' + format)};
  PutU32(pack, static_cast<uint32_t>(format));
  PutU32(pack, 0);  // reserved
  PutU32(pack, static_cast<uint32_t>(files.size()));
  uint64_t dataSize = 0;
  for (const auto& f : files) dataSize += f.bytes.size();
  if (format == 2) PutU64(pack, dataSize);

  size_t tableSize = 0;
  // Each table entry is a 16-bit name length, the name, a 16-bit MIME length, the MIME and two
  // 64-bit numbers. For example, "a.js" with "text/javascript; charset=utf-8" (30 bytes) takes
  // 2+4+2+30+16 = 54 bytes.
  for (const auto& f : files) tableSize += 2 + f.name.size() + 2 + f.mime.size() + 16;
  // Format 1 offsets count from the start of the file, format 2 from the inflated data.
  uint64_t offset = format == 1 ? pack.size() + tableSize : 0;
  for (const auto& f : files) {
    PutU16(pack, static_cast<uint16_t>(f.name.size()));
    pack.insert(pack.end(), f.name.begin(), f.name.end());
    PutU16(pack, static_cast<uint16_t>(f.mime.size()));
    pack.insert(pack.end(), f.mime.begin(), f.mime.end());
    // With format 1 and a single 54-byte entry, that file's offset is 20 + 54 = 74. In format 2
    // the first offset is 0, and each later one adds the size of the file before it.
    PutU64(pack, offset);
    PutU64(pack, f.bytes.size());
    offset += f.bytes.size();
  }
  std::vector<uint8_t> data;
  data.reserve(dataSize);
  for (const auto& f : files) data.insert(data.end(), f.bytes.begin(), f.bytes.end());
  if (format == 1) {
    pack.insert(pack.end(), data.begin(), data.end());
    return true;
  }
  // With no data, format 2 ends right after the table, with no DEFLATE stream at all.
  if (dataSize == 0) return true;
  std::vector<uint8_t> packed;
  if (!RawDeflate(data, packed)) return false;
  pack.insert(pack.end(), packed.begin(), packed.end());
  return true;
}

// The temporary file is the output path plus ".tmp", and the rename puts it in place of any
// existing output.
bool WriteAtomically(const fs::path& out, const std::vector<uint8_t>& bytes) {
  fs::path tmp = out;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    f.close();
    // Checking the stream after close also catches errors that appear only when buffered data is
    // flushed.
    if (!f) {
      std::error_code ec;
      fs::remove(tmp, ec);
      return false;
    }
  }
  std::error_code ec;
  fs::rename(tmp, out, ec);
  return !ec;
}

int Usage() {
  std::fprintf(stderr, "usage: qvn_pack [--format 1|2] <folder> <output>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int format = 2;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    // A --format given last has no value, so it falls through and is kept as a plain argument.
    if (std::strcmp(argv[i], "--format") == 0 && i + 1 < argc) {
      std::string v = argv[++i];
      if (v != "1" && v != "2") return Usage();
      format = v[0] - '0';
    } else {
      args.push_back(argv[i]);
    }
  }
  // Usage errors exit with 2, and failures of the work itself exit with 1.
  if (args.size() != 2) return Usage();

  std::vector<InputFile> files;
  std::string error;
  if (!Collect(args[0], files, error)) {
    std::fprintf(stderr, "qvn_pack: %s\n", error.c_str());
    return 1;
  }
  std::vector<uint8_t> pack;
  if (!BuildPack(files, format, pack)) {
    std::fprintf(stderr, "qvn_pack: compression failed\n");
    return 1;
  }
  if (!WriteAtomically(args[1], pack)) {
    std::fprintf(stderr, "qvn_pack: cannot write %s\n", args[1].c_str());
    return 1;
  }
  return 0;
}
