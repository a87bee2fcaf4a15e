/*
 * Turns a tree of nodes into the bytes of a package block in two walks over the same depth-first
 * order. The first walk gives each node its offset, and the second writes the records and bodies.
 * Both must step through the tree alike, or the offsets point at the wrong bytes. The builder
 * takes the tree by value, so the offsets land in its own copy and a test can reuse its nodes.
 */
#pragma once
// Builds package blocks by hand, independently of the writer under test, so
// that readers can be fed nested directories and damaged trees.

#include <string>
#include <vector>

#include "PackageTestSupport.h"

namespace pkgtest {

struct Node {
    std::string name;
    bool directory = false;
    Bytes body;              // a file's stored bytes
    uint32_t size = 0;       // a file's uncompressed length
    uint32_t storedSize = 0; // stream length, 0 for raw
    std::vector<Node> children;
    uint32_t offset = 0;
};

inline Node RawFile(std::string name, Bytes data) {
    Node n;
    n.name = std::move(name);
    // Taken before the move, which may leave data empty.
    n.size = static_cast<uint32_t>(data.size());
    n.body = std::move(data);
    return n;
}

inline Node ZippedFile(std::string name, Bytes stream, uint32_t size) {
    Node n;
    n.name = std::move(name);
    n.size = size;
    n.storedSize = static_cast<uint32_t>(stream.size());
    n.body = std::move(stream);
    return n;
}

inline Node Directory(std::string name, std::vector<Node> children) {
    Node n;
    n.name = std::move(name);
    n.directory = true;
    n.children = std::move(children);
    return n;
}

// The top bit marks a directory and the low 15 bits hold the child count: two children give
// 0x8002, and 32767 is the largest count that fits.
inline uint16_t DirFlags(const Node& n) { return static_cast<uint16_t>(0x8000 | n.children.size()); }

// Offsets count from the root record's first byte, after the marker. For NestedTree the cursor
// starts at 79 + 2 * 79 = 237: KAVEX gets 237, fw.hex 395, sub 400, deep.bin 479 and top.txt 483.
inline void AssignOffsets(std::vector<Node>& kids, uint32_t& cursor) {
    for (Node& k : kids) {
        k.offset = cursor;
        if (k.directory) {
            // Room for the whole child array is taken before descending, because EmitBodies writes
            // that array ahead of the children's bodies.
            cursor += static_cast<uint32_t>(79 * k.children.size());
            AssignOffsets(k.children, cursor);
        } else {
            cursor += static_cast<uint32_t>(k.body.size());
        }
    }
}

inline void EmitArray(const std::vector<Node>& kids, Bytes& out) {
    for (const Node& k : kids) {
        Bytes r = k.directory ? Record(k.name, k.offset, static_cast<uint32_t>(79 * k.children.size()), 0, DirFlags(k))
                              : Record(k.name, k.offset, k.size, k.storedSize, 0, 0x01D0000000000000ull);
        out.insert(out.end(), r.begin(), r.end());
    }
}

inline void EmitBodies(const std::vector<Node>& kids, Bytes& out) {
    for (const Node& k : kids) {
        if (k.directory) {
            EmitArray(k.children, out);
            EmitBodies(k.children, out);
        } else {
            out.insert(out.end(), k.body.begin(), k.body.end());
        }
    }
}

// The block: marker, root record, then the tree in stored order.
inline Bytes Block(std::vector<Node> rootChildren) {
    uint32_t cursor = static_cast<uint32_t>(79 + 79 * rootChildren.size());
    AssignOffsets(rootChildren, cursor);
    Bytes out = MarkerBytes();
    Bytes root = Record("", 79, static_cast<uint32_t>(79 * rootChildren.size()), 0,
                        static_cast<uint16_t>(0x8000 | rootChildren.size()), 0x01D1000000000000ull);
    out.insert(out.end(), root.begin(), root.end());
    EmitArray(rootChildren, out);
    EmitBodies(rootChildren, out);
    return out;
}

// root: "KAVEX"/ { "fw.hex" = "hello", "sub"/ { "deep.bin" = "deep" } }, "top.txt" = "top"
inline std::vector<Node> NestedTree() {
    return {Directory("KAVEX",
                      {RawFile("fw.hex", ToBytes("hello")), Directory("sub", {RawFile("deep.bin", ToBytes("deep"))})}),
            RawFile("top.txt", ToBytes("top"))};
}

} // namespace pkgtest
