// SPDX-License-Identifier: MIT
// Writes the seed corpora: well-formed header blocks, and conversations of a sending peer
// in both kinds (mostly what a receiver in an empty folder expects; some cut short or
// breaking a rule).
// Usage: make_corpus DIR (writes DIR/header and DIR/receive).
#include "engine/protocol.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

using namespace engine;

namespace {

// One side of a conversation, built up in bytes. Each method appends to the string and returns the
// same object, so calls chain in wire order and `.bytes` at the end of a chain is the whole seed.
struct Talk {
    std::string bytes;

    // Writes one block and no data, whatever size it declares, so a chain can state a size and
    // then send fewer bytes or none. The flag travels as the sign of the time: 5 with the flag
    // decodes from -5, so a flag with time 0 would be lost.
    Talk& header(int32_t type, const std::string& name = "", int64_t size = 0, int32_t time = 0,
                 bool flag = false) {
        HeaderBlock b;
        // The time goes before the size here, the reverse of this method's own parameters.
        encode_header(b, type, flag, time, size, name.c_str());
        bytes.append(reinterpret_cast<const char*>(b.bytes), HeaderBlock::SIZE);
        return *this;
    }
    Talk& file(const std::string& name, int64_t size, int32_t time = 1700000000) {
        header(HDR_FILE, name, size, time);
        return data(size);
    }
    // The pattern restarts at 'a' on each call, so resumed data does not continue the alphabet
    // where the earlier part stopped. A count of zero or less appends nothing.
    Talk& data(int64_t count) {
        for (int64_t i = 0; i < count; ++i)
            bytes += static_cast<char>('a' + i % 26);
        return *this;
    }
    Talk& dir(const std::string& name) { return header(HDR_DIR, name); }
    // The streamed conversation: the offer rides on a file with a time, the receiver's
    // acceptance is not part of this side, and the confirmation follows.
    Talk& offer_and_confirm(const std::string& name, int64_t size) {
        header(HDR_FILE, name, size, 1700000000, true);
        return data(size).header(HDR_STREAM);
    }
    // The count is what is still to be sent, not always the file's size: a file of 25 with 10
    // already there gets frame(15). An empty file that was accepted still gets its frame, a header
    // alone.
    Talk& frame(int64_t count) { return header(HDR_DATA, "", count).data(count); }
    Talk& up() { return header(HDR_UP); }
    Talk& end() { return header(HDR_END); }
};

// Truncating lets a second run replace the old seeds, and binary mode keeps the bytes from being
// translated on platforms that do so.
void save(const std::filesystem::path& dir, const char* name, const std::string& bytes) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << bytes;
}

