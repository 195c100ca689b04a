// vultex_model_set WEIGHTS_DIR OUT_DIR [EMOTION_DIR] [--face-descriptor PACKAGE_DIR] [--blocks BLOCKS_DIR]
//                  [--pose POSE_TFLITE]
// Writes the engine's model set from the public weights into OUT_DIR (see model_set.h); the
// key table OUT_DIR/keys is created when missing and completed, never changed. With
// EMOTION_DIR (the tfjs emotion graph's folder) also the emotion analyser; with the face
// descriptor's package folder also the recognition part files (recognition_set.h); with
// BLOCKS_DIR also the processing blocks' model files (the installation's share/processing_block/),
// and with POSE_TFLITE (@mediapipe/pose's pose_landmark_heavy.tflite) the human pose block's.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "model_set/model_set.h"
#include "model_set/recognition_set.h"

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    std::string descriptor, blocks, pose;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--face-descriptor" && i + 1 < argc)
            descriptor = argv[++i];
        else if (arg == "--blocks" && i + 1 < argc)
            blocks = argv[++i];
        else if (arg == "--pose" && i + 1 < argc)
            pose = argv[++i];
        else
            positional.push_back(arg);
    }
    if (positional.size() != 2 && positional.size() != 3) {
        std::cerr << "usage: " << argv[0] << " WEIGHTS_DIR OUT_DIR [EMOTION_DIR] [--face-descriptor PACKAGE_DIR] [--blocks BLOCKS_DIR] [--pose POSE_TFLITE]\n";
        return 2;
    }
    try {
        for (const std::string& name : qel::tools::model_set::writeModelSet(positional[0], positional[1]))
            std::cout << "wrote " << name << "\n";
        if (positional.size() == 3)
            for (const std::string& name : qel::tools::model_set::writeEmotionFiles(positional[2], positional[1]))
                std::cout << "wrote " << name << "\n";
        if (!descriptor.empty())
            for (const std::string& name : qel::tools::model_set::writeRecognitionFiles(descriptor, positional[1]))
                std::cout << "wrote " << name << "\n";
        if (!blocks.empty())
            for (const std::string& name :
                 qel::tools::model_set::writeBlockFiles(positional[0], positional[1] + "/keys", blocks, descriptor))
                std::cout << "wrote " << name << "\n";
        if (!blocks.empty() && positional.size() == 3)
            for (const std::string& name :
                 qel::tools::model_set::writeEmotionBlockFile(positional[2], positional[1] + "/keys", blocks))
                std::cout << "wrote " << name << "\n";
        if (!blocks.empty() && !pose.empty())
            for (const std::string& name : qel::tools::model_set::writePoseBlockFiles(pose, positional[1] + "/keys", blocks))
                std::cout << "wrote " << name << "\n";
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
