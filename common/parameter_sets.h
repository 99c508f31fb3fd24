// Named parameter sets: typed values of one ini section with defaults and limits (o_cfg).
//
// Only the ini form is built. The registry form of the original design (root key, key name,
// expandable strings) has no Linux counterpart and no program uses it: useRegistry stays false
// and values of kind 2 only exist when a caller puts them in (they are never written to a file).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One value of a set.
struct o_cfgObj {
    enum : uint8_t { kindStr = 1, kindExpandStr = 2, kindInt = 3 };
    uint8_t kind = kindStr;
    std::string str;
    int32_t num = 0;
};

// Names (lower-cased, Latin and Cyrillic) with their owned values, in insertion order.
class o_CfgObjList {
public:
    // The value, or nullptr. lastMissing says whether the name was missing.
    const o_cfgObj* find(std::string_view name);
    // The value as an integer: integers as they are, strings when they are plain decimal
    // int32. False (lastMissing set) when the name is missing or cannot be read as an integer.
    bool getInt(std::string_view name, int32_t& value);
    // The value as text: strings as they are, integers in decimal, another kind as
    // "? тип с кодом " + kind. False (lastMissing set) when the name is missing.
    bool getStr(std::string_view name, std::string& value);
    void setStr(std::string_view name, std::string_view value, uint8_t kind = o_cfgObj::kindStr);
    void setInt(std::string_view name, int32_t value);
    bool remove(std::string_view name);
    void clear() { items_.clear(); }
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const std::string& name(size_t i) const { return items_[i].first; }
    const o_cfgObj& value(size_t i) const { return *items_[i].second; }

    // Whether the last lookup found no value of the requested type.
    bool lastMissing = false;

private:
    o_cfgObj* findItem(const std::string& lowerName);
    std::vector<std::pair<std::string, std::unique_ptr<o_cfgObj>>> items_;
};

class o_cfg {
public:
    // Loads at once. An empty iniPath means the program's ini file.
    o_cfg(std::string iniPath, std::string keyName);
    virtual ~o_cfg() = default;

    // From the values, else from the defaults (defaultUsed set); "" when in neither.
    virtual std::string getStr(const std::string& name);
    // From the values (a string must be plain decimal), else the default (defaultUsed set),
    // else 0; then capped by a smaller maximum and raised to a larger minimum (the minimum
    // wins when they cross).
    virtual int32_t getInt(const std::string& name);
    virtual void setIniPath(const std::string& path);
    // Reads the section; false when it does not exist (the values are then kept). Plain decimal
    // int32 texts become integers, names are lower-cased.
    virtual bool load();
    // Writes the author stamp, then replaces the section by the values (kind 2 is skipped).
    virtual bool save(std::string* errorText = nullptr);

    // Nothing when the name already holds that integer; otherwise sets it and marks modified.
    void setInt(const std::string& name, int32_t value);
    // The same for a string value.
    void setStr(const std::string& name, const std::string& value);
    // The ini file in use (the program's ini when none was given).
    std::string effectiveIniPath() const;

    bool modified = false;
    bool lastMissing = false;
    std::string keyName;
    bool useRegistry = false;  // the registry form is not built
    bool useIni = true;
    std::string iniPath;
    o_CfgObjList values, defaults, maximums, minimums;
    bool defaultUsed = false;
};

// The author line that names the section of the set stamp, and its key.
inline constexpr const char* kCfgAuthorSection = "TQM, Lab 7, Vorna";
inline constexpr const char* kCfgStampKey = "updated using lw_cfg";
