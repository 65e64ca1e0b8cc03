/*
 * Converts between Bitmap and rows of text and loads fixture files, so the zpl tests can state
 * images as readable strings. FromRows and ToRows are inverses for rows of '#' and '.'. Fixture
 * finds its files relative to this header's own source path, not the working directory.
 * FixtureRows splits a fixture into such rows.
 */
#pragma once
// Bitmaps written as text for the zpl tests: one string per row, '#' black, anything else white.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zpl/bitmap.hpp"

namespace tb::zpl::test {

// The width comes from the first row, so every row must be at least that long; no rows gives a 0 x
// 0 bitmap.
inline Bitmap FromRows(const std::vector<std::string>& rows) {
    Bitmap b(rows.empty() ? 0 : static_cast<int>(rows[0].size()), static_cast<int>(rows.size()));
    for (int y = 0; y < b.Height(); ++y) {
        for (int x = 0; x < b.Width(); ++x) {
            b.Set(x, y, rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] == '#');
        }
    }
    return b;
}

inline std::vector<std::string> ToRows(const Bitmap& b) {
    std::vector<std::string> rows;
    for (int y = 0; y < b.Height(); ++y) {
        std::string row;
        for (int x = 0; x < b.Width(); ++x) {
            row.push_back(b.Black(x, y) ? '#' : '.');
        }
        rows.push_back(row);
    }
    return rows;
}

// A file of tests/testdata/zpl/, whole.
inline std::string Fixture(const std::string& name) {
    const auto path =
        std::filesystem::path(__FILE__).parent_path() / ".." / "testdata" / "zpl" / name;
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::string> FixtureRows(const std::string& name) {
    std::vector<std::string> rows;
    std::string text = Fixture(name);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        rows.push_back(text.substr(at, end - at));
        // When no newline follows, the rest is the last row, so a final newline adds no empty row.
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return rows;
}

}  // namespace tb::zpl::test
