// Build-time tool: packs a built web site into one brotli blob and an index,
// plus an assembler file that links both into the program with .incbin.
//
//   asset_pack <site-dir> <out-dir> <symbol-prefix>
//
// Outputs in <out-dir>: assets.blob, assets.index, assets.S, assets.manifest.
// The manifest (paths, sizes, modification times) lets an unchanged site skip
// the slow compression step; files are only rewritten when their bytes differ,
// so an unchanged site never relinks the program.
//
// Index layout (little-endian): "DVAT", u32 count, then per entry
// u32 key length, u64 offset into the blob, u64 compressed size, key bytes.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// Writes only when the content changed, so build tools see an unchanged output.
void write_if_changed(const fs::path& path, const std::string& bytes) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
        try {
            if (read_file(path) == bytes) return;
        } catch (const std::exception&) {
        }
    }
    fs::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, path);
}

std::string compress(const std::string& input) {
    size_t size = BrotliEncoderMaxCompressedSize(input.size());
    if (size == 0) size = input.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                               reinterpret_cast<const uint8_t*>(input.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(size);
    return out;
}

void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Quotes a path for the assembler's string syntax.
std::string asm_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: asset_pack <site-dir> <out-dir> <symbol-prefix>\n";
        return 2;
    }
    try {
        const fs::path site = fs::absolute(argv[1]);
        const fs::path out_dir = fs::absolute(argv[2]);
        const std::string prefix = argv[3];
        if (!fs::is_directory(site)) throw std::runtime_error("no such site folder: " + site.string());
        fs::create_directories(out_dir);

        std::vector<std::pair<std::string, fs::path>> files;  // key, path
        for (const auto& entry : fs::recursive_directory_iterator(site)) {
            if (!entry.is_regular_file()) continue;
            std::string key = "/" + fs::relative(entry.path(), site).generic_string();
            files.emplace_back(std::move(key), entry.path());
        }
        std::sort(files.begin(), files.end());

        std::string manifest;
        for (const auto& [key, path] : files) {
            manifest += key + "\t" + std::to_string(fs::file_size(path)) + "\t" +
                        std::to_string(fs::last_write_time(path).time_since_epoch().count()) + "\n";
        }
        const fs::path manifest_path = out_dir / "assets.manifest";
        const fs::path blob_path = out_dir / "assets.blob";
        const fs::path index_path = out_dir / "assets.index";
        const fs::path asm_path = out_dir / "assets.S";
        bool fresh = fs::exists(blob_path) && fs::exists(index_path) && fs::exists(asm_path) &&
                     fs::exists(manifest_path) && read_file(manifest_path) == manifest;

        if (!fresh) {
            std::string blob;
            std::string index = "DVAT";
            put_u32(index, static_cast<uint32_t>(files.size()));
            for (const auto& [key, path] : files) {
                const std::string packed = compress(read_file(path));
                put_u32(index, static_cast<uint32_t>(key.size()));
                put_u64(index, blob.size());
                put_u64(index, packed.size());
                index += key;
                blob += packed;
            }
            write_if_changed(blob_path, blob);
            write_if_changed(index_path, index);
            write_if_changed(manifest_path, manifest);
        }

        std::string assembly;
        for (const auto& [name, path] :
             {std::pair{std::string("blob"), blob_path}, {std::string("index"), index_path}}) {
            const std::string sym = prefix + "_" + name;
            assembly += "  .section .rodata." + sym + ",\"a\"\n  .balign 16\n  .global " + sym + "\n  .global " + sym +
                        "_end\n" + sym + ":\n  .incbin " + asm_string(path.string()) + "\n" + sym +
                        "_end:\n  .byte 0\n";
        }
        assembly += "  .section .note.GNU-stack,\"\",@progbits\n";
        write_if_changed(asm_path, assembly);
        std::cout << "asset_pack: " << files.size() << " files from " << site.string() << (fresh ? " (unchanged)" : "")
                  << "\n";
    } catch (const std::exception& e) {
        std::cerr << "asset_pack: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
