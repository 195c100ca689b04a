// Broken model files of the network detectors: each load fails with its code (no crash), the
// failed load leaves no engine behind, and the next acquire of the same path retries.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "detector/blf/blf_adapter.h"
#include "detector/blf_test_model.h"
#include "detector/retinaface/retinaface_adapter.h"
#include "detector/retinaface_test_model.h"
#include "detector/test_model_keys.h"
#include "detector/uld/uld_adapter.h"
#include "detector/uld_test_model.h"
#include "support/engine_error.h"

namespace qel {
namespace {

using namespace detector_test;
using vultex_test::errorOf;

enum class Kind { retinaface, blf, uld };

// One row of the table: the bytes to load, the way to load them and the error code that must come
// back.
struct Broken {
    const char* name;
    Kind kind;
    std::string bytes;
    std::uint32_t code;
    std::string key_id;  // empty: the kind's own
};

void writeFile(const std::string& path, const std::string& bytes) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before a load opens it. Truncating keeps the tail of a longer earlier row from remaining
    // behind a shorter one.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

// The constructors do the loading, so errors are thrown from here. Each adapter is a temporary
// destroyed at the end of its statement, so even a successful load keeps no adapter alive for the
// next row.
void load(Kind kind, const std::string& path, const std::string& key_id) {
    const cnn::RuntimeSettings settings;
    switch (kind) {
        case Kind::retinaface:
            RetinafaceAdapter(path, key_id.empty() ? "refa-a" : key_id, settings, 64, 1000, .5f, .4f, .5f, 0);
            break;
        case Kind::blf:
            BlfAdapter(path, key_id.empty() ? "blf-front" : key_id, settings, .5f, .3f, .5f);
            break;
        case Kind::uld: {
            const std::string id = key_id.empty() ? "uld-part1" : key_id;
            // One file serves as all three parts, under one key id.
            UldAdapter(path, path, path, id, id, id, settings, 0, .5f, .3f, .5f, .5f, 200);
            break;
        }
    }
}

std::string cut(const std::string& bytes, std::size_t size) { return bytes.substr(0, size); }

// `bytes` with byte `at` (from the end when negative) flipped.
std::string flipped(std::string bytes, long at) {
    // For at = -1 this is the last byte. The position must lie inside the string.
    const std::size_t i = at < 0 ? bytes.size() - std::size_t(-at) : std::size_t(at);
    // Inverting all the bits guarantees a different byte, whatever was there.
    bytes[i] = char(~bytes[i]);
    return bytes;
}

// The smallest consistent BLF file: one anchor, its 16 regressions and its one score. The rows
// that need a mismatch start from it and change one field.
BlfFile oneAnchor() {
    BlfFile file;
    file.anchors = {{0.5f, 0.5f, 1, 1}};
    file.regressions.assign(16, 0.f);
    file.scores = {0.f};
    return file;
}

TEST(DetectorBrokenFiles, EachFailsWithItsCodeAndTheNextAcquireRetries) {
    useTestKeyTable();
    // The intact files are kept for two uses: cut and flipped derive broken rows from them, and
    // they are written back for the retry.
    const std::string retinaface = retinafaceFileBytes(RetinafaceFile());
    const std::string blf = blfFileBytes(oneAnchor(), "blf-front");
    const std::string uld = uldFileBytes(UldFile(), "uld-part1");
    RetinafaceFile repeated_order, step_one, no_min_size;
    // Output 0 appears twice and output 1 not at all, so the nine entries are no permutation.
    repeated_order.output_order = {0, 0, 2, 3, 4, 5, 6, 7, 8};
    step_one.scale_step = 1.f;
    no_min_size.min_face_size = 0;
    BlfFile mismatch = oneAnchor();
    mismatch.anchors.push_back({0.5f, 0.5f, 1, 1});  // two anchors, outputs for one
    BlfFile huge_count = oneAnchor();
    // Only one anchor follows this count. The load has to end in an ordinary error, with the same
    // code as a file cut in its network, and not in an attempt to hold 2^31 - 1 anchors.
    huge_count.anchor_count = 0x7fffffff;
    UldFile wide;
    wide.width = 1000;
    UldFile short_rows;
    short_rows.priors = 4400;

    // The BLF offsets follow from blfFileBytes: 16 items of 4 bytes put the anchor label at byte
    // 64; the label, the count and one anchor of 16 bytes put the end label at 64 + 8 + 16 = 88.
    // The cut at 30 falls inside the eighth item. A file under another key fails like one with a
    // damaged start label, since that is the first item checked. A wrong key id has a code of its
    // own, and ids must match in case and in length.
    const Broken rows[] = {
        // RetinaFace: header items, then the network.
        {"RetinaFace cut after the start label", Kind::retinaface, cut(retinaface, 4), 0x4f2b7e02, ""},
        {"RetinaFace cut in the levels", Kind::retinaface, cut(retinaface, 40), 0x4f2b7e02, ""},
        {"RetinaFace cut in the network", Kind::retinaface, cut(retinaface, retinaface.size() / 2), 0xe0be8a4b, ""},
        {"RetinaFace under another key", Kind::retinaface, retinafaceFileBytes(RetinafaceFile(), "blf-front"), 0x74c1453a, ""},
        {"RetinaFace key id in other case", Kind::retinaface, retinaface, 0x9e521b14, "REFA-A"},
        {"RetinaFace flipped start label", Kind::retinaface, flipped(retinaface, 0), 0x74c1453a, ""},
        {"RetinaFace repeated output order", Kind::retinaface, retinafaceFileBytes(repeated_order), 0x4d0e8c31, ""},
        {"RetinaFace scale step 1", Kind::retinaface, retinafaceFileBytes(step_one), 0x6a3f0d27, ""},
        {"RetinaFace smallest face 0", Kind::retinaface, retinafaceFileBytes(no_min_size), 0x2b9c5e10, ""},
        // BLF.
        {"BLF cut in the options", Kind::blf, cut(blf, 30), 0x4f2b7e02, ""},
        {"BLF cut in the network", Kind::blf, cut(blf, blf.size() - 40), 0xe0be8a4b, ""},
        {"BLF under another key", Kind::blf, blfFileBytes(oneAnchor(), "blf-back"), 0x0616033c, ""},
        {"BLF key id in other case", Kind::blf, blf, 0xc2d6d83f, "BLF-front"},
        {"BLF key id with more characters", Kind::blf, blf, 0xc2d6d83f, "blf-front2"},
        {"BLF flipped anchor label", Kind::blf, flipped(blf, 16 * 4), 0xad586be7, ""},
        {"BLF flipped end label", Kind::blf, flipped(blf, 16 * 4 + 8 + 16), 0x5afc0284, ""},
        {"BLF anchors not matching the outputs", Kind::blf, blfFileBytes(mismatch, "blf-front"), 0x47c2a9b5, ""},
        {"BLF anchor count 2^31 - 1", Kind::blf, blfFileBytes(huge_count, "blf-front"), 0xe0be8a4b, ""},
        // ULD.
        {"ULD cut in the second network", Kind::uld, cut(uld, uld.size() - 100), 0xe0be8a4b, ""},
        {"ULD under another key", Kind::uld, uldFileBytes(UldFile(), "uld-part2"), 0x5e7d0a01, ""},
        {"ULD key id in other case", Kind::uld, uld, 0x7683120c, "ULD-part1"},
        {"ULD width 1000", Kind::uld, uldFileBytes(wide, "uld-part1"), 0x6f1d2c48, ""},
        {"ULD rows not six per prior", Kind::uld, uldFileBytes(short_rows, "uld-part1"), 0x5c7e21d3, ""},
        {"ULD flipped model byte", Kind::uld, flipped(uld, long(uld.size() / 4)), 0xe1526d2e, ""},
    };
    // All rows share one path, so anything a failed load left behind for that path would show up
    // in the checks below.
    const TempFile file("", "broken");
    for (const Broken& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(file.path, row.bytes);
        // Captures the error instead of letting it end the test, so the remaining rows still run.
        const auto error = errorOf([&] { load(row.kind, file.path, row.key_id); });
        EXPECT_TRUE(error.raised) << error.message;
        EXPECT_EQ(error.code, row.code) << error.message;
        // Summed over the three engine kinds, so an engine left behind by any of them fails the
        // row.
        EXPECT_EQ(detector::RetinafaceEngineHandle::loadedCount() + detector::BlfEngineHandle::loadedCount() +
                      detector::UldEngineHandle::loadedCount(),
                  0u);
        // In the rows with their own key id the bytes were intact and only the id was wrong, so
        // the retry is run just for the rows with a bad file.
        const bool key_id_row = !row.key_id.empty();
        // Puts the intact file of the same kind at the same path. The load after it succeeds only
        // if the earlier failure was not remembered for that path.
        writeFile(file.path, row.kind == Kind::retinaface ? retinaface : row.kind == Kind::blf ? blf : uld);
        if (!key_id_row) {
            EXPECT_NO_THROW(load(row.kind, file.path, ""));
        }
    }
}

TEST(DetectorBrokenFiles, MissingFilesAndWrongLabelsNameTheProblem) {
    useTestKeyTable();
    const std::string missing = "/nonexistent/model.bin";
    // The system's own text for a missing file, so the two long messages below depend on its exact
    // wording.
    const std::string system_text = ". System error description: No such file or directory. ";
    // The same missing file is reported in three ways: RetinaFace gives only the path, BLF adds
    // the system text and advice to the user, and ULD adds the system text with empty advice and a
    // different code.
    EXPECT_EQ(errorOf([&] { load(Kind::retinaface, missing, ""); }).message,
              "Assertion failed (" + missing + "), error code: 0xf48969e0.");
    EXPECT_EQ(errorOf([&] { load(Kind::blf, missing, ""); }).message,
              "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the file: " + missing +
                  system_text +
                  "\"Model loading error. If you are using a CUDA/AVX2: make sure the `Zelvano` component was selected "
                  "when installing the distribution. Alternatively, you can re-download or reinstall Orvane.\") Error "
                  "code: 0xf48969e0.");
    EXPECT_EQ(errorOf([&] { load(Kind::uld, missing, ""); }).message,
              "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the file: " + missing +
                  system_text + "\"\") Error code: 0xbca0be1d.");
    // Written with the key of blf-back and loaded as blf-front, so the first item does not read
    // back as the start label, and the message quotes that comparison.
    const TempFile other_key(blfFileBytes(oneAnchor(), "blf-back"), "blf");
    EXPECT_EQ(errorOf([&] { load(Kind::blf, other_key.path, ""); }).message,
              "Assertion '0xe8bc3484 == loadIntBin(stream)' failed (blf file is broken Try to re-download or reinstall "
              "Orvane.), error code: 0x0616033c.");
}

}  // namespace
}  // namespace qel
