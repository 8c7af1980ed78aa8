/*
 * Independent helpers for the reference step, with no shared state: ASCII-only case mapping, a
 * suffix test, non-overlapping text replacement, the last path component, joining a folder and a
 * name, and the working folder. Only current_folder can fail, and it throws std::runtime_error
 * carrying the errno text.
 */
#pragma once

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/Files.h"

// Small text and path helpers of the reference step.
namespace genomegate::text {

inline std::string lower(std::string_view text) {
    std::string out(text);
    // Only the ASCII letters A to Z change. Every other byte passes through untouched, including
    // the bytes of multibyte UTF-8, so the result never depends on the locale.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

inline std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

inline bool ends_with(std::string_view text, std::string_view suffix) {
    // The size test comes first so the subtraction below cannot wrap around. An empty suffix
    // always matches.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Every occurrence of a non-empty `from`, left to right, without overlaps.
inline std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t begin = 0;
    // The search resumes after the end of each match, so replace_all("aaa", "aa", "b") gives "ba",
    // not "bb".
    for (auto at = text.find(from); at != std::string_view::npos; at = text.find(from, begin)) {
        out.append(text.substr(begin, at - begin)).append(to);
        begin = at + from.size();
    }
    out.append(text.substr(begin));
    return out;
}

// Last path component ("" for a path ending in "/").
inline std::string base_name(std::string_view path) {
    const auto slash = path.rfind('/');
    // With no slash, the whole path is the name: "ref.fa" gives "ref.fa", and "a/b" gives "b".
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

inline std::string join_path(const std::string& folder, const std::string& name) {
    // "out" and "out/" both give "out/x" for name "x". An empty folder gives the bare name,
    // relative to the working folder.
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

inline std::string current_folder() {
    std::string buffer(4096, '\0');
    // A working folder longer than the 4096-byte buffer makes getcwd fail, so the function throws
    // instead of truncating.
    if (!::getcwd(buffer.data(), buffer.size()))
        throw std::runtime_error("cannot tell the working folder: " + support::errno_text(errno));
    // getcwd ends the path with a NUL, and everything from that NUL on is cut off.
    buffer.resize(buffer.find('\0'));
    return buffer;
}

}  // namespace genomegate::text
