/*
 * Serialises a Mask R-CNN description into one string through a single RecordWriter, so one key
 * stream covers the labels, parameters and both models. Values carry no names in the file: a
 * reader knows them by position alone, with labels marking the start, the two models and the end.
 * The small helpers add the counts that tell a reader how far a list or model extends.
 */
#include "mrcnn_model_writer/mrcnn_model_writer.h"

#include "detector/mask_rcnn/model_file_format.h"
#include "network_writer/network_writer.h"

#include <sstream>

namespace qel::tools::mrcnn_model_writer {

namespace format = qel::detector::mrcnn_file;

namespace {

// The count comes first: three values take 4 + 12 = 16 bytes, and an empty list is a lone 0.
void floatList(network_writer::RecordWriter& out, const std::vector<float>& values) {
    out.int32(static_cast<std::int32_t>(values.size()));
    out.floats(values);
}

void label(network_writer::RecordWriter& out, std::uint32_t value) { out.int32(static_cast<std::int32_t>(value)); }

void blob(network_writer::RecordWriter& out, const std::vector<char>& bytes) {
    out.int32(static_cast<std::int32_t>(bytes.size()));
    out.bytes(bytes.data(), bytes.size());
    // The checks are computed on the plain model bytes, then enciphered like everything else.
    for (const std::int32_t check : format::blobChecks(bytes.data(), bytes.size())) out.int32(check);
}

}  // namespace

std::string mrcnnModelBytes(const MRCNNModelDescription& model, const std::vector<unsigned char>& key) {
    std::ostringstream stream;
    network_writer::RecordWriter out(stream, key);
    label(out, format::kStartLabel);
    // The order of these writes is the file layout; moving one shifts every value after it for the
    // reader.
    out.int32(model.inputHeight);
    out.int32(model.inputWidth);
    floatList(out, model.anchorScales);
    floatList(out, model.anchorRatios);
    out.int32(model.anchorStride);
    out.int32(model.rpnPreNmsMaxProposals);
    out.int32(model.rpnPostNmsMaxProposals);
    out.float32(model.rpnNmsThreshold);
    out.int32(model.detectionMaxInstances);
    out.float32(model.detectionNmsThreshold);
    out.float32(model.detectionMinConfidence);
    out.int32(model.numClasses);
    label(out, format::kFirstStageLabel);
    blob(out, model.firstStageModel);
    label(out, format::kHeadLabel);
    blob(out, model.headModel);
    label(out, format::kEndLabel);
    return stream.str();
}

}  // namespace qel::tools::mrcnn_model_writer
