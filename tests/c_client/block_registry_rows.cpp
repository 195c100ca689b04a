// Writes the block registry's rows, one per version, as a C include for the contract suite
// (contract_blocks.h): the macro VULTEX_BLOCK_REGISTRY_ROWS(ROW) expanding to
// ROW(index, "unit type", "modification", version, BLOCK_READS_...) for each row of this build's
// registry, so that a row added to the registry is a row of the suite without anyone editing it.
// Run at build time; the one argument is the file to write.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "block_factory/block_registry.h"

namespace {

using murn::vultex::zqu::ObjectsRead;

// The suite's name of what a row reads (enum block_reads of contract_blocks.h).
const char* readsName(ObjectsRead reads) {
    switch (reads) {
    case ObjectsRead::Faces:
        return "BLOCK_READS_FACES";
    case ObjectsRead::Bodies:
        return "BLOCK_READS_BODIES";
    case ObjectsRead::Written:
        return "BLOCK_READS_IMAGE";
    case ObjectsRead::None:
        return "BLOCK_READS_OTHER_KEYS";
    case ObjectsRead::Undeclared:
        break;
    }
    return "BLOCK_READS_UNDECLARED";
}

std::string literal(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s output.h\n", argv[0]);
        return 2;
    }
    std::ostringstream text;
    text << "/* The block registry's rows, one per version: written at build time by block_registry_rows.cpp. */\n"
         << "#define VULTEX_BLOCK_REGISTRY_ROWS(ROW)";
    int index = 0;
    for (const murn::vultex::zqu::BlockRow& row : murn::vultex::zqu::blockRows())
        for (const long long version : row.versions)
            text << " \\\n    ROW(" << index++ << ", " << literal(row.unit_type) << ", " << literal(row.modification)
                 << ", " << version << ", " << readsName(row.reads) << ")";
    text << "\n";
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << text.str();
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
