#pragma once
// Building a special updater: a copy of the program with a package appended
// that carries one firmware file and the build entry.

#include <cstdint>
#include <span>
#include <string>

// The keys tried against a firmware name, in order; the list ends with 0.
std::span<const uint16_t> BuilderKeyList();

struct UpdaterBuild {
    bool created = false;
    std::string errorBox;     // shown in an "Error" box; empty when none
    std::string infoLine;     // "UPLOADER succesfully created" / "...wasn't succesfully created !!!"
    std::string acceptedKeys; // "0x%04x(%s) " per accepting key
    std::string outputPath;
};

// The output path for a firmware path ("_uploader.exe", "_Al_box_uploader.exe", ...).
std::string UpdaterOutputPath(const std::string& firmwarePath);
// The builder's own test of the version mark at the start of a firmware name.
bool HasBuilderVersionMark(const std::string& firmwareName);

// waits: the pauses around writing the copy (2500 ms and 100 ms); tests may shorten them.
UpdaterBuild BuildUpdater(const std::string& firmwarePath, const std::string& ownPath, const std::string& buildMark,
                          int waitAfterCopyMs = 2500, int waitBeforeCheckMs = 100);

// The bytes the operator window carries and the builder looks for in the
// program it copies; assembled at run time, so that no program holding the
// builder carries them itself.
const std::string& WindowProgramMark();

// The build mark a program takes from its own file name: the first seven
// characters when six digits and, at the eighth place, "_" begin the name;
// "010101@" otherwise.
std::string BuildMarkOfProgram(const std::string& programPath);
