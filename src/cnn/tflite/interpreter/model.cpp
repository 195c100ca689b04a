/*
 * Builds models over flatbuffer bytes, or checks such bytes without building anything. The public
 * builders all end in the private build, which copies misaligned bytes, verifies the structure and
 * only then takes the root pointer; failures are reported and give null. The free Verify goes
 * further and checks the graph against a resolver, which building does not do.
 */
#include "cnn/tflite/interpreter/model.h"

#include "cnn/tflite/interpreter/model_checks.h"
#include "cnn/tflite/interpreter/model_error.h"

#include <climits>
#include <cstdint>
#include <fstream>
#include <iterator>

namespace qel::tflite {

namespace {

constexpr std::size_t kBufferAlignment = 16;

bool wellFormed(const void* data, std::size_t length, ErrorReporter* reporter) {
    if (!data || length == 0) {
        reporter->Report("The model buffer is empty");
        return false;
    }
    flatbuffers::Verifier verifier(static_cast<const std::uint8_t*>(data), length);
    if (!format::VerifyModelBuffer(verifier)) {
        reporter->Report("The model is not a valid flatbuffer model");
        return false;
    }
    return true;
}

}  // namespace

bool Verify(const void* data, std::size_t length, const BuiltinOpResolver& resolver, ErrorReporter* reporter) {
    std::vector<char> aligned;
    // The copy need only last for this call, as nothing returned points into it.
    if (reinterpret_cast<std::uintptr_t>(data) % kBufferAlignment != 0 && data) {
        aligned.assign(static_cast<const char*>(data), static_cast<const char*>(data) + length);
        data = aligned.data();
    }
    // Must come before checkModel, which follows offsets inside the buffer without checking them
    // itself.
    if (!wellFormed(data, length, reporter)) return false;
    try {
        checkModel(*format::GetModel(data), resolver);
    } catch (const ModelError& e) {
        // The message can contain names from the model, so it is passed as an argument and not as
        // the format, where a % would be interpreted.
        reporter->Report("%s", e.what());
        return false;
    }
    return true;
}

// `owned` is either empty, when the caller keeps the bytes, or the storage that data points into.
// Moving a vector keeps its storage in place, so the root pointer stays valid inside the new
// model.
std::unique_ptr<FlatBufferModel> FlatBufferModel::build(const char* data, std::size_t length, std::vector<char> owned,
                                                        ErrorReporter* reporter) {
    if (reinterpret_cast<std::uintptr_t>(data) % kBufferAlignment != 0 && data && owned.empty()) {
        owned.assign(data, data + length);
        data = owned.data();
    }
    if (!wellFormed(data, length, reporter)) return nullptr;
    const format::Model* model = format::GetModel(data);
    return std::unique_ptr<FlatBufferModel>(new FlatBufferModel(model, std::move(owned), reporter));
}

std::unique_ptr<FlatBufferModel> FlatBufferModel::BuildFromBuffer(const char* data, std::size_t length, ErrorReporter* reporter) {
    return build(data, length, {}, reporter);
}

std::unique_ptr<FlatBufferModel> FlatBufferModel::VerifyAndBuildFromBuffer(const char* data, std::size_t length,
                                                                           TfLiteVerifier* extra_verifier,
                                                                           ErrorReporter* reporter) {
    if (extra_verifier) {
        if (length > static_cast<std::size_t>(INT_MAX)) {
            reporter->Report("The model of %zu bytes is too large", length);
            return nullptr;
        }
        // Sees the caller's bytes before the structure check in build, so it cannot presume a
        // well-formed flatbuffer.
        if (!extra_verifier->Verify(data, static_cast<int>(length), reporter)) {
            reporter->Report("The model was not built: verification failed");
            return nullptr;
        }
    }
    return build(data, length, {}, reporter);
}

std::unique_ptr<FlatBufferModel> FlatBufferModel::BuildFromFile(const std::string& path, ErrorReporter* reporter) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        reporter->Report("Could not open the model file '%s'", path.c_str());
        return nullptr;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        reporter->Report("Could not read the model file '%s'", path.c_str());
        return nullptr;
    }
    // Pointer and length are taken before the vector is moved away. An empty file gives length 0,
    // which build reports as an empty buffer.
    const char* data = bytes.data();
    const std::size_t length = bytes.size();
    return build(data, length, std::move(bytes), reporter);
}

}  // namespace qel::tflite
