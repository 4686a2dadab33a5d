/*
 * Turns a YAML document into a Configs by walking the yaml-cpp node tree by hand. ParseConfigs
 * loads the text and sends each known top-level key to its group reader. Each group reader uses
 * eachField to pass known keys to setText, setInteger or setBoolean. Those setters apply YAML 1.1
 * scalar rules through yamlInteger and yamlBoolean, and each failure names the line and the
 * group.key of the value. The first failure ends the parse with no Configs; unknown keys and
 * non-scalar keys are skipped.
 */
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "velmorad/config/config.hpp"

namespace velmorad {

// Default-constructed, so every field is empty, zero or false until load() assigns it.
Configs configs;

namespace {

// yaml-cpp marks a plain (unquoted, untagged) scalar with "?", a quoted one with "!".
constexpr std::string_view plainTag = "?";
// Explicit !!int and !!bool tags are accepted alongside the plain tag, so "!!int 10" is an integer
// while a quoted "10" is not.
constexpr std::string_view intTag = "tag:yaml.org,2002:int";
constexpr std::string_view boolTag = "tag:yaml.org,2002:bool";

std::string where(const YAML::Node& node, std::string_view group, std::string_view key) {
    // Marks are zero-based, hence the +1 on the line shown in messages.
    return fmt::format("line {}: {}.{}", node.Mark().line + 1, group, key);
}

std::string kindOf(const YAML::Node& node) {
    switch (node.Type()) {
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Map: return "a mapping";
    // Anything that is not a collection is shown by its quoted text, so a message reads like:
    // cannot read "abc" as a boolean.
    default: return "\"" + node.Scalar() + "\"";
    }
}

// YAML 1.1 integers, with the 1.2 "0o" octal form too: an optional sign, then 0b binary, 0x hexadecimal,
// 0o or a leading 0 octal, or decimal; underscores may follow any digit. Anything else (floats,
// sexagesimal, quoted text) is not an integer.
std::optional<std::int64_t> yamlInteger(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    unsigned base = 10;
    // A lone "0" keeps base 10; "0x1F" becomes base 16 over "1F" and "017" base 8 over "17". The
    // |0x20 folds the prefix letter to lower case, so "0X" and "0B" count too.
    if (s.size() >= 2 && s[0] == '0') {
        char p = static_cast<char>(s[1] | 0x20);
        if (p == 'b' || p == 'x' || p == 'o') {
            base = p == 'b' ? 2 : p == 'x' ? 16 : 8;
            s.remove_prefix(2);
        } else {
            base = 8;
            s.remove_prefix(1);
        }
    }
    // The magnitude may reach 2^63 for a negative number.
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    std::uint64_t n = 0;
    bool digits = false;
    for (char c : s) {
        if (c == '_') {
            if (!digits) return std::nullopt;  // a digit must come first
            continue;
        }
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (char l = static_cast<char>(c | 0x20); l >= 'a' && l <= 'f') d = static_cast<unsigned>(l - 'a' + 10);
        else return std::nullopt;
        // Digits beyond the chosen base fail, so "0b12" and "09" are rejected.
        if (d >= base) return std::nullopt;
        // Refuses a value that would pass limit before computing it. In base 10
        // "9223372036854775807" passes and "9223372036854775808" fails, while
        // "-9223372036854775808" passes because limit is one larger for negatives.
        if (n > (limit - d) / base) return std::nullopt;
        n = n * base + d;
        digits = true;
    }
    // Catches a prefix with no digits after it, such as "0x".
    if (!digits) return std::nullopt;
    // n equals limit only for the most negative value, whose magnitude 2^63 does not fit in int64,
    // so that value is returned directly instead of being negated.
    if (negative) return n == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
    return static_cast<std::int64_t>(n);
}

std::optional<bool> yamlBoolean(std::string_view s) {
    // Only these exact spellings count; mixed case such as "tRUE" is not a boolean.
    static constexpr std::array<std::string_view, 11> yes = {"true", "True", "TRUE", "y",  "Y", "yes",
                                                             "Yes",  "YES",  "on",   "On", "ON"};
    static constexpr std::array<std::string_view, 11> no = {"false", "False", "FALSE", "n",   "N",  "no",
                                                            "No",    "NO",    "off",   "Off", "OFF"};
    for (auto w : yes)
        if (s == w) return true;
    for (auto w : no)
        if (s == w) return false;
    return std::nullopt;
}

// Each setter leaves the field alone for a null value; the caller has already skipped absent keys.
Status setText(std::string& field, const YAML::Node& v, std::string_view group, std::string_view key) {
    if (v.IsNull()) return {};
    // Sequences and mappings are refused; any scalar, quoted or not, is kept as its raw text.
    if (!v.IsScalar()) return fail(errorf("{}: cannot read {} as text", where(v, group, key), kindOf(v)));
    field = v.Scalar();
    return {};
}

Status setInteger(std::int64_t& field, const YAML::Node& v, std::string_view group, std::string_view key) {
    if (v.IsNull()) return {};
    // A quoted scalar carries the "!" tag and is refused even when it looks like a number, so
    // timeout: "5000" is an error.
    if (v.IsScalar() && (v.Tag() == plainTag || v.Tag() == intTag)) {
        if (auto n = yamlInteger(v.Scalar())) {
            field = *n;
            return {};
        }
    }
    return fail(errorf("{}: cannot read {} as a 64-bit integer", where(v, group, key), kindOf(v)));
}

Status setBoolean(bool& field, const YAML::Node& v, std::string_view group, std::string_view key) {
    if (v.IsNull()) return {};
    if (v.IsScalar() && (v.Tag() == plainTag || v.Tag() == boolTag)) {
        if (auto b = yamlBoolean(v.Scalar())) {
            field = *b;
            return {};
        }
    }
    return fail(errorf("{}: cannot read {} as a boolean", where(v, group, key), kindOf(v)));
}

// Walks a group mapping and hands each value whose key the group knows to apply(key, value). Walking in
// document order means a key written twice keeps its last value.
template <class Apply>
Status eachField(const YAML::Node& group, std::string_view name, Apply apply) {
    // A group written with no value, such as "device:" alone, is null and sets nothing.
    if (group.IsNull()) return {};
    if (!group.IsMap()) {
        return fail(errorf("line {}: {}: cannot read {} as a mapping", group.Mark().line + 1, name, kindOf(group)));
    }
    for (const auto& kv : group) {
        if (!kv.first.IsScalar()) continue;
        // Stops at the first failing key. Fields set before it stay set in the caller's struct,
        // but ParseConfigs then drops that Configs.
        if (auto s = apply(kv.first.Scalar(), kv.second); !s) return s;
    }
    return {};
}

Status readDevice(DeviceConfig& c, const YAML::Node& g) {
    return eachField(g, "device", [&](const std::string& k, const YAML::Node& v) -> Status {
        if (k == "vid") return setText(c.VID, v, "device", k);
        if (k == "pid") return setText(c.PID, v, "device", k);
        if (k == "manufacturer") return setText(c.Manufacturer, v, "device", k);
        if (k == "heartbeat") return setInteger(c.HeartBeatInterval, v, "device", k);
        if (k == "timeout") return setInteger(c.Timeout, v, "device", k);
        // Keys not listed here get an empty Status and are ignored.
        return {};
    });
}

Status readService(ServiceConfig& c, const YAML::Node& g) {
    return eachField(g, "service", [&](const std::string& k, const YAML::Node& v) -> Status {
        if (k == "http_port") return setText(c.HttpPort, v, "service", k);
        if (k == "http_cert") return setText(c.TlsCert, v, "service", k);
        if (k == "http_key") return setText(c.TlsKey, v, "service", k);
        if (k == "service_name") return setText(c.ServiceName, v, "service", k);
        if (k == "static_dir") return setText(c.StaticDir, v, "service", k);
        if (k == "dryrun") return setBoolean(c.Dryrun, v, "service", k);
        return {};
    });
}

Status readEnv(Environment& c, const YAML::Node& g) {
    return eachField(g, "env", [&](const std::string& k, const YAML::Node& v) -> Status {
        if (k == "name") return setText(c.Name, v, "env", k);
        if (k == "desc") return setText(c.Desc, v, "env", k);
        if (k == "description") return setText(c.Description, v, "env", k);
        return {};
    });
}

Status readDatabase(DatabaseConfig& c, const YAML::Node& g) {
    return eachField(g, "database", [&](const std::string& k, const YAML::Node& v) -> Status {
        if (k == "db_file") return setText(c.DBFile, v, "database", k);
        if (k == "db_sync_batch_size") return setInteger(c.DBSyncBatchSize, v, "database", k);
        return {};
    });
}

}  // namespace

Result<Configs> ParseConfigs(std::string_view yaml) {
    YAML::Node root;
    try {
        root = YAML::Load(std::string(yaml));
    } catch (const YAML::Exception& e) {
        // A parse error without a position gets only the message; otherwise the zero-based mark is
        // shown one-based.
        if (e.mark.is_null()) return fail(errorf("yaml: {}", e.msg));
        return fail(errorf("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
    }

    Configs out;
    if (root.IsNull()) return out;  // an empty document (or one holding only comments) sets nothing
    if (!root.IsMap()) {
        return fail(errorf("line {}: cannot read {} as the configuration mapping", root.Mark().line + 1, kindOf(root)));
    }
    // Any yaml-cpp exception raised while walking the tree becomes a "yaml:" error without a
    // position.
    try {
        for (const auto& kv : root) {
            if (!kv.first.IsScalar()) continue;
            const std::string& k = kv.first.Scalar();
            Status s;
            // A group key written twice is read twice into the same struct, so later values
            // override earlier ones field by field.
            if (k == "device") s = readDevice(out.Device, kv.second);
            else if (k == "service") s = readService(out.Service, kv.second);
            else if (k == "env") s = readEnv(out.Env, kv.second);
            else if (k == "database") s = readDatabase(out.Database, kv.second);
            if (!s) return fail(std::move(s.error()));
        }
    } catch (const YAML::Exception& e) {
        return fail(errorf("yaml: {}", e.msg));
    }
    return out;
}

}  // namespace velmorad
