// vultex_recognizer_conf MODELS_DIR ORL_DIR METHOD OUT_FILE
// Writes the configuration file of a method the engine ships a network for (conf/<METHOD>_
// recognizer.xml), its ROC table measured with the model set in MODELS_DIR on the ORL people
// s1-s20 of ORL_DIR. The committed files were made by
//   build/release/vultex_recognizer_conf build/release/share/vultex/models ../shared/data/orl-faces
//     METHOD conf/METHOD_recognizer.xml
#include <exception>
#include <fstream>
#include <iostream>

#include "recognizer_conf/recognizer_conf.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: " << argv[0] << " MODELS_DIR ORL_DIR METHOD OUT_FILE\n";
        return 2;
    }
    namespace rc = qel::tools::recognizer_conf;
    try {
        const rc::ModelTree tree(argv[1]);
        const auto samples = rc::orlSamples(tree, argv[2], 1, 20);
        const auto recognizer = rc::placeholderRecognizer(tree, argv[3]);
        const std::string text = rc::methodConfig(argv[3], rc::pairDistances(*recognizer, samples));
        std::ofstream out(argv[4], std::ios::binary);
        out << text;
        if (!out) throw std::runtime_error(std::string("cannot write ") + argv[4]);
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
