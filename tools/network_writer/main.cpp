// vultex_network_writer DESCRIPTION.json OUTPUT [--key-file KEY]
// Writes the network described in JSON (see description.h) in the engine's layer format;
// with a key file, the output is enciphered with RC4 under the key file's bytes.
#include "network_writer/description.h"

#include <fstream>
#include <iostream>
#include <iterator>

namespace nw = qel::tools::network_writer;

namespace {

// Takes the key file byte for byte, so a trailing newline is part of the key. An empty file is
// refused because an empty key would make the writer leave the output plain.
std::vector<unsigned char> readKey(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open key file '" + path + "'");
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<unsigned char> key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (key.empty()) throw std::runtime_error("key file '" + path + "' is empty");
    return key;
}

// 'nets/a.json' gives 'nets' and 'a.json' gives '.', so data paths resolve beside the description.
// '/a.json' gives an empty string, which still works once a '/' is joined on.
std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 5 && std::string(argv[3]) == "--key-file")) {
        std::cerr << "usage: " << argv[0] << " DESCRIPTION.json OUTPUT [--key-file KEY]\n";
        return 2;
    }
    try {
        std::ifstream description_file(argv[1]);
        if (!description_file) throw std::runtime_error(std::string("cannot open '") + argv[1] + "'");
        const auto description = nlohmann::json::parse(description_file);
        const auto root = nw::moduleFromDescription(description, folderOf(argv[1]));
        // Description, data files and key are all read before the output is opened, so a failure
        // in them leaves an existing output file untouched.
        const auto key = argc == 5 ? readKey(argv[4]) : std::vector<unsigned char>{};
        std::ofstream out(argv[2], std::ios::binary);
        nw::writeNetwork(out, root, key);
        // Closing first flushes the buffer, so the check below also catches a failed last write,
        // as well as a file that never opened.
        out.close();
        if (!out) throw std::runtime_error(std::string("cannot write '") + argv[2] + "'");
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
