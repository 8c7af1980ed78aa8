/*
 * String joining helpers: join puts a separator between items, and joined collects one field of
 * each record and joins the values with commas.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/Value.h"

namespace forgedriver {

inline std::string join(const std::vector<std::string>& items, std::string_view separator) {
    // An empty list gives an empty string, and the separator appears only between items, never at
    // either end.
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += separator;
        text += items[i];
    }
    return text;
}

// One field of every lane record, comma separated.
inline std::string joined(const std::vector<support::Dict>& records, const char* key) {
    std::vector<std::string> values;
    for (const support::Dict& record : records) values.push_back(record.at(key).as_text());
    return join(values, ",");
}

}  // namespace forgedriver
