// ostrel-embed-assets FOLDER OUTPUT.cpp [REQUEST_PATH=FILE ...]
//
// Writes a C++ source defining `ostrel::desktop::embedded_assets()`: every regular file below
// FOLDER, keyed by its request path ("/" + its path relative to FOLDER), and each FILE named
// after the folder under its REQUEST_PATH (a file the build takes from elsewhere, such as a
// package's font), compressed as one Brotli
// stream at the highest quality, sorted by path; and the hash source "'sha256-<base64>'" of
// each script file (".js", ".mjs"), sorted by its text. Paths are written as the files name them,
// so the table is the same on every machine for the same folder. The output is written only
// when it changed, so an unchanged folder does not rebuild what embeds it.

#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/codecs.hpp"
#include "crypto/sha256.hpp"

namespace fs = std::filesystem;
using ostrel::Bytes;

namespace {

struct File {
  std::string path;  // request path
  Bytes content;
  Bytes stream;
};

bool read_file(const fs::path& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool compress(const Bytes& input, Bytes& out) {
  out.resize(BrotliEncoderMaxCompressedSize(input.size()));
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                             input.data(), &size, out.data())) {
    return false;
  }
  out.resize(size);
  return true;
}

// Reads and compresses one file into `files` under `request_path`.
bool add_file(const fs::path& source, std::string request_path, std::vector<File>& files) {
  File file;
  file.path = std::move(request_path);
  if (!read_file(source, file.content) || !compress(file.content, file.stream)) {
    std::cerr << "ostrel-embed-assets: cannot read or compress " << source << "\n";
    return false;
  }
  files.push_back(std::move(file));
  return true;
}

bool is_script(const std::string& path) {
  return path.ends_with(".js") || path.ends_with(".mjs");
}

// A C++ string literal for a request path: printable ASCII as it is, everything else escaped.
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out += escaped;
    }
  }
  return out + "\"";
}

std::string generate(const std::vector<File>& files, const std::vector<std::string>& hashes) {
  std::ostringstream out;
  out << "// Written by ostrel-embed-assets; do not edit.\n"
         "#include \"desktop/assets.hpp\"\n\n"
         "namespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "// " << files[i].path << "\n";
    out << "const unsigned char stream_" << i << "[] = {";
    const Bytes& s = files[i].stream;
    for (std::size_t b = 0; b < s.size(); ++b) {
      out << (b % 24 == 0 ? "\n    " : "") << static_cast<unsigned>(s[b]) << ',';
    }
    out << "\n};\n";
  }
  out << "\nconst ostrel::desktop::EmbeddedAsset entries[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "    {" << literal(files[i].path) << ", {stream_" << i << ", sizeof stream_" << i << "}, "
        << files[i].content.size() << "},\n";
  }
  if (files.empty()) out << "    {},\n";  // a C++ array cannot be empty; the span below leaves it out
  out << "};\n\nconst std::string_view scripts[] = {\n";
  for (const std::string& h : hashes) out << "    " << literal(h) << ",\n";
  if (hashes.empty()) out << "    {},\n";
  out << "};\n\n}  // namespace\n\n"
         "namespace ostrel::desktop {\n\n"
         "const AssetTable& embedded_assets() {\n"
         "  static const AssetTable table{std::span(entries, "
      << files.size() << "), std::span(scripts, " << hashes.size()
      << ")};\n"
         "  return table;\n"
         "}\n\n"
         "}  // namespace ostrel::desktop\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: ostrel-embed-assets FOLDER OUTPUT.cpp [REQUEST_PATH=FILE ...]\n";
    return 2;
  }
  const fs::path folder = argv[1];
  const fs::path output = argv[2];
  std::vector<File> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    if (!add_file(it->path(), "/" + it->path().lexically_relative(folder).generic_string(), files)) return 1;
  }
  if (ec) {
    std::cerr << "ostrel-embed-assets: " << folder << ": " << ec.message() << "\n";
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    const std::string_view extra = argv[i];
    const std::size_t equals = extra.find('=');
    if (!extra.starts_with('/') || equals == std::string_view::npos) {
      std::cerr << "ostrel-embed-assets: " << extra << " is not REQUEST_PATH=FILE\n";
      return 2;
    }
    if (!add_file(fs::path(extra.substr(equals + 1)), std::string(extra.substr(0, equals)), files)) return 1;
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  const auto twice =
      std::adjacent_find(files.begin(), files.end(), [](const File& a, const File& b) { return a.path == b.path; });
  if (twice != files.end()) {
    std::cerr << "ostrel-embed-assets: two files for " << twice->path << "\n";
    return 2;
  }

  std::vector<std::string> hashes;
  for (const File& f : files) {
    if (is_script(f.path)) {
      hashes.push_back("'sha256-" + ostrel::base::base64_encode(ostrel::crypto::sha256(f.content)) + "'");
    }
  }
  std::sort(hashes.begin(), hashes.end());

  const std::string text = generate(files, hashes);
  Bytes existing;
  if (read_file(output, existing) && std::string(existing.begin(), existing.end()) == text) return 0;
  const fs::path temporary = output.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::cerr << "ostrel-embed-assets: cannot write " << temporary << "\n";
      return 1;
    }
  }
  fs::rename(temporary, output, ec);
  if (ec) {
    std::cerr << "ostrel-embed-assets: " << output << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
