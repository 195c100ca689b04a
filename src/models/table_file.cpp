/*
 * Reads and writes small checked binary tables. A read takes the whole file into memory under a
 * size limit and then parses that copy, so the label, count, entries and check value are all
 * judged on the same bytes, and a parse fault is raised again with the path added. A write goes
 * the other way: it builds the complete bytes in memory, appends the check value and passes them
 * to the rename writer, which can also be called alone for plain bytes.
 */
#include "models/table_file.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"

namespace qel::models {
namespace {

using utils::binaryio::bifstream;

std::string readWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    QEL_ASSERT_FILE_OPEN(file.is_open() && file.good(), 0x6d0d1f3a, path, "");
    std::string bytes;
    char block[4096];
    // The last short block makes read() fail but still leaves its bytes in gcount(), so it is
    // appended; the next pass reads nothing and ends the loop.
    while (file.read(block, sizeof block) || file.gcount() > 0) {
        bytes.append(block, static_cast<std::size_t>(file.gcount()));
        QEL_ASSERT_EXPLAINED(bytes.size() <= kMaxTableFileBytes, 0x6d0d1f3b,
                             "the model table " + path + " is larger than a model table can be", "");
    }
    // The loop also stops on a read error, and only the end-of-file flag tells that apart from a
    // complete read.
    QEL_ASSERT_EXPLAINED(file.eof(), 0x6d0d1f3c, "the model table " + path + " could not be read to its end", "");
    return bytes;
}

void parseTable(const std::string& bytes, std::int32_t label, std::int32_t max_count,
                const std::function<void(bifstream&)>& read_entry) {
    // Label, count and check value take 12 bytes, the size of a table with no entries. This also
    // keeps the subtraction below from wrapping.
    QEL_ASSERT_EXPLAINED(bytes.size() >= 3 * sizeof(std::int32_t), 0x6d0d1f3d, "the file is too short", "");
    const std::size_t body_size = bytes.size() - sizeof(std::int32_t);
    std::istringstream stream(bytes);
    bifstream file(stream);
    QEL_ASSERT(utils::binaryio::loadIntBin(file) == label, 0x6d0d1f3e);
    const std::int32_t count = utils::binaryio::loadIntBin(file);
    QEL_ASSERT(count >= 0 && count <= max_count, 0x6d0d1f3f);
    for (std::int32_t i = 0; i < count; ++i) read_entry(file);
    // Two entries of 4 bytes make a 20-byte file, so the position must be 16 here. A failed stream
    // reports -1, which as a size_t cannot match either.
    QEL_ASSERT(static_cast<std::size_t>(stream.tellg()) == body_size, 0x6d0d1f40);
    const auto* body = reinterpret_cast<const unsigned char*>(bytes.data());
    // Compared after the callbacks have run, so what they collected counts only once this function
    // returns normally.
    QEL_ASSERT(utils::binaryio::loadIntBin(file) == utils::binaryio::blockCheckValue(body, body_size), 0x6d0d1f41);
}

}  // namespace

void readTableFile(const std::string& path, std::int32_t label, std::int32_t max_count,
                   const std::function<void(bifstream&)>& read_entry) {
    // Outside the try block, because these faults already name the path.
    const std::string bytes = readWholeFile(path);
    try {
        parseTable(bytes, label, max_count, read_entry);
    } catch (const utils::rassert::Error& fault) {
        QEL_ERROR(0x6d0d1f42, "the model table " + path + " is damaged: " + fault.message);
    }
}

void writeFileByRename(const std::string& path, const std::string& bytes) {
    const std::string temporary = path + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        QEL_ASSERT_FILE_OPEN(file.is_open() && file.good(), 0x6d0d1f43, temporary, "");
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes the buffered bytes, so a full disk may show only now; the state is
        // tested after it.
        file.close();
        if (!file) std::remove(temporary.c_str());
        QEL_ASSERT_EXPLAINED(static_cast<bool>(file), 0x6d0d1f44, "could not write " + temporary, "");
    }
    const bool renamed = std::rename(temporary.c_str(), path.c_str()) == 0;
    if (!renamed) std::remove(temporary.c_str());
    QEL_ASSERT_EXPLAINED(renamed, 0x6d0d1f45, "could not replace " + path, "");
}

void writeTableFile(const std::string& path, std::int32_t label, std::int32_t count,
                    const std::function<void(std::ostream&)>& write_entries) {
    std::ostringstream body;
    utils::binaryio::saveIntBin(label, body);
    utils::binaryio::saveIntBin(count, body);
    write_entries(body);
    std::string bytes = body.str();
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // Computed before the append, which may reallocate `bytes` and leave `data` dangling.
    const std::int32_t check_value = utils::binaryio::blockCheckValue(data, bytes.size());
    bytes.append(reinterpret_cast<const char*>(&check_value), sizeof check_value);
    writeFileByRename(path, bytes);
}

}  // namespace qel::models
