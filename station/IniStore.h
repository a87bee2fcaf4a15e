#pragma once
// Settings files as the window has always written them: "[SECTION]" lines
// and "Key=value" lines, values in the escaping of Qt's INI format. Reading
// and writing keep every other section, key and line of the file as it was.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class IniStore {
public:
    explicit IniStore(std::filesystem::path file) : file(std::move(file)) {}

    // Reads the file; a missing file is an empty store. False when the file
    // is there but cannot be read (or is no regular file).
    bool Load();
    // Writes the file whole or not at all. A link is replaced, not followed;
    // anything but a regular file is left alone (false).
    bool Save() const;

    std::optional<std::string> Value(const std::string& section, const std::string& key) const;
    void Set(const std::string& section, const std::string& key, const std::string& value);

    const std::filesystem::path& File() const { return file; }
    // Takes another file's settings as its own; they are saved to this
    // store's file. False when that file is there but cannot be read.
    bool LoadFrom(const std::filesystem::path& other);

    // The escaping of one value, both ways.
    static std::string Escape(const std::string& value);
    static std::string Unescape(const std::string& raw);

private:
    struct Line {
        std::string text;    // as read, or as made by Set
        std::string section; // the section it belongs to
        std::string key;     // empty: not a key line
    };
    std::filesystem::path file;
    std::vector<Line> lines;
};
