#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "PackageBlock.h"
#include "PackageTestSupport.h"
#include "container/Kavex.h"
#include "container/RunValues.h"

namespace {

using namespace pkgtest;

uint64_t FileTimeNow() {
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    auto t = std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch());
    return static_cast<uint64_t>(t.count()) + 116444736000000000ull;
}

Bytes Compress(const Bytes& data) {
    uLongf n = compressBound(static_cast<uLong>(data.size()));
    Bytes out(n);
    EXPECT_EQ(compress(out.data(), &n, data.data(), static_cast<uLong>(data.size())), Z_OK);
    out.resize(n);
    return out;
}

Bytes With(Bytes b, size_t at, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) b.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
    return b;
}

Bytes Head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

class KavexTest : public ::testing::Test {
protected:
    fs::path Put(const std::string& name, const Bytes& data) {
        fs::path p = dir / name;
        WriteBytes(p, data);
        return p;
    }
    void TearDown() override { CKavex::DetachErrorLog(); }

    ScratchDir dir;
};

TEST(KavexRecordTest, RecordIsPackedLittleEndianAndNameIsTerminated) {
    KAVEX_FILE e;
    e.SetName("fw.hex");
    e.offset = 0x11223344;
    e.size = 0x55667788;
    e.storedSize = 0x99AABBCC;
    e.time = 0x0102030405060708ull;
    e.flags = 0x8ABC;
    std::array<uint8_t, 79> out;
    out.fill(0xEE);
    e.Put(out);
    EXPECT_EQ(Bytes(out.begin(), out.end()),
              Record("fw.hex", 0x11223344, 0x55667788, 0x99AABBCC, 0x8ABC, 0x0102030405060708ull));

    KAVEX_FILE back = KAVEX_FILE::Get(out);
    EXPECT_EQ(back.Name(), "fw.hex");
    EXPECT_EQ(back.offset, e.offset);
    EXPECT_EQ(back.size, e.size);
    EXPECT_EQ(back.storedSize, e.storedSize);
    EXPECT_EQ(back.time, e.time);
    EXPECT_EQ(back.flags, e.flags);

    // 53 name bytes without a terminator read as the first 52.
    Bytes unterminated = Record(std::string(53, 'N'), 0, 0, 0, 0);
    KAVEX_FILE cut = KAVEX_FILE::Get(std::span<const uint8_t, 79>(unterminated.data(), 79));
    EXPECT_EQ(cut.Name(), std::string(52, 'N'));
}

TEST(KavexMarkerTest, MarkerIsTheTextThenTheFixedBytes) {
    const auto& m = CKavex::Marker();
    const std::string_view text = "##KAVEX_HEADER##";
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(m[i], static_cast<uint8_t>(text[i])) << i;
    for (size_t i = 0; i < 14; ++i) EXPECT_EQ(m[16 + i], 0x21 + i) << i;
    EXPECT_EQ(m[30], 0x3A);
    EXPECT_EQ(m[31], 0x3E);
}

