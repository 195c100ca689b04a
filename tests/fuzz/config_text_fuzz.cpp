// A component configuration document as the factories read it: written to a file, opened by
// the factories' configuration helper (which corrects the top-level values the parser misreads,
// then parses), every top-level key read through the configuration view. Also: correcting a
// corrected text changes nothing.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <opencv2/core/persistence.hpp>

#include "config/config_text.h"
#include "config/factory_config.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vultex_fuzz::writeSeedsIfAsked(
        {{"wide.xml", "<?xml version=\"1.0\"?>\n<opencv_storage>\n<a>3000000000</a>\n<b>\n  -2147483649\n</b>\n"
                      "<c>0x100000001<!-- wide --></c>\n<d><e>1</e></d>\n<s>\"text\"</s>\n</opencv_storage>\n"},
         {"wide.yml", "%YAML:1.0\n---\na: 3000000000\nb: 0x100000001 # wide\nc: [1, 2]\nd: {e: 1}\ns: text\nlast:\n"
                      "# end\n"},
         {"loop.yml", "%YAML:1.\n---Y:0\n-\xfe--\n"}});  // a layout the parser once looped on
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = vultex_fuzz::text(data, size);
    const std::string corrected = murn::vultex::correctTopLevelValues(text);
    if (murn::vultex::correctTopLevelValues(corrected) != corrected) std::abort();

    // The helper opens by path; the extension follows the document's first character.
    static const std::filesystem::path folder = [] {
        const auto path = std::filesystem::temp_directory_path() / ("vultex_fuzz_config_" + std::to_string(getpid())) / "conf";
        std::filesystem::create_directories(path);
        return path;
    }();
    const auto first = text.find_first_not_of(" \t\r\n");
    const std::string path = (folder / (first != std::string::npos && text[first] == '<' ? "c.xml" : "c.yml")).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    static const murn::vultex::FactoryErrors errors{"Fuzz", 1, 2, 3, "fuzz_impl_name"};
    vultex_fuzz::refusalsAllowed([&] {
        murn::vultex::FactoryConfig factory(path.c_str(), errors);
        for (const std::string& key : factory.storage().root().keys()) {
            factory.config().getDouble(key);
            factory.config().getInt(key);
            factory.config().getString(key);
        }
    });
    return 0;
}
