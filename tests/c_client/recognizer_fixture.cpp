// Writes the C client's recognizer fixture into OUT_DIR: a matching-only "method12v30"
// configuration (conf/vultex/method12v30.yml) whose ROC table comes from the distances of the
// ORL people s1-s20, the saved ORL templates (gallery/NNN.bin: images 1-5, probes/NNN.bin:
// images 6-10) and expected.txt with what the direct calls give: each template's person, the
// match of probe 0 and gallery 0 (hexadecimal floats) and the rank-1 hits of a search.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "recognizer/buffered_template.h"
#include "recognizer/method_params.h"
#include "recognizer/recognizer_factory.h"
#include "roc_table/roc_table.h"
#include "support/orl_templates.h"
#include "support/template_streams.h"

using namespace murn::vultex;

namespace {

// Builds the data a matching test needs and records the answers to compare with. Templates are
// made from the gallery and probe features, and their pairwise distances are sorted into genuine
// and impostor sets that become the ROC line of the configuration. The recognizer is then created
// from that very file, so the configuration must be written first. Its match and search results go
// to expected.txt next to the saved templates.
void writeBytes(const std::string& path, const test_support::Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

test_support::Bytes saved(const Template& t) {
    test_support::RecordingStream out;
    t.save(out);
    return out.bytes();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    const test_support::OrlSet orl = test_support::orlFeatures(test_support::orlDirectory(), 1);
    // The loops below use the fixed bound 200 for gallery and probes, so a gallery of another size
    // ends the run.
    if (orl.gallery.size() != 200) {
        std::fprintf(stderr, "ORL faces missing under %s\n", test_support::orlDirectory().c_str());
        return 1;
    }
    const MethodParams& m = *findMethod("method12v30");
    // Declared before the templates made with it, so it is destroyed after them.
    TemplateChunkAllocator allocator(m);
    const auto gallery = test_support::orlTemplates(m, allocator, orl.gallery);
    const auto probes = test_support::orlTemplates(m, allocator, orl.probes);

    // Genuine and impostor distances among people s1-s20, all ten images each.
    std::vector<const apiObject*> first_half;
    std::vector<int> people;
    for (std::size_t i = 0; i < 200; ++i) {
        // The comma keeps both pushes under the one condition, so first_half[i] and people[i]
        // describe the same image.
        if (orl.gallery[i].person < 20) first_half.push_back(gallery[i].get()), people.push_back(orl.gallery[i].person);
        if (orl.probes[i].person < 20) first_half.push_back(probes[i].get()), people.push_back(orl.probes[i].person);
    }
    std::vector<double> genuine, impostor;
    for (std::size_t i = 0; i < first_half.size(); ++i) {
        // Each unordered pair is taken once: 200 images give 900 genuine and 19000 impostor
        // distances.
        for (std::size_t j = i + 1; j < first_half.size(); ++j) {
            const double d = templateDistance(m, first_half[i], first_half[j]);
            (people[i] == people[j] ? genuine : impostor).push_back(d);
        }
    }
    const std::string conf = out + "/conf/vultex";
    // Parents are listed before their children because mkdir creates one level at a time.
    for (const std::string& dir : {out, out + "/conf", conf, out + "/gallery", out + "/probes"}) ::mkdir(dir.c_str(), 0755);
    const std::string config = conf + "/method12v30.yml";
    // The temporary stream closes at the end of this statement, so the text is written out before
    // createRecognizer opens the file.
    std::ofstream(config) << "%YAML:1.0\nrecognizer_impl_name: method12v30\n"
                          << qel::tools::roc_table::rocLine(qel::tools::roc_table::rocTable(genuine, impostor));

    char name[32];
    for (std::size_t i = 0; i < 200; ++i) {
        std::snprintf(name, sizeof name, "/%03zu.bin", i);
        writeBytes(out + "/gallery" + name, saved(*gallery[i]));
        writeBytes(out + "/probes" + name, saved(*probes[i]));
    }

    // What the direct calls give on the same file.
    const auto recognizer = createRecognizer(config.c_str(), 0, nullptr, nullptr, kMatchingFlag);
    void* exception = nullptr;
    double d = 0, far = 0, frr = 0, score = 0;
    recognizer->verifyMatch(probes[0].get(), gallery[0].get(), &d, &far, &frr, &score, &exception);
    std::vector<const apiObject*> g, p;
    for (const auto& t : gallery) g.push_back(t.get());
    for (const auto& t : probes) p.push_back(t.get());
    std::unique_ptr<TemplatesIndex> index(recognizer->createIndex(g.size(), g.data(), 4, &exception));
    // With k = 1 each probe gets one entry, so the buffers are as long as the probe list.
    std::vector<std::int64_t> positions(p.size());
    std::vector<float> distances(p.size()), fars(p.size()), frrs(p.size());
    recognizer->search(1, static_cast<std::int32_t>(p.size()), p.data(), index.get(), 1,
                       {positions.data(), distances.data(), fars.data(), frrs.data(), nullptr}, &exception);
    // One slot serves the three calls above and is tested before positions are used as indexes.
    if (exception) {
        std::fprintf(stderr, "direct calls failed\n");
        return 1;
    }
    int hits = 0;
    // A position is an index into the gallery, which has several images per person, so the people
    // are compared and not the indexes.
    for (std::size_t i = 0; i < p.size(); ++i)
        hits += orl.gallery[static_cast<std::size_t>(positions[i])].person == orl.probes[i].person;

    std::FILE* expected = std::fopen((out + "/expected.txt").c_str(), "w");
    if (!expected) return 1;
    // The order is fixed: 200 gallery people, 200 probe people, the match line, then the hits. A
    // reader counts on it because nothing labels the lines.
    for (const auto* set : {&orl.gallery, &orl.probes})
        for (const auto& face : *set) std::fprintf(expected, "%d\n", face.person);
    // %a writes the doubles without rounding, so a reader can compare them exactly.
    std::fprintf(expected, "%a %a %a %a\n%d\n", d, far, frr, score, hits);
    std::fclose(expected);
    std::printf("fixture in %s: rank-1 %d of 200\n", out.c_str(), hits);
    return 0;
}
