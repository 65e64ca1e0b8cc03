// Build step: turns the web files into one C++ source holding each as a gzip stream, sorted by
// asset name. Runs on the build machine only.
//
//   tb-embed-gen MANIFEST OUT.cpp
//
// Each manifest line is "name<TAB>how<TAB>path[<TAB>path2]"; `how` is
//   copy    the file as it is
//   base64  the file as one line of standard base64, no line end
//   css     a library style sheet whose font and image references are moved under /static/
//   script  the file with "@SAMPLE_LABEL_EPL2@" replaced by the base64 of path2
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string base64(const std::string& in) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16U) |
                           (static_cast<unsigned char>(in[i + 1]) << 8U) |
                           static_cast<unsigned char>(in[i + 2]);
        out += kAlphabet[(v >> 18U) & 63U];
        out += kAlphabet[(v >> 12U) & 63U];
        out += kAlphabet[(v >> 6U) & 63U];
        out += kAlphabet[v & 63U];
    }
    if (i < in.size()) {
        unsigned v = static_cast<unsigned>(static_cast<unsigned char>(in[i])) << 16U;
        if (i + 1 < in.size()) {
            v |= static_cast<unsigned>(static_cast<unsigned char>(in[i + 1])) << 8U;
        }
        out += kAlphabet[(v >> 18U) & 63U];
        out += kAlphabet[(v >> 12U) & 63U];
        out += i + 1 < in.size() ? kAlphabet[(v >> 6U) & 63U] : '=';
        out += '=';
    }
    return out;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos;
         at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
}

// The pages serve every file flat under /static/; the library style sheets expect folders.
// Bootstrap 3 lists a WOFF2 font that is not among the built-in files: browsers would ask for it
// first and get a 404, so it goes. Source maps are not shipped either.
std::string rewriteCss(std::string css) {
    replaceAll(css, "url(../fonts/glyphicons-halflings-regular.woff2) format('woff2'),", "");
    replaceAll(css, "url(../fonts/", "url(/static/");
    replaceAll(css, "url(\"../img/", "url(\"/static/");
    replaceAll(css, "url(../img/", "url(/static/");
    const auto map = css.find("/*# sourceMappingURL=");
    if (map != std::string::npos) {
        css.erase(map, css.find("*/", map) + 2 - map);
    }
    return css;
}

std::string gzip(const std::string& in) {
    z_stream z{};
    // 15 + 16: a gzip wrapper; its header carries no name and a zero time, so builds repeat.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));  // NOLINT
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());  // NOLINT
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) {
        throw std::runtime_error("deflate failed");
    }
    return out;
}

struct Entry {
    std::string Name;
    std::string Bytes;  // gzip
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: tb-embed-gen MANIFEST OUT.cpp\n";
        return 2;
    }
    try {
        std::vector<Entry> entries;
        std::istringstream manifest(readFile(argv[1]));
        for (std::string line; std::getline(manifest, line);) {
            if (line.empty()) {
                continue;
            }
            std::vector<std::string> f;
            std::istringstream cols(line);
            for (std::string col; std::getline(cols, col, '\t');) {
                f.push_back(col);
            }
            if (f.size() < 3) {
                throw std::runtime_error("bad manifest line: " + line);
            }
            std::string content = readFile(f[2]);
            if (f[1] == "base64") {
                content = base64(content);
            } else if (f[1] == "css") {
                content = rewriteCss(content);
            } else if (f[1] == "script") {
                if (f.size() < 4) {
                    throw std::runtime_error("script needs the sample label: " + line);
                }
                replaceAll(content, "@SAMPLE_LABEL_EPL2@", base64(readFile(f[3])));
            } else if (f[1] != "copy") {
                throw std::runtime_error("unknown kind: " + f[1]);
            }
            entries.push_back({f[0], gzip(content)});
        }
        std::sort(entries.begin(), entries.end(),
                  [](const Entry& a, const Entry& b) { return a.Name < b.Name; });

        std::ostringstream out;
        out << "// Generated by tb-embed-gen from the web files; do not edit.\n"
               "#include \"embed/assets_table.hpp\"\n\nnamespace tb::embed::detail {\nnamespace "
               "{\n";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            out << "const unsigned char kData" << i << "[] = {";
            for (std::size_t j = 0; j < entries[i].Bytes.size(); ++j) {
                out << (j % 24 == 0 ? "\n" : "")
                    << static_cast<unsigned>(static_cast<unsigned char>(entries[i].Bytes[j]))
                    << ',';
            }
            out << "\n};\n";
        }
        out << "}  // namespace\n\nconst std::array<AssetBlob, " << entries.size()
            << "> kAssets{{\n";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            out << "    {\"" << entries[i].Name << "\", kData" << i << ", sizeof kData" << i
                << "},\n";
        }
        out << "}};\n\nstd::span<const AssetBlob> Assets() { return kAssets; }\n\n"
               "}  // namespace tb::embed::detail\n";
        std::ofstream file(argv[2], std::ios::binary);
        file << out.str();
        if (!file) {
            throw std::runtime_error(std::string("cannot write ") + argv[2]);
        }
    } catch (const std::exception& e) {
        std::cerr << "tb-embed-gen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