// A firmware file and an empty mark entry appended to an executable, as the
// updater builder does it; every field and byte position is checked.
TEST_F(KavexTest, BuilderPackageLayout) {
    Bytes exe = NoiseBytes(1000, 1);
    fs::path exePath = Put("tool.exe", exe);
    Bytes fw = TextBytes(72771, 2);
    fs::path fwPath = Put("fw.hex", fw);
    const uint64_t fwTime = 0x01D7A1B2C3D4E5F6ull;

    CKavex k;
    ASSERT_EQ(k.Open(exePath, true), 2);
    EXPECT_EQ(k.position, 1000);
    ASSERT_EQ(k.AddFile("\\", fwPath, "171212a_fw.hex", fwTime, false, fw.size()), 0);
    ASSERT_EQ(k.AddEmpty("\\", "171212a_TKZ.exe"), 0);
    EXPECT_EQ(k.added, 2);
    const uint64_t before = FileTimeNow();
    ASSERT_EQ(k.SaveInPlace(), 0);
    const uint64_t after = FileTimeNow();

    Bytes file = ReadBytes(exePath);
    Bytes stream = Compress(fw);
    ASSERT_LT(stream.size(), fw.size());
    const size_t block = 1024;
    ASSERT_EQ(file.size(), block + 32 + 79 + 2 * 79 + stream.size());
    EXPECT_EQ(Head(file, 1000), exe);
    EXPECT_TRUE(std::all_of(file.begin() + 1000, file.begin() + block, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(Bytes(file.begin() + block, file.begin() + block + 32), MarkerBytes());

    StoredRecord root = ParseRecord(file, block + 32);
    EXPECT_EQ(root.name, "");
    EXPECT_EQ(root.offset, 79u);
    EXPECT_EQ(root.size, 1580u);
    EXPECT_EQ(root.storedSize, 0u);
    EXPECT_EQ(root.flags, 0x8002);
    EXPECT_GE(root.time, before - 10000000);
    EXPECT_LE(root.time, after + 10000000);

    StoredRecord fwRec = ParseRecord(file, block + 32 + 79);
    EXPECT_EQ(fwRec.name, "171212a_fw.hex");
    EXPECT_EQ(fwRec.offset, 237u);
    EXPECT_EQ(fwRec.size, 72771u);
    EXPECT_EQ(fwRec.storedSize, stream.size());
    EXPECT_EQ(fwRec.time, fwTime);
    EXPECT_EQ(fwRec.flags, 0);

    StoredRecord mark = ParseRecord(file, block + 32 + 2 * 79);
    EXPECT_EQ(mark.name, "171212a_TKZ.exe");
    EXPECT_EQ(mark.offset, 237u + stream.size());
    EXPECT_EQ(mark.size, 0u);
    EXPECT_EQ(mark.storedSize, 0u);
    EXPECT_EQ(mark.flags, 0);
    EXPECT_GE(mark.time, before - 10000000);

    EXPECT_EQ(Bytes(file.begin() + block + 269, file.end()), stream);
}

struct AddCase {
    const char* name;
    Bytes file;
    uint64_t sizeGiven;
    bool compressed;
};

// Raw at 100 bytes or less, compressed above, raw when zlib cannot shrink it
// or when no size is given; every entry survives a save and both kinds of open.
TEST_F(KavexTest, RoundTripChoosesStorageByGivenSize) {
    const std::vector<AddCase> cases = {
        {"one.bin", Repeated(1, 'x'), 1, false},
        {"hundred.bin", Repeated(100, 'a'), 100, false},
        {"hundred1.bin", Repeated(101, 'a'), 101, true},
        {"noise101.bin", NoiseBytes(101, 3), 101, false},
        {"noise5000.bin", NoiseBytes(5000, 4), 5000, false},
        {"text.hex", TextBytes(70000, 5), 70000, true},
        {"sizeless.bin", Repeated(5000, 'z'), 0, false},
        {"part.bin", TextBytes(1000, 6), 200, true},
    };
    CKavex k;
    for (const AddCase& c : cases) {
        fs::path p = Put(std::string("src_") + c.name, c.file);
        ASSERT_EQ(k.AddFile("", p, c.name, std::nullopt, false, c.sizeGiven), 0) << c.name;
    }
    ASSERT_EQ(k.AddEmpty("", "empty.mark"), 0);

    auto expected = [](const AddCase& c) { return c.sizeGiven ? Head(c.file, c.sizeGiven) : c.file; };
    auto check = [&](CKavex& pkg, const char* stage) {
        ASSERT_EQ(pkg.root.Count(), cases.size() + 1) << stage;
        for (const AddCase& c : cases) {
            const KAVEX_FILE* e = pkg.Lookup(nullptr, c.name);
            ASSERT_NE(e, nullptr) << stage << " " << c.name;
            EXPECT_EQ(e->size, expected(c).size()) << stage << " " << c.name;
            EXPECT_EQ(e->storedSize != 0, c.compressed) << stage << " " << c.name;
            EXPECT_EQ(pkg.Extract("", c.name), expected(c)) << stage << " " << c.name;
        }
        EXPECT_EQ(pkg.Extract("", "empty.mark"), Bytes{}) << stage;
    };
    check(k, "in memory");

    fs::path pkgPath = Put("pkg.bin", {});
    ASSERT_EQ(k.Save(pkgPath, 0), 0);
    for (bool skip : {false, true}) {
        CKavex r;
        ASSERT_EQ(r.Open(pkgPath, skip), 0);
        EXPECT_EQ(r.position, 0);
        EXPECT_EQ(r.Lookup(nullptr, "text.hex")->loaded, !skip);
        check(r, skip ? "skipped" : "loaded");
    }
}

TEST_F(KavexTest, AddingUnderAnExistingNameReplacesInPlace) {
    CKavex k;
    ASSERT_EQ(k.AddFile("", Put("a", TextBytes(500, 1)), "a", std::nullopt, false, 500), 0);
    ASSERT_EQ(k.AddFile("", Put("b", TextBytes(600, 2)), "b", 111, false, 600), 0);
    ASSERT_EQ(k.AddFile("", Put("c", Repeated(50, 'c')), "c", std::nullopt, false, 50), 0);
    Bytes replacement = NoiseBytes(300, 3);
    ASSERT_EQ(k.AddFile("", Put("b2", replacement), "b", 222, false, 300), 0);

    ASSERT_EQ(k.root.Count(), 3u);
    EXPECT_EQ(k.root.children[0].Name(), "a");
    EXPECT_EQ(k.root.children[1].Name(), "b");
    EXPECT_EQ(k.root.children[2].Name(), "c");
    EXPECT_EQ(k.root.children[1].time, 222u);
    EXPECT_EQ(k.root.children[1].storedSize, 0u);
    EXPECT_EQ(k.Extract("", "b"), replacement);
    EXPECT_EQ(k.added, 4);

    // An empty entry never replaces a file; names are case-sensitive.
    EXPECT_EQ(k.AddEmpty("", "b"), 0);
    EXPECT_EQ(k.root.Count(), 3u);
    EXPECT_EQ(k.Extract("", "b"), replacement);
    EXPECT_EQ(k.added, 4);
    EXPECT_EQ(k.AddEmpty("", "B"), 0);
    EXPECT_EQ(k.root.Count(), 4u);
    EXPECT_EQ(k.added, 5);
}

TEST_F(KavexTest, LongNamesAreCutTo52) {
    const std::string longName = std::string(52, 'n') + "_EXTRA_8";
    Bytes data = TextBytes(400, 7);
    CKavex k;
    ASSERT_EQ(k.AddFile("", Put("f", data), longName, std::nullopt, false, data.size()), 0);
    fs::path pkgPath = Put("pkg.bin", {});
    ASSERT_EQ(k.Save(pkgPath, 0), 0);

    CKavex r;
    ASSERT_EQ(r.Open(pkgPath, false), 0);
    EXPECT_EQ(r.root.children.at(0).Name(), std::string(52, 'n'));
    EXPECT_EQ(r.Extract("", longName), data);
    EXPECT_EQ(r.Extract("", std::string(52, 'n')), data);
    EXPECT_EQ(r.Extract("", std::string(51, 'n')), std::nullopt);
}

class KavexNestedTest : public KavexTest {
protected:
    void SetUp() override {
        pkgPath = Put("nested.bin", Concat({NoiseBytes(512, 9), Block(NestedTree())}));
        ASSERT_EQ(k.Open(pkgPath, false), 0);
        ASSERT_EQ(k.position, 512);
    }
    fs::path pkgPath;
    CKavex k;
};

TEST_F(KavexNestedTest, DirectoryPathsResolveWithEitherSeparator) {
    struct Case {
        const char* path;
        const char* found; // name of the directory, "" for the root, nullptr for none
    };
    const Case cases[] = {
        {"", ""},
        {"\\", ""},
        {"/", ""},
        {"\\KAVEX", "KAVEX"},
        {"KAVEX", "KAVEX"},
        {"/KAVEX/", "KAVEX"},
        {"\\KAVEX\\sub", "sub"},
        {"KAVEX/sub\\", "sub"},
        {"\\KAVEX\\fw.hex", "KAVEX"},
        {"\\KAVEX\\fw.hex\\more", "KAVEX"},
        {"\\top.txt", ""},
        {"\\nope", nullptr},
        {"\\KAVEX\\nope", nullptr},
        {"\\kavex", nullptr},
        {"\\\\KAVEX", nullptr},
    };
    for (const Case& c : cases) {
        KAVEX_FILE* d = k.FindDirectory(nullptr, c.path);
        if (c.found == nullptr) {
            EXPECT_EQ(d, nullptr) << c.path;
            continue;
        }
        ASSERT_NE(d, nullptr) << c.path;
        EXPECT_EQ(d->Name(), c.found) << c.path;
        EXPECT_TRUE(d->IsDirectory()) << c.path;
    }
    KAVEX_FILE* kavex = k.FindDirectory(nullptr, "\\KAVEX");
    ASSERT_NE(kavex, nullptr);
    EXPECT_EQ(k.FindDirectory(kavex, "sub"), &kavex->children[1]);
    EXPECT_EQ(k.FindDirectory(&kavex->children[0], ""), nullptr);
}

TEST_F(KavexNestedTest, ExtractFindsFilesOnlyWhereTheyStand) {
    struct Case {
        const char* dir;
        const char* name;
        std::optional<Bytes> contents;
    };
    const Case cases[] = {
        {"\\KAVEX", "fw.hex", ToBytes("hello")}, {"/KAVEX/sub", "deep.bin", ToBytes("deep")},
        {"", "top.txt", ToBytes("top")},         {"", "fw.hex", std::nullopt},
        {"\\KAVEX", "sub", std::nullopt},        {"\\missing", "top.txt", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(k.Extract(c.dir, c.name), c.contents) << c.dir << " " << c.name;
}

TEST_F(KavexNestedTest, SavingAReadTreeReproducesTheBlock) {
    const Bytes original = Block(NestedTree());
    for (bool skip : {false, true}) {
        CKavex r;
        ASSERT_EQ(r.Open(pkgPath, skip), 0);
        fs::path out = Put("copy.bin", {});
        ASSERT_EQ(r.Save(out, 0), 0);
        Bytes saved = ReadBytes(out);
        ASSERT_EQ(saved.size(), original.size()) << skip;
        // Everything but the root's time.
        Bytes a = saved, b = original;
        std::fill(a.begin() + 32 + 65, a.begin() + 32 + 73, 0);
        std::fill(b.begin() + 32 + 65, b.begin() + 32 + 73, 0);
        EXPECT_EQ(a, b) << skip;
    }
}

TEST_F(KavexNestedTest, RefusalsAreLoggedAndCutAtTheAreaEnd) {
    std::array<char, 200> area{};
    CKavex::AttachErrorLog(area);
    fs::path small = Put("small", ToBytes("0123456789"));
    EXPECT_EQ(k.AddFile("\\KAVEX", small, "sub", std::nullopt, false, 10), 1);
    EXPECT_EQ(k.AddEmpty("/KAVEX", "sub"), 1);
    EXPECT_EQ(k.AddFile("\\missing", small, "x", std::nullopt, false, 10), 1);
    EXPECT_EQ(k.AddEmpty("\\missing", "x"), 1);
    EXPECT_EQ(k.AddFile("", small, "big", std::nullopt, true, 10), 1);
    EXPECT_EQ(k.AddFile("", dir / "absent", "gone", std::nullopt, false, 10), 1);
    EXPECT_EQ(k.AddFile("", small, "short", std::nullopt, false, 11), 1);
    EXPECT_EQ(CKavex::ErrorLog(), "ERROR - file name used already for directory:sub\n"
                                  "ERROR - file name used already for directory:sub\n"
                                  "ERROR - file >5M:big\n"
                                  "ERROR - can't open file:gone\n"
                                  "ERROR - can't open file:short\n");
    EXPECT_EQ(k.added, 0);
    EXPECT_EQ(k.Lookup(nullptr, "short"), nullptr);

    std::array<char, 30> tight{};
    CKavex::AttachErrorLog(tight);
    EXPECT_EQ(k.AddEmpty("\\KAVEX", "sub"), 1);
    EXPECT_EQ(k.AddEmpty("\\KAVEX", "sub"), 1);
    EXPECT_EQ(CKavex::ErrorLog(), "ERROR - file name used already");

    CKavex::DetachErrorLog();
    EXPECT_EQ(k.AddEmpty("\\KAVEX", "sub"), 1);
    EXPECT_EQ(CKavex::ErrorLog(), "");
}

TEST_F(KavexNestedTest, StoredDirectoriesTakeNewEntries) {
    Bytes data = TextBytes(3000, 11);
    ASSERT_EQ(k.AddFile("\\KAVEX\\sub", Put("n", data), "new.bin", std::nullopt, false, data.size()), 0);
    KAVEX_FILE* sub = k.FindDirectory(nullptr, "\\KAVEX\\sub");
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->Count(), 2u);
    EXPECT_EQ(sub->size, 79u + 1580u);
    fs::path out = Put("out.bin", {});
    ASSERT_EQ(k.Save(out, 0), 0);
    CKavex r;
    ASSERT_EQ(r.Open(out, false), 0);
    EXPECT_EQ(r.Extract("\\KAVEX\\sub", "new.bin"), data);
    EXPECT_EQ(r.Extract("\\KAVEX\\sub", "deep.bin"), ToBytes("deep"));
    EXPECT_EQ(r.Extract("\\KAVEX", "fw.hex"), ToBytes("hello"));
    EXPECT_EQ(r.Extract("", "top.txt"), ToBytes("top"));
}

TEST_F(KavexTest, FileSizeLimit) {
    const size_t limit = 5242880;
    fs::path big = Put("big", Repeated(limit + 1, 0x5A));
    std::array<char, 200> area{};
    CKavex::AttachErrorLog(area);
    struct Case {
        uint64_t size;
        bool oversize;
        int result;
    };
    const Case cases[] = {{limit, false, 0}, {limit + 1, false, 1}, {0, false, 0}, {10, true, 1}};
    CKavex k;
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "f" + std::to_string(n++);
        EXPECT_EQ(k.AddFile("", big, name, std::nullopt, c.oversize, c.size), c.result) << c.size;
        if (c.result == 0) {
            std::optional<Bytes> back = k.Extract("", name);
            ASSERT_TRUE(back.has_value()) << c.size;
            EXPECT_EQ(back->size(), c.size ? c.size : limit + 1);
        }
    }
    EXPECT_EQ(CKavex::ErrorLog(), "ERROR - file >5M:f1\nERROR - file >5M:f3\n");
}

TEST_F(KavexTest, DirectoryHoldsAtMost4095Children) {
    CKavex k;
    for (unsigned i = 0; i < 4095; ++i) {
        ASSERT_EQ(k.AddEmpty("", "e" + std::to_string(i)), 0) << i;
        if (i + 1 == 20) {
            EXPECT_EQ(k.root.size, 1580u);
        }
        if (i + 1 == 21) {
            EXPECT_EQ(k.root.size, 3160u);
        }
    }
    EXPECT_EQ(k.root.Count(), 4095u);
    EXPECT_EQ(k.root.flags, 0x8FFF);
    EXPECT_EQ(k.root.size, 205u * 1580u);
    fs::path small = Put("small", ToBytes("abc"));
    EXPECT_EQ(k.AddEmpty("", "one.more"), 1);
    EXPECT_EQ(k.AddFile("", small, "one.more", std::nullopt, false, 3), 1);
    EXPECT_EQ(k.AddFile("", small, "e7", std::nullopt, false, 3), 0);
    EXPECT_EQ(k.root.Count(), 4095u);

    fs::path pkgPath = Put("pkg.bin", {});
    ASSERT_EQ(k.Save(pkgPath, 0), 0);
    Bytes file = ReadBytes(pkgPath);
    EXPECT_EQ(ParseRecord(file, 32).size, 205u * 1580u);
    CKavex r;
    ASSERT_EQ(r.Open(pkgPath, false), 0);
    EXPECT_EQ(r.root.Count(), 4095u);
    EXPECT_EQ(r.root.size, 4095u * 79u);
    EXPECT_EQ(r.root.children.back().Name(), "e4094");
    EXPECT_EQ(r.Extract("", "e7"), ToBytes("abc"));
}

TEST_F(KavexTest, ClearKeepsPathAndPosition) {
    fs::path pkgPath = Put("nested.bin", Concat({NoiseBytes(256, 1), Block(NestedTree())}));
    CKavex k;
    ASSERT_EQ(k.Open(pkgPath, false), 0);
    k.Clear();
    EXPECT_EQ(k.root.flags, 0x8000);
    EXPECT_EQ(k.root.size, 1580u);
    EXPECT_TRUE(k.root.children.empty());
    EXPECT_EQ(k.path, pkgPath);
    EXPECT_EQ(k.position, 256);
}

// Offsets inside Block(NestedTree()).
constexpr size_t RootRecord = 32;
constexpr size_t KavexRecord = 32 + 79;
constexpr size_t TopRecord = 32 + 2 * 79;
constexpr size_t FwRecord = 32 + 237;

TEST_F(KavexTest, OpenResults) {
    const Bytes valid = Block(NestedTree());
    struct Case {
        const char* what;
        Bytes file;
        int result;
        int64_t position;
    };
    const std::vector<Case> cases = {
        {"empty file", {}, 2, 0},
        {"no marker", NoiseBytes(300, 1), 2, 300},
        {"no marker, two reads", NoiseBytes(0x40000 + 10, 2), 2, 0x40000 + 10},
        {"marker at 100", Concat({NoiseBytes(100, 3), valid}), 2, static_cast<int64_t>(100 + valid.size())},
        {"marker at 257", Concat({NoiseBytes(257, 4), valid}), 2, static_cast<int64_t>(257 + valid.size())},
        {"marker at 0", valid, 0, 0},
        {"marker at 256", Concat({NoiseBytes(256, 5), valid}), 0, 256},
        {"block across reads", Concat({NoiseBytes(0x40000 - 256, 6), valid}), 0, 0x40000 - 256},
        {"second read", Concat({NoiseBytes(0x40000 + 512, 7), valid}), 0, 0x40000 + 512},
        {"decoy at 100, block at 512", Concat({NoiseBytes(100, 8), MarkerBytes(), NoiseBytes(380, 8), valid}), 0, 512},
        {"marker alone at the end", Concat({NoiseBytes(512, 9), MarkerBytes()}), 3, 512},
        {"cut in the root record", Concat({NoiseBytes(256, 10), Head(valid, 32 + 40)}), 3, 256},
        {"root is no directory", With(valid, RootRecord + 73, 0x0002, 2), 3, 0},
        {"root count beyond the file", With(valid, RootRecord + 73, 0x8FFF, 2), 3, 0},
        {"cut in the root's records", Head(valid, 32 + 79 + 100), 3, 0},
        {"nested count beyond the file", With(valid, KavexRecord + 73, 0x8FFF, 2), 3, 0},
        {"last body cut", Head(valid, valid.size() - 1), 3, 0},
        {"raw size beyond the file", With(valid, TopRecord + 57, 0xFFFFFFFF, 4), 3, 0},
        {"stored size beyond the file", With(valid, FwRecord + 61, 0x7FFFFFFF, 4), 3, 0},
        // Records that contradict where their bodies stand.
        {"root offset changed", With(valid, RootRecord + 53, 80, 4), 3, 0},
        {"root count one short", With(valid, RootRecord + 73, 0x8001, 2), 3, 0},
        {"root count one over", With(valid, RootRecord + 73, 0x8003, 2), 3, 0},
        {"body offset beyond the file", With(valid, TopRecord + 53, 0x7FFFFFFF, 4), 3, 0},
        {"body offset one on", With(valid, FwRecord + 53, Le32(valid, FwRecord + 53) + 1, 4), 3, 0},
        // A marker damaged in a few bytes, or cut, is a damaged package, not none.
        {"marker with one byte changed", With(valid, 3, '#' ^ 0x10, 1), 3, 0},
        {"marker with three bytes changed", With(With(With(valid, 0, 0, 1), 13, 0, 1), 31, 0, 1), 3, 0},
        {"marker with four bytes changed: none",
         Concat({NoiseBytes(256, 11), With(With(With(With(valid, 0, 0, 1), 9, 0, 1), 18, 0, 1), 27, 0, 1)}), 2,
         static_cast<int64_t>(256 + valid.size())},
        {"file cut inside the marker", Concat({NoiseBytes(256, 12), Head(valid, 10)}), 3, 256},
    };
    int n = 0;
    for (const Case& c : cases) {
        fs::path p = Put("open" + std::to_string(n++), c.file);
        for (bool skip : {false, true}) {
            CKavex k;
            EXPECT_EQ(k.Open(p, skip), c.result) << c.what << " skip " << skip;
            EXPECT_EQ(k.position, c.position) << c.what << " skip " << skip;
            EXPECT_EQ(k.path, p) << c.what;
            EXPECT_TRUE(CountsAgree(k.root)) << c.what << " skip " << skip;
            if (c.result == 0) {
                EXPECT_EQ(k.Extract("\\KAVEX\\sub", "deep.bin"), ToBytes("deep")) << c.what;
            }
        }
    }
}

// A sealed package as the updater builder writes it.
struct SealedPackage {
    Bytes file;
    size_t block = 0; // where the marker starts
};

SealedPackage MakeSealed(const fs::path& at) {
    WriteBytes(at, NoiseBytes(1000, 31));
    const fs::path fw = at.string() + ".hex";
    WriteBytes(fw, TextBytes(3000, 32));
    CKavex k;
    EXPECT_EQ(k.Open(at, true), 2);
    EXPECT_EQ(k.AddFile("\\", fw, "171212a_fw.hex", std::nullopt, false, 3000), 0);
    EXPECT_EQ(k.AddEmpty("\\", "171212a_TKZ.exe"), 0);
    EXPECT_EQ(k.AddSeal(), 0);
    EXPECT_EQ(k.SaveInPlace(), 0);
    return {ReadBytes(at), 1024};
}

// Every byte after the start of a sealed package's marker counts: a changed
// byte anywhere, or a cut anywhere, leaves a package that does not read.
TEST_F(KavexTest, ASealedPackageReadsOnlyWhole) {
    const SealedPackage sealed = MakeSealed(dir / "sealed.exe");
    {
        CKavex k;
        ASSERT_EQ(k.Open(dir / "sealed.exe", false), 0);
        std::vector<std::string> names;
        for (const KAVEX_FILE& e : k.root.children) names.push_back(e.Name());
        EXPECT_EQ(names, (std::vector<std::string>{"package.sha256", "171212a_fw.hex", "171212a_TKZ.exe"}));
        EXPECT_EQ(k.Extract("", "171212a_fw.hex"), TextBytes(3000, 32));
    }
    const fs::path probe = dir / "probe.exe";
    int readable = 0;
    for (size_t at = sealed.block; at < sealed.file.size(); ++at) {
        for (uint8_t flip : {0x01, 0x80}) {
            Bytes changed = sealed.file;
            changed[at] ^= flip;
            WriteBytes(probe, changed);
            for (bool skip : {false, true}) {
                CKavex k;
                const int r = k.Open(probe, skip);
                readable += r != 3;
                EXPECT_EQ(r, 3) << "byte " << at - sealed.block << " ^ " << int(flip) << " skip " << skip;
            }
        }
    }
    for (size_t n = sealed.block + 1; n < sealed.file.size(); ++n) {
        WriteBytes(probe, Head(sealed.file, n));
        CKavex k;
        const int r = k.Open(probe, true);
        readable += r != 3;
        EXPECT_EQ(r, 3) << "cut at " << n - sealed.block;
    }
    EXPECT_EQ(readable, 0);
    // Cut before the marker, the program carries no package at all.
    WriteBytes(probe, Head(sealed.file, sealed.block));
    CKavex none;
    EXPECT_EQ(none.Open(probe, true), 2);
}

TEST_F(KavexTest, TheSealStandsFirstOrNowhere) {
    Bytes tagged = ToBytes("SHA-256 of block");
    tagged.resize(48, 0);
    struct Case {
        const char* what;
        std::vector<Node> root;
        int result;
    };
    const Case cases[] = {
        {"no seal, as packages were written before", {RawFile("171212a_fw.hex", ToBytes("fw"))}, 0},
        {"seal behind another entry", {RawFile("171212a_fw.hex", ToBytes("fw")), RawFile("package.sha256", tagged)}, 3},
        {"seal of another size",
         {RawFile("package.sha256", ToBytes("short")), RawFile("171212a_fw.hex", ToBytes("fw"))},
         3},
        {"seal that is a folder", {Directory("package.sha256", {}), RawFile("171212a_fw.hex", ToBytes("fw"))}, 3},
        {"seal that does not match", {RawFile("package.sha256", tagged), RawFile("171212a_fw.hex", ToBytes("fw"))}, 3},
        {"seal under another name", {RawFile("package.sha25?", tagged), RawFile("171212a_fw.hex", ToBytes("fw"))}, 3},
        {"a first entry of the seal's size is no seal", {RawFile("notes.txt", Bytes(48, 'n'))}, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        CKavex k;
        EXPECT_EQ(k.Open(Put("seal" + std::to_string(n++), Block(c.root)), true), c.result) << c.what;
    }
}

// Entries added to a sealed package, or a sealed tree saved elsewhere, are
// sealed anew.
TEST_F(KavexTest, SavingASealedTreeSealsItAnew) {
    MakeSealed(dir / "sealed.exe");
    CKavex k;
    ASSERT_EQ(k.Open(dir / "sealed.exe", true), 0);
    ASSERT_EQ(k.AddEmpty("\\", "later.txt"), 0);
    ASSERT_EQ(k.SaveInPlace(), 0);
    const fs::path copy = Put("copy.exe", NoiseBytes(300, 33));
    ASSERT_EQ(k.Save(copy, 300), 0);
    for (const fs::path& p : {dir / "sealed.exe", copy}) {
        CKavex back;
        ASSERT_EQ(back.Open(p, false), 0) << p;
        EXPECT_EQ(back.root.Count(), 4u) << p;
        EXPECT_EQ(back.root.children[0].Name(), "package.sha256") << p;
        EXPECT_EQ(back.Extract("", "171212a_fw.hex"), TextBytes(3000, 32)) << p;
    }
    // Sealing twice keeps one seal, first.
    ASSERT_EQ(k.AddSeal(), 0);
    EXPECT_EQ(k.root.Count(), 4u);
    EXPECT_EQ(k.root.children[0].Name(), "package.sha256");
}

TEST_F(KavexTest, OpenFailuresKeepOrEmptyTheTree) {
    fs::path good = Put("good", Block(NestedTree()));
    CKavex k;
    EXPECT_EQ(k.Open(dir / "absent", false), 1);
    EXPECT_EQ(k.path, fs::path());
    EXPECT_EQ(k.Open(dir.path, false), 1);

    ASSERT_EQ(k.Open(good, false), 0);
    fs::path plain = Put("plain", NoiseBytes(700, 1));
    EXPECT_EQ(k.Open(plain, false), 2);
    EXPECT_EQ(k.root.Count(), 2u);
    EXPECT_EQ(k.path, plain);
    EXPECT_EQ(k.position, 700);

    // A body that cannot be read leaves the records read so far, without it.
    Bytes cut = Block(NestedTree());
    cut.resize(cut.size() - 1);
    ASSERT_EQ(k.Open(Put("cut", cut), false), 3);
    EXPECT_EQ(k.root.Count(), 2u);
    EXPECT_EQ(k.Extract("\\KAVEX", "fw.hex"), ToBytes("hello"));
    EXPECT_EQ(k.Extract("", "top.txt"), std::nullopt);
}

// Directories nested as deep as the file allows are read, saved and released
// without recursion.
TEST_F(KavexTest, DeepNestingNeedsNoRecursion) {
    const size_t depth = 50000;
    Bytes block = MarkerBytes();
    block.reserve(32 + 79 * (depth + 2) + 1);
    auto append = [&](const Bytes& r) { block.insert(block.end(), r.begin(), r.end()); };
    append(Record("", 79, 79, 0, 0x8001));
    for (size_t i = 0; i < depth; ++i) append(Record("d", static_cast<uint32_t>(79 + 79 * (i + 1)), 79, 0, 0x8001));
    append(Record("f", static_cast<uint32_t>(79 + 79 * (depth + 1)), 1, 0, 0));
    block.push_back('!');
    fs::path p = Put("deep.bin", block);

    std::string path;
    for (size_t i = 0; i < depth; ++i) path += "\\d";
    for (bool skip : {false, true}) {
        CKavex k;
        ASSERT_EQ(k.Open(p, skip), 0);
        EXPECT_EQ(k.Extract(path, "f"), ToBytes("!"));
        fs::path out = Put("out.bin", {});
        ASSERT_EQ(k.Save(out, 0), 0);
        EXPECT_EQ(fs::file_size(out), block.size());
        k.Clear();
        ASSERT_EQ(k.Open(out, skip), 0);
        EXPECT_EQ(k.Extract(path, "f"), ToBytes("!"));
    }
}

TEST_F(KavexTest, ExtractNeedsTheExactInflatedSize) {
    const Bytes data = TextBytes(3000, 12);
    const Bytes stream = Compress(data);
    Bytes damaged = stream;
    damaged[damaged.size() / 2] ^= 0x55;
    struct Case {
        const char* what;
        Bytes stream;
        uint32_t size;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"exact", stream, static_cast<uint32_t>(data.size()), true},
        {"size one short", stream, static_cast<uint32_t>(data.size() - 1), false},
        {"size one long", stream, static_cast<uint32_t>(data.size() + 1), false},
        {"size zero", stream, 0, false},
        {"size at the top", stream, 0xFFFFFFFF, false},
        {"damaged stream", damaged, static_cast<uint32_t>(data.size()), false},
    };
    for (const Case& c : cases) {
        fs::path p = Put("x.bin", Block({ZippedFile("z", c.stream, c.size)}));
        for (bool skip : {false, true}) {
            CKavex k;
            ASSERT_EQ(k.Open(p, skip), 0) << c.what;
            EXPECT_EQ(k.Extract("", "z"), c.ok ? std::optional<Bytes>(data) : std::nullopt) << c.what;
        }
    }
}

class KavexSaveTest : public KavexTest {
protected:
    // A package with a compressed file and an empty entry.
    void Fill(CKavex& k, uint32_t seed = 1, size_t length = 20000) {
        data = TextBytes(length, seed);
        ASSERT_EQ(k.AddFile("\\", Put("fw", data), "fw.hex", std::nullopt, false, data.size()), 0);
        ASSERT_EQ(k.AddEmpty("\\", "mark"), 0);
    }
    size_t BlockLength(const CKavex& k) const {
        return 32 + 79 + 79 * k.root.children.size() + k.root.children[0].StoredLength();
    }
    Bytes data;
};

TEST_F(KavexSaveTest, SaveRefusesWhatCannotBeWritten) {
    CKavex k;
    Fill(k);
    EXPECT_EQ(k.Save(dir / "absent", 0), 1);
    EXPECT_FALSE(fs::exists(dir / "absent"));
    EXPECT_EQ(k.Save(dir.path, 0), 1);
    EXPECT_EQ(k.Save(Put("t", {}), -1), 1);
}

TEST_F(KavexSaveTest, ShortWritesAreCounted) {
    CKavex k;
    Fill(k);
    if (std::FILE* probe = std::fopen("/dev/full", "r+b")) std::fclose(probe);
    else GTEST_SKIP() << "/dev/full cannot be opened";
    // Marker, root record, the root's records and the one non-empty body.
    EXPECT_EQ(k.Save("/dev/full", 0), 4);
}

TEST_F(KavexSaveTest, PlacementRoundsUpAndCutsOldPackages) {
    CKavex small, large;
    Fill(small, 1, 5000);
    Fill(large, 2, 60000);
    auto withPackage = [&](const Bytes& front, CKavex& k) {
        fs::path p = Put("old", front);
        EXPECT_EQ(k.Save(p, static_cast<int64_t>(front.size())), 0);
        return ReadBytes(p);
    };
    struct Case {
        const char* what;
        Bytes before;
        int64_t at;
        int64_t start;
    };
    const Bytes front = NoiseBytes(1000, 3);
    const std::vector<Case> cases = {
        {"gap filled", front, 1000, 1024},
        {"at a multiple", NoiseBytes(1024, 4), 1024, 1024},
        {"beyond the end", NoiseBytes(100, 5), 1000, 1024},
        {"over a longer package", withPackage(front, large), 1000, 1024},
        {"over a shorter package", withPackage(front, small), 1000, 1024},
        {"at zero", NoiseBytes(300, 6), 0, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        fs::path p = Put("exe" + std::to_string(n++), c.before);
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        CKavex k;
        Fill(k, 7, 8000);
        ASSERT_EQ(k.Save(p, c.at), 0) << c.what;
        Bytes after = ReadBytes(p);
        ASSERT_EQ(after.size(), static_cast<size_t>(c.start) + BlockLength(k)) << c.what;
        const size_t kept = std::min(c.before.size(), static_cast<size_t>(c.start));
        EXPECT_EQ(Head(after, kept), Head(c.before, kept)) << c.what;
        EXPECT_TRUE(std::all_of(after.begin() + static_cast<long>(kept), after.begin() + c.start, [](uint8_t b) {
            return b == 0;
        })) << c.what;
        EXPECT_FALSE(fs::exists(fs::path(p) += ".tmp")) << c.what;
        EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec)
            << c.what;
        CKavex r;
        ASSERT_EQ(r.Open(p, false), 0) << c.what;
        EXPECT_EQ(r.position, c.start) << c.what;
        EXPECT_EQ(r.Extract("", "fw.hex"), data) << c.what;
    }
}

TEST_F(KavexSaveTest, EmptyRootRemovesAnOldPackageOnly) {
    const Bytes front = NoiseBytes(1000, 8);
    CKavex old;
    Fill(old);
    fs::path p = Put("exe", front);
    ASSERT_EQ(old.Save(p, 1000), 0);
    const Bytes withPackage = ReadBytes(p);

    CKavex empty;
    for (int64_t at : {int64_t(0), int64_t(5000000)}) {
        EXPECT_EQ(empty.Save(p, at), 0) << at;
        EXPECT_EQ(ReadBytes(p), withPackage) << at;
    }
    EXPECT_EQ(empty.Save(p, 1000), 0);
    EXPECT_EQ(ReadBytes(p), front);
    EXPECT_FALSE(fs::exists(fs::path(p) += ".tmp"));
}

// The builder's path: the tree is opened with contents skipped, grows, and is
// saved back over itself; every body must come through from the old block.
TEST_F(KavexSaveTest, SkippedContentsAreCarriedIntoTheSave) {
    const Bytes fw = TextBytes(20000, 13);
    const Bytes tiny = ToBytes("tiny");
    const Bytes extra = NoiseBytes(300, 14);
    fs::path exe = Put("tool.exe", NoiseBytes(3000, 15));
    {
        CKavex k;
        ASSERT_EQ(k.Open(exe, true), 2);
        ASSERT_EQ(k.AddFile("\\", Put("fw", fw), "fw.hex", std::nullopt, false, fw.size()), 0);
        ASSERT_EQ(k.AddFile("\\", Put("tiny", tiny), "tiny", std::nullopt, false, tiny.size()), 0);
        ASSERT_EQ(k.AddEmpty("\\", "mark"), 0);
        ASSERT_EQ(k.SaveInPlace(), 0);
    }
    fs::path copy = Put("copy.bin", {});
    {
        CKavex k;
        ASSERT_EQ(k.Open(exe, true), 0);
        EXPECT_FALSE(k.Lookup(nullptr, "fw.hex")->loaded);
        ASSERT_EQ(k.Save(copy, 0), 0);
    }
    CKavex k;
    ASSERT_EQ(k.Open(exe, true), 0);
    ASSERT_EQ(k.AddFile("\\", Put("extra", extra), "extra", std::nullopt, false, extra.size()), 0);
    ASSERT_EQ(k.SaveInPlace(), 0);
    EXPECT_EQ(fs::file_size(exe), static_cast<uintmax_t>(k.position) + 32 + 79 + 4 * 79 +
                                      k.root.children[0].storedSize + tiny.size() + extra.size());
    k.Clear();
    for (const fs::path& p : {exe, copy}) {
        ASSERT_EQ(k.Open(p, false), 0) << p;
        EXPECT_EQ(k.Extract("", "fw.hex"), fw) << p;
        EXPECT_EQ(k.Extract("", "tiny"), tiny) << p;
        EXPECT_EQ(k.Extract("", "mark"), Bytes{}) << p;
    }
    EXPECT_EQ(k.Extract("", "extra"), std::nullopt);
    ASSERT_EQ(k.Open(exe, false), 0);
    EXPECT_EQ(k.Extract("", "extra"), extra);
}

TEST_F(KavexSaveTest, SkippedContentsWhoseSourceVanishedAreNotSaved) {
    fs::path src = Put("src.bin", {});
    CKavex writer;
    Fill(writer);
    ASSERT_EQ(writer.Save(src, 0), 0);

    CKavex k;
    ASSERT_EQ(k.Open(src, true), 0);
    fs::resize_file(src, 200);
    fs::path out = Put("out.bin", {});
    EXPECT_EQ(k.Save(out, 0), 1);
    EXPECT_EQ(fs::file_size(out), 0u);
    EXPECT_EQ(k.Extract("", "fw.hex"), std::nullopt);
    fs::remove(src);
    EXPECT_EQ(k.Extract("", "fw.hex"), std::nullopt);
}

TEST_F(KavexTest, ProcessPackageIsFilledFromTheExecutable) {
    const Bytes fw = TextBytes(9000, 16);
    fs::path exe = Put("updater.exe", NoiseBytes(0x40000 + 777, 17));
    {
        CKavex k;
        ASSERT_EQ(k.Open(exe, true), 2);
        ASSERT_EQ(k.AddFile("\\", Put("fw", fw), "171212a_fw.hex", std::nullopt, false, fw.size()), 0);
        ASSERT_EQ(k.AddEmpty("\\", "171212a_TKZ.exe"), 0);
        ASSERT_EQ(k.SaveInPlace(), 0);
    }
    CKavex& package = ProcessPackage();
    EXPECT_EQ(&package, &ProcessPackage());
    package.LoadAttached(exe);
    EXPECT_EQ(package.position, 0x40000 + 1024);
    ASSERT_EQ(package.root.Count(), 2u);
    EXPECT_TRUE(package.root.children[0].loaded);
    EXPECT_EQ(package.Extract("", "171212a_fw.hex"), fw);
    EXPECT_EQ(package.Extract("\\KAVEX", "171212a_fw.hex"), std::nullopt);
    package.Clear();
}

} // namespace
