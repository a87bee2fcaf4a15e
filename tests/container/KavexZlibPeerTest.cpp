// Cross-check of the stored streams, and of the seal's digest, with an
// independent zlib and SHA-256 user (Python).

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PackageBlock.h"
#include "PackageTestSupport.h"
#include "container/Kavex.h"

namespace {

using namespace pkgtest;

// Joins the script and its arguments into one shell line, each wrapped in single quotes, so
// neither the code nor a path may contain a single quote; the scripts here quote with double
// quotes for that reason. An uncaught Python exception or a failed assert ends with a non-zero
// status and so comes back as false.
bool RunPython(const std::string& code, const std::vector<fs::path>& args) {
    std::string command = "python3 -c '" + code + "'";
    for (const fs::path& a : args) command += " '" + a.string() + "'";
    return std::system(command.c_str()) == 0;
}

// Each takes pairs of arguments: input file, output file.
const char* const Inflate = "import sys,zlib\n"
                            "for i in range(1, len(sys.argv), 2):\n"
                            "    open(sys.argv[i+1],\"wb\").write(zlib.decompress(open(sys.argv[i],\"rb\").read()))";
const char* const Deflate = "import sys,zlib\n"
                            "for i in range(1, len(sys.argv), 2):\n"
                            "    open(sys.argv[i+1],\"wb\").write(zlib.compress(open(sys.argv[i],\"rb\").read()))";

// GoogleTest builds a new fixture for each test, so the tests share no files on disk. Without a
// usable Python the skip in SetUp keeps the test body from running.
class KavexZlibPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("python3 -c 'import zlib' >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "python3 with zlib is not available";
    }
    // Lengths are 72771, 4096, 101 and 32000 bytes, the first being longer than deflate's 32 KiB
    // window.
    const std::vector<Bytes> files = {TextBytes(72771, 21), Repeated(4096, 'Q'), TextBytes(101, 22),
                                      Concat({TextBytes(30000, 23), NoiseBytes(2000, 24)})};
    ScratchDir dir;
};

TEST_F(KavexZlibPeerTest, StoredBodiesAreWhatPythonMakesAndReads) {
    CKavex k;
    for (size_t i = 0; i < files.size(); ++i) {
        fs::path src = dir / ("src" + std::to_string(i));
        WriteBytes(src, files[i]);
        ASSERT_EQ(k.AddFile("", src, "f" + std::to_string(i), std::nullopt, false, files[i].size()), 0);
    }
    fs::path pkgPath = dir / "pkg.bin";
    WriteBytes(pkgPath, {});
    ASSERT_EQ(k.Save(pkgPath, 0), 0);
    const Bytes block = ReadBytes(pkgPath);

    std::vector<fs::path> inflateArgs, deflateArgs;
    std::vector<Bytes> bodies;
    for (size_t i = 0; i < files.size(); ++i) {
        // The marker takes 32 bytes and one 79-byte record precedes those of the files, which
        // follow in the order they were added. File 2 is thus read at 32 + 79 + 158 = 269.
        StoredRecord r = ParseRecord(block, 32 + 79 + 79 * i);
        ASSERT_NE(r.storedSize, 0u) << i;
        // Record offsets count from the end of the marker, hence the 32 added to both ends of the
        // range.
        bodies.emplace_back(block.begin() + 32 + r.offset, block.begin() + 32 + r.offset + r.storedSize);
        const std::string n = std::to_string(i);
        WriteBytes(dir / ("body" + n), bodies.back());
        inflateArgs.insert(inflateArgs.end(), {dir / ("body" + n), dir / ("inflated" + n)});
        deflateArgs.insert(deflateArgs.end(), {dir / ("src" + n), dir / ("deflated" + n)});
    }
    ASSERT_TRUE(RunPython(Inflate, inflateArgs));
    ASSERT_TRUE(RunPython(Deflate, deflateArgs));
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(ReadBytes(dir / ("inflated" + n)), files[i]) << i;
        // Default level: Python's zlib.compress makes the same stream.
        EXPECT_EQ(ReadBytes(dir / ("deflated" + n)), bodies[i]) << i;
    }
}

TEST_F(KavexZlibPeerTest, StreamsFromPythonAreExtracted) {
    std::vector<fs::path> args;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string n = std::to_string(i);
        WriteBytes(dir / ("src" + n), files[i]);
        args.insert(args.end(), {dir / ("src" + n), dir / ("deflated" + n)});
    }
    ASSERT_TRUE(RunPython(Deflate, args));
    std::vector<Node> nodes;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string n = std::to_string(i);
        nodes.push_back(ZippedFile("p" + n, ReadBytes(dir / ("deflated" + n)), static_cast<uint32_t>(files[i].size())));
    }
    fs::path pkgPath = dir / "pkg.bin";
    // The 768 leading bytes put the block away from the file's start, so Open has to find it
    // before the offsets mean anything.
    WriteBytes(pkgPath, Concat({NoiseBytes(768, 25), Block(nodes)}));
    for (bool skip : {false, true}) {
        CKavex k;
        ASSERT_EQ(k.Open(pkgPath, skip), 0);
        for (size_t i = 0; i < files.size(); ++i)
            EXPECT_EQ(k.Extract("", "p" + std::to_string(i)), files[i]) << i << " skip " << skip;
    }
}

// The seal holds the SHA-256 of the block after the marker, its own 32
// digest bytes taken as zero; Python finds the block by the marker's text.
const char* const SealCheck = "import sys,hashlib\n"
                              "data = open(sys.argv[1],\"rb\").read()\n"
                              "block = bytearray(data[data.rindex(b\"##KAVEX_HEADER##\") + 32:])\n"
                              "assert block[79:79+15] == b\"package.sha256\\0\"\n"
                              "at = int.from_bytes(block[79+53:79+57], \"little\") + 16\n"
                              "digest = bytes(block[at:at+32])\n"
                              "block[at:at+32] = bytes(32)\n"
                              "sys.exit(0 if hashlib.sha256(block).digest() == digest else 1)";

// The executable has no package yet, so Open answers 2 and the entries are then added to the same
// object. The script expects the seal in the second record, at byte 79 of the block, although
// AddSeal is called last. It reads the body's offset from bytes 132 to 135 and skips 16 more to
// reach the digest.
TEST_F(KavexZlibPeerTest, TheSealIsTheDigestPythonComputes) {
    const fs::path exe = dir / "updater.exe", fw = dir / "fw.hex";
    WriteBytes(exe, NoiseBytes(5000, 26));
    WriteBytes(fw, files[0]);
    CKavex k;
    ASSERT_EQ(k.Open(exe, true), 2);
    ASSERT_EQ(k.AddFile("\\", fw, "171212a_fw.hex", std::nullopt, false, files[0].size()), 0);
    ASSERT_EQ(k.AddEmpty("\\", "171212a_TKZ.exe"), 0);
    ASSERT_EQ(k.AddSeal(), 0);
    ASSERT_EQ(k.SaveInPlace(), 0);
    EXPECT_TRUE(RunPython(SealCheck, {exe}));
    // ...and Python sees a changed byte too.
    Bytes changed = ReadBytes(exe);
    // The flipped byte has to lie behind the marker, since the digest covers nothing ahead of it;
    // the compressed firmware makes the block long enough for that. XOR with a non-zero value is
    // sure to change the byte.
    changed[changed.size() - 100] ^= 0x20;
    WriteBytes(dir / "changed.exe", changed);
    // False would also come from a script that crashed, so this result means something only
    // together with the passing run on the unchanged file.
    EXPECT_FALSE(RunPython(SealCheck, {dir / "changed.exe"}));
}

} // namespace
