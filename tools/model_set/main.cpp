// vultex_model_set WEIGHTS_DIR OUT_DIR [EMOTION_DIR]
// Writes the engine's model set from the public weights into OUT_DIR (see model_set.h); the
// key table OUT_DIR/keys is created when missing and completed, never changed. With
// EMOTION_DIR (the tfjs emotion graph's folder) also the emotion analyser.
#include <exception>
#include <iostream>

#include "model_set/model_set.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: " << argv[0] << " WEIGHTS_DIR OUT_DIR [EMOTION_DIR]\n";
        return 2;
    }
    try {
        for (const std::string& name : qel::tools::model_set::writeModelSet(argv[1], argv[2]))
            std::cout << "wrote " << name << "\n";
        if (argc == 4)
            for (const std::string& name : qel::tools::model_set::writeEmotionFiles(argv[3], argv[2]))
                std::cout << "wrote " << name << "\n";
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
