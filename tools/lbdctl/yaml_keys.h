// SPDX-License-Identifier: GPL-2.0-only
// A key given twice in one YAML mapping. yaml-cpp keeps both and a lookup finds the first, so a second
// "mac:" further down a file would be silently ignored; lbdctl's configuration and lbd-sim's scenarios
// reject it instead. Header-only: used by both tools, each with its own yaml-cpp.
#ifndef LBD_YAML_KEYS_H
#define LBD_YAML_KEYS_H

#include <map>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

namespace lbdyaml {

struct DuplicateKey {
    std::string key;
    int firstLine = 0;  // 1-based
    int secondLine = 0;
};

// A key that a mapping anywhere under `n` holds twice: the first such, in the order of its second occurrence.
inline std::optional<DuplicateKey> find_duplicate_key(const YAML::Node &n)
{
    if (n.IsMap()) {
        std::map<std::string, int> seen;
        for (const auto &kv : n) {
            if (kv.first.IsScalar()) {
                int line = kv.first.Mark().line + 1;
                auto [it, fresh] = seen.emplace(kv.first.Scalar(), line);
                if (!fresh)
                    return DuplicateKey{kv.first.Scalar(), it->second, line};
            }
            if (auto d = find_duplicate_key(kv.second))
                return d;
        }
    } else if (n.IsSequence()) {
        for (const auto &e : n)
            if (auto d = find_duplicate_key(e))
                return d;
    }
    return std::nullopt;
}

// "FILE:LINE: "KEY" is given twice (first on line N)", or nothing when every key is unique.
inline std::optional<std::string> duplicate_key_error(const YAML::Node &root, const std::string &file)
{
    auto d = find_duplicate_key(root);
    if (!d)
        return std::nullopt;
    return file + ":" + std::to_string(d->secondLine) + ": \"" + d->key + "\" is given twice (first on line " +
           std::to_string(d->firstLine) + ")";
}

}  // namespace lbdyaml

#endif
