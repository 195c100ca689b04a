// vultex_recognizer_conf MODELS_DIR SOURCE_DIR SHARED_DIR GROUP_PHOTOS_DIR METHOD OUT_FILE
// Writes the configuration file of a method the engine ships a network for (conf/<METHOD>_
// recognizer.xml), its ROC table measured with the model set in MODELS_DIR on the ORL people
// and the faces of the shared and the fetched group photos, each also scaled down
// (generatedConfig); prints the genuine/impostor separation by eye distance. The committed
// files were made by
//   build/release/vultex_recognizer_conf build/release/share/vultex/models . ../shared
//     "$VULTEX_GROUP_PHOTOS" METHOD conf/METHOD_recognizer.xml
#include <exception>
#include <fstream>
#include <iostream>

#include "recognizer_conf/recognizer_conf.h"

int main(int argc, char** argv) {
    if (argc != 7) {
        std::cerr << "usage: " << argv[0] << " MODELS_DIR SOURCE_DIR SHARED_DIR GROUP_PHOTOS_DIR METHOD OUT_FILE\n";
        return 2;
    }
    namespace rc = qel::tools::recognizer_conf;
    try {
        const rc::ModelTree tree(argv[1]);
        const std::string text = rc::generatedConfig(tree, argv[2], argv[3], argv[4], argv[5], stdout);
        std::ofstream out(argv[6], std::ios::binary);
        out << text;
        if (!out) throw std::runtime_error(std::string("cannot write ") + argv[6]);
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
