/*
 * Ties a uniquely named directory under the system's temporary folder to an object's lifetime.
 */
#pragma once
// A folder made with mkdtemp for one test, removed with its contents.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testsupport {

class TempFolder {
public:
    explicit TempFolder(const std::string& prefix) {
        // mkdtemp overwrites the six X's in place, so it needs this writable copy.
        std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + std::string(6, 'X');
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    // A copy's destructor would remove the folder while the other object still uses it.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::filesystem::path operator/(const std::string& name) const { return path / name; }
    std::filesystem::path path;
};

} // namespace testsupport