void receive_corpus(const std::filesystem::path& dir) {
    save(dir, "tree",
         Talk().file("a.txt", 12).dir("b").file("c.txt", 300).dir("d").up().up().end().bytes);
    save(dir, "declined-names",
         Talk()
             .header(HDR_FILE, "..", 5)
             .dir("..")
             .header(HDR_FILE, "a/b", 5)
             .dir("x\\y")
             .header(HDR_FILE, "C:z", 5)
             .dir(".")
             .header(HDR_FILE, "", 5)
             .file("ok.txt", 3)
             .end()
             .bytes);
    save(dir, "up-at-top",
         Talk().up().up().file("top", 4).dir("s").up().up().up().file("after", 2).end().bytes);
    // A partial file is resumed from its local size; an equal or smaller one is skipped.
    save(dir, "resume-and-skip",
         Talk()
             .file("f", 10)
             .header(HDR_FILE, "f", 25, 1700000000)
             .data(15)
             .header(HDR_FILE, "f", 25)
             .header(HDR_FILE, "f", 5)
             .file("empty", 0)
             .header(HDR_FILE, "empty", 0)
             .end()
             .bytes);
    save(dir, "name-clashes",
         Talk().file("x", 5).dir("x").dir("y").up().header(HDR_FILE, "y", 1).end().bytes);
    save(dir, "odd-numbers",
         Talk()
             .header(HDR_FILE, "negative", -1)
             .file("no-time", 3, 0)
             .header(HDR_FILE, "past", 2, 7, true)
             .data(2)
             .file("late", 2, INT32_MAX)
             .file(std::string(239, 'n'), 1)
             .file("\x1b[31mred\x7f", 1)
             .end()
             .bytes);
    Talk deep;
    for (int i = 0; i < 14; ++i)
        deep.dir("d");
    deep.file("bottom", 7);
    for (int i = 0; i < 14; ++i)
        deep.up();
    save(dir, "deep", deep.end().bytes);
    std::string cut = Talk().file("a", 5).header(HDR_FILE, "b", 5).bytes;
    save(dir, "cut-in-header", cut.substr(0, cut.size() - 100));
    save(dir, "cut-in-data", Talk().header(HDR_FILE, "big", 5000).data(1000).bytes);
    save(dir, "unexpected-accept", Talk().file("ok", 2).header(HDR_ACCEPT).bytes);
    save(dir, "unexpected-type-7", Talk().dir("d").header(7).bytes);

    // Streamed: headers run ahead, then one frame per accepted file, in their order.
    save(dir, "stream-tree",
         Talk()
             .offer_and_confirm("a.txt", 12)
             .header(HDR_FILE, "b.txt", 300, 1700000000)
             .dir("d")
             .header(HDR_FILE, "c.bin", 70000, 1700000000)
             .dir("e")
             .up()
             .up()
             .header(HDR_FILE, "empty", 0, 1700000000)
             .frame(300)
             .frame(70000)
             .frame(0)
             .end()
             .bytes);
    save(dir, "stream-offer-on-dir",
         Talk()
             .header(HDR_DIR, "top", 0, 1, true)
             .header(HDR_STREAM)
             .header(HDR_FILE, "x", 10, 1700000000)
             .frame(10)
             .header(HDR_FILE, "y", 3, 1700000000)
             .up()
             .header(HDR_FILE, std::string(239, 'n'), 2, 1700000000)
             .frame(3)
             .frame(2)
             .end()
             .bytes);
    // Inside a declined directory everything is answered and nothing gets a frame.
    save(dir, "stream-declined-directory",
         Talk()
             .offer_and_confirm("first", 1)
             .dir("C:no")
             .header(HDR_FILE, "in", 5, 1700000000)
             .dir("sub")
             .header(HDR_FILE, "deeper", 3, 1700000000)
             .dir("x\\y")
             .up()
             .up()
             .up()
             .dir("ok")
             .header(HDR_FILE, "after", 4, 1700000000)
             .frame(4)
             .up()
             .end()
             .bytes);
    save(dir, "stream-resume-and-skip",
         Talk()
             .offer_and_confirm("f", 10)
             .header(HDR_FILE, "f", 25, 1700000000)
             .frame(15)
             .header(HDR_FILE, "f", 25, 1700000000)
             .header(HDR_FILE, "g", 5, 1700000000)
             .header(HDR_FILE, "g", 9, 1700000000)
             .frame(5)
             .frame(9)
             .end()
             .bytes);
    save(dir, "stream-cut-in-data",
         Talk()
             .offer_and_confirm("a", 1)
             .header(HDR_FILE, "big", 5000, 1700000000)
             .header(HDR_DATA, "", 5000)
             .data(1000)
             .bytes);
    save(dir, "stream-frame-of-wrong-size",
         Talk().offer_and_confirm("a", 1).header(HDR_FILE, "b", 5, 1).frame(4).end().bytes);
    save(dir, "stream-frame-without-file", Talk().offer_and_confirm("a", 1).frame(3).end().bytes);
    save(dir, "stream-end-before-frame",
         Talk().offer_and_confirm("a", 1).header(HDR_FILE, "b", 5, 1).end().bytes);
    save(dir, "stream-confirmation-twice",
         Talk().offer_and_confirm("a", 1).header(HDR_STREAM).end().bytes);
    // Between two Ferrik ends: the offer on ".", names longer than the field (their rest
    // ahead of the header) and names that a system like this one holds.
    const std::string long_name(250, 'l');
    save(dir, "stream-extras-names",
         Talk()
             .header(HDR_DIR, ".", 0, 1, true)
             .header(HDR_STREAM, "", 0, STREAM_EXTRAS)
             .header(HDR_NAME, long_name.substr(239))
             .header(HDR_FILE, long_name, 3, 1700000000)
             .header(HDR_FILE, "back\\slash", 2, 1700000000)
             .dir("c:colon")
             .header(HDR_NAME, "rest")
             .dir("short")
             .up()
             .header(HDR_FILE, "..", 1, 1700000000)
             .header(HDR_DATA, "", 3)
             .data(3 + 16)
             .header(HDR_DATA, "", 2)
             .data(2 + 16)
             .end()
             .bytes);
    // The end ahead of the outcomes: a file asked again comes behind it, with a last end.
    save(dir, "stream-end-ahead-again",
         Talk()
             .header(HDR_DIR, ".", 0, 1, true)
             .header(HDR_STREAM, "", 0, STREAM_EXTRAS | STREAM_EARLY_END)
             .header(HDR_FILE, "a", 3, 1700000000)
             .header(HDR_DATA, "", 3)
             .data(3 + 16)
             .end()
             .header(HDR_AGAIN, "", 3)
             .data(3 + 16)
             .end()
             .bytes);
}

void header_corpus(const std::filesystem::path& dir) {
    // A size past 32 bits, so both halves of the field are in use: 76293 * 65536 + 61952.
    save(dir, "file-5e9", Talk().header(HDR_FILE, "big.iso", 5000000000, 1700000000).bytes);
    save(dir, "largest-size", Talk().header(HDR_FILE, "max", MAX_WIRE_SIZE).bytes);
    save(dir, "name-239", Talk().header(HDR_DIR, std::string(239, 'n')).bytes);
    save(dir, "negative-value", Talk().header(HDR_FILE, "old", 1, 5, true).bytes);
    save(dir, "end", Talk().end().bytes);
    std::string unmarked = Talk().header(HDR_FILE, "no-marker", 9, 1234).bytes;
    // Byte 255 is the marker's place. Without the marker the decoder must report flag and value as
    // 0, though 1234 is still in the block.
    unmarked[255] = 0;
    save(dir, "no-marker", unmarked);
    // A block followed by a name for the encoder, longer than the field.
    save(dir, "encode-name-300", Talk().header(HDR_ACCEPT, "", 1000).bytes + std::string(300, 'L'));
    // Every number field reads as -1, which makes the size -65536 - 1 = -65537, and the name runs
    // to the end of its field with no NUL.
    save(dir, "all-ones", std::string(256, '\xff'));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    std::filesystem::path out = argv[1];
    header_corpus(out / "header");
    receive_corpus(out / "receive");
    return 0;
}
