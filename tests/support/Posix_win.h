#pragma once
// The few POSIX calls of the tests' support, for their Windows build (given
// to the compiler with -include there).

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <random>
#include <string>
#include <string_view>

#include <direct.h>

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && std::getenv(name)) return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

// A path's c_str() is wide on Windows.
inline int setenv(const char* name, const wchar_t* value, int overwrite) {
    const std::wstring wideName(name, name + std::char_traits<char>::length(name));
    if (!overwrite && _wgetenv(wideName.c_str())) return 0;
    return _wputenv_s(wideName.c_str(), value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

inline char* mkdtemp(char* pattern) {
    const size_t length = std::char_traits<char>::length(pattern);
    // The last six characters are the ones replaced, and must all be 'X'.
    if (length < 6 || std::string_view(pattern + length - 6).find_first_not_of('X') != std::string_view::npos) {
        errno = EINVAL;
        return nullptr;
    }
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937 pick(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (size_t i = length - 6; i < length; ++i) pattern[i] = letters[pick() % (sizeof letters - 1)];
        if (_mkdir(pattern) == 0) return pattern;
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}
