// Loading across generations through the exported save and load: a Method_10 recognizer with
// `allow_loading_9vmask` takes its Method_9 mask partner's saved templates over as its own,
// values unchanged; the mask recognizer never takes Method_10 forms. On templates of ORL
// features and on templates the mask members extract from captured ORL faces.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/components/export_handle.h"
#include "recognizer/landmark_support.h"
#include "recognizer/landmark_templates.h"
#include "vultex/vultex.h"

using namespace murn::vultex;
using export_test::Handle;
using landmark_test::Bytes;
using recognizer_test::reported;
using test_support::BytesStream;
using test_support::RecordingStream;

namespace {

// Recognizers made through the exports, each by a service over the tree's folder once it holds
// the recognizer's file (a service refuses a folder without configuration files).
class Exported {
public:
    explicit Exported(const recognizer_test::ConfTree& tree) : conf_(tree.conf) {}
    Handle recognizer(const std::string& path, const std::vector<std::pair<const char*, double>>& overrides = {}) {
        std::vector<const char*> keys;
        std::vector<double> values;
        for (const auto& [key, value] : overrides) keys.push_back(key), values.push_back(value);
        void* exception = nullptr;
        const Handle service(VULTEX_FN(VultexService_constructor2)(conf_.c_str(), nullptr, nullptr, &exception));
        EXPECT_TRUE(service) << reported(exception).message;
        Handle r(VULTEX_FN(VultexService_createRecognizer2)(service.get(), path.c_str(),
                                                            static_cast<std::int32_t>(keys.size()), keys.data(),
                                                            values.data(), 0, 1, 0, &exception));
        EXPECT_FALSE(reported(exception).raised) << reported(exception).message;
        return r;
    }

private:
    std::string conf_;
};

// The loaded template, or the error with the number of bytes the load read.
struct Loaded {
    Handle handle;
    vultex_test::EngineError error;
    std::size_t bytes_read;
};

Loaded load(void* recognizer, const Bytes& saved) {
    BytesStream stream(saved);
    void* exception = nullptr;
    Handle t(VULTEX_FN(Recognizer_loadTemplate)(recognizer, &stream, BytesStream::callback, &exception));
    return {std::move(t), reported(exception), stream.position};
}

Bytes save(void* templ) {
    RecordingStream out;
    void* exception = nullptr;
    VULTEX_FN(Template_save)(templ, &out, RecordingStream::callback, &exception);
    EXPECT_FALSE(reported(exception).raised);
    return out.bytes();
}

double distance(void* recognizer, void* a, void* b) {
    double d = -1, far, frr;
    void* exception = nullptr;
    VULTEX_FN(Recognizer_verifyMatch)(recognizer, a, b, &d, &far, &frr, &exception);
    EXPECT_FALSE(reported(exception).raised);
    return d;
}

Bytes withLabelsLess(Bytes saved) {
    for (const std::size_t at : {std::size_t{0}, saved.size() - 4}) {
        std::uint32_t label;
        std::memcpy(&label, saved.data() + at, 4);
        label -= 1;
        std::memcpy(saved.data() + at, &label, 4);
    }
    return saved;
}

// Each mask partner's 400 saved templates, taken over by its Method_10 readers.
void expectTakenOverUnchanged(const recognizer_test::ConfTree& tree, Exported& api, const char* reader,
                              const char* mask, const std::vector<Bytes>& masks) {
    SCOPED_TRACE(std::string(reader) + " reads " + mask);
    ASSERT_EQ(masks.size(), 400u);
    const Handle mask_r = api.recognizer(tree.method(std::string(mask) + ".yml", mask, "allow_loading_9vmask: 1\n"));
    const Handle in_file = api.recognizer(tree.method(std::string(reader) + "_file.yml", reader, "allow_loading_9vmask: 1\n"));
    const Handle by_override = api.recognizer(tree.method(std::string(reader) + "_override.yml", reader,
                                                          "allow_loading_9vmask: 0\n"),
                                              {{"allow_loading_9vmask", 1}});
    const Handle plain = api.recognizer(tree.method(std::string(reader) + ".yml", reader));

    std::vector<Handle> originals, taken_over;
    for (const Bytes& saved : masks) {
        Loaded original = load(mask_r.get(), saved);
        ASSERT_TRUE(original.handle) << original.error.message;
        ASSERT_EQ(save(original.handle.get()), saved);
        const Bytes expected = withLabelsLess(saved);
        for (void* r : {in_file.get(), by_override.get()}) {
            Loaded t = load(r, saved);
            ASSERT_TRUE(t.handle) << t.error.message;
            ASSERT_EQ(save(t.handle.get()), expected);
        }
        // Without the switch: the mask form is refused at its first label, the saved Method_10
        // form loads and saves byte for byte; the mask reader refuses that form after 4 bytes.
        const Loaded refused = load(plain.get(), saved);
        ASSERT_EQ(refused.error.code, 0x6b4b4115u);
        ASSERT_EQ(refused.bytes_read, 4u);
        Loaded again = load(plain.get(), expected);
        ASSERT_TRUE(again.handle);
        ASSERT_EQ(save(again.handle.get()), expected);
        const Loaded back = load(mask_r.get(), expected);
        ASSERT_EQ(back.error.code, 0x6b4b4115u);
        ASSERT_EQ(back.bytes_read, 4u);
        originals.push_back(std::move(original.handle));
        taken_over.push_back(std::move(again.handle));
    }
    for (std::size_t i = 0; i < masks.size(); ++i) {
        const std::size_t j = (i * 7 + 3) % masks.size();
        ASSERT_EQ(distance(plain.get(), taken_over[i].get(), taken_over[j].get()),
                  distance(mask_r.get(), originals[i].get(), originals[j].get()))
            << i << " " << j;
    }
}

const std::pair<const char*, const char*> kPairs[] = {
    {"method10v30", "method9v30mask"}, {"method10v100", "method9v300mask"}, {"method10v1000", "method9v1000mask"}};

}  // namespace

TEST(LandmarkGenerations, Method10ReadersTakeTheirMaskPartnersTemplatesOverUnchanged) {
    const test_support::OrlSet orl = test_support::orlFeatures(test_support::orlDirectory(), 2);
    ASSERT_EQ(orl.gallery.size(), 200u) << "ORL faces missing under " << test_support::orlDirectory();
    const recognizer_test::ConfTree tree;
    Exported api(tree);
    for (const auto& [reader, mask] : kPairs)
        expectTakenOverUnchanged(tree, api, reader, mask, landmark_test::savedOrlTemplates(landmark_test::method(mask), orl));
}

// Templates the mask members extract from the captured ORL faces (Release build only).
TEST(LandmarkGenerationsLong, Method10ReadersTakeExtractedMaskTemplatesOverUnchanged) {
    for (const auto& [reader, mask] : kPairs) {
        const std::vector<Bytes>& masks = landmark_test::extractedTemplates(mask, landmark_test::Faces::orl);
        const recognizer_test::ConfTree tree;
        Exported api(tree);
        expectTakenOverUnchanged(tree, api, reader, mask, masks);
    }
}
